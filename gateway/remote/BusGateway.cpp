// SPDX-License-Identifier: MIT
#include "BusGateway.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMetaObject>
#include <QStringList>

#include <atomic>

#include "Protocol.h"
#include "ReceiveLimits.h"
#include "automation/ErrorInfo.h"

namespace remote::detail {

using namespace automation;

namespace {

QString busDaemonName() { return QStringLiteral("org.freedesktop.DBus"); }
QString busDaemonPath() { return QStringLiteral("/org/freedesktop/DBus"); }

// Each router exports its sinks under a path of its own, unique in this process.
std::uint32_t nextRouterNumber() {
  static std::atomic<std::uint32_t> counter{0};
  return ++counter;
}

// Unsubscribing waits this long at most (see Peer::unadvise).
constexpr std::chrono::milliseconds kUnadviseTimeout{2000};

int milliseconds(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(d.count(), 0x7fffffff));
}

// A question to the bus daemon itself; it answers at once, so no event loop is run.
QDBusMessage askBus(const QDBusConnection& bus, const QString& member, const QVariantList& args,
                    int timeoutMs = 5000) {
  QDBusMessage call = QDBusMessage::createMethodCall(busDaemonName(), busDaemonPath(),
                                                     busDaemonName(), member);
  call.setArguments(args);
  return bus.call(call, QDBus::Block, timeoutMs);
}

bool isError(const QDBusMessage& reply, const char* name) {
  return reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == QLatin1String(name);
}

// Answers an event call, unless it was sent expecting no answer (every event but an incoming
// message): the bus would refuse an answer nobody asked for.
void answer(const QDBusConnection& bus, const QDBusMessage& call, const QDBusMessage& reply) {
  if (call.isReplyRequired()) bus.send(reply);
}

}  // namespace

// --- SinkRouter -------------------------------------------------------------------------------

SinkRouter::SinkRouter(QDBusConnection bus)
    : bus_(std::move(bus)),
      basePath_(QStringLiteral("/org/telvra/PelnaxClient/gateway%1").arg(nextRouterNumber())) {
  gatewaysGone_.setConnection(bus_);
  gatewaysGone_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  QObject::connect(&gatewaysGone_, &QDBusServiceWatcher::serviceUnregistered, this,
                   [this](const QString& name) { forget(name); });
}

SinkRouter::~SinkRouter() {
  if (exported_) bus_.unregisterObject(basePath_, QDBusConnection::UnregisterTree);
}

QString SinkRouter::peerPath(std::uint32_t number) const {
  return basePath_ + QStringLiteral("/peer%1").arg(number);
}

bool SinkRouter::attach(std::uint32_t number, std::weak_ptr<Peer> peer, const QString& gateway) {
  if (!exported_) {
    if (!bus_.registerVirtualObject(basePath_, this, QDBusConnection::SubPath)) return false;
    exported_ = true;
  }
  live_[number] = std::move(peer);
  gatewayOf_[number] = gateway;
  gatewaysGone_.addWatchedService(gateway);
  return true;
}

void SinkRouter::retire(std::uint32_t number) { live_.erase(number); }

void SinkRouter::forget(const QString& gateway) {
  gatewaysGone_.removeWatchedService(gateway);
  for (auto it = gatewayOf_.begin(); it != gatewayOf_.end();)
    it = (it->second == gateway && !live_.count(it->first)) ? gatewayOf_.erase(it) : std::next(it);
}

QString SinkRouter::introspect(const QString&) const { return wire::sinkIntrospection(); }

