// SPDX-License-Identifier: MIT
#include "BackendFactory.h"

#include "SimulatorBackend.h"

#ifdef TELVRA_HAVE_MODEMMANAGER
#include "modemmanager/ModemManagerBackend.h"
#endif
#ifdef TELVRA_HAVE_KANNEL
#include "kannel/KannelBackend.h"
#endif
#ifdef TELVRA_HAVE_KDECONNECT
#include "kdeconnect/KdeConnectBackend.h"
#endif

namespace pelnax {

namespace {

// Turns the backend kind in the settings into a backend object, with build macros deciding which
// kinds besides the simulator exist. Both switches below test the same macros, so for a kind that
// backendBuiltIn() denies, makeBackend() ends in missing() and throws SettingsError. A new kind
// needs a case in both.
[[noreturn]] void missing(BackendKind kind) {
  throw SettingsError("pelnaxd was built without the " + backendName(kind).toStdString() + " backend");
}

}  // namespace

bool backendBuiltIn(BackendKind kind) {
  switch (kind) {
    case BackendKind::Simulator:
      return true;
    case BackendKind::ModemManager:
#ifdef TELVRA_HAVE_MODEMMANAGER
      return true;
#else
      return false;
#endif
    case BackendKind::Kannel:
#ifdef TELVRA_HAVE_KANNEL
      return true;
#else
      return false;
#endif
    case BackendKind::KdeConnect:
#ifdef TELVRA_HAVE_KDECONNECT
      return true;
#else
      return false;
#endif
  }
  // Reached only by a value that matches no case above; it counts as not built in.
  return false;
}

std::unique_ptr<Backend> makeBackend(const DaemonSettings& settings, [[maybe_unused]] QObject* parent) {
  switch (settings.backend) {
    case BackendKind::Simulator:
      // The simulator takes no parent, so a build with no other backend never reads that
      // parameter.
      return std::make_unique<SimulatorBackend>();
    case BackendKind::ModemManager:
#ifdef TELVRA_HAVE_MODEMMANAGER
      return makeModemManagerBackend(settings.modemManager, parent);
#else
      // Needs no break: missing() never returns, so control cannot fall into the next case.
      missing(settings.backend);
#endif
    case BackendKind::Kannel:
#ifdef TELVRA_HAVE_KANNEL
      return makeKannelBackend(settings.kannel, parent);
#else
      missing(settings.backend);
#endif
    case BackendKind::KdeConnect:
#ifdef TELVRA_HAVE_KDECONNECT
      return makeKdeConnectBackend(settings.kdeConnect, parent);
#else
      missing(settings.backend);
#endif
  }
  missing(settings.backend);
}

}  // namespace pelnax
