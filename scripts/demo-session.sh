#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Opens the Telvra SMS Demo window of a build tree on a private session bus of its own, on which
# D-Bus starts that tree's gateway daemon when the first button is clicked; bus and daemon end
# with the window. Nothing is written into your session. scripts/run-demo.sh builds, then runs this.
#
#   scripts/demo-session.sh BUILD_DIR           on the desktop (needs a display)
#   scripts/demo-session.sh BUILD_DIR --xvfb    no display: under xvfb-run (prints how to reach it)
set -euo pipefail

usage() { sed -n '3,8p' "$0" | sed 's/^# \{0,1\}//'; }
[ $# -ge 1 ] || { usage >&2; exit 2; }
case "$1" in -h|--help) usage; exit 0 ;; esac
build_dir=$(cd "$1" && pwd)
mode=desktop
case "${2:-}" in
  "") ;;
  --xvfb) mode=xvfb ;;
  *) echo "demo-session.sh: unknown option '$2' (try --help)" >&2; exit 2 ;;
esac

if [ "$mode" = desktop ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo-session.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); use --xvfb for a" >&2
  echo "virtual one, or run this from a desktop session." >&2
  exit 1
fi

# Earlier versions of scripts/run-demo.sh made the build tree's daemon activatable on the
# desktop's session bus with a service file of their own, which outlived the clone and hid an
# installed daemon. Such a file (and only such a file: it carries the marker) goes.
old_service_file="${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/services/org.telvra.Pelnax.service"
if [ -f "$old_service_file" ] && grep -qF "# Written by the Telvra SMS Demo's scripts/run-demo.sh" "$old_service_file"; then
  rm -f "$old_service_file"
  echo "Removed $old_service_file, written by an earlier scripts/run-demo.sh."
fi

program="$build_dir/app/Project1"
daemon="$build_dir/pelnaxd/pelnaxd"
bus_config="$build_dir/pelnaxd/pelnax-session.conf"
for f in "$program" "$daemon" "$bus_config" "$build_dir/pelnaxd/dbus-1/services/org.telvra.Pelnax.service"; do
  [ -e "$f" ] || { echo "demo-session.sh: $build_dir lacks $f (build the targets Project1 and pelnaxd)" >&2; exit 1; }
done

# Runs inside the private bus (and X server): says how to reach them, then becomes the window.
inside='
  echo
  echo "The window runs on a private session bus and ends with it. From another terminal:"
  printf "  export"
  for name in $DEMO_NAMES; do printf " %s=%q" "$name" "${!name:-}"; done
  echo
  printf "  %q status   # the daemon, once a button has started it (or: start)\n" "$DEMO_DAEMON"
  [ "$DEMO_MODE" = desktop ] || echo "  import -window root shot.png   # what the virtual screen shows"
  echo
  exec "$DEMO_PROGRAM"'
export DEMO_PROGRAM="$program" DEMO_DAEMON="$daemon" DEMO_MODE="$mode"
case "$mode" in
  xvfb)
    echo "Running under xvfb-run with a private session bus (nothing is shown on screen)."
    export DEMO_NAMES="DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS"
    exec xvfb-run -a -s "-screen 0 1024x768x24" \
      dbus-run-session --config-file="$bus_config" -- bash -c "$inside"
    ;;
  desktop)
    export DEMO_NAMES="DBUS_SESSION_BUS_ADDRESS"
    exec dbus-run-session --config-file="$bus_config" -- bash -c "$inside"
    ;;
esac
