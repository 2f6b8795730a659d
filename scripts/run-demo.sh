#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the window and the gateway daemon (Release, without tests and
# benchmarks, in build-demo/), and opens the Telvra SMS Demo window on a private session bus of
# its own (scripts/demo-session.sh), on which D-Bus starts the build tree's daemon when the first
# button is clicked. Nothing is written into your session: bus and daemon end with the window.
#
#   scripts/run-demo.sh                 on the desktop (needs a display)
#   scripts/run-demo.sh --xvfb          no display: under xvfb-run (prints how to reach it)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=desktop
case "${1:-}" in
  "") ;;
  # Once the other choice beside the desktop's session bus; every run is private now.
  --private-bus) ;;
  --xvfb) mode=xvfb ;;
  -h|--help) sed -n '3,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "run-demo.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

# Before anything is installed or built.
if [ "$mode" = desktop ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run" >&2
  echo "'scripts/run-demo.sh --xvfb' for a virtual one, or run this from a desktop session." >&2
  exit 1
fi

if [ "$mode" = xvfb ]; then
  scripts/install-deps.sh demo headless
else
  scripts/install-deps.sh demo
fi
build_dir=build-demo
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTELVRA_BUILD_TESTS=OFF -DTELVRA_BUILD_BENCHMARKS=OFF
cmake --build "$build_dir" --target Project1 pelnaxd

if [ "$mode" = xvfb ]; then
  exec scripts/demo-session.sh "$build_dir" --xvfb
fi
exec scripts/demo-session.sh "$build_dir"
