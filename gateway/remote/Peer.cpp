// SPDX-License-Identifier: MIT
#include "Peer.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "EventDelivery.h"
#include "Protocol.h"
#include "Sendsms_TLB.h"
#include "SinkAnswers.h"
#include "SinkRouter.h"
#include "automation/ErrorInfo.h"
#include "automation/Errors.h"
#include "sdbus/Codec.h"

namespace remote::detail {

using namespace automation;

namespace {

// Unsubscribing waits this long at most (see Peer::unadvise).
constexpr std::chrono::milliseconds kUnadviseTimeout{2000};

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

}  // namespace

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
  if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT || name == "org.freedesktop.DBus.Error.TimedOut")
    return timedOut(member, timeout);
  setErrorInfo(ErrorInfo{wire::toU16(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))),
                         wire::toU16(utf8(error ? error->message : nullptr)), u"", 0});
  return E_FAIL;
}

HRESULT Peer::call(const char* member, const Arguments& args, sdbus::Message* answer, std::chrono::milliseconds timeout,
                   std::function<void(sd_bus_message*)> late) {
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
  const ClientBus::Result result =
      late ? bus_->callAndWait(message, timeout, std::move(late)) : bus_->callAndWait(message, timeout);
  switch (result.outcome) {
    case ClientBus::Outcome::Answered:
      break;
    case ClientBus::Outcome::Abandoned:
      clearErrorInfo();
      return E_ABORT;
    case ClientBus::Outcome::NoAnswer:
      clearErrorInfo();
      if (!stillThere()) return RPC_E_SERVER_UNAVAILABLE;
      return timedOut(member, timeout);
    case ClientBus::Outcome::NotSent:
      clearErrorInfo();
      if (!stillThere()) return RPC_E_SERVER_UNAVAILABLE;
      setErrorInfo(ErrorInfo{u"",
                             wire::toU16(QStringLiteral("The call could not be sent on the bus: %1")
                                             .arg(QString::fromUtf8(std::strerror(-result.error)))),
                             u"", 0});
      return E_FAIL;
  }
  if (sd_bus_message_is_method_error(result.reply.get(), nullptr) > 0)
    return failureOf(result.reply.get(), member, timeout);
  if (answer) *answer = result.reply;
  return S_OK;
}

std::string Peer::sinkPath(std::uint32_t localId) const { return basePath_ + "/sink" + std::to_string(localId); }

bool Peer::listenForEvents() {
  if (events_) return true;
  sd_bus* bus = bus_->connection();
  if (!bus) return false;
  const std::string rule = std::string("type='signal',sender='") + uniqueName_ + "',path='" + sdbus::kObjectPath +
                           "',interface='" + sdbus::kGatewayInterface + "',member='" + sdbus::kEventSignal + "'";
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
    setErrorInfo(ErrorInfo{u"",
                           wire::toU16(QStringLiteral("The gateway did not answer within %1 %2")
                                           .arg(seconds, seconds == QLatin1String("1") ? QStringLiteral("second")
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
    answerWrongSignature(call, QLatin1String(sdbus::kSinkInterface), QLatin1String(sdbus::kSinkMember));
    return;
  }
  if (const std::size_t longest = longestText(event->args); longest > sdbus::kMaxEventTextLength) {
    // Refused, not taken: the gateway keeps an incoming message, nothing is lost.
    const QString why = overlongEventText(event->dispId, longest, expectsReply(call));
    answerError(call, SD_BUS_ERROR_LIMITS_EXCEEDED, why);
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

}  // namespace remote::detail
