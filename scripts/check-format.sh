#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every C++ file in the repository is formatted as .clang-format says; with --fix,
# formats them instead.
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format.sh: the files above are not formatted; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "All ${#files[@]} C++ files are formatted."
