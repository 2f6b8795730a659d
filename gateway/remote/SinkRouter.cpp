// SPDX-License-Identifier: MIT
#include "SinkRouter.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "Peer.h"
#include "Protocol.h"
#include "SinkAnswers.h"
#include "sdbus/Contract.h"

namespace remote::detail {

namespace {

// Each router exports its sinks under a path of its own, unique in this process.
std::uint32_t nextRouterNumber() {
  static std::atomic<std::uint32_t> counter{0};
  // Counting up before returning makes the first number 1, and the atomic keeps routers made in
  // different threads from getting the same one.
  return ++counter;
}

// The number after `prefix` in `part`, or nothing.
std::optional<std::uint32_t> numberAfter(std::string_view part, std::string_view prefix) {
  // substr stops at the end of a short `part`, so "pe" compares unequal to "peer" rather than
  // throwing.
  if (part.substr(0, prefix.size()) != prefix) return std::nullopt;
  part.remove_prefix(prefix.size());
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // The digits must fill the whole rest: "peer12" gives 12, while "peer12x", a bare "peer" and
  // "peer4294967296" (too large for 32 bits) give nothing.
  if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return std::nullopt;
  return n;
}

}  // namespace

SinkRouter::SinkRouter(std::shared_ptr<ClientBus> bus)
    : bus_(std::move(bus)), basePath_("/org/telvra/PelnaxClient/gateway" + std::to_string(nextRouterNumber())) {}

std::string SinkRouter::peerPath(std::uint32_t number) const { return basePath_ + "/peer" + std::to_string(number); }

bool SinkRouter::attach(std::uint32_t number, std::weak_ptr<Peer> peer, const std::string& gateway) {
  sd_bus* bus = bus_->connection();
  if (!bus) return false;
  try {
    // A fallback object takes calls for the base path and everything below it, so peers and sinks
    // need no registration of their own; handle() sorts them out by path.
    if (!exported_)
      sdbus::check(sd_bus_add_fallback(bus, exported_.out(), basePath_.c_str(), onCall, this),
                   "exporting the event sinks");
    // Peers of the same gateway share one watch. It is set before the peer is recorded, so a
    // failure here leaves no entry for that peer.
    if (!gatewaysGone_.count(gateway)) gatewaysGone_.emplace(gateway, watchNameLeaving(bus, gateway, onNameGone, this));
  } catch (const sdbus::Error&) {
    return false;
  }
  live_[number] = std::move(peer);
  gatewayOf_[number] = gateway;
  return true;
}

// The entry in gatewayOf_ stays, which is how handle() tells a retired peer from one that never
// existed.
void SinkRouter::retire(std::uint32_t number) { live_.erase(number); }

int SinkRouter::onCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* router = static_cast<SinkRouter*>(userdata);
  // Handled after the messages that came before it, outside sd-bus's dispatch (a handler may
  // wait for a call of its own).
  router->bus_->later([weak = router->weak_from_this(), message = sdbus::Message::share(call)] {
    // The router may be gone by the time this runs, hence the weak pointer; the shared message
    // keeps the call alive after sd-bus has finished with it.
    if (auto self = weak.lock())
      self->handle(message.get());
    else
      answerNoSink(message.get());
  });
  // A positive result tells sd-bus that the call is handled, so it sends no error of its own; the
  // answer follows later from the queued work.
  return 1;
}

int SinkRouter::onNameGone(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  auto* router = static_cast<SinkRouter*>(userdata);
  const char* name = nullptr;
  // `name` points into the signal message, so the queued work gets a copy as a std::string.
  if (sd_bus_message_read(signal, "s", &name) < 0 || !name) return 0;
  // After the events it sent before leaving.
  router->bus_->later([weak = router->weak_from_this(), gone = std::string(name)] {
    if (auto self = weak.lock()) self->forget(gone);
  });
  return 0;
}

void SinkRouter::forget(const std::string& gateway) {
  gatewaysGone_.erase(gateway);
  // Peers still in live_ keep their entry even though their gateway has left.
  for (auto it = gatewayOf_.begin(); it != gatewayOf_.end();)
    it = (it->second == gateway && !live_.count(it->first)) ? gatewayOf_.erase(it) : std::next(it);
}

bool SinkRouter::refused(sd_bus_message* call, const std::string& gateway) {
  // Only the gateway a sink subscribed to may call it.
  const char* sender = sd_bus_message_get_sender(call);
  if (!sender || gateway != sender) {
    answerError(call, SD_BUS_ERROR_ACCESS_DENIED,
                QStringLiteral("This event sink takes calls from %1 only").arg(QString::fromStdString(gateway)));
    return true;
  }
  const char* member = sd_bus_message_get_member(call);
  const char* interface = sd_bus_message_get_interface(call);
  // D-Bus lets a caller leave the interface out, so a missing one is accepted; a missing member is
  // not.
  if (!member || std::strcmp(member, sdbus::kSinkMember) != 0 ||
      (interface && std::strcmp(interface, sdbus::kSinkInterface) != 0)) {
    answerError(call, SD_BUS_ERROR_UNKNOWN_METHOD,
                QStringLiteral("No method %1 in interface \"%2\"").arg(utf8(member), utf8(interface)));
    return true;
  }
  const char* signature = sd_bus_message_get_signature(call, 1);
  if (!signature || std::strcmp(signature, kSinkSignature) != 0) {
    answerWrongSignature(call, utf8(interface), utf8(member));
    return true;
  }
  // Nothing has been answered at this point; the caller of this function still owes the reply.
  return false;
}

void SinkRouter::handle(sd_bus_message* call) {
  const char* member = sd_bus_message_get_member(call);
  const char* interface = sd_bus_message_get_interface(call);
  // Introspection is answered for any path in the tree and any sender, before the path is taken
  // apart.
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
  // The slash check keeps ".../gateway1" from matching ".../gateway12/peer2/sink3". For
  // ".../gateway1/peer2/sink3" the rest is "peer2/sink3", which gives peer 2 and sink 3.
  if (path.size() > basePath_.size() && path.substr(0, basePath_.size()) == basePath_ &&
      path[basePath_.size()] == '/') {
    path.remove_prefix(basePath_.size() + 1);
    const std::size_t slash = path.find('/');
    if (slash != std::string_view::npos) {
      peerNumber = numberAfter(path.substr(0, slash), "peer");
      if (peerNumber) localId = numberAfter(path.substr(slash + 1), "sink");
    }
  }
  // localId is set only after peerNumber was, so this check also covers the uses of *peerNumber
  // below.
  if (!localId || *localId == 0) {
    answerNoSink(call);
    return;
  }
  if (auto it = live_.find(*peerNumber); it != live_.end()) {
    // The strong pointer keeps the peer alive through deliver(), even if a handler retires it;
    // `it` must not be used after that call, since retire() erases the entry.
    if (std::shared_ptr<Peer> peer = it->second.lock()) {
      peer->deliver(call, *localId);
      // A handler may have let go of the last proxy: the peer then goes from the event loop,
      // not from inside this call.
      if (peer.use_count() == 1 && QCoreApplication::instance())
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [last = std::move(peer)] {}, Qt::QueuedConnection);
      return;
    }
  }
  // Reached for a retired peer, and for one whose weak pointer has run out before retire() was
  // called. refused() has already answered when it returns true, so a call never gets two answers.
  if (auto it = gatewayOf_.find(*peerNumber); it != gatewayOf_.end()) {
    // The client has closed its connection or is gone: nobody shows the event.
    if (!refused(call, it->second)) answerNotTaken(call);
    return;
  }
  answerNoSink(call);
}

}  // namespace remote::detail
