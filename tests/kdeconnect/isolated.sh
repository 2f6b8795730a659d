#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test program in a network namespace of its own with only loopback up, so that the
# kdeconnectd it starts never reaches the machine's real network (it broadcasts on UDP 1716).
# As root a network namespace; otherwise a user namespace with one, where the kernel allows it.
# Where neither works the program runs as it is and its kdeconnectd tests skip.
inner='ip link set lo up && TELVRA_KDECONNECT_ISOLATED=1 exec "$@"'
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "$inner" sh "$@"
fi
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c "$inner" sh "$@"
fi
exec "$@"
