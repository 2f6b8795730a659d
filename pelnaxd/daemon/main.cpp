// SPDX-License-Identifier: MIT
// pelnaxd: the Pelnax gateway daemon, and the commands that drive a running one.
#include <QCoreApplication>
#include <QTextStream>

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

// The message store the settings name, open; nothing (with the reason printed) when it cannot be
// opened: the daemon does not run without it, and never replaces a store it cannot read.
std::unique_ptr<MessageStore> storeFor(const DaemonSettings& settings, const remote::sdbus::Bus& bus) {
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
      err() << "pelnaxd: another gateway daemon (" << QString::fromUtf8(owner ? owner : "unknown")
            << ") already owns " << wire::busName() << " on this session bus; exiting.\n";
      return nullptr;
    }
    err() << "pelnaxd: " << QString::fromUtf8(e.what()) << "\n";
    return nullptr;
  }
}

// The backend the settings choose, ready to start; nothing (with the reason printed and the
// exit status in `status`) when a setting is bad or the backend cannot be made. `loadedOut`
// gets the settings.
std::unique_ptr<Backend> backendFor(const SettingsOverrides& overrides, int* status, DaemonSettings* loadedOut) {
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
    if (settings.backend == BackendKind::Kannel)
      settings.kannel.callbackToken = ensureCallbackToken(loaded.configDir);
    *loadedOut = settings;
    return makeBackend(settings);
  } catch (const SettingsError& e) {
    warn();
    err() << "pelnaxd: " << QString::fromStdString(e.what()) << "\n";
    *status = kExitBadUsage;
  } catch (const std::exception& e) {
    warn();
    err() << "pelnaxd: the backend cannot be made: " << QString::fromStdString(e.what()) << "\n";
    *status = kExitRefused;
  }
  return nullptr;
}

int serve(const Invocation& invocation) {
  int status = kExitSuccess;
  DaemonSettings settings;
  std::unique_ptr<Backend> backend = backendFor(invocation.overrides, &status, &settings);
  if (!backend) return status;
  DaemonOptions options = invocation.options;
  options.sendPolicy.validity = settings.send.validity;
  options.sendPolicy.reportDeadline = settings.send.reportDeadline;
  options.sendPolicy.firstRetry = settings.send.firstRetry;
  options.sendPolicy.maxParts = settings.send.maxParts;
  const QString backendName = wire::toQString(backend->name());
  // Started by bus activation, the daemon serves the bus that started it.
  remote::sdbus::Bus bus;
  try {
    const QByteArray starter = qgetenv("DBUS_STARTER_ADDRESS");
    bus = starter.isEmpty() ? remote::sdbus::Bus::session()
                            : remote::sdbus::Bus::connect(starter.toStdString());
  } catch (const remote::sdbus::Error& e) {
    err() << "pelnaxd: cannot connect to the session bus: " << QString::fromUtf8(e.what()) << "; exiting.\n";
    return kExitRefused;
  }
  std::unique_ptr<MessageStore> store = storeFor(settings, bus);
  if (!store) return kExitRefused;
  const QString unique = QString::fromStdString(bus.uniqueName());
  GatewayDaemon daemon(std::move(bus), options, std::move(backend), std::move(store));
  QString why;
  if (!daemon.publish(&why)) {
    err() << "pelnaxd: " << why << "; exiting.\n";
    return kExitRefused;
  }
  QObject::connect(&daemon, &GatewayDaemon::quitRequested, QCoreApplication::instance(),
                   &QCoreApplication::quit, Qt::QueuedConnection);
  err() << "pelnaxd: serving " << wire::busName() << " as " << unique << " with the "
        << backendName << " backend\n";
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
