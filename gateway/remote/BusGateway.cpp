// SPDX-License-Identifier: MIT
#include "BusGateway.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "Protocol.h"
#include "automation/ErrorInfo.h"
#include "automation/Errors.h"
#include "automation/EventErrorReporter.h"
#include "sdbus/Codec.h"

namespace remote::detail {

using namespace automation;

namespace {

constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char* kSinkSignature = "iav";

// Each router exports its sinks under a path of its own, unique in this process.
std::uint32_t nextRouterNumber() {
  static std::atomic<std::uint32_t> counter{0};
  return ++counter;
}

// Unsubscribing waits this long at most (see Peer::unadvise).
constexpr std::chrono::milliseconds kUnadviseTimeout{2000};

QString utf8(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

bool expectsReply(sd_bus_message* call) { return sd_bus_message_get_expect_reply(call) > 0; }

// Answers an event call, unless it was sent expecting no answer (every event but an incoming
// message): the bus would refuse an answer nobody asked for.
void answerError(sd_bus_message* call, const char* name, const QString& text) {
  if (!expectsReply(call)) return;
  try {
    const sdbus::Message reply = sdbus::errorReply(call, name, text);
    sd_bus_send(nullptr, reply.get(), nullptr);
  } catch (const sdbus::Error&) {
    // The caller then times out; nothing else can be done for it.
  }
}

void answerStatus(sd_bus_message* call, HRESULT status) {
  if (!expectsReply(call)) return;
  sd_bus_reply_method_return(call, "i", static_cast<std::int32_t>(status));
}

// The answer to an event call that reaches a sink no longer subscribed (unsubscribing, or its
// client gone): not taken, so the gateway keeps an incoming message and offers it again.
void answerNotTaken(sd_bus_message* call) { answerStatus(call, CONNECT_E_NOCONNECTION); }

void answerNoSink(sd_bus_message* call) {
  answerError(call, kUnknownObject,
              QStringLiteral("No event sink at %1").arg(utf8(sd_bus_message_get_path(call))));
}

// The number after `prefix` in `part`, or nothing.
std::optional<std::uint32_t> numberAfter(std::string_view part, std::string_view prefix) {
  if (part.substr(0, prefix.size()) != prefix) return std::nullopt;
  part.remove_prefix(prefix.size());
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return std::nullopt;
  return n;
}

// Watches `name` leave the bus (NameOwnerChanged with no new owner); throws sdbus::Error.
sdbus::Slot watchNameLeaving(sd_bus* bus, const std::string& name,
                             sd_bus_message_handler_t callback, void* userdata) {
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "',arg2=''";
  sdbus::Slot slot;
  sdbus::check(sd_bus_add_match_async(bus, slot.out(), rule.c_str(), callback, nullptr, userdata),
               "watching a bus name");
  return slot;
}

// Ends subscription `cookie` at `gateway` without waiting for the answer.
void unadviseWithoutWaiting(sd_bus* bus, const std::string& gateway, std::uint32_t cookie) {
  try {
    sdbus::Message call;
    sdbus::check(sd_bus_message_new_method_call(bus, call.out(), gateway.c_str(), sdbus::kObjectPath,
                                                sdbus::kGatewayInterface, "Unadvise"),
                 "ending a subscription");
    sd_bus_message_set_auto_start(call.get(), 0);
    sd_bus_message_set_expect_reply(call.get(), 0);
    sdbus::check(sd_bus_message_append_basic(call.get(), 'u', &cookie), "ending a subscription");
    sd_bus_send(bus, call.get(), nullptr);
  } catch (const sdbus::Error&) {
    // The daemon drops the subscriptions of a client that leaves the bus anyway.
  }
}

// An event as a sink takes it.
struct Event {
  std::int32_t dispId = 0;
  std::vector<OleVariant> args;
};

// The event that `m` (of the sink's signature) carries, read from its start; nothing when its
// values do not make one.
std::optional<Event> readEvent(sd_bus_message* m) {
  Event event;
  if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_read_basic(m, 'i', &event.dispId) <= 0)
    return std::nullopt;
  std::optional<std::vector<OleVariant>> args = sdbus::readEventArguments(m);
  if (!args) return std::nullopt;
  event.args = std::move(*args);
  return event;
}

// The length of the longest text among `args`, in UTF-16 code units.
std::size_t longestText(const std::vector<OleVariant>& args) {
  std::size_t longest = 0;
  for (const OleVariant& arg : args)
    if (const std::u16string* text = arg.textIf()) longest = std::max(longest, text->size());
  return longest;
}

// Why an event with a text of `length` units is refused, for a person; `kept` when the gateway
// keeps what it carried (an incoming message not taken).
QString overlongEventText(std::int32_t dispId, std::size_t length, bool kept) {
  return QStringLiteral("The gateway sent event %1 with a text of %2 characters, more than the %3 the "
                        "window takes; it was not shown%4")
      .arg(dispId)
      .arg(length)
      .arg(sdbus::kMaxEventTextLength)
      .arg(kept ? QStringLiteral(" and the gateway keeps it") : QString());
}

// Tells the application of an event it was not shown, as it hears of failed handlers.
void reportRefusedEvent(const QString& why) {
  reportEventError(std::make_exception_ptr(Exception(why.toStdString())));
}

// Hands event `dispId` with `args` to `sink`: its status, E_UNEXPECTED when the handler threw
// (nothing raised in this process crosses back to the gateway).
HRESULT invokeSink(IDispatch& sink, std::int32_t dispId, std::vector<OleVariant>& args) {
  DispParams params{args.data(), nullptr, static_cast<std::uint32_t>(args.size()), 0};
  try {
    return sink.Invoke(dispId, Guid{}, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

// --- SinkRouter -------------------------------------------------------------------------------

SinkRouter::SinkRouter(std::shared_ptr<ClientBus> bus)
    : bus_(std::move(bus)),
      basePath_("/org/telvra/PelnaxClient/gateway" + std::to_string(nextRouterNumber())) {}

std::string SinkRouter::peerPath(std::uint32_t number) const {
  return basePath_ + "/peer" + std::to_string(number);
}

bool SinkRouter::attach(std::uint32_t number, std::weak_ptr<Peer> peer, const std::string& gateway) {
  sd_bus* bus = bus_->connection();
  if (!bus) return false;
  try {
    if (!exported_)
      sdbus::check(sd_bus_add_fallback(bus, exported_.out(), basePath_.c_str(), onCall, this),
                   "exporting the event sinks");
    if (!gatewaysGone_.count(gateway))
      gatewaysGone_.emplace(gateway, watchNameLeaving(bus, gateway, onNameGone, this));
  } catch (const sdbus::Error&) {
    return false;
  }
  live_[number] = std::move(peer);
  gatewayOf_[number] = gateway;
  return true;
}

void SinkRouter::retire(std::uint32_t number) { live_.erase(number); }

int SinkRouter::onCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* router = static_cast<SinkRouter*>(userdata);
  // Handled after the messages that came before it, outside sd-bus's dispatch (a handler may
  // wait for a call of its own).
  router->bus_->later([weak = router->weak_from_this(), message = sdbus::Message::share(call)] {
    if (auto self = weak.lock())
      self->handle(message.get());
    else
      answerNoSink(message.get());
  });
  return 1;
}

int SinkRouter::onNameGone(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  auto* router = static_cast<SinkRouter*>(userdata);
  const char* name = nullptr;
  if (sd_bus_message_read(signal, "s", &name) < 0 || !name) return 0;
  // After the events it sent before leaving.
  router->bus_->later([weak = router->weak_from_this(), gone = std::string(name)] {
    if (auto self = weak.lock()) self->forget(gone);
  });
  return 0;
}

void SinkRouter::forget(const std::string& gateway) {
  gatewaysGone_.erase(gateway);
  for (auto it = gatewayOf_.begin(); it != gatewayOf_.end();)
    it = (it->second == gateway && !live_.count(it->first)) ? gatewayOf_.erase(it) : std::next(it);
}

bool SinkRouter::refused(sd_bus_message* call, const std::string& gateway) {
  // Only the gateway a sink subscribed to may call it.
  const char* sender = sd_bus_message_get_sender(call);
  if (!sender || gateway != sender) {
    answerError(call, kAccessDenied,
                QStringLiteral("This event sink takes calls from %1 only").arg(QString::fromStdString(gateway)));
    return true;
  }
  const char* member = sd_bus_message_get_member(call);
  const char* interface = sd_bus_message_get_interface(call);
  if (!member || std::strcmp(member, sdbus::kSinkMember) != 0 ||
      (interface && std::strcmp(interface, sdbus::kSinkInterface) != 0)) {
    answerError(call, kUnknownMethod,
                QStringLiteral("No method %1 in interface \"%2\"").arg(utf8(member), utf8(interface)));
    return true;
  }
  const char* signature = sd_bus_message_get_signature(call, 1);
  if (!signature || std::strcmp(signature, kSinkSignature) != 0) {
    answerError(call, kInvalidArgs,
                QStringLiteral("%1.%2 takes arguments of type \"%3\", not \"%4\"")
                    .arg(utf8(interface), utf8(member), QLatin1String(kSinkSignature), utf8(signature)));
    return true;
  }
  return false;
}

void SinkRouter::handle(sd_bus_message* call) {
  const char* member = sd_bus_message_get_member(call);
  const char* interface = sd_bus_message_get_interface(call);
  if (member && std::strcmp(member, "Introspect") == 0 &&
      (!interface || std::strcmp(interface, "org.freedesktop.DBus.Introspectable") == 0)) {
    const QString xml = wire::introspectionDocument(wire::sinkIntrospection());
    if (expectsReply(call)) sd_bus_reply_method_return(call, "s", xml.toUtf8().constData());
    return;
  }
  // basePath_/peerP/sinkS
  const char* rawPath = sd_bus_message_get_path(call);
  std::string_view path = rawPath ? rawPath : "";
  std::optional<std::uint32_t> peerNumber, localId;
  if (path.size() > basePath_.size() && path.substr(0, basePath_.size()) == basePath_ &&
      path[basePath_.size()] == '/') {
    path.remove_prefix(basePath_.size() + 1);
    const std::size_t slash = path.find('/');
    if (slash != std::string_view::npos) {
      peerNumber = numberAfter(path.substr(0, slash), "peer");
      if (peerNumber) localId = numberAfter(path.substr(slash + 1), "sink");
    }
  }
  if (!localId || *localId == 0) {
    answerNoSink(call);
    return;
  }
  if (auto it = live_.find(*peerNumber); it != live_.end()) {
    if (std::shared_ptr<Peer> peer = it->second.lock()) {
      peer->deliver(call, *localId);
      // A handler may have let go of the last proxy: the peer then goes from the event loop,
      // not from inside this call.
      if (peer.use_count() == 1 && QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), [last = std::move(peer)] {},
                                  Qt::QueuedConnection);
      return;
    }
  }
  if (auto it = gatewayOf_.find(*peerNumber); it != gatewayOf_.end()) {
    // The client has closed its connection or is gone: nobody shows the event.
    if (!refused(call, it->second)) answerNotTaken(call);
    return;
  }
  answerNoSink(call);
}

// --- Peer -------------------------------------------------------------------------------------

Peer::Peer(std::shared_ptr<ClientBus> bus, std::string uniqueName, BusOptions options,
           std::shared_ptr<SinkRouter> router)
    : bus_(std::move(bus)),
      uniqueName_(std::move(uniqueName)),
      options_(options),
      router_(std::move(router)),
      number_(router_->newPeerNumber()),
      basePath_(router_->peerPath(number_)) {}

void Peer::watch() {
  sd_bus* bus = bus_->connection();
  if (!bus) {
    gone_ = true;
    return;
  }
  try {
    watcher_ = watchNameLeaving(bus, uniqueName_, onNameGone, this);
  } catch (const sdbus::Error&) {
    // Then only a failed call finds out (stillThere).
  }
}

int Peer::onNameGone(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<Peer*>(userdata)->gone_ = true;
  return 0;
}

Peer::~Peer() {
  // Subscriptions still open end without waiting for the daemon's answer.
  if (!gone_ && bus_->connected()) {
    for (const auto& entry : cookies_) unadviseWithoutWaiting(bus_->connection(), uniqueName_, entry.first);
  }
  // Event calls still on their way are answered "not taken" by the router from now on.
  if (exported_) router_->retire(number_);
}

bool Peer::stillThere() {
  if (gone_) return false;
  if (!bus_->connected()) {
    gone_ = true;
    return false;
  }
  if (auto answer = bus_->askBus("NameHasOwner", uniqueName_)) {
    int has = 1;
    if (sd_bus_message_read_basic(answer->get(), 'b', &has) > 0 && !has) gone_ = true;
  }
  return !gone_;
}

HRESULT Peer::timedOut(const char* member, std::chrono::milliseconds timeout) {
  // The call may still be on its way or waiting in a busy gateway: a person who simply tries
  // again may send the message twice.
  setErrorInfo(ErrorInfo{u"", wire::toU16(wire::timeoutText(QLatin1String(member), timeout)), u"", 0});
  return RPC_E_TIMEOUT;
}

HRESULT Peer::failureOf(sd_bus_message* reply, const char* member, std::chrono::milliseconds timeout) {
  if (auto failure = sdbus::readFailure(reply)) {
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
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  const std::string_view name = error && error->name ? error->name : "";
  // Whatever went wrong, a daemon that has left the bus is simply unavailable.
  if (!stillThere()) return RPC_E_SERVER_UNAVAILABLE;
  if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut")
    return timedOut(member, timeout);
  setErrorInfo(ErrorInfo{wire::toU16(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))),
                         wire::toU16(utf8(error ? error->message : nullptr)), u"", 0});
  return E_FAIL;
}

HRESULT Peer::call(const char* member, const Arguments& args, sdbus::Message* answer,
                   std::chrono::milliseconds timeout, std::function<void(sd_bus_message*)> late) {
  if (gone_ || !bus_->connected()) {
    gone_ = true;
    clearErrorInfo();
    return RPC_E_SERVER_UNAVAILABLE;
  }
  sdbus::Message message;
  try {
    sdbus::check(sd_bus_message_new_method_call(bus_->connection(), message.out(), uniqueName_.c_str(),
                                                sdbus::kObjectPath, sdbus::kGatewayInterface, member),
                 "making a call");
    sd_bus_message_set_auto_start(message.get(), 0);
    if (args) args(message.get());
  } catch (const sdbus::TextRefused&) {
    clearErrorInfo();
    return PELNAX_E_NOTCARRIED;
  } catch (const sdbus::Error& e) {
    setErrorInfo(ErrorInfo{u"", wire::toU16(QString::fromUtf8(e.what())), u"", 0});
    return E_FAIL;
  }
  // Event handlers run while this waits; one of them may drop the last proxy.
  const std::shared_ptr<Peer> keepAlive = shared_from_this();
  const ClientBus::Result result = late ? bus_->callAndWait(message, timeout, std::move(late))
                                        : bus_->callAndWait(message, timeout);
  switch (result.outcome) {
    case ClientBus::Outcome::Answered: break;
    case ClientBus::Outcome::Abandoned: clearErrorInfo(); return E_ABORT;
    case ClientBus::Outcome::NoAnswer:
      clearErrorInfo();
      if (!stillThere()) return RPC_E_SERVER_UNAVAILABLE;
      return timedOut(member, timeout);
    case ClientBus::Outcome::NotSent:
      clearErrorInfo();
      if (!stillThere()) return RPC_E_SERVER_UNAVAILABLE;
      setErrorInfo(ErrorInfo{u"", wire::toU16(QStringLiteral("The call could not be sent on the bus: %1")
                                                  .arg(QString::fromUtf8(std::strerror(-result.error)))),
                             u"", 0});
      return E_FAIL;
  }
  if (sd_bus_message_is_method_error(result.reply.get(), nullptr) > 0)
    return failureOf(result.reply.get(), member, timeout);
  if (answer) *answer = result.reply;
  return S_OK;
}

std::string Peer::sinkPath(std::uint32_t localId) const {
  return basePath_ + "/sink" + std::to_string(localId);
}

bool Peer::listenForEvents() {
  if (events_) return true;
  sd_bus* bus = bus_->connection();
  if (!bus) return false;
  const std::string rule = std::string("type='signal',sender='") + uniqueName_ + "',path='" +
                           sdbus::kObjectPath + "',interface='" + sdbus::kGatewayInterface +
                           "',member='" + sdbus::kEventSignal + "'";
  // The bus answers AddMatch before it passes on the Advise that follows, so a refusal is
  // known by the time Advise is answered.
  return sd_bus_add_match_async(bus, events_.out(), rule.c_str(), onEventSignal, onEventMatchAnswer, this) >= 0;
}

int Peer::onEventMatchAnswer(sd_bus_message* answer, void* userdata, sd_bus_error*) {
  if (const sd_bus_error* error = sd_bus_message_get_error(answer))
    static_cast<Peer*>(userdata)->eventsRefused_ = utf8(error->message ? error->message : error->name);
  return 0;
}

int Peer::onEventSignal(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  auto* peer = static_cast<Peer*>(userdata);
  // In arrival order with the event calls and answers, outside sd-bus's dispatch.
  peer->bus_->later([weak = peer->weak_from_this(), message = sdbus::Message::share(signal)] {
    if (auto self = weak.lock()) self->deliverToSubscribed(message.get());
  });
  return 0;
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
  if (!ensureExported() || !listenForEvents()) return CONNECT_E_CANNOTCONNECT;
  const std::uint32_t localId = nextLocalId_++;
  // In place before the daemon knows it: events may come before Advise is answered.
  sinks_.emplace(localId, std::move(dispatch));
  const std::string path = sinkPath(localId);
  sdbus::Message answer;
  // Should the daemon subscribe the sink after this has given up (it was stopped or busy), that
  // subscription is ended as soon as its answer comes: nobody would ever show its events, and
  // it would hold one of the connection's subscriptions for good. Its event calls meanwhile
  // are answered "not taken" (deliver).
  auto endLateSubscription = [bus = bus_.get(), gateway = uniqueName_](sd_bus_message* late) {
    std::uint32_t cookie = 0;
    if (sd_bus_message_is_method_error(late, nullptr) > 0 || sd_bus_message_has_signature(late, "u") <= 0 ||
        sd_bus_message_read_basic(late, 'u', &cookie) <= 0)
      return;
    if (sd_bus* connection = bus->connection()) unadviseWithoutWaiting(connection, gateway, cookie);
  };
  HRESULT hr = call(
      "Advise",
      [&](sd_bus_message* m) {
        sdbus::check(sd_bus_message_append_basic(m, 'o', path.c_str()), "appending the sink's path");
      },
      &answer, options_.callTimeout, std::move(endLateSubscription));
  if (hr == RPC_E_TIMEOUT) {
    // Nothing to check before trying again: a late subscription is ended when it comes.
    const QString seconds = QString::number(static_cast<double>(options_.callTimeout.count()) / 1000.0, 'g', 6);
    setErrorInfo(ErrorInfo{u"", wire::toU16(QStringLiteral("The gateway did not answer within %1 %2")
                                                .arg(seconds, seconds == QLatin1String("1")
                                                                  ? QStringLiteral("second")
                                                                  : QStringLiteral("seconds"))),
                           u"", 0});
  }
  std::uint32_t number = 0;
  if (succeeded(hr) && (sd_bus_message_has_signature(answer.get(), "u") <= 0 ||
                        sd_bus_message_read_basic(answer.get(), 'u', &number) <= 0))
    hr = PELNAX_E_BADREPLY;
  if (failed(hr)) {
    sinks_.erase(localId);
    return hr;
  }
  cookies_[number] = localId;
  if (eventsRefused_) {
    // Subscribed, but the sink would hear only incoming messages: undone.
    const QString why = *eventsRefused_;
    events_ = sdbus::Slot();
    eventsRefused_.reset();
    unadvise(number);
    const QString text = QStringLiteral("The bus refused to pass on the gateway's events: %1").arg(why);
    setErrorInfo(ErrorInfo{u"", wire::toU16(text), u"", 0});
    return CONNECT_E_CANNOTCONNECT;
  }
  *cookie = number;
  return S_OK;
}

HRESULT Peer::unadvise(std::uint32_t cookie) {
  auto it = cookies_.find(cookie);
  if (it == cookies_.end()) return CONNECT_E_NOCONNECTION;
  // The sink goes now; event calls still on their way are answered "not taken", so the
  // gateway keeps an incoming message for the next subscriber.
  sinks_.erase(it->second);
  cookies_.erase(it);
  // Nothing left to hear: the bus stops copying the Event signal to this connection.
  if (cookies_.empty()) events_ = sdbus::Slot();
  // Closing the window ends here: a hung daemon must not hold the program for a whole call
  // timeout, and a daemon drops the subscriptions of a client that leaves the bus anyway.
  return call(
      "Unadvise",
      [cookie](sd_bus_message* m) {
        sdbus::check(sd_bus_message_append_basic(m, 'u', &cookie), "appending the cookie");
      },
      nullptr, std::min(options_.callTimeout, kUnadviseTimeout));
}

void Peer::deliver(sd_bus_message* call, std::uint32_t localId) {
  if (SinkRouter::refused(call, uniqueName_)) return;
  auto it = sinks_.find(localId);
  if (it == sinks_.end()) {
    // A sink this peer handed out and has since unsubscribed (or whose Advise it gave up
    // waiting for): nobody shows the event.
    if (localId < nextLocalId_)
      answerNotTaken(call);
    else
      answerNoSink(call);
    return;
  }
  std::optional<Event> event = readEvent(call);
  if (!event) {
    answerError(call, kInvalidArgs,
                QStringLiteral("%1.%2 takes arguments of type \"%3\", not \"%4\"")
                    .arg(QLatin1String(sdbus::kSinkInterface), QLatin1String(sdbus::kSinkMember),
                         QLatin1String(kSinkSignature), utf8(sd_bus_message_get_signature(call, 1))));
    return;
  }
  if (const std::size_t longest = longestText(event->args); longest > sdbus::kMaxEventTextLength) {
    // Refused, not taken: the gateway keeps an incoming message, nothing is lost.
    const QString why = overlongEventText(event->dispId, longest, expectsReply(call));
    answerError(call, kLimitsExceeded, why);
    reportRefusedEvent(why);
    return;
  }
  // Held for the call: the handler may end the subscription.
  const ComPtr<IDispatch> sink = it->second;
  answerStatus(call, invokeSink(*sink, event->dispId, event->args));
}

void Peer::deliverToSubscribed(sd_bus_message* signal) {
  // A signal from before a subscription was in place (Advise not yet answered) reaches no sink
  // of it; one that does not parse is dropped, as nobody can be told.
  if (cookies_.empty() || sd_bus_message_has_signature(signal, kSinkSignature) <= 0) return;
  std::optional<Event> event = readEvent(signal);
  if (!event) return;
  if (const std::size_t longest = longestText(event->args); longest > sdbus::kMaxEventTextLength) {
    reportRefusedEvent(overlongEventText(event->dispId, longest, false));
    return;
  }
  // Held for the calls: a handler may end a subscription or subscribe another sink.
  std::vector<ComPtr<IDispatch>> subscribed;
  for (const auto& entry : cookies_)
    if (auto it = sinks_.find(entry.second); it != sinks_.end()) subscribed.push_back(it->second);
  for (std::size_t i = 0; i < subscribed.size(); ++i) {
    // Each sink gets its own copy but the last, which takes the decoded values; what one
    // handler raises stops none of the others.
    std::vector<OleVariant> own = i + 1 < subscribed.size() ? event->args : std::move(event->args);
    invokeSink(*subscribed[i], event->dispId, own);
  }
}

// --- GatewayProxy -----------------------------------------------------------------------------

HRESULT GatewayProxy::Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t, DispParams*,
                             OleVariant*, ExcepInfo*, std::uint32_t*) {
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT GatewayProxy::StartServer() { return peer_->call("StartServer", {}, nullptr); }

HRESULT GatewayProxy::StopServer() { return peer_->call("StopServer", {}, nullptr); }

HRESULT GatewayProxy::SendSms(OleVariant* recipient, OleVariant* messagetext, OleVariant* result) {
  if (!recipient || !messagetext || !result) return E_POINTER;
  if (!sdbus::carries({*recipient, *messagetext})) {
    clearErrorInfo();
    return PELNAX_E_NOTCARRIED;
  }
  sdbus::Message answer;
  const HRESULT hr = peer_->call(
      "SendSms",
      [&](sd_bus_message* m) {
        sdbus::appendVariant(m, *recipient);
        sdbus::appendVariant(m, *messagetext);
      },
      &answer);
  if (failed(hr)) return hr;
  auto value = sd_bus_message_has_signature(answer.get(), "v") > 0 ? sdbus::readVariant(answer.get())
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

std::string BusLocalServer::owner() {
  const auto answer = bus_->askBus("GetNameOwner", sdbus::kBusName);
  const char* name = nullptr;
  if (!answer || sd_bus_message_is_method_error(answer->get(), nullptr) > 0 ||
      sd_bus_message_has_signature(answer->get(), "s") <= 0 ||
      sd_bus_message_read_basic(answer->get(), 's', &name) <= 0 || !name)
    return {};
  return name;
}

HRESULT BusLocalServer::proxyFor(const std::string& uniqueName, ComPtr<IUnknown>& out) {
  if (!router_) router_ = std::make_shared<SinkRouter>(bus_);
  auto peer = std::make_shared<Peer>(bus_, uniqueName, options_, router_);
  peer->watch();
  ComPtr<GatewayProxy> proxy = GatewayProxy::create(std::move(peer));
  return proxy->QueryInterface(IUnknown::iid, out.putVoid());
}

HRESULT BusLocalServer::findRunning(ComPtr<IUnknown>& out) {
  if (!bus_->connection()) return MK_E_UNAVAILABLE;
  const std::string unique = owner();
  if (unique.empty()) return MK_E_UNAVAILABLE;
  return proxyFor(unique, out);
}

HRESULT BusLocalServer::launch(ComPtr<IUnknown>& out) {
  sd_bus* bus = bus_->connection();
  if (!bus) return PELNAX_E_NOSESSIONBUS;
  // Answered once the daemon owns its name (or has failed to start); waits in the event loop,
  // as calls do, so the window goes on painting while the daemon starts.
  sdbus::Message start;
  try {
    sdbus::check(sd_bus_message_new_method_call(bus, start.out(), "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "StartServiceByName"),
                 "starting the gateway");
    sdbus::check(sd_bus_message_append(start.get(), "su", sdbus::kBusName, std::uint32_t{0}),
                 "starting the gateway");
  } catch (const sdbus::Error&) {
    return PELNAX_E_STARTFAILED;
  }
  const ClientBus::Result started = bus_->callAndWait(start, options_.startTimeout);
  if (!bus_->connected()) return PELNAX_E_NOSESSIONBUS;
  if (started.outcome != ClientBus::Outcome::Answered) return PELNAX_E_STARTFAILED;
  if (sd_bus_message_is_method_error(started.reply.get(), "org.freedesktop.DBus.Error.ServiceUnknown") > 0)
    return PELNAX_E_NOTINSTALLED;
  if (sd_bus_message_is_method_error(started.reply.get(), nullptr) > 0) return PELNAX_E_STARTFAILED;
  const std::string unique = owner();
  // Started, and already gone again.
  if (unique.empty()) return PELNAX_E_STARTFAILED;
  return proxyFor(unique, out);
}

}  // namespace remote::detail

// --- GatewayOverSessionBus ----------------------------------------------------------------------

namespace remote {

GatewayOverSessionBus::GatewayOverSessionBus()
    : GatewayOverSessionBus(ClientBus::session(), BusOptions{}) {}

GatewayOverSessionBus::GatewayOverSessionBus(const QString& address, BusOptions options)
    : GatewayOverSessionBus(ClientBus::at(address), options) {}

GatewayOverSessionBus::GatewayOverSessionBus(std::shared_ptr<ClientBus> bus, BusOptions options)
    : bus_(bus),
      registration_(automation::registerLocalServer(
          PelnaxGatewayIdentity.ClassID,
          std::make_shared<detail::BusLocalServer>(std::move(bus), options))) {}

GatewayOverSessionBus::~GatewayOverSessionBus() = default;

QString GatewayOverSessionBus::uniqueName() const { return bus_->uniqueName(); }

}  // namespace remote
