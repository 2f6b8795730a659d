// SPDX-License-Identifier: MIT
// The gateway object on the bus: its vtables, and handlers that read a call's arguments, hand
// it to the service and answer it.
#include <QMetaObject>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "GatewayDaemon.h"

#include "DaemonShared.h"
#include "Protocol.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"
#include "automation/HResult.h"
#include "backends/SimulatorBackend.h"
#include "bus/ErrorTexts.h"
#include "bus/Vtables.h"

namespace pelnax {

using namespace shared;
namespace wire = remote::wire;
using sdbus::Message;

namespace {

bool textFits(const std::u16string& text) { return text.size() <= kMaxTextLength; }

// A UTF-16 code unit takes at most 3 bytes of UTF-8: a text of more bytes is too long whatever
// it holds, and is refused before it is decoded.
constexpr std::size_t kMaxTextBytes = 3 * kMaxTextLength;

// The length of the next "s" argument, when it is one: sd-bus hands out its bytes in place.
std::optional<std::size_t> nextTextBytes(sd_bus_message* call) {
  char type = 0;
  if (sd_bus_message_peek_type(call, &type, nullptr) <= 0 || type != 's') return std::nullopt;
  const char* s = nullptr;
  if (sd_bus_message_read_basic(call, 's', &s) <= 0 || !s) return std::nullopt;
  return std::strlen(s);
}

// Whether one of the first `count` arguments of `call` is a text ("s", or "v" holding "s") of
// more than kMaxTextBytes; the read position goes back to the start.
bool holdsOverlongText(sd_bus_message* call, int count) {
  bool over = false;
  for (int i = 0; i < count && !over; ++i) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(call, &type, &contents) <= 0) break;
    if (type == 'v' && contents && std::strcmp(contents, "s") == 0) {
      if (sd_bus_message_enter_container(call, 'v', "s") <= 0) break;
      const auto bytes = nextTextBytes(call);
      if (!bytes) break;
      over = *bytes > kMaxTextBytes;
      if (sd_bus_message_exit_container(call) < 0) break;
    } else if (type == 's') {
      const auto bytes = nextTextBytes(call);
      if (!bytes) break;
      over = *bytes > kMaxTextBytes;
    } else if (sd_bus_message_skip(call, nullptr) < 0) {
      break;
    }
  }
  sd_bus_message_rewind(call, 1);
  return over;
}

Message textTooLongReply(sd_bus_message* call) {
  return sdbus::errorReply(call, SD_BUS_ERROR_INVALID_ARGS,
                           QStringLiteral("Texts are limited to %1 UTF-16 code units").arg(kMaxTextLength));
}

// This thread's CPU time in microseconds: unlike the wall clock, it leaves out the time the
// thread waited for a CPU.
std::uint64_t threadCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// About what an introspection document of the object takes.
constexpr std::size_t kIntrospectionBytes = 12 * 1024;

}  // namespace

struct GatewayDaemon::Handlers {
  static constexpr sd_bus_message_handler_t startServer = &served<&GatewayDaemon::callStartServer>;
  static constexpr sd_bus_message_handler_t stopServer = &served<&GatewayDaemon::callStopServer>;
  static constexpr sd_bus_message_handler_t sendSms = &served<&GatewayDaemon::callSendSms>;
  static constexpr sd_bus_message_handler_t advise = &served<&GatewayDaemon::callAdvise>;
  static constexpr sd_bus_message_handler_t unadvise = &served<&GatewayDaemon::callUnadvise>;
  static constexpr sd_bus_message_handler_t deliverIncoming = &served<&GatewayDaemon::callDeliverIncoming>;
  static constexpr sd_bus_message_handler_t raiseError = &served<&GatewayDaemon::callRaiseError>;
  static constexpr sd_bus_message_handler_t outbox = &served<&GatewayDaemon::callOutbox>;
  static constexpr sd_bus_message_handler_t clearOutbox = &served<&GatewayDaemon::callClearOutbox>;
  static constexpr sd_bus_message_handler_t messageState = &served<&GatewayDaemon::callMessageState>;
  static constexpr sd_bus_message_handler_t subscribeMessageStates =
      &served<&GatewayDaemon::callSubscribeMessageStates>;
  static constexpr sd_bus_message_handler_t unsubscribeMessageStates =
      &served<&GatewayDaemon::callUnsubscribeMessageStates>;
  static constexpr sd_bus_message_handler_t messages = &served<&GatewayDaemon::callMessages>;
  static constexpr sd_bus_message_handler_t status = &served<&GatewayDaemon::callStatus>;
  static constexpr sd_bus_message_handler_t quit = &served<&GatewayDaemon::callQuit>;
  static constexpr sd_bus_property_get_t property = &GatewayDaemon::getProperty;
};

