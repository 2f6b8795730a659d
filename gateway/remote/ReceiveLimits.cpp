// SPDX-License-Identifier: MIT
#include "ReceiveLimits.h"

#include <dbus/dbus.h>

#include <limits>

namespace remote {

void keepReadingWhateverArrives(const QDBusConnection& bus) {
  auto* connection = static_cast<DBusConnection*>(bus.internalPointer());
  if (!connection) return;
  // Both take the connection's lock: safe beside Qt's D-Bus thread.
  dbus_connection_set_max_received_size(connection, std::numeric_limits<long>::max());
  dbus_connection_set_max_received_unix_fds(connection, std::numeric_limits<long>::max());
}

}  // namespace remote
