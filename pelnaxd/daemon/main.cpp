// SPDX-License-Identifier: MIT
// pelnaxd: the Pelnax gateway daemon, and the commands that drive a running one.
#include <QCoreApplication>
#include <QTextStream>

#include <malloc.h>

#include "BadSettingsDaemon.h"
#include "CommandLine.h"
#include "Control.h"
#include "GatewayDaemon.h"
#include "Protocol.h"
#include "backends/BackendFactory.h"
#include "settings/CallbackToken.h"
#include "settings/SettingsFile.h"

namespace {

namespace wire = remote::wire;
using namespace pelnax;

QTextStream& out() {
  static QTextStream stream(stdout);
  return stream;
}
QTextStream& err() {
  static QTextStream stream(stderr);
  return stream;
}

// The message store the settings name, open; nothing (with the reason printed and kept in `why`)
// when it cannot be opened: the daemon does not run without it, and never replaces a store it
// cannot read.
std::unique_ptr<MessageStore> storeFor(const DaemonSettings& settings, const remote::sdbus::Bus& bus, QString* why) {
  StoreOptions options;
  options.path = (settings.store.folder + QLatin1Char('/') + QLatin1String(kStoreFileName)).toStdString();
  options.syncEveryCommit = settings.store.syncEveryCommit;
  options.retention = Retention{settings.store.keepMessages, settings.store.keep};
  try {
    return std::make_unique<MessageStore>(options);
  } catch (const StoreError& e) {
    // A second daemon on the same bus is told so rather than about the store they share.
    remote::sdbus::Message reply;
    if (e.code() == SQLITE_BUSY &&
        sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, reply.out(), "s", remote::sdbus::kBusName) >= 0) {
      const char* owner = nullptr;
      sd_bus_message_read(reply.get(), "s", &owner);
      err() << "pelnaxd: another gateway daemon (" << QString::fromUtf8(owner ? owner : "unknown") << ") already owns "
            << wire::busName() << " on this session bus; exiting.\n";
      return nullptr;
    }
    *why = QString::fromUtf8(e.what());
    err() << "pelnaxd: " << *why << "\n";
    return nullptr;
  }
}

// The backend the settings choose, ready to start; nothing (with the reason printed, and kept in
// `why` for whoever calls, and the exit status in `status`) when a setting is bad or the backend
// cannot be made. `loadedOut` gets the settings.
std::unique_ptr<Backend> backendFor(const SettingsOverrides& overrides, int* status, QString* why,
                                    DaemonSettings* loadedOut) {
  QStringList warnings;
  // Prints the warnings not yet printed.
  auto warn = [&] {
    for (const QString& warning : warnings) err() << "pelnaxd: warning: " << warning << "\n";
    warnings.clear();
  };
  try {
    LoadedSettings loaded = loadSettings(overrides, warnings);
    warn();
    DaemonSettings& settings = loaded.settings;
    if (!backendBuiltIn(settings.backend))
      throw SettingsError((loaded.backendSource + QStringLiteral(" \"%1\": pelnaxd was built without "
                                                                 "the %1 backend")
                                                      .arg(backendName(settings.backend)))
                              .toStdString());
    if (settings.backend == BackendKind::Kannel) settings.kannel.callbackToken = ensureCallbackToken(loaded.configDir);
    // The SMS objects it made in ModemManager, so that a crash leaves none behind for good.
    if (settings.backend == BackendKind::ModemManager)
      settings.modemManager.recordFile = loaded.configDir + QStringLiteral("/modemmanager-sms");
    *loadedOut = settings;
    return makeBackend(settings);
  } catch (const SettingsError& e) {
    warn();
    *why = QString::fromStdString(e.what());
    err() << "pelnaxd: " << *why << "\n";
    *status = kExitBadUsage;
  } catch (const std::exception& e) {
    warn();
    *why = QStringLiteral("the backend cannot be made: ") + QString::fromStdString(e.what());
    err() << "pelnaxd: " << *why << "\n";
    *status = kExitRefused;
  }
  return nullptr;
}

// Started by bus activation, the daemon serves the bus that started it. No connection, with
// the reason printed, when there is no bus.
remote::sdbus::Bus connectToBus() {
  try {
    const QByteArray starter = qgetenv("DBUS_STARTER_ADDRESS");
    return starter.isEmpty() ? remote::sdbus::Bus::session() : remote::sdbus::Bus::connect(starter.toStdString());
  } catch (const remote::sdbus::Error& e) {
    err() << "pelnaxd: cannot connect to the session bus: " << QString::fromUtf8(e.what()) << "; exiting.\n";
    return {};
  }
}

