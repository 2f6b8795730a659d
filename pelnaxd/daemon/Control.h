// SPDX-License-Identifier: MIT
// pelnaxd's commands: each drives the daemon running on the session bus, never starting one.
#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace pelnax {

// Runs `command` with `args` against the running daemon, printing to `out` and `err`; returns
// the exit status (see ExitStatus).
int runCommand(const QString& command, const QStringList& args, QTextStream& out, QTextStream& err);

}  // namespace pelnax