std::optional<QDBusMessage> SinkRouter::refusal(const QDBusMessage& message, const QString& gateway) {
  // Only the gateway a sink subscribed to may call it.
  if (message.service() != gateway)
    return message.createErrorReply(
        QDBusError::AccessDenied, QStringLiteral("This event sink takes calls from %1 only").arg(gateway));
  if (message.member() != QLatin1String("Invoke") ||
      (!message.interface().isEmpty() && message.interface() != wire::sinkInterface()))
    return message.createErrorReply(
        QDBusError::UnknownMethod,
        QStringLiteral("No method %1 in interface \"%2\"").arg(message.member(), message.interface()));
  if (message.signature() != QLatin1String("iav"))
    return wire::invalidArgsReply(message, QStringLiteral("iav"));
  return std::nullopt;
}

bool SinkRouter::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  if (wire::isIntrospect(message)) {
    connection.send(message.createReply(wire::introspectionDocument(wire::sinkIntrospection())));
    return true;
  }
  // basePath_/peerP/sinkS
  const QStringList parts = message.path().mid(basePath_.size()).split(QLatin1Char('/'));
  bool peerOk = false, sinkOk = false;
  const std::uint32_t peerNumber =
      parts.size() == 3 && parts[0].isEmpty() && parts[1].startsWith(QLatin1String("peer"))
          ? parts[1].mid(4).toUInt(&peerOk)
          : 0;
  const std::uint32_t localId =
      peerOk && parts[2].startsWith(QLatin1String("sink")) ? parts[2].mid(4).toUInt(&sinkOk) : 0;
  if (!sinkOk || localId == 0) {
    answer(connection, message, message.createErrorReply(
        QDBusError::UnknownObject, QStringLiteral("No event sink at %1").arg(message.path())));
    return true;
  }
  if (auto it = live_.find(peerNumber); it != live_.end()) {
    if (std::shared_ptr<Peer> peer = it->second.lock()) {
      peer->deliver(message, localId);
      // A handler may have let go of the last proxy: the peer then goes from the event loop,
      // not from inside this call.
      if (peer.use_count() == 1 && QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), [last = std::move(peer)] {},
                                  Qt::QueuedConnection);
      return true;
    }
  }
  if (auto it = gatewayOf_.find(peerNumber); it != gatewayOf_.end()) {
    // The client has closed its connection or is gone: acknowledged and dropped.
    if (auto refused = refusal(message, it->second))
      answer(connection, message, *refused);
    else
      answer(connection, message, message.createReply(QVariant(static_cast<int>(S_OK))));
    return true;
  }
  answer(connection, message, message.createErrorReply(
      QDBusError::UnknownObject, QStringLiteral("No event sink at %1").arg(message.path())));
  return true;
}

// --- Peer -------------------------------------------------------------------------------------

Peer::Peer(QDBusConnection bus, QString uniqueName, BusOptions options,
           std::shared_ptr<SinkRouter> router)
    : bus_(std::move(bus)),
      uniqueName_(std::move(uniqueName)),
      options_(options),
      watcher_(uniqueName_, bus_, QDBusServiceWatcher::WatchForUnregistration),
      router_(std::move(router)),
      number_(router_->newPeerNumber()),
      basePath_(router_->peerPath(number_)) {
  QObject::connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, &watcher_,
                   [this](const QString&) { gone_ = true; });
}

Peer::~Peer() {
  // Subscriptions still open end without waiting for the daemon's answer.
  if (!gone_ && bus_.isConnected()) {
    for (const auto& [cookie, localId] : cookies_) {
      QDBusMessage call = QDBusMessage::createMethodCall(
          uniqueName_, wire::objectPath(), wire::gatewayInterface(), QStringLiteral("Unadvise"));
      call.setAutoStartService(false);
      call << static_cast<uint>(cookie);
      bus_.send(call);
    }
  }
  // Event calls still on their way are acknowledged by the router from now on.
  if (exported_) router_->retire(number_);
}

bool Peer::stillThere() {
  if (gone_) return false;
  if (!bus_.isConnected()) {
    gone_ = true;
    return false;
  }
  const QDBusMessage answer = askBus(bus_, QStringLiteral("NameHasOwner"), {uniqueName_});
  if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().value(0).toBool())
    gone_ = true;
  return !gone_;
}

