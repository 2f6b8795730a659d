// SPDX-License-Identifier: MIT
#include "SmallDisk.h"

#include <unistd.h>

#include <QFile>
#include <QTest>

namespace testing_support {

// Keeps a size-limited tmpfs alive through a holder process, starts daemons inside that process's
// mount namespace and fills or frees the disk from outside. The other methods use the holder's
// process ID, so they may be called only while problem() is empty.
SmallDisk::SmallDisk(PrivateBus& bus, const QString& folder, int kib) : bus_(bus), folder_(folder) {
  if (::geteuid() != 0) {
    problem_ = QStringLiteral("mounting a small tmpfs needs root");
    return;
  }
  // The folder follows the script and so arrives as $0, quoted against spaces. With exec, sleep
  // keeps the shell's process ID, which seen() and startDaemon() rely on.
  holder_ = bus_.startProcess(
      QStringLiteral("unshare"),
      {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
       QStringLiteral("-c"),
       QStringLiteral("mount -t tmpfs -o size=%1k tmpfs \"$0\" && echo mounted && exec sleep 3600").arg(kib), folder_});
  QByteArray said;
  // The wait also ends when the holder exits, hence the second look at its state.
  if (holder_ == nullptr ||
      !QTest::qWaitFor(
          [&] {
            said += holder_->readAllStandardOutput();
            return said.contains("mounted") || holder_->state() != QProcess::Running;
          },
          10000) ||
      holder_->state() != QProcess::Running)
    problem_ = QStringLiteral("cannot mount a tmpfs in a mount namespace here");
}

QString SmallDisk::seen(const QString& name) const {
  return QStringLiteral("/proc/%1/root%2/%3").arg(holder_->processId()).arg(folder_, name);
}

bool SmallDisk::startDaemon(const QStringList& args) {
  if (!bus_.startProcess(QStringLiteral("nsenter"),
                         QStringList{QStringLiteral("-t"), QString::number(holder_->processId()), QStringLiteral("-m"),
                                     QStringLiteral("--"), PrivateBus::daemonProgram()} +
                             args))
    return false;
  return QTest::qWaitFor([&] { return bus_.daemonPid() != 0; }, 10000);
}

bool SmallDisk::fill() {
  QFile filler(seen(QStringLiteral("filler")));
  if (!filler.open(QIODevice::WriteOnly)) return false;
  const QByteArray block(4096, 'x');
  // Flushing each block gets it past QFile's buffer, so a full disk ends the loop; that is the
  // success case.
  while (filler.write(block) == block.size() && filler.flush()) {
  }
  return true;
}

bool SmallDisk::freeSpace() { return QFile::remove(seen(QStringLiteral("filler"))); }

}  // namespace testing_support
