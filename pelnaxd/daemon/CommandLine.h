// SPDX-License-Identifier: MIT
// pelnaxd's command line: options, the command and its arguments, the help text.
#pragma once

#include <QString>
#include <QStringList>

#include "GatewayDaemon.h"
#include "settings/SettingsFile.h"

namespace pelnax {

// Exit statuses of pelnaxd.
enum ExitStatus : int {
  kExitSuccess = 0,
  kExitRefused = 1,   // the daemon refused or failed the request
  kExitBadUsage = 2,  // bad usage or a bad setting
  kExitNoDaemon = 3,  // no daemon runs on the session bus
};

// What the command line asks for.
struct Invocation {
  enum class Action { Serve, Command, Help, Version, BadUsage };
  Action action = Action::Serve;
  // Command and its arguments (Action::Command).
  QString command;
  QStringList args;
  // Overrides of the settings file and testing options (Action::Serve).
  SettingsOverrides overrides;
  DaemonOptions options;
  // The help text (Action::Help), the version line (Action::Version) or what is wrong
  // (Action::BadUsage).
  QString text;
};

// Parses `arguments` (program name first).
Invocation parseCommandLine(const QStringList& arguments);

}  // namespace pelnax
