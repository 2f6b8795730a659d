// SPDX-License-Identifier: MIT
// The real kdeconnectd on a private session bus of the test's own, with scratch home and XDG
// folders, and a simulated phone that kdeconnectd already trusts (its certificate in
// trusted_devices). kdeconnectd must only run in a network namespace of its own (the tests are
// started through isolated.sh): it broadcasts on the network it finds.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "PrivateBus.h"
#include "SimulatedPhone.h"

namespace kdeconnectsim {

class KdeConnectRig {
 public:
  // Starts the bus and kdeconnectd and waits until it owns its name and takes connections.
  // `morePhones` more phones (beside phone()) are made and trusted too. With `busAddress`,
  // kdeconnectd serves on that bus (a test's own, shared with a window) instead of the rig's.
  explicit KdeConnectRig(int morePhones = 0, const QString& busAddress = {});
  ~KdeConnectRig();
  KdeConnectRig(const KdeConnectRig&) = delete;
  KdeConnectRig& operator=(const KdeConnectRig&) = delete;

  // The TCP port kdeconnectd takes phones' connections on.
  static constexpr quint16 kPort = 1716;

  // kdeconnectd's program, or empty when KDE Connect is not installed.
  static QString program();
  // Whether this process runs in a network namespace of its own (isolated.sh says so).
  static bool isolated();
  // Why the tests cannot run here, or empty.
  static QString unavailable();

  const QString& failure() const { return failure_; }
  QString busAddress() const { return external_.isEmpty() ? bus_.address() : external_; }
  // The rig's own bus (unused with a bus address given).
  testing_support::PrivateBus& bus() { return bus_; }
  QDBusConnection control() { return external_.isEmpty() ? bus_.control() : externalControl_; }

  // The trusted phone; `index` 1.. the further phones.
  SimulatedPhone& phone(int index = 0) { return *phones_.at(static_cast<std::size_t>(index)); }
  int phoneCount() const { return static_cast<int>(phones_.size()); }
  // A further phone that kdeconnectd does not trust (not paired); its index.
  int addUntrustedPhone();
  // Connects the phone and waits until kdeconnectd shows it reachable with its SMS plugin (an
  // untrusted phone: until it shows at all).
  bool connectPhone(int index = 0);
  // Disconnects it and waits until kdeconnectd shows it unreachable.
  bool disconnectPhone(int index = 0);
  // The phone's object path on the bus.
  QString devicePath(int index = 0) const;
  bool reachable(int index = 0);
  // Ends kdeconnectd and waits until its name is gone; startDaemon() starts it again.
  bool stopDaemon();
  // Kills kdeconnectd (SIGKILL), as a crash would; returns at once (for use inside a handler).
  void crashDaemon();
  // The same, and waits until it is gone.
  bool killDaemon();
  bool startDaemon();

  QString log() const;
  // How many threads kdeconnectd runs now (-1 when it does not run): a thread of its own left
  // waiting for the phone shows here.
  int daemonThreads() const;

 private:
  QTemporaryDir scratch_;
  testing_support::PrivateBus bus_;
  QString external_;
  QDBusConnection externalControl_{QString()};
  QProcess daemon_;
  std::vector<std::unique_ptr<SimulatedPhone>> phones_;
  std::size_t trusted_ = 0;
  QString failure_;
};

}  // namespace kdeconnectsim
