// SPDX-License-Identifier: MIT
// Everything the daemon is configured with: which SMS backend runs and that backend's settings,
// read from the settings folder and the command line before anything is started.
#pragma once

#include <QString>

#include <stdexcept>

#include "backends/BackendSettings.h"

namespace pelnax {

// The SMS backends, as `[gateway] backend` and `--backend` spell them.
enum class BackendKind { Simulator, ModemManager, Kannel };

// The name of `kind` in the settings ("simulator", "modemmanager", "kannel").
QString backendName(BackendKind kind);

struct DaemonSettings {
  // The backend to run (the simulator when nothing is configured).
  BackendKind backend = BackendKind::Simulator;
  // [modemmanager], used when backend is ModemManager.
  ModemManagerSettings modemManager;
  // [kannel], used when backend is Kannel.
  KannelSettings kannel;
};

// A setting the daemon cannot run with; what() names the setting and never holds a secret.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pelnax
