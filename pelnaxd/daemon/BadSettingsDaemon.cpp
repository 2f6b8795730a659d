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
#include "bus/CallGate.h"
#include "bus/Vtables.h"

namespace pelnax {

namespace sdbus = remote::sdbus;
namespace wire = remote::wire;

namespace {

// Runs in place of the gateway when the settings cannot be used, answering over D-Bus without
// doing any work. A callback on the object path sees each method call before the vtables: it lets
// Introspect through to them, acknowledges Quit, and refuses the rest with one failure that
// carries the stored reason. Quit, a change in the watched settings and a lost connection all end
// in quitRequested, so the owner has one signal to listen to. The constructor exports the objects
// and publish() claims the name afterwards, so no caller finds the name before something answers.
std::string_view field(const char* value) { return value ? std::string_view(value) : std::string_view(); }

}  // namespace

// The vtable templates find their handlers by these member names, so a method added to either
// interface needs an entry here. onCall() normally answers first; what does reach a vtable gets
// the same answer.
struct BadSettingsDaemon::Handlers {
  static int refuseCall(sd_bus_message* call, void* self, sd_bus_error*) {
    // sd-bus is a C library, so no exception may pass through it; returning 1 marks the call as
    // handled even when the answer failed.
    try {
      static_cast<BadSettingsDaemon*>(self)->refuse(call);
    } catch (const std::exception&) {
      qWarning("pelnaxd: could not answer a call");
    }
    return 1;
  }
  static int quitCall(sd_bus_message* call, void* self, sd_bus_error*) {
    static_cast<BadSettingsDaemon*>(self)->answer(call);
    return 1;
  }
  static int refuseProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void* self,
                            sd_bus_error* error) {
    // Kept in a local so that the bytes outlive the call, which copies them. The negative result
    // makes the property read fail with the reason as its text.
    const QByteArray reason = static_cast<BadSettingsDaemon*>(self)->reason_.toUtf8();
    return sd_bus_error_set(error, sdbus::errorNameFor(automation::E_FAIL), reason.constData());
  }
  static constexpr sd_bus_message_handler_t startServer = &refuseCall;
  static constexpr sd_bus_message_handler_t stopServer = &refuseCall;
  static constexpr sd_bus_message_handler_t sendSms = &refuseCall;
  static constexpr sd_bus_message_handler_t advise = &refuseCall;
  static constexpr sd_bus_message_handler_t unadvise = &refuseCall;
  static constexpr sd_bus_message_handler_t outbox = &refuseCall;
  static constexpr sd_bus_message_handler_t clearOutbox = &refuseCall;
  static constexpr sd_bus_message_handler_t messageState = &refuseCall;
  static constexpr sd_bus_message_handler_t subscribeMessageStates = &refuseCall;
  static constexpr sd_bus_message_handler_t unsubscribeMessageStates = &refuseCall;
  static constexpr sd_bus_message_handler_t messages = &refuseCall;
  static constexpr sd_bus_message_handler_t status = &refuseCall;
  static constexpr sd_bus_message_handler_t quit = &quitCall;
  static constexpr sd_bus_property_get_t property = &refuseProperty;
};

BadSettingsDaemon::BadSettingsDaemon(sdbus::Bus bus, QString reason, const QString& settingsDir, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), reason_(std::move(reason)) {
  // The folder rather than the file: editors save by replacing the file, and it may not exist yet.
  if (!settingsDir.isEmpty() && QFileInfo(settingsDir).isDir()) watcher_.addPath(settingsDir);
  const QString file = settingsDir + QStringLiteral("/pelnaxd.conf");
  // Watched as well, because writing the file in place need not change the folder. Without the
  // empty check, no folder would mean watching /pelnaxd.conf at the root.
  if (!settingsDir.isEmpty() && QFileInfo::exists(file)) watcher_.addPath(file);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &BadSettingsDaemon::quitRequested);
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &BadSettingsDaemon::quitRequested);
  pump_ = std::make_unique<sdbus::Pump>(bus_);
  connect(pump_.get(), &sdbus::Pump::connectionLost, this, &BadSettingsDaemon::quitRequested);
  // Registered first, it sees every call before the vtables do.
  sdbus::check(sd_bus_add_object(bus_.get(), object_.out(), sdbus::kObjectPath, &BadSettingsDaemon::onCall, this),
               "exporting the gateway object");
  // The same interfaces as a working daemon's, for bus tools to see.
  const bus::Exported exported[] = {{sdbus::kGatewayInterface, bus::kGatewayVtable<Handlers>},
                                    {bus::kDaemonInterface, bus::kDaemonVtable<Handlers>}};
  for (const bus::Exported& e : exported)
    sdbus::check(sd_bus_add_object_vtable(bus_.get(), interfaces_.emplace_back().out(), sdbus::kObjectPath, e.interface,
                                          e.vtable, this),
                 "exporting an interface of the gateway object");
}

BadSettingsDaemon::~BadSettingsDaemon() = default;

// Flags of 0 neither queue for the name nor replace its owner, so a taken name comes back at once
// as -EEXIST. `why` is written only on failure.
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
  // Returning 0 lets sd-bus go on to the next handler; only method calls are answered, since
  // signals and replies expect no answer.
  if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  try {
    return static_cast<BadSettingsDaemon*>(self)->answer(call) ? 1 : 0;
  } catch (const std::exception&) {
    qWarning("pelnaxd: could not answer a call");
  }
  return 1;
}

bool BadSettingsDaemon::answer(sd_bus_message* call) {
  const std::string_view interface = field(sd_bus_message_get_interface(call));
  const std::string_view member = field(sd_bus_message_get_member(call));
  if (member == "Introspect" && interface == "org.freedesktop.DBus.Introspectable") return false;
  // D-Bus lets a caller leave the interface out, so a bare Quit counts; a Quit on some other
  // interface is refused like the rest.
  if (member == "Quit" && (interface.empty() || interface == bus::kDaemonInterface)) {
    sdbus::Message reply;
    sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
    // Queued, so the signal fires only from a later turn of the event loop: the reply below is
    // sent first, and the daemon is not torn down inside its own callback.
    QMetaObject::invokeMethod(this, &BadSettingsDaemon::quitRequested, Qt::QueuedConnection);
    send(reply);
    return true;
  }
  // Every other call, Status and the gateway's own included, is told why nothing works.
  refuse(call);
  return true;
}

void BadSettingsDaemon::refuse(sd_bus_message* call) {
  send(sdbus::failureReply(
      call, wire::Failure{automation::E_FAIL, automation::ErrorInfo{std::u16string(sdbus::kGatewayErrorSource),
                                                                    wire::toU16(reason_), u"", 0}}));
}

void BadSettingsDaemon::send(const sdbus::Message& reply) {
  // A connection that is already gone needs no warning here, as the pump reports it through
  // connectionLost.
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
  // Comparing with the real stderr matters because the variable is inherited: with JOURNAL_STREAM
  // at 8:4711, a stderr of device 8 and inode 4711 matches, while one redirected to a file or
  // terminal does not.
  const QByteArray ours = QByteArray::number(static_cast<qulonglong>(err.st_dev)) + ':' +
                          QByteArray::number(static_cast<qulonglong>(err.st_ino));
  return stream == ours;
}

}  // namespace pelnax
