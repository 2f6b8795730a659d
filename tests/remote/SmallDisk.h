// SPDX-License-Identifier: MIT
// A small disk for a daemon's message store: a size-limited tmpfs mounted over a folder in a
// mount namespace of its own (needs root), held by a sleeping process so that a daemon started
// again finds the same files. The test reaches the files through /proc/PID/root.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include "PrivateBus.h"

namespace testing_support {

class SmallDisk {
 public:
  // Mounts `kib` KiB over `folder`, for daemons on `bus` (which stops the holder at the end).
  SmallDisk(PrivateBus& bus, const QString& folder, int kib);

  // Empty when the disk is there; otherwise why not (not root, no mount namespaces).
  const QString& problem() const { return problem_; }
  // `name` in the folder, as this process sees it.
  QString seen(const QString& name) const;
  // Starts pelnaxd in the namespace with `args` and waits until it owns its name.
  bool startDaemon(const QStringList& args);
  // Fills the disk with a file of its own, and deletes that file again.
  bool fill();
  bool freeSpace();

 private:
  PrivateBus& bus_;
  QString folder_;
  QProcess* holder_ = nullptr;
  QString problem_;
};

}  // namespace testing_support
