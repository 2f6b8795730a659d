#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages of the named groups that are missing. Safe to run again.
#   scripts/install-deps.sh [GROUP...]      groups: demo headless tests package (none: all)
set -euo pipefail

# Building and running the window and the gateway daemon.
demo=(
  g++ cmake ninja-build
  qt6-base-dev      # Qt Core, DBus, Gui, Widgets, Test, and moc/uic/rcc
  qt6-qpa-plugins   # Qt's X11 and Wayland platform plugins, to open the window
  dbus              # the session bus the daemon is activated on; dbus-run-session
  pkg-config        # finds libsystemd's and ModemManager's build flags
  libsystemd-dev    # sd-bus: the gateway client and the daemon speak D-Bus through it
  libsqlite3-dev    # the daemon's message store
  libxkbcommon-dev  # Qt's CMake files look for it with Qt Gui, and say "Could NOT find XKB" without it
  modemmanager-dev  # ModemManager's D-Bus names and enum values, for its backend
)
# Running the window without a display (scripts/run-demo.sh --xvfb, the start-up benchmark).
headless=(
  xvfb xauth        # xvfb-run needs xauth
)
# The tests, benchmarks and fuzzers.
tests=(
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev   # libFuzzer and sanitizers with clang
  libdbus-1-dev              # libdbus, another binding's marshalling, for the bus decoding fuzzer
  pkg-config libxcb1-dev     # the end-to-end test reads the window through xcb
  xvfb xdotool               # a real X server, and clicks on the real window
  imagemagick                # import: the end-to-end test reads screen pixels of the real window
  fonts-dejavu-core          # the form's layout is measured with a known font
  locales                    # a German locale (decimal comma), made by the tests with localedef
  libglib2.0-bin systemd     # gdbus and busctl: the daemon as generic bus tools see it
  kannel                     # real bearerbox and smsbox for the Kannel backend's tests
  qt6-httpserver-dev qt6-websockets-dev  # their simulated HTTP SMS centre (CMake needs both)
  modemmanager               # the real ModemManager, in its test mode, for the modem backend's tests
  polkitd                    # the real polkit authority, refusing a user ModemManager's messaging
  kdeconnect                 # the real kdeconnectd for the KDE Connect backend's tests
  libssl-dev iproute2        # the simulated phone's TLS certificate; loopback in the tests' network namespace
  python3                    # bench/remote/ratios.py
  clang-format               # scripts/check-format.sh
)
# Building and checking the Debian package (scripts/build-package.sh).
package=(
  dpkg-dev file             # dpkg-shlibdeps; CPack finds the programs to scan with file
  scdoc librsvg2-bin         # manual pages; PNG icons from the SVG
  lintian desktop-file-utils appstream
)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(demo headless tests package)
wanted=()
for group in "${groups[@]}"; do
  case "$group" in
    demo) wanted+=("${demo[@]}") ;;
    headless) wanted+=("${headless[@]}") ;;
    tests) wanted+=("${tests[@]}") ;;
    package) wanted+=("${package[@]}") ;;
    *) echo "install-deps.sh: unknown group '$group' (groups: demo headless tests package)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  [[ " ${missing[*]-} " == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All packages of the groups ${groups[*]} are installed."
  exit 0
fi

install_line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "install-deps.sh: these packages are missing: ${missing[*]}" >&2
  echo "Neither root nor sudo is available here; as root, run:" >&2
  echo "  $install_line" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