HRESULT Peer::failureOf(const QDBusMessage& reply, const QString& member,
                        std::chrono::milliseconds timeout) {
  if (auto failure = wire::readFailure(reply)) {
    // A failure reply that carries a success status must still fail the call.
    if (!failed(failure->status)) {
      clearErrorInfo();
      return PELNAX_E_BADREPLY;
    }
    if (failure->info)
      setErrorInfo(std::move(*failure->info));
    else
      clearErrorInfo();
    return failure->status;
  }
  clearErrorInfo();
  const QString name = reply.errorName();
  if (name == wire::abandonedErrorName()) return E_ABORT;
  // Whatever went wrong, a daemon that has left the bus is simply unavailable.
  if (!stillThere()) return RPC_E_SERVER_UNAVAILABLE;
  if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
      name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
      name == QLatin1String("org.freedesktop.DBus.Error.TimedOut")) {
    // The call may still be on its way or waiting in a busy gateway: a person who simply tries
    // again may send the message twice.
    setErrorInfo(ErrorInfo{u"", wire::toU16(wire::timeoutText(member, timeout)), u"", 0});
    return RPC_E_TIMEOUT;
  }
  setErrorInfo(ErrorInfo{wire::toU16(name), wire::toU16(reply.errorMessage()), u"", 0});
  return E_FAIL;
}

HRESULT Peer::call(const QString& member, const QVariantList& args, QDBusMessage* answer,
                   std::chrono::milliseconds timeout) {
  if (gone_) {
    clearErrorInfo();
    return RPC_E_SERVER_UNAVAILABLE;
  }
  QDBusMessage message = QDBusMessage::createMethodCall(uniqueName_, wire::objectPath(),
                                                        wire::gatewayInterface(), member);
  message.setAutoStartService(false);
  message.setArguments(args);
  // Event handlers run while this waits; one of them may drop the last proxy.
  const std::shared_ptr<Peer> keepAlive = shared_from_this();
  const QDBusMessage reply = wire::callAndWait(bus_, message, milliseconds(timeout));
  if (reply.type() == QDBusMessage::ReplyMessage) {
    if (answer) *answer = reply;
    return S_OK;
  }
  return failureOf(reply, member, timeout);
}

QString Peer::sinkPath(std::uint32_t localId) const {
  return basePath_ + QStringLiteral("/sink%1").arg(localId);
}

bool Peer::ensureExported() {
  if (!exported_) exported_ = router_->attach(number_, weak_from_this(), uniqueName_);
  return exported_;
}

HRESULT Peer::advise(IUnknown* sink, std::uint32_t* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  ComPtr<IDispatch> dispatch;
  if (failed(sink->QueryInterface(PelnaxGatewayIdentity.EventIID, dispatch.putVoid())) || !dispatch)
    return CONNECT_E_CANNOTCONNECT;
  if (gone_) return RPC_E_SERVER_UNAVAILABLE;
  if (!ensureExported()) return CONNECT_E_CANNOTCONNECT;
  const std::uint32_t localId = nextLocalId_++;
  // In place before the daemon knows it: events may come before Advise is answered.
  sinks_.emplace(localId, std::move(dispatch));
  QDBusMessage answer;
  HRESULT hr =
      call(QStringLiteral("Advise"), {QVariant::fromValue(QDBusObjectPath(sinkPath(localId)))},
           &answer);
  if (succeeded(hr) && answer.signature() != QLatin1String("u")) hr = PELNAX_E_BADREPLY;
  if (failed(hr)) {
    sinks_.erase(localId);
    return hr;
  }
  *cookie = answer.arguments().at(0).toUInt();
  cookies_[*cookie] = localId;
  return S_OK;
}

