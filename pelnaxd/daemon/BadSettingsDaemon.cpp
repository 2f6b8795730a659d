// SPDX-License-Identifier: MIT
#include "BadSettingsDaemon.h"

#include <QFileInfo>
#include <QMetaObject>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "Codec.h"
#include "Contract.h"
#include "Protocol.h"
#include "SimulationTypes.h"
#include "automation/HResult.h"

namespace pelnax {

namespace sdbus = remote::sdbus;
namespace wire = remote::wire;

namespace {

std::string_view field(const char* value) { return value ? std::string_view(value) : std::string_view(); }

}  // namespace

BadSettingsDaemon::BadSettingsDaemon(sdbus::Bus bus, QString reason, const QString& settingsDir,
                                     QObject* parent)
    : QObject(parent), bus_(std::move(bus)), reason_(std::move(reason)) {
  // The folder rather than the file: editors save by replacing the file, and it may not exist yet.
  if (!settingsDir.isEmpty() && QFileInfo(settingsDir).isDir()) watcher_.addPath(settingsDir);
  const QString file = settingsDir + QStringLiteral("/pelnaxd.conf");
  if (!settingsDir.isEmpty() && QFileInfo::exists(file)) watcher_.addPath(file);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &BadSettingsDaemon::quitRequested);
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &BadSettingsDaemon::quitRequested);
  pump_ = std::make_unique<sdbus::Pump>(bus_);
  connect(pump_.get(), &sdbus::Pump::connectionLost, this, &BadSettingsDaemon::quitRequested);
  sdbus::check(sd_bus_add_object(bus_.get(), object_.out(), sdbus::kObjectPath, &BadSettingsDaemon::onCall, this),
               "exporting the gateway object");
}

BadSettingsDaemon::~BadSettingsDaemon() = default;

bool BadSettingsDaemon::publish(QString* why) {
  const int claimed = sd_bus_request_name(bus_.get(), sdbus::kBusName, 0);
  if (claimed == -EEXIST) {
    *why = QStringLiteral("another gateway daemon already owns %1 on this session bus").arg(wire::busName());
    return false;
  }
  if (claimed < 0) {
    *why = QStringLiteral("cannot claim %1: %2").arg(wire::busName(), QString::fromUtf8(std::strerror(-claimed)));
    return false;
  }
  return true;
}

int BadSettingsDaemon::onCall(sd_bus_message* call, void* self, sd_bus_error*) {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  try {
    static_cast<BadSettingsDaemon*>(self)->answer(call);
  } catch (const std::exception&) {
    qWarning("pelnaxd: could not answer a call");
  }
  return 1;
}

void BadSettingsDaemon::answer(sd_bus_message* call) {
  const std::string_view interface = field(sd_bus_message_get_interface(call));
  const std::string_view member = field(sd_bus_message_get_member(call));
  sdbus::Message reply;
  if (member == "Introspect" && (interface.empty() || interface == "org.freedesktop.DBus.Introspectable")) {
    sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
    sdbus::appendText(reply.get(), wire::introspectionDocument(wire::gatewayIntrospection() + daemonIntrospection()));
  } else if (member == "Quit" && (interface.empty() || interface == daemonInterface().toStdString())) {
    sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
    QMetaObject::invokeMethod(this, &BadSettingsDaemon::quitRequested, Qt::QueuedConnection);
  } else {
    // Every other call, Status and the gateway's own included, is told why nothing works.
    reply = sdbus::failureReply(
        call, wire::Failure{automation::E_FAIL, automation::ErrorInfo{std::u16string(sdbus::kGatewayErrorSource),
                                                                       wire::toU16(reason_), u"", 0}});
  }
  if (const int r = sd_bus_send(bus_.get(), reply.get(), nullptr); r < 0 && r != -ENOTCONN && r != -ECONNRESET)
    qWarning("pelnaxd: could not send an answer: %s", std::strerror(-r));
}

bool startedForTheBus() {
  if (!qEnvironmentVariableIsEmpty("DBUS_STARTER_BUS_TYPE") || !qEnvironmentVariableIsEmpty("DBUS_STARTER_ADDRESS"))
    return true;
  // systemd's documented test: JOURNAL_STREAM holds "device:inode" of the journal's stream.
  const QByteArray stream = qgetenv("JOURNAL_STREAM");
  struct stat err {};
  if (stream.isEmpty() || fstat(2, &err) != 0) return false;
  const QByteArray ours = QByteArray::number(static_cast<qulonglong>(err.st_dev)) + ':' +
                          QByteArray::number(static_cast<qulonglong>(err.st_ino));
  return stream == ours;
}

}  // namespace pelnax