void GatewayDaemon::exportObject() {
  exported_ = {{sdbus::kGatewayInterface, bus::kGatewayVtable<Handlers>},
               {bus::kDaemonInterface, bus::kDaemonVtable<Handlers>}};
  if (runsSimulator()) exported_.push_back({bus::kSimulationInterface, bus::kSimulationVtable<Handlers>});
  // Registered first, it sees every call before the vtables do.
  sdbus::check(sd_bus_add_object(bus_.get(), gate_.out(), sdbus::kObjectPath, &GatewayDaemon::onGate, this),
               "exporting the gateway object");
  for (const bus::Exported& e : exported_)
    sdbus::check(sd_bus_add_object_vtable(bus_.get(), interfaces_.emplace_back().out(), sdbus::kObjectPath, e.interface,
                                          e.vtable, this),
                 "exporting an interface of the gateway object");
}

int GatewayDaemon::onGate(sd_bus_message* call, void* self, sd_bus_error*) {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  auto* daemon = static_cast<GatewayDaemon*>(self);
  try {
    if (daemon->refused(daemon->admission_.unread(call))) return 1;
    const std::string_view interface = field(sd_bus_message_get_interface(call));
    if (interface == bus::kSimulationInterface && !daemon->runsSimulator()) {
      daemon->send(
          sdbus::errorReply(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                            QStringLiteral("%1 exists only with the simulator backend; this daemon runs the %2 backend")
                                .arg(simulationInterface(), qstring(daemon->service_->backend().name()))));
      return 1;
    }
    bus::Checked checked = bus::check(call, daemon->exported_, daemon);
    if (checked.answer) {
      daemon->send(checked.answer);
      return 1;
    }
    if (checked.method) {
      bus::run(*checked.method, call, daemon);
      return 1;
    }
    // sd-bus answers Introspect and Properties itself: counted as sent all the same.
    const bool introspect = interface == "org.freedesktop.DBus.Introspectable";
    if (introspect || interface == "org.freedesktop.DBus.Properties") {
      const std::size_t bytes = kMessageOverhead + (introspect ? kIntrospectionBytes : 0);
      daemon->outbound_.noteQueued(bytes);
      if (const char* sender = sd_bus_message_get_sender(call)) daemon->outbound_.sentTo(sender, bytes);
    }
  } catch (const std::exception& e) {
    // Nothing a caller sends may bring the daemon down.
    try {
      daemon->send(sdbus::errorReply(call, SD_BUS_ERROR_FAILED, QString::fromUtf8(e.what())));
    } catch (const std::exception&) {
      qWarning("pelnaxd: could not send an answer");
    }
    return 1;
  }
  return 0;
}

template <void (GatewayDaemon::*handle)(sd_bus_message*)>
int GatewayDaemon::served(sd_bus_message* call, void* self, sd_bus_error*) {
  static_cast<GatewayDaemon*>(self)->serve(call, handle);
  return 1;
}

void GatewayDaemon::serve(sd_bus_message* call, void (GatewayDaemon::*handle)(sd_bus_message*)) {
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t cpuBegan = threadCpuUs();
  try {
    (this->*handle)(call);
  } catch (const std::exception& e) {
    // Nothing a caller sends may bring the daemon down.
    try {
      send(sdbus::errorReply(call, SD_BUS_ERROR_FAILED, QString::fromUtf8(e.what())));
    } catch (const std::exception&) {
      qWarning("pelnaxd: could not send an answer");
    }
  }
  try {
    announceChanges();
  } catch (const std::exception&) {
    qWarning("pelnaxd: could not announce a change");
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
  callTimes_.record(static_cast<std::uint64_t>(took), threadCpuUs() - cpuBegan);
}

int GatewayDaemon::getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                               void* self, sd_bus_error* error) {
  try {
    const DaemonProperties now = static_cast<GatewayDaemon*>(self)->properties();
    const std::string_view name = field(property);
    if (name == "Started") {
      const int started = now.started ? 1 : 0;
      return sd_bus_message_append_basic(reply, 'b', &started);
    }
    sdbus::appendText(reply, name == "Backend" ? now.backend : now.serviceState);
    return 1;
  } catch (const std::exception& e) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
  }
}

void GatewayDaemon::announceChanges() {
  DaemonProperties now = properties();
  if (now == announced_) return;
  // Backend is constant; the others as they differ from what was last told.
  const char* changed[3] = {};
  std::size_t n = 0;
  if (now.serviceState != announced_.serviceState) changed[n++] = "ServiceState";
  if (now.started != announced_.started) changed[n++] = "Started";
  announced_ = std::move(now);
  if (n == 0) return;
  const int r = sd_bus_emit_properties_changed_strv(bus_.get(), sdbus::kObjectPath, bus::kDaemonInterface,
                                                    const_cast<char**>(changed));
  if (r < 0) {
    if (r != -ENOTCONN && r != -ECONNRESET) qWarning("pelnaxd: could not announce a change: %s", std::strerror(-r));
    return;
  }
  outbound_.noteQueued(limits::kSmallMessageBytes);
  // A signal reaches every subscriber (and whoever else matches on it).
  for (const auto& entry : fanOut_.listeners()) outbound_.sentTo(entry.first, limits::kSmallMessageBytes);
}

