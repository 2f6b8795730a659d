// SPDX-License-Identifier: MIT
#include "settings/DaemonSettings.h"

namespace pelnax {

// Gives each kind its settings spelling; backendKind compares given values against these strings,
// so changing one here changes what the file and --backend accept.
QString backendName(BackendKind kind) {
  switch (kind) {
    case BackendKind::Simulator:
      return QStringLiteral("simulator");
    case BackendKind::ModemManager:
      return QStringLiteral("modemmanager");
    case BackendKind::Kannel:
      return QStringLiteral("kannel");
    case BackendKind::KdeConnect:
      return QStringLiteral("kdeconnect");
  }
  return QStringLiteral("simulator");
}

}  // namespace pelnax
