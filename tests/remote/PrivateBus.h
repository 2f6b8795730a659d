// SPDX-License-Identifier: MIT
// A private session bus for one test, on which the build tree's gateway daemon is activatable,
// and control of the daemons on it. Everything started here is stopped by the destructor.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GatewayService.h"
#include "SimulationTypes.h"
#include "automation/HResult.h"

namespace testing_support {

class PrivateBus {
 public:
  // Starts dbus-daemon with `configFile` (default: the build tree's configuration).
  explicit PrivateBus(QString configFile = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the bus did not start.
  const QString& address() const { return address_; }
  // A new connection to the bus, closed by the destructor.
  QDBusConnection connect(const QString& name);
  // The connection the test uses to inspect and drive daemons.
  QDBusConnection control() { return control_; }

  // Starts pelnaxd directly with `args` (in `env`, default environment()) and waits until it
  // owns its name. Its pid, or 0.
  qint64 startDaemon(const QStringList& args = {}, const QProcessEnvironment& env = {});
  // Starts a helper client process (pelnax_test_client) on this bus.
  QProcess* startClient();
  // Starts `program` on this bus; stopped by the destructor at the latest.
  QProcess* startProcess(const QString& program, const QStringList& args);
  // How a program run to its end went: exit status (-1: did not start or finish) and output.
  struct Run {
    int status = -1;
    QString out, err;
  };
  // Runs `program` on this bus to its end, killed after `timeoutMs`. This thread's event loop
  // keeps running meanwhile, so that a gateway in this process can answer it.
  Run run(const QString& program, const QStringList& args, int timeoutMs = 30000);
  // The current owner of org.telvra.Pelnax, or empty.
  QString daemonOwner();
  // The pid of the current owner, or 0.
  qint64 daemonPid();
  // Kills the current owner and waits until its name is free.
  bool killDaemon();

  // The environment for processes on this bus (XDG_CONFIG_HOME: configHome()).
  QProcessEnvironment environment() const;
  // The settings home of the daemons on this bus ($XDG_CONFIG_HOME; pelnaxd/ in it is theirs).
  QString configHome() const { return configHome_.path(); }
  // Writes a bus configuration to the test's temporary folder; `servicesDir` may be empty, and
  // `extra` holds further elements (limits).
  static QString writeConfig(const QString& servicesDir, const QString& extra = {});
  static QString daemonProgram();

 private:
  // The settings home of everything on this bus: no settings of the person running the tests.
  QTemporaryDir configHome_;
  QTemporaryDir stateHome_;
  QProcess bus_;
  QString address_;
  QDBusConnection control_{QString()};
  QStringList connections_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

// The daemon's simulation and inspection calls, through the control connection.
class DaemonControl {
 public:
  explicit DaemonControl(QDBusConnection bus) : bus_(std::move(bus)) {}
  void deliverIncoming(const std::u16string& sender, const std::u16string& text);
  void raiseError(int code, const std::u16string& text, int param);
  bool started();
  // Every outbox record, fetched page by page.
  std::vector<pelnax::OutboxEntry> outbox();
  // One answer of Outbox(fromId, maxCount); `valid` false when the call failed.
  struct OutboxPage {
    std::vector<pelnax::OutboxEntry> entries;
    uint nextId = 0;
    bool valid = false;
  };
  OutboxPage outboxPage(uint fromId, uint maxCount);
  std::vector<pelnax::SubscriptionItem> subscriptions();
  // The limits Status reports, and the one named `name` (empty when there is none).
  std::vector<pelnax::LimitItem> limits();
  pelnax::LimitItem limit(const QString& name);
  // Calls a method of the daemon as given; the raw answer.
  QDBusMessage call(const QString& interface, const QString& member, const QVariantList& args = {});

 private:
  QDBusConnection bus_;
};

// For tests that play a foreign D-Bus peer with Qt D-Bus:
// Sends `call` and waits for its answer while this thread's event loop runs, so that calls into
// this process are served meanwhile. Gives up after `timeoutMs` with an
// org.freedesktop.DBus.Error.NoReply error even if the bus never reports back.
QDBusMessage callAndWait(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs);
// The status a failure reply of the gateway carries, read as any D-Bus peer reads it: the
// status argument of the long form, else the status its error name stands for; nothing for
// replies that are no failure of ours.
std::optional<automation::HRESULT> failureStatus(const QDBusMessage& reply);

}  // namespace testing_support