void GatewayDaemon::answerAfterReports(sd_bus_message* call) {
  // The simulator reports from the event loop: answered behind that report, the event is queued
  // before the caller hears back, and so before the events of whatever it calls next.
  QMetaObject::invokeMethod(
      this, [this, reply = methodReturn(call)] { send(reply); }, Qt::QueuedConnection);
}

void GatewayDaemon::callStartServer(sd_bus_message* call) {
  if (refused(admission_.busy(call, true))) return;
  service_->startServer(completion(Message::share(call), false));
}

void GatewayDaemon::callStopServer(sd_bus_message* call) {
  if (refused(admission_.busy(call, true))) return;
  service_->stopServer(completion(Message::share(call), false));
}

void GatewayDaemon::callSendSms(sd_bus_message* call) {
  if (refused(admission_.busy(call, true))) return;
  if (holdsOverlongText(call, 2)) {
    send(sdbus::failureReply(
        call, wire::Failure{automation::E_INVALIDARG,
                            automation::ErrorInfo{std::u16string(kErrorSource),
                                                  u"The recipient or the message text is too long: a text may "
                                                  u"count at most " +
                                                      wire::toU16(QString::number(kMaxTextLength)) +
                                                      u" characters (most emoji count as two or more).",
                                                  u"", 0}}));
    return;
  }
  const auto recipient = sdbus::readVariant(call);
  const auto text = recipient ? sdbus::readVariant(call) : std::nullopt;
  if (!recipient || !text) {
    send(sdbus::errorReply(call, SD_BUS_ERROR_INVALID_ARGS,
                           QStringLiteral("SendSms takes two variants holding s, i, d, b, or y 0 (empty) or "
                                          "y 1 (null)")));
    return;
  }
  service_->sendSms(*recipient, *text, completion(Message::share(call), true));
}

void GatewayDaemon::callDeliverIncoming(sd_bus_message* call) {
  if (refused(admission_.busy(call, false))) return;
  if (holdsOverlongText(call, 2)) {
    send(textTooLongReply(call));
    return;
  }
  const auto sender = sdbus::readText(call);
  const auto text = sender ? sdbus::readText(call) : std::nullopt;
  if (!sender || !text) {
    send(bus::invalidArgsReply(call, "ss"));
    return;
  }
  if (!textFits(*sender) || !textFits(*text)) {
    send(textTooLongReply(call));
    return;
  }
  static_cast<SimulatorBackend&>(service_->backend()).deliver(*sender, *text);
  answerAfterReports(call);
}

void GatewayDaemon::callRaiseError(sd_bus_message* call) {
  if (refused(admission_.busy(call, false))) return;
  std::int32_t code = 0, param = 0;
  if (sd_bus_message_read_basic(call, 'i', &code) <= 0) {
    send(bus::invalidArgsReply(call, "isi"));
    return;
  }
  if (holdsOverlongText(call, 2)) {
    send(textTooLongReply(call));
    return;
  }
  sd_bus_message_read_basic(call, 'i', &code);
  const auto text = sdbus::readText(call);
  if (!text || sd_bus_message_read_basic(call, 'i', &param) <= 0) {
    send(bus::invalidArgsReply(call, "isi"));
    return;
  }
  if (!textFits(*text)) {
    send(textTooLongReply(call));
    return;
  }
  static_cast<SimulatorBackend&>(service_->backend()).raiseError(code, *text, param);
  answerAfterReports(call);
}

void GatewayDaemon::callOutbox(sd_bus_message* call) {
  std::size_t bytes = 0;
  Message reply = outboxReply(call, &bytes);
  send(reply, bytes);
}

void GatewayDaemon::callClearOutbox(sd_bus_message* call) {
  // The storage goes back from the event loop a slice at a time (GatewayService), and later
  // records reuse it within the caps: no trim that would hold the daemon for milliseconds.
  service_->clearOutbox();
  send(methodReturn(call));
}

void GatewayDaemon::callMessageState(sd_bus_message* call) { send(messageStateReply(call)); }

// As systemd's Subscribe(): the signals cost the bus daemon a message to route each, so they
// are sent only while somebody has asked for them.
void GatewayDaemon::callSubscribeMessageStates(sd_bus_message* call) {
  stateWatchers_.insert(std::string(field(sd_bus_message_get_sender(call))));
  send(methodReturn(call));
}

void GatewayDaemon::callUnsubscribeMessageStates(sd_bus_message* call) {
  stateWatchers_.erase(std::string(field(sd_bus_message_get_sender(call))));
  send(methodReturn(call));
}

void GatewayDaemon::callMessages(sd_bus_message* call) { send(messagesReply(call)); }

void GatewayDaemon::callStatus(sd_bus_message* call) {
  const report::StatusSources sources{options_.limits, properties(), *service_, fanOut_,
                                      heldCalls_,      outbound_,    hits_,     callTimes_};
  // A few hundred bytes per listed subscription at most.
  send(report_.reply(call, sources),
       kMessageOverhead * (4 + std::min(fanOut_.subscriptions().size(), options_.limits.statusSubscriptions)));
}

void GatewayDaemon::callQuit(sd_bus_message* call) {
  send(methodReturn(call));
  Q_EMIT quitRequested();
}

}  // namespace pelnax
