#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds everything, and runs the whole test suite.
#   scripts/run-tests.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
shift || true

scripts/install-deps.sh demo headless tests
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir"
# Tests that need a bus or a display start private ones of their own.
# TELVRA_TEST_EXCLUDE: a regular expression of test names to leave out (see .ci/run).
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -j "$(nproc)" \
  ${TELVRA_TEST_EXCLUDE:+-E "$TELVRA_TEST_EXCLUDE"}
