#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package telvra-sms-demo_<version>_<architecture>.deb: a Release build without
# tests and benchmarks, with Debian's hardening flags, made into a package by CPack. Prints the
# package's path on the last line.
#   scripts/build-package.sh [build-dir]      (default: build-package)
# Install it with: sudo apt install ./build-package/telvra-sms-demo_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-package}
scripts/install-deps.sh demo package

# The manual pages' date: the last commit's, so that a rebuild makes the same package.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
# Debian's flags: hardening, and source paths recorded relative to this folder.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# Release for what it means beside the flags (no assertions: -DNDEBUG), but Debian's flags choose
# the optimisation (-O2): CMake's own Release flags (-O3) would come after them and win.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_STRIP="$PWD/packaging/strip-as-debhelper" \
  -DTELVRA_BUILD_TESTS=OFF -DTELVRA_BUILD_BENCHMARKS=OFF -DTELVRA_BUILD_FUZZERS=OFF \
  -DTELVRA_SANITIZE=OFF -DTELVRA_REQUIRE_PACKAGE_TOOLS=ON
cmake --build "$build_dir"
rm -f "$build_dir"/telvra-sms-demo_*.deb
(cd "$build_dir" && cpack -G DEB)

debs=("$build_dir"/telvra-sms-demo_*.deb)
[ -e "${debs[0]}" ] || { echo "build-package.sh: CPack made no package" >&2; exit 1; }
echo "${debs[0]}"
