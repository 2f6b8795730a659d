// SPDX-License-Identifier: MIT
// Keeps a Qt D-Bus connection hearing the bus whatever the size of the messages it receives.
#pragma once

#include <QDBusConnection>

namespace remote {

// libdbus stops reading a connection while the messages it has received and not yet freed
// exceed a limit (63 MiB, or 4096 file descriptors), and reads on once they are freed, from the
// thread that frees the last of them. Qt D-Bus frees a message in the thread that handled it,
// while the connection's socket notifiers belong to Qt's D-Bus thread and cannot be enabled from
// any other: once one message over the limit arrived, the connection never read again. This
// lifts the limit, so that reading is never stopped; any single message up to the bus's own
// maximum is then taken. Call right after connecting, before any message can arrive.
void keepReadingWhateverArrives(const QDBusConnection& bus);

}  // namespace remote
