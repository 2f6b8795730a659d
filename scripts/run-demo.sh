#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the window and the gateway daemon (Release, without tests and
# benchmarks, in build-demo/), and opens the Telvra SMS Demo window. The daemon is started on
# demand by D-Bus when the first button is clicked.
#
#   scripts/run-demo.sh                 on a desktop: the session bus if there is one, else a
#                                       private bus (dbus-run-session) with the build tree's daemon
#   scripts/run-demo.sh --private-bus   always a private bus, even on a desktop
#   scripts/run-demo.sh --xvfb          no display: under xvfb-run, with a private bus
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=auto
case "${1:-}" in
  "") ;;
  --private-bus) mode=private ;;
  --xvfb) mode=xvfb ;;
  -h|--help) sed -n '3,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "run-demo.sh: unknown option '$1' (try --help)" >&2; exit 2 ;;
esac

if [ "$mode" = xvfb ]; then
  scripts/install-deps.sh demo headless
else
  scripts/install-deps.sh demo
fi
build_dir=build-demo
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTELVRA_BUILD_TESTS=OFF -DTELVRA_BUILD_BENCHMARKS=OFF
cmake --build "$build_dir" --target Project1 pelnaxd

program="$root/$build_dir/app/Project1"
bus_config="$root/$build_dir/pelnaxd/pelnax-session.conf"
service_file="$root/$build_dir/pelnaxd/dbus-1/services/org.telvra.Pelnax.service"
for f in "$program" "$bus_config" "$service_file"; do
  [ -e "$f" ] || { echo "run-demo.sh: the build did not produce $f" >&2; exit 1; }
done

have_session_bus() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && return 0
  [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ] && return 0
  return 1
}

# Makes the build tree's daemon activatable on the user's session bus. A service file that this
# script did not write (for instance one that `cmake --install` put there) is left alone.
offer_daemon_on_session_bus() {
  local dir="${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/services"
  local target="$dir/org.telvra.Pelnax.service"
  local marker="# Written by the Telvra SMS Demo's scripts/run-demo.sh for $root"
  if [ -e "$target" ] && ! grep -qF "# Written by the Telvra SMS Demo's scripts/run-demo.sh" "$target"; then
    echo "Using the gateway daemon named in $target."
    return
  fi
  mkdir -p "$dir"
  { echo "$marker"; cat "$service_file"; } > "$target.tmp"
  mv "$target.tmp" "$target"
  # The bus notices new service files by itself; asking it to reload makes sure.
  dbus-send --session --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig >/dev/null 2>&1 || true
}

case "$mode" in
  xvfb)
    echo "Running under xvfb-run with a private session bus (nothing is shown on screen)."
    exec xvfb-run -a -s "-screen 0 1024x768x24" \
      dbus-run-session --config-file="$bus_config" -- "$program"
    ;;
  private)
    exec dbus-run-session --config-file="$bus_config" -- "$program"
    ;;
  auto)
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      echo "run-demo.sh: no display; run 'scripts/run-demo.sh --xvfb' instead." >&2
      exit 1
    fi
    if have_session_bus; then
      offer_daemon_on_session_bus
      exec "$program"
    fi
    exec dbus-run-session --config-file="$bus_config" -- "$program"
    ;;
esac
