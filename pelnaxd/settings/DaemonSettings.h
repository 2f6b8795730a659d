// SPDX-License-Identifier: MIT
// Everything the daemon is configured with: which SMS backend runs and that backend's settings,
// read from the settings folder and the command line before anything is started.
#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <stdexcept>

#include "backends/BackendSettings.h"

namespace pelnax {

// The SMS backends, as `[gateway] backend` and `--backend` spell them.
enum class BackendKind { Simulator, ModemManager, Kannel, KdeConnect };

// The name of `kind` in the settings ("simulator", "modemmanager", "kannel",
// "kdeconnect").
QString backendName(BackendKind kind);

// [store]: where and how the daemon keeps every message's fate.
struct StoreSettings {
  // The store's folder (default $XDG_STATE_HOME/pelnaxd, i.e. ~/.local/state/pelnaxd).
  QString folder;
  // An fsync at every commit (sync=full); the default (normal) can lose the last commits
  // before a power loss, never the store's consistency.
  bool syncEveryCommit = false;
  // Settled messages kept, of each direction, and for how long.
  std::size_t keepMessages = 100000;
  std::chrono::hours keep{24 * 30};
};

// [gateway]: the daemon's patience with its backend.
struct SendSettings {
  std::chrono::milliseconds validity{std::chrono::hours(24)};
  std::chrono::milliseconds reportDeadline{std::chrono::minutes(10)};
  std::chrono::milliseconds firstRetry{std::chrono::seconds(30)};
  std::size_t maxParts = 10;
};

struct DaemonSettings {
  // The backend to run (the simulator when nothing is configured).
  BackendKind backend = BackendKind::Simulator;
  // [modemmanager], used when backend is ModemManager.
  ModemManagerSettings modemManager;
  // [kannel], used when backend is Kannel.
  KannelSettings kannel;
  // [kdeconnect], used when backend is KdeConnect.
  KdeConnectSettings kdeConnect;
  StoreSettings store;
  SendSettings send;
};

// The message store's file inside `folder`.
inline constexpr char kStoreFileName[] = "messages.sqlite";

// A setting the daemon cannot run with; what() names the setting and never holds a secret.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pelnax