HRESULT Peer::unadvise(std::uint32_t cookie) {
  auto it = cookies_.find(cookie);
  if (it == cookies_.end()) return CONNECT_E_NOCONNECTION;
  // The sink goes now; event calls still on their way find no object and are refused.
  sinks_.erase(it->second);
  cookies_.erase(it);
  // Closing the window ends here: a hung daemon must not hold the program for a whole call
  // timeout, and a daemon drops the subscriptions of a client that leaves the bus anyway.
  return call(QStringLiteral("Unadvise"), {QVariant::fromValue(static_cast<uint>(cookie))},
              nullptr, std::min(options_.callTimeout, kUnadviseTimeout));
}

void Peer::deliver(const QDBusMessage& message, std::uint32_t localId) {
  if (auto refused = SinkRouter::refusal(message, uniqueName_)) {
    answer(bus_, message, *refused);
    return;
  }
  auto it = sinks_.find(localId);
  if (it == sinks_.end()) {
    // A sink this peer handed out and has since unsubscribed: the event is acknowledged and
    // dropped, as the unbound sink would do.
    if (localId < nextLocalId_)
      answer(bus_, message, message.createReply(QVariant(static_cast<int>(S_OK))));
    else
      answer(bus_, message, message.createErrorReply(
          QDBusError::UnknownObject, QStringLiteral("No event sink at %1").arg(message.path())));
    return;
  }
  auto args = wire::eventArguments(message.arguments().at(1));
  if (!args) {
    answer(bus_, message, wire::invalidArgsReply(message, QStringLiteral("iav")));
    return;
  }
  // Held for the call: the handler may end the subscription.
  const ComPtr<IDispatch> sink = it->second;
  DispParams params{args->data(), nullptr, static_cast<std::uint32_t>(args->size()), 0};
  HRESULT status = E_UNEXPECTED;
  try {
    status = sink->Invoke(message.arguments().at(0).toInt(), Guid{}, 0, DISPATCH_METHOD, &params,
                          nullptr, nullptr, nullptr);
  } catch (...) {
    // Nothing raised in this process crosses back to the gateway.
  }
  answer(bus_, message, message.createReply(QVariant(static_cast<int>(status))));
}

// --- GatewayProxy -----------------------------------------------------------------------------

HRESULT GatewayProxy::Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t, DispParams*,
                             OleVariant*, ExcepInfo*, std::uint32_t*) {
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT GatewayProxy::StartServer() { return peer_->call(QStringLiteral("StartServer"), {}, nullptr); }

HRESULT GatewayProxy::StopServer() { return peer_->call(QStringLiteral("StopServer"), {}, nullptr); }

HRESULT GatewayProxy::SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) {
  if (!recipient || !messagetext || !result) return E_POINTER;
  if (!wire::busCarries({*recipient, *messagetext})) {
    clearErrorInfo();
    return PELNAX_E_NOTCARRIED;
  }
  QDBusMessage answer;
  const HRESULT hr = peer_->call(QStringLiteral("SendSms"),
                                 {QVariant::fromValue(QDBusVariant(wire::toWire(*recipient))),
                                  QVariant::fromValue(QDBusVariant(wire::toWire(*messagetext)))},
                                 &answer);
  if (failed(hr)) return hr;
  auto value = answer.signature() == QLatin1String("v")
                   ? wire::variantArgument(answer.arguments().at(0))
                   : std::nullopt;
  if (!value) return PELNAX_E_BADREPLY;
  *result = std::move(*value);
  return hr;
}

HRESULT GatewayProxy::FindConnectionPoint(const Guid& id, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (id != PelnaxGatewayIdentity.EventIID) return CONNECT_E_NOCONNECTION;
  *point = ConnectionPointProxy::create(ComPtr<GatewayProxy>::share(this)).detach();
  return S_OK;
}

// --- ConnectionPointProxy ---------------------------------------------------------------------

HRESULT ConnectionPointProxy::GetConnectionInterface(Guid* id) {
  if (!id) return E_POINTER;
  *id = PelnaxGatewayIdentity.EventIID;
  return S_OK;
}

