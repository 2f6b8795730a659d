// SPDX-License-Identifier: MIT
// pelnaxd's commands: each drives the daemon running on the session bus; start and send start
// one through the bus when none runs, as the window does.
#pragma once

#include <QString>
#include <QStringList>
#include <QTextStream>

namespace pelnax {

// Runs `command` with `args` against the daemon, printing to `out` and `err`; returns
// the exit status (see ExitStatus).
int runCommand(const QString& command, const QStringList& args, QTextStream& out, QTextStream& err);

}  // namespace pelnax
