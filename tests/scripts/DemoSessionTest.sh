#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/demo-session.sh for real, under Xvfb: it says how to reach its bus and X server, the
# daemon it offers starts from the command line there, and once the window is closed nothing of
# it is left: no bus, no daemon, no activation file in the person's home (an old one of the demo
# removed, anyone else's left alone). And scripts/run-demo.sh without a display stops at once.
#   DemoSessionTest.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
for tool in xvfb-run xdotool dbus-send; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

scratch=$(mktemp -d)
session_pid=
cleanup() {
  # Only what this test started, by its id.
  [ -z "$session_pid" ] || kill "$session_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
marker="# Written by the Telvra SMS Demo's scripts/run-demo.sh for /somewhere/gone"

# In a subshell: reaches the session as its export line ($2) says, starts the daemon from the
# command line, closes the window and checks that bus and daemon end with it.
drive() {
  eval "$2"
  for name in DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS; do
    [ -n "${!name:-}" ] || { echo "FAIL: $1: the export line lacks $name: $2" >&2; exit 1; }
  done
  [ -f "$XAUTHORITY" ] || { echo "FAIL: $1: no X authority file $XAUTHORITY" >&2; exit 1; }
  # The daemon is started by the session's bus, as the window's first command would.
  "$build_dir/pelnaxd/pelnaxd" start || { echo "FAIL: $1: pelnaxd start on the demo's bus" >&2; exit 1; }
  daemon_pid=$(dbus-send --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                 org.freedesktop.DBus.GetConnectionUnixProcessID string:org.telvra.Pelnax | awk '{print $2}')
  [ -n "$daemon_pid" ] || { echo "FAIL: $1: no daemon on the demo's bus" >&2; exit 1; }
  window=$(xdotool search --sync --onlyvisible --name '^Telvra SMS Demo$' | head -1)
  program_pid=$(xdotool getwindowpid "$window")
  [ -n "$program_pid" ] || { echo "FAIL: $1: the window's process was not found" >&2; exit 1; }
  kill -TERM "$program_pid"
  for _ in $(seq 300); do
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$daemon_pid" 2>/dev/null; then echo "FAIL: $1: the daemon outlived the window" >&2; exit 1; fi
  if dbus-send --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId \
       >/dev/null 2>&1; then
    echo "FAIL: $1: the private bus outlived the window" >&2; exit 1
  fi
}

# One session: $1 names the case; the environment holds HOME and XDG_DATA_HOME.
run_session() {
  local name=$1 out="$scratch/$1.out"
  "$source_dir/scripts/demo-session.sh" "$build_dir" --xvfb >"$out" 2>&1 &
  session_pid=$!
  local export_line=
  for _ in $(seq 600); do
    export_line=$(grep -m1 '^  export ' "$out") && break
    kill -0 "$session_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$export_line" ]; then
    fail "$name: no line saying how to reach the session; it printed: $(cat "$out")"
    return
  fi
  if (drive "$name" "$export_line"); then
    pass "$name: reachable as printed; bus and daemon ended with the window"
  else
    failures=$((failures + 1))
  fi
  for _ in $(seq 300); do kill -0 "$session_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$session_pid" 2>/dev/null; then fail "$name: demo-session.sh still runs"; else pass "$name: demo-session.sh ended"; fi
  session_pid=
}

# A home with the file an earlier run-demo.sh left: it goes, and no other appears.
home="$scratch/home"
old="$home/.local/share/dbus-1/services/org.telvra.Pelnax.service"
mkdir -p "$(dirname "$old")" "$home/.config"
printf '%s\n[D-BUS Service]\nName=org.telvra.Pelnax\nExec=/somewhere/gone/pelnaxd\n' "$marker" >"$old"
HOME="$home" XDG_CONFIG_HOME="$home/.config" run_session OldDemoFile < /dev/null
left=$(find "$home" -name '*.service' -o -path '*dbus-1*' -type f)
[ -z "$left" ] && pass "OldDemoFile: no activation file left in the home" || fail "OldDemoFile: left behind: $left"
grep -q "Removed $old" "$scratch/OldDemoFile.out" && pass "OldDemoFile: the removal was told" ||
  fail "OldDemoFile: the removal was not told: $(cat "$scratch/OldDemoFile.out")"

# Someone's own service file (an installed daemon's, for instance) is left as it is.
data="$scratch/data"
own="$data/dbus-1/services/org.telvra.Pelnax.service"
mkdir -p "$(dirname "$own")"
printf '[D-BUS Service]\nName=org.telvra.Pelnax\nExec=/usr/bin/pelnaxd\n' >"$own"
cp "$own" "$scratch/own.copy"
HOME="$home" XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$home/.config" run_session OwnFile < /dev/null
cmp -s "$own" "$scratch/own.copy" && pass "OwnFile: someone's own service file is untouched" ||
  fail "OwnFile: someone's own service file changed or went"
left=$(find "$home" "$data" -type f -path '*dbus-1*' ! -path "$own")
[ -z "$left" ] && pass "OwnFile: no other activation file" || fail "OwnFile: left behind: $left"

# No display: run-demo.sh says so before it installs or builds anything.
started=$(date +%s)
out=$(cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$source_dir/scripts/run-demo.sh" 2>&1)
status=$?
took=$(( $(date +%s) - started ))
if [ "$status" -eq 1 ] && [[ "$out" == *"no display"*"--xvfb"* ]] && [ "$took" -lt 5 ]; then
  pass "run-demo.sh without a display stops at once (${took} s), pointing to --xvfb"
else
  fail "run-demo.sh without a display: status $status after ${took} s: $out"
fi

[ "$failures" -eq 0 ] || { echo "DemoSessionTest: $failures check(s) failed" >&2; exit 1; }
echo "DemoSessionTest: all checks passed"