int serveReason(remote::sdbus::Bus bus, const QString& reason, const QString& dir, int status);

// Started for the bus with settings it cannot run with: the name is taken all the same, and
// every call answered with `why`, so that the window's error box says what to correct.
int serveTheReason(const Invocation& invocation, const QString& why, int status) {
  const QString dir = configDirFor(invocation.overrides);
  const QString file = dir + QLatin1Char('/') + QLatin1String(kSettingsFileName);
  const QString reason =
      QStringLiteral(
          "The SMS gateway daemon cannot run with its settings: %1 (settings file: %2). "
          "Correct the setting: this daemon then ends, and the window, opened again, starts one that "
          "reads the file")
          .arg(why, file);
  return serveReason(connectToBus(), reason, dir, status);
}

// Serves `reason` on `bus` to every caller until something in `dir` changes or it is told to quit.
int serveReason(remote::sdbus::Bus bus, const QString& reason, const QString& dir, int status) {
  if (!bus) return status;
  BadSettingsDaemon daemon(std::move(bus), reason, dir);
  QString refused;
  if (!daemon.publish(&refused)) {
    err() << "pelnaxd: " << refused << "; exiting.\n";
    return status;
  }
  QObject::connect(&daemon, &BadSettingsDaemon::quitRequested, QCoreApplication::instance(), &QCoreApplication::quit,
                   Qt::QueuedConnection);
  err() << "pelnaxd: serving " << wire::busName() << " only to tell every caller about the bad setting; a change in "
        << dir << " or 'pelnaxd quit' ends it\n";
  err().flush();
  QCoreApplication::exec();
  return status;
}

int serve(const Invocation& invocation) {
  // Fixed, so that glibc does not raise them after the first large block is freed (then up to
  // 32 MiB blocks stay in the heap and 64 MiB may lie free at its top): a large message's memory
  // goes back as soon as it is freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  int status = kExitSuccess;
  QString why;
  DaemonSettings settings;
  std::unique_ptr<Backend> backend = backendFor(invocation.overrides, &status, &why, &settings);
  if (!backend) return startedForTheBus() ? serveTheReason(invocation, why, status) : status;
  DaemonOptions options = invocation.options;
  options.sendPolicy.validity = settings.send.validity;
  options.sendPolicy.reportDeadline = settings.send.reportDeadline;
  options.sendPolicy.firstRetry = settings.send.firstRetry;
  options.sendPolicy.maxParts = settings.send.maxParts;
  const QString backendName = wire::toQString(backend->name());
  remote::sdbus::Bus bus = connectToBus();
  if (!bus) return kExitRefused;
  std::unique_ptr<MessageStore> store = storeFor(settings, bus, &why);
  if (!store) {
    // The window's error box says what is wrong with the store, as for a bad setting.
    if (!why.isEmpty() && startedForTheBus())
      return serveReason(std::move(bus),
                         QStringLiteral("The SMS gateway daemon cannot open its message store: %1").arg(why),
                         settings.store.folder, kExitRefused);
    return kExitRefused;
  }
  const QString unique = QString::fromStdString(bus.uniqueName());
  GatewayDaemon daemon(std::move(bus), options, std::move(backend), std::move(store));
  if (!daemon.publish(&why)) {
    err() << "pelnaxd: " << why << "; exiting.\n";
    return kExitRefused;
  }
  QObject::connect(&daemon, &GatewayDaemon::quitRequested, QCoreApplication::instance(), &QCoreApplication::quit,
                   Qt::QueuedConnection);
  err() << "pelnaxd: serving " << wire::busName() << " as " << unique << " with the " << backendName << " backend\n";
  err().flush();
  status = QCoreApplication::exec();
  if (sd_bus_is_open(daemon.bus().get()) <= 0) err() << "pelnaxd: the session bus has gone; exiting.\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("pelnaxd"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TELVRA_VERSION));
  const Invocation invocation = parseCommandLine(QCoreApplication::arguments());
  int status = kExitSuccess;
  switch (invocation.action) {
    case Invocation::Action::Help:
    case Invocation::Action::Version:
      out() << invocation.text << "\n";
      break;
    case Invocation::Action::BadUsage:
      err() << invocation.text << "\n";
      status = kExitBadUsage;
      break;
    case Invocation::Action::Command:
      status = runCommand(invocation.command, invocation.args, out(), err());
      break;
    case Invocation::Action::Serve:
      status = serve(invocation);
      break;
  }
  out().flush();
  err().flush();
  return status;
}
