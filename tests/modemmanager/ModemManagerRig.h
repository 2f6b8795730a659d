// SPDX-License-Identifier: MIT
// The real ModemManager in its test mode on two private buses of the test's own (its "system"
// bus and the session bus it serves on), with simulated modems attached through its test
// interface. Everything started here dies with the rig, and with the test process.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include "PrivateBus.h"
#include "SimulatedModem.h"

namespace modemsim {

class ModemManagerRig {
 public:
  // Who answers ModemManager's authorization questions.
  enum class Authority {
    None,    // nobody: ModemManager's two buses as usual, no polkit
    Polkit,  // the real polkitd, with the machine's polkit rules, on one bus that serves as both
             // ModemManager's bus and its system bus (polkit finds the caller there); any user
             // may connect to it
  };

  // Starts the buses and ModemManager, and waits until it owns its name. `busRules` are extra
  // <allow>/<deny> rules for the bus ModemManager serves on (a system's policy refusing access).
  explicit ModemManagerRig(const QString& busRules = {}, Authority authority = Authority::None);
  ~ModemManagerRig();
  ModemManagerRig(const ModemManagerRig&) = delete;
  ModemManagerRig& operator=(const ModemManagerRig&) = delete;

  // Whether the ModemManager program is installed here.
  static bool installed();
  // Whether polkitd is installed here.
  static bool polkitInstalled();
  // Empty when ModemManager runs; otherwise why not.
  const QString& failure() const { return failure_; }
  // The address of the bus ModemManager serves on (the backend's bus address).
  QString busAddress() const { return bus_.address(); }

  // Attaches a new simulated modem and waits until ModemManager offers it with messaging.
  // Empty failure() on success. With `simError` the modem's +CPIN? answers that instead of
  // READY, and the wait is for ModemManager to give the modem up (state failed).
  bool attachModem(const QString& simError = {});
  // The modem's StateFailedReason (MMModemStateFailedReason), or -100 when it cannot be read.
  int modemFailedReason();
  SimulatedModem& modem() { return *modem_; }
  // The modem's object path, once attached.
  const QString& modemPath() const { return modemPath_; }

  // The modem's State property (MMModemState), or -100 when it cannot be read.
  int modemState();
  // Enables or disables the modem through ModemManager and waits for the call to finish.
  bool setModemEnabled(bool enabled);
  // The SMS objects ModemManager holds for the modem.
  QStringList smsPaths();
  // One property of an SMS object.
  QVariant smsProperty(const QString& path, const QString& name);
  // Deletes every SMS object (and so the modem's stored messages) between tests.
  void deleteAllSms();
  // Creates an SMS object as another program would (mmcli --messaging-create-sms); its path.
  QString createSms(const QString& number, const QString& text);
  // Replaces the extra rules of ModemManager's bus and has the bus read its policy again, as an
  // administrator changing it while everything runs.
  bool setBusRules(const QString& rules);

  // Stops or resumes ModemManager (SIGSTOP, SIGCONT): a daemon that hangs for a while.
  bool pauseModemManager(bool paused);

  // Ends ModemManager (as when it crashes or its service is stopped) and waits until it has
  // left the bus.
  bool stopModemManager();

  // ModemManager's own log so far (for failure messages).
  QString log() const;

 private:
  QDBusMessage call(const QString& path, const QString& interface, const QString& member, const QVariantList& args = {},
                    int timeoutMs = 10000);

  QTemporaryDir scratch_;
  Authority authority_;
  QString busConfig_;
  QString baseRules_;
  testing_support::PrivateBus systemBus_;
  testing_support::PrivateBus bus_;
  QProcess polkit_;
  QProcess daemon_;
  QDBusConnection control_{QString()};
  std::unique_ptr<SimulatedModem> modem_;
  QString modemPath_;
  QString failure_;
};

}  // namespace modemsim