HRESULT ConnectionPointProxy::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = ComPtr<IConnectionPointContainer>(container_).detach();
  return S_OK;
}

HRESULT ConnectionPointProxy::Advise(IUnknown* sink, std::uint32_t* cookie) {
  return container_->peer()->advise(sink, cookie);
}

HRESULT ConnectionPointProxy::Unadvise(std::uint32_t cookie) {
  return container_->peer()->unadvise(cookie);
}

// --- BusLocalServer ---------------------------------------------------------------------------

QDBusConnection& BusLocalServer::bus() {
  if (!bus_) {
    bus_ = connect_();
    keepReadingWhateverArrives(*bus_);
  }
  return *bus_;
}

QString BusLocalServer::owner() {
  const QDBusMessage answer = askBus(bus(), QStringLiteral("GetNameOwner"), {wire::busName()});
  if (answer.type() != QDBusMessage::ReplyMessage || answer.signature() != QLatin1String("s"))
    return {};
  return answer.arguments().at(0).toString();
}

HRESULT BusLocalServer::proxyFor(const QString& uniqueName, ComPtr<IUnknown>& out) {
  if (!router_) router_ = std::make_shared<SinkRouter>(bus());
  auto peer = std::make_shared<Peer>(bus(), uniqueName, options_, router_);
  ComPtr<GatewayProxy> proxy = GatewayProxy::create(std::move(peer));
  return proxy->QueryInterface(IUnknown::iid, out.putVoid());
}

HRESULT BusLocalServer::findRunning(ComPtr<IUnknown>& out) {
  if (!bus().isConnected()) return MK_E_UNAVAILABLE;
  const QString unique = owner();
  if (unique.isEmpty()) return MK_E_UNAVAILABLE;
  return proxyFor(unique, out);
}

HRESULT BusLocalServer::launch(ComPtr<IUnknown>& out) {
  if (!bus().isConnected()) return PELNAX_E_NOSESSIONBUS;
  // Answered once the daemon owns its name (or has failed to start); waits in the event loop,
  // as calls do, so the window goes on painting while the daemon starts.
  QDBusMessage start = QDBusMessage::createMethodCall(busDaemonName(), busDaemonPath(),
                                                      busDaemonName(),
                                                      QStringLiteral("StartServiceByName"));
  start.setArguments({wire::busName(), 0u});
  const QDBusMessage started =
      wire::callAndWait(bus(), start, milliseconds(options_.startTimeout));
  if (started.type() != QDBusMessage::ReplyMessage) {
    if (isError(started, "org.freedesktop.DBus.Error.ServiceUnknown")) return PELNAX_E_NOTINSTALLED;
    if (!bus().isConnected() || isError(started, "org.freedesktop.DBus.Error.Disconnected"))
      return PELNAX_E_NOSESSIONBUS;
    return PELNAX_E_STARTFAILED;
  }
  const QString unique = owner();
  // Started, and already gone again.
  if (unique.isEmpty()) return PELNAX_E_STARTFAILED;
  return proxyFor(unique, out);
}

}  // namespace remote::detail

// --- GatewayOverSessionBus ----------------------------------------------------------------------

namespace remote {

GatewayOverSessionBus::GatewayOverSessionBus()
    : registration_(automation::registerLocalServer(
          PelnaxGatewayIdentity.ClassID,
          std::make_shared<detail::BusLocalServer>([] { return QDBusConnection::sessionBus(); },
                                                   BusOptions{}))) {}

GatewayOverSessionBus::GatewayOverSessionBus(QDBusConnection bus, BusOptions options)
    : registration_(automation::registerLocalServer(
          PelnaxGatewayIdentity.ClassID,
          std::make_shared<detail::BusLocalServer>([bus] { return bus; }, options))) {}

GatewayOverSessionBus::~GatewayOverSessionBus() = default;

}  // namespace remote
