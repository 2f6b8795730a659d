// SPDX-License-Identifier: MIT
// pelnaxd: the Pelnax gateway daemon, and the commands that drive a running one.
#include <QCoreApplication>
#include <QTextStream>

#include <malloc.h>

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

// The backend the settings choose, ready to start; nothing (with the reason printed and the
// exit status in `status`) when a setting is bad or the backend cannot be made.
std::unique_ptr<Backend> backendFor(const SettingsOverrides& overrides, int* status) {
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
  // Fixed, so that glibc does not raise them after the first large block is freed (then up to
  // 32 MiB blocks stay in the heap and 64 MiB may lie free at its top): a large message's memory
  // goes back as soon as it is freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  int status = kExitSuccess;
  std::unique_ptr<Backend> backend = backendFor(invocation.overrides, &status);
  if (!backend) return status;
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
  const QString unique = QString::fromStdString(bus.uniqueName());
  GatewayDaemon daemon(std::move(bus), invocation.options, std::move(backend));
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
