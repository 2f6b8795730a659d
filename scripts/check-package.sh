#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a built package: lintian; its files unpacked into a scratch root (exactly the list in
# packaging/files.txt, none naming the build or source folder, the desktop entry and metainfo
# valid, the service files naming the packaged daemon, every library found); and that the
# packaged pelnaxd reports its version.
#   scripts/check-package.sh [package.deb]     (default: the one in build-package/)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

deb=${1:-}
if [ -z "$deb" ]; then
  debs=(build-package/telvra-sms-demo_*.deb)
  [ -e "${debs[0]}" ] || { echo "check-package.sh: no package in build-package/; run scripts/build-package.sh" >&2; exit 2; }
  deb=${debs[0]}
fi
build_dir=$(cd "$(dirname "$deb")" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

echo "== lintian $deb"
# Errors fail the check; warnings and the rest are shown.
if lintian --fail-on error --display-info "$deb"; then pass "lintian reports no errors"; else fail "lintian"; fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

echo "== files"
if diff -u <(grep -v "^#" packaging/files.txt) <(cd "$root" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort); then
  pass "the package holds exactly the files in packaging/files.txt"
else
  fail "the package's files differ from packaging/files.txt (- expected, + packaged)"
fi
for folder in "$source_dir" "$build_dir"; do
  if named=$(grep -rlaF -- "$folder" "$root"); then
    fail "files naming $folder: ${named//$root/}"
  else
    pass "no file names $folder"
  fi
done

echo "== documentation"
guide="$root/usr/share/doc/telvra-sms-demo/user-guide.md.gz"
if [ -f "$guide" ] && zcat "$guide" | grep -q '^## Sending real SMS$' && zcat "$guide" | grep -q 'sms-service' &&
   ! zcat "$guide" | grep -q '](pelnaxd/'; then
  pass "the user guide tells how to send real SMS (Kannel's lines included), with no link into the source"
else
  fail "the user guide ${guide#"$root"} is missing, lacks \"Sending real SMS\" or links into the source"
fi
man_page=$(zcat "$root/usr/share/man/man1/pelnaxd.1.gz")
for part in '^\.SH KANNEL' 'group = sms-service' 'reads it once, when it starts' 'no message leaves the computer'; do
  if grep -q -- "$part" <<<"$man_page"; then pass "pelnaxd(1) has \"$part\""; else fail "pelnaxd(1) lacks \"$part\""; fi
done
suggests=$(dpkg-deb -f "$deb" Suggests)
[[ "$suggests" == *modemmanager* && "$suggests" == *kannel* ]] && pass "Suggests: $suggests" ||
  fail "Suggests is \"$suggests\", not modemmanager and kannel"
description=$(dpkg-deb -f "$deb" Description)
[[ "$description" == *"no message leaves the computer"* ]] &&
  pass "the description says that the default simulator sends nothing" ||
  fail "the description does not say that nothing leaves the computer by default"

echo "== desktop entry and metainfo"
for entry in "$root"/usr/share/applications/*.desktop; do
  if desktop-file-validate "$entry"; then pass "desktop-file-validate ${entry#"$root"}"; else fail "desktop-file-validate ${entry#"$root"}"; fi
done
# --no-net: the check runs without network; the metainfo's web addresses are not fetched.
for info in "$root"/usr/share/metainfo/*.xml; do
  if appstreamcli validate --no-net "$info"; then pass "appstreamcli validate ${info#"$root"}"; else fail "appstreamcli validate ${info#"$root"}"; fi
done

echo "== services"
bus_file="$root/usr/share/dbus-1/services/org.telvra.Pelnax.service"
unit="$root/usr/lib/systemd/user/pelnaxd.service"
grep -qx 'Exec=/usr/bin/pelnaxd' "$bus_file" && grep -qx 'SystemdService=pelnaxd.service' "$bus_file" &&
  pass "the bus's service file runs /usr/bin/pelnaxd, through pelnaxd.service under systemd" ||
  fail "the bus's service file: $(cat "$bus_file")"
grep -qx 'ExecStart=/usr/bin/pelnaxd' "$unit" && grep -qx 'BusName=org.telvra.Pelnax' "$unit" &&
  pass "the user service runs /usr/bin/pelnaxd for org.telvra.Pelnax" ||
  fail "the user service: $(cat "$unit")"

echo "== programs"
for program in "$root"/usr/bin/*; do
  if unresolved=$(ldd "$program" | grep 'not found'); then
    fail "${program#"$root"} lacks libraries: $unresolved"
  else
    pass "${program#"$root"} finds all its libraries"
  fi
done
version=$(dpkg-deb -f "$deb" Version)
# Off any session bus and time-limited: a daemon that took the option for something else must
# neither serve a bus nor hang the check.
if answer=$(env -u DBUS_SESSION_BUS_ADDRESS -u DBUS_STARTER_ADDRESS timeout 10 \
              "$root/usr/bin/pelnaxd" --version 2>&1) && [ "$answer" = "pelnaxd $version" ]; then
  pass "pelnaxd --version prints \"$answer\""
else
  fail "pelnaxd --version printed \"$answer\", not \"pelnaxd $version\""
fi

if [ "$failures" -gt 0 ]; then
  echo "check-package.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "check-package.sh: all checks passed for $deb"
