// SPDX-License-Identifier: MIT
// Reads the daemon's settings: pelnaxd.conf (INI) in the settings folder, then the command
// line's overrides, and checks every value before anything starts.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "settings/DaemonSettings.h"

namespace pelnax {

// Values given on the command line; each one that is set wins over the file.
struct SettingsOverrides {
  std::optional<QString> configDir;       // --config-dir
  std::optional<QString> backend;         // --backend
  std::optional<QString> modem;           // --modem
  std::optional<QString> modemBus;        // --modem-bus
  std::optional<QString> kannelUrl;       // --kannel-url
  std::optional<QString> kannelUser;      // --kannel-user
  std::optional<QString> callbackListen;  // --callback-listen
  std::optional<QString> stateDir;        // --state-dir
  std::optional<QString> sync;            // --sync
  std::optional<QString> validity;        // --validity
  std::optional<QString> reportDeadline;  // --report-deadline
  std::optional<QString> firstRetry;      // --first-retry
  std::optional<QString> maxParts;        // --max-parts
};

// The settings the daemon runs with, where they came from, and what the person should hear.
struct LoadedSettings {
  DaemonSettings settings;
  // The settings folder (pelnaxd.conf and callback-token live there).
  QString configDir;
  // Whether pelnaxd.conf was there.
  bool fileFound = false;
  // Where the backend choice came from ("[gateway] backend", "--backend"), empty for the default.
  QString backendSource;
};

// The settings file's name inside the settings folder.
inline constexpr char kSettingsFileName[] = "pelnaxd.conf";

// $XDG_CONFIG_HOME/pelnaxd, or ~/.config/pelnaxd when XDG_CONFIG_HOME is unset or not absolute.
QString defaultConfigDir();
// $XDG_STATE_HOME/pelnaxd, or ~/.local/state/pelnaxd when XDG_STATE_HOME is unset or not absolute.
QString defaultStateDir();

// The settings folder `overrides` choose (--config-dir made absolute, or the default); the
// given text itself when it is empty, which loadSettings refuses.
QString configDirFor(const SettingsOverrides& overrides);

// Reads and checks the settings. Things worth a warning (never holding a secret) are added to
// `warnings` as they are found, also when a bad setting follows. Throws SettingsError naming the
// first bad setting.
LoadedSettings loadSettings(const SettingsOverrides& overrides, QStringList& warnings);

}  // namespace pelnax
