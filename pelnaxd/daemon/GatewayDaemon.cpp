// SPDX-License-Identifier: MIT
#include "GatewayDaemon.h"

#include <QMetaObject>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "Codec.h"
#include "Contract.h"
#include "Protocol.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"
#include "Utf.h"
#include "automation/HResult.h"
#include "backends/SimulatorBackend.h"

namespace pelnax {

namespace sdbus = remote::sdbus;
namespace wire = remote::wire;
using automation::OleVariant;
using sdbus::Message;

namespace {

enum class Owner { Gateway, Simulation, Daemon };

// Signatures of every method, by member name; the interface each belongs to; whether the call
// causes events (and is refused as busy while the event queue is full).
struct MethodShape {
  const char* member;
  const char* signature;
  Owner owner;
  bool causesEvents;
};

constexpr MethodShape kMethods[] = {
    {"StartServer", "", Owner::Gateway, true},
    {"StopServer", "", Owner::Gateway, true},
    {"SendSms", "vv", Owner::Gateway, true},
    {"Advise", "o", Owner::Gateway, false},
    {"Unadvise", "u", Owner::Gateway, false},
    {"DeliverIncoming", "ss", Owner::Simulation, true},
    {"RaiseError", "isi", Owner::Simulation, true},
    {"Outbox", "uu", Owner::Daemon, false},
    {"ClearOutbox", "", Owner::Daemon, false},
    {"MessageState", "i", Owner::Daemon, false},
    {"SubscribeMessageStates", "", Owner::Daemon, false},
    {"UnsubscribeMessageStates", "", Owner::Daemon, false},
    {"Messages", "uu", Owner::Daemon, false},
    {"Status", "", Owner::Daemon, false},
    {"Quit", "", Owner::Daemon, false},
};

// sd-bus refuses to queue more messages than this on one connection (ENOBUFS).
constexpr std::uint64_t kWriteQueueLimit = 384 * 1024;

constexpr const char* kSimulationInterface = "org.telvra.Pelnax1.Simulation";
constexpr const char* kDaemonInterface = "org.telvra.Pelnax1.Daemon";

const char* interfaceOf(Owner owner) {
  switch (owner) {
    case Owner::Gateway: return sdbus::kGatewayInterface;
    case Owner::Simulation: return kSimulationInterface;
    case Owner::Daemon: return kDaemonInterface;
  }
  return "";
}

bool is(const char* field, const char* name) { return field && std::strcmp(field, name) == 0; }

// The method `member` of `interface` (any interface, when empty) among those this daemon has.
const MethodShape* findMethod(std::string_view interface, std::string_view member, bool simulator) {
  for (const auto& m : kMethods) {
    if (member != m.member) continue;
    if (m.owner == Owner::Simulation && !simulator) continue;
    if (interface.empty() || interface == interfaceOf(m.owner)) return &m;
  }
  return nullptr;
}

std::string_view field(const char* value) { return value ? std::string_view(value) : std::string_view(); }

std::size_t unitsOf(const GatewayEvent& event) {
  std::size_t units = 0;
  for (const auto& arg : event.args)
    if (const std::u16string* text = arg.textIf()) units += text->size();
  return units;
}

Message busyReply(sd_bus_message* call, const QString& why) {
  return sdbus::errorReply(call, "org.telvra.Pelnax1.Error.Busy",
                           QStringLiteral("The gateway is busy: %1. Try again later.").arg(why));
}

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

// What a text the backend reports (an incoming message, an error) ends with when it was cut to
// the limit.
std::u16string cutMarker(std::size_t cut) {
  const std::string words = " [cut: " + std::to_string(cut) + " more characters]";
  return std::u16string(words.begin(), words.end());
}

// Cuts each text of `event` beyond kMaxTextLength to that length, ending in a marker that says
// how much was cut; never between the halves of a surrogate pair.
void capTexts(GatewayEvent& event) {
  for (auto& arg : event.args) {
    const std::u16string* text = arg.textIf();
    if (!text || text->size() <= kMaxTextLength) continue;
    std::size_t keep = kMaxTextLength - cutMarker(text->size()).size();
    if (keep > 0 && (*text)[keep - 1] >= 0xD800 && (*text)[keep - 1] <= 0xDBFF) --keep;
    qWarning("pelnaxd: a text of event %d was cut from %zu to at most %zu characters", event.dispId, text->size(),
             static_cast<std::size_t>(kMaxTextLength));
    std::u16string capped = text->substr(0, keep) + cutMarker(text->size() - keep);
    arg = OleVariant(std::move(capped));
  }
}

// About how many bytes a message with these texts takes on the wire (header and framing).
constexpr std::size_t kMessageOverhead = 256;
std::size_t wireBytes(const sdbus::EncodedList& encoded, std::size_t count) {
  std::size_t bytes = kMessageOverhead;
  for (std::size_t i = 0; i < count; ++i) bytes += (encoded.text(i) ? encoded.text(i)->size() : 0) + 16;
  return bytes;
}

// A name from a call (interface, member, path) for an error text: only while it is as short as
// the bus's names are, so that a huge input is never echoed back.
QString echoed(const char* utf8) {
  const std::size_t length = utf8 ? std::strlen(utf8) : 0;
  if (length <= 255) return fieldText(utf8);
  return QStringLiteral("(%1 bytes)").arg(length);
}

Message textTooLongReply(sd_bus_message* call) {
  return sdbus::errorReply(call, SD_BUS_ERROR_INVALID_ARGS,
                           QStringLiteral("Texts are limited to %1 UTF-16 code units").arg(kMaxTextLength));
}

QString qstring(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

Message methodReturn(sd_bus_message* call) {
  Message reply;
  sdbus::check(sd_bus_message_new_method_return(call, reply.out()), "creating a reply");
  return reply;
}

// Whether an event call's answer says the subscriber took the event: the sink answers with the
// status its handler returned (an answer without one counts as success).
bool tookEvent(sd_bus_message* answer) {
  if (!answer || sd_bus_message_is_method_error(answer, nullptr) > 0) return false;
  char type = 0;
  const int r = sd_bus_message_peek_type(answer, &type, nullptr);
  if (r == 0) return true;
  std::int32_t status = 0;
  if (r < 0 || type != 'i' || sd_bus_message_read_basic(answer, 'i', &status) <= 0) return false;
  return automation::succeeded(status);
}

}  // namespace

// Counts against its connection from the call's arrival until its answer has gone out (or the
// operation was dropped unanswered).
class GatewayDaemon::HeldCall {
 public:
  HeldCall(GatewayDaemon& daemon, std::string owner) : daemon_(daemon), owner_(std::move(owner)) {
    ++daemon_.heldCallsOf_[owner_];
  }
  ~HeldCall() { release(); }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;
  void release() {
    if (released_) return;
    released_ = true;
    daemon_.releaseCall(owner_);
  }

 private:
  GatewayDaemon& daemon_;
  std::string owner_;
  bool released_ = false;
};

struct GatewayDaemon::Tally {
  std::size_t left = 0;
  std::function<void()> answered;
  std::function<void(bool)> taken;
  void took(bool yes) {
    if (!taken) return;
    auto once = std::move(taken);
    taken = nullptr;
    once(yes);
  }
};

struct GatewayDaemon::AwaitedCall {
  GatewayDaemon* daemon;
  std::uint32_t cookie;
  std::string owner;
  std::size_t bytes;
  std::shared_ptr<Tally> tally;
  sdbus::Slot pending;
};

GatewayDaemon::GatewayDaemon(sdbus::Bus bus, DaemonOptions options, std::unique_ptr<Backend> backend,
                             std::unique_ptr<MessageStore> store, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), options_(options) {
  if (!backend) backend = std::make_unique<SimulatorBackend>();
  EventOutlet& outlet = *this;
  service_ = std::make_unique<GatewayService>(std::move(backend), outlet, options_.startTimeout,
                                              options_.serviceLimits, std::move(store), options_.sendPolicy);
  service_->setStateWatcher([this](const OutgoingMessage& m) { announceState(m); });
  if (auto* simulator = dynamic_cast<SimulatorBackend*>(&service_->backend())) {
    simulator->setErrorSink([this](std::int32_t code, std::u16string text, std::int32_t param) {
      service_->postError(code, std::move(text), param);
    });
  }
  registerSimulationTypes();
  // Once a burst has been quiet for a moment: a trim takes milliseconds on a big heap.
  trim_.setSingleShot(true);
  trim_.setInterval(200);
  connect(&trim_, &QTimer::timeout, this, &GatewayDaemon::trimNow);
  announced_ = properties();
  pump_ = std::make_unique<sdbus::Pump>(bus_);
  // A daemon whose bus has gone (the session ended) must not linger.
  connect(pump_.get(), &sdbus::Pump::connectionLost, this, &GatewayDaemon::quitRequested);
  sdbus::check(sd_bus_add_object(bus_.get(), object_.out(), sdbus::kObjectPath, &GatewayDaemon::onCall, this),
               "exporting the gateway object");
  sdbus::check(sd_bus_add_fallback(bus_.get(), otherPaths_.out(), "/", &GatewayDaemon::onOtherPath, this),
               "answering for the other paths");
  // sd-bus would introspect the ancestors itself, in its own words.
  const std::string_view object = sdbus::kObjectPath;
  for (std::size_t slash = object.find('/', 1); slash != std::string_view::npos; slash = object.find('/', slash + 1)) {
    const std::string ancestor(object.substr(0, slash));
    sdbus::check(sd_bus_add_object(bus_.get(), ancestors_.emplace_back().out(), ancestor.c_str(),
                                   &GatewayDaemon::onOtherPath, this),
                 "answering for the object's ancestors");
  }
}

GatewayDaemon::~GatewayDaemon() {
  // The backend stops reporting before the queues it reports into go.
  service_.reset();
}

bool GatewayDaemon::publish(QString* why) {
  if (sd_bus_is_open(bus_.get()) <= 0) {
    *why = QStringLiteral("cannot connect to the session bus");
    return false;
  }
  // Subscribers that leave the bus lose their subscriptions. The match is in place before the
  // name is claimed, so no subscriber can leave unnoticed.
  const int watched = sd_bus_match_signal(bus_.get(), ownerWatch_.out(), "org.freedesktop.DBus",
                                          "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                          &GatewayDaemon::onNameOwnerChanged, this);
  if (watched < 0) {
    *why = QStringLiteral("cannot follow the bus's clients: %1").arg(QString::fromUtf8(std::strerror(-watched)));
    return false;
  }
  const int claimed = sd_bus_request_name(bus_.get(), sdbus::kBusName, 0);
  if (claimed == -EEXIST) {
    QString owner;
    sdbus::BusError error;
    Message reply;
    if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", error.get(), reply.out(), "s", sdbus::kBusName) >= 0) {
      if (auto name = sdbus::readQString(reply.get())) owner = *name;
    }
    *why = QStringLiteral("another gateway daemon (%1) already owns %2 on this session bus")
               .arg(owner.isEmpty() ? QStringLiteral("unknown") : owner, wire::busName());
    return false;
  }
  if (claimed < 0) {
    *why = QStringLiteral("cannot claim %1: %2").arg(wire::busName(), QString::fromUtf8(std::strerror(-claimed)));
    return false;
  }
  return true;
}

bool GatewayDaemon::runsSimulator() const {
  return dynamic_cast<const SimulatorBackend*>(&service_->backend()) != nullptr;
}

QString GatewayDaemon::introspect() const {
  return wire::gatewayIntrospection() + daemonIntrospection() +
         (runsSimulator() ? simulationIntrospection() : QString());
}

int GatewayDaemon::onCall(sd_bus_message* call, void* self, sd_bus_error*) {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  static_cast<GatewayDaemon*>(self)->handleMessage(call);
  return 1;
}

int GatewayDaemon::onOtherPath(sd_bus_message* call, void*, sd_bus_error*) {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const std::string_view path = field(sd_bus_message_get_path(call));
  const std::string_view object = sdbus::kObjectPath;
  // An ancestor: "/" or a prefix of the object's path that ends before one of its slashes.
  const bool ancestor = path == "/" || (path.size() < object.size() && object.substr(0, path.size()) == path &&
                                        object[path.size()] == '/');
  try {
    Message reply;
    if (!ancestor) {
      reply = sdbus::errorReply(call, SD_BUS_ERROR_UNKNOWN_OBJECT,
                                QStringLiteral("No such object path '%1'").arg(echoed(sd_bus_message_get_path(call))));
    } else if (is(sd_bus_message_get_member(call), "Introspect") &&
               (!sd_bus_message_get_interface(call) ||
                is(sd_bus_message_get_interface(call), "org.freedesktop.DBus.Introspectable"))) {
      const std::size_t start = path == "/" ? 1 : path.size() + 1;
      const std::string_view child = object.substr(start, object.find('/', start) - start);
      reply = methodReturn(call);
      // As bus tools have always seen these nodes.
      const QString document =
          QStringLiteral(
              "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
              "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
              "<node>\n"
              "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
              "    <method name=\"Introspect\">\n"
              "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
              "    </method>\n"
              "  </interface>\n"
              "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
              "    <method name=\"Ping\"/>\n"
              "    <method name=\"GetMachineId\">\n"
              "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
              "    </method>\n"
              "  </interface>\n"
              "  <node name=\"%1\"/>\n"
              "</node>\n")
              .arg(QString::fromUtf8(child.data(), static_cast<qsizetype>(child.size())));
      sdbus::appendText(reply.get(), document);
    } else {
      reply = sdbus::errorReply(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                QStringLiteral("No such interface '%1' at object path '%2'")
                                    .arg(echoed(sd_bus_message_get_interface(call)),
                                         echoed(sd_bus_message_get_path(call))));
    }
    if (sd_bus_send(nullptr, reply.get(), nullptr) < 0) qWarning("pelnaxd: could not send an answer");
  } catch (const std::exception&) {
    qWarning("pelnaxd: could not answer a call");
  }
  return 1;
}

namespace {

// This thread's CPU time in microseconds: unlike the wall clock, it leaves out the time the
// thread waited for a CPU.
std::uint64_t threadCpuUs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

void GatewayDaemon::handleMessage(sd_bus_message* call) {
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t cpuBegan = threadCpuUs();
  try {
    handleCall(call);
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
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
  slowestCallUs_ = std::max<std::uint64_t>(slowestCallUs_, static_cast<std::uint64_t>(took));
  if (static_cast<std::uint64_t>(took) > kCallBudgetUs) ++callsOverBudget_;
  const std::uint64_t cpu = threadCpuUs() - cpuBegan;
  mostCallCpuUs_ = std::max(mostCallCpuUs_, cpu);
  if (cpu > kCallBudgetUs) ++callsOverCpuBudget_;
}

void GatewayDaemon::answerAfterReports(sd_bus_message* call) {
  // The simulator reports from the event loop: answered behind that report, the event is queued
  // before the caller hears back, and so before the events of whatever it calls next.
  QMetaObject::invokeMethod(this, [this, reply = methodReturn(call)] { send(reply); }, Qt::QueuedConnection);
}

void GatewayDaemon::send(const Message& message, std::size_t bytes) {
  if (!message) return;
  // sd-bus itself drops the answer to a call that asked for none.
  const int r = queueForWriting(message.get(), bytes);
  if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) qWarning("pelnaxd: could not send a message: %s", std::strerror(-r));
}

int GatewayDaemon::queueForWriting(sd_bus_message* message, std::size_t bytes) {
  const int r = sd_bus_send(bus_.get(), message, nullptr);
  if (r == -ENOBUFS) ++refusedForWriting_;
  if (r < 0) return r;
  noteQueued(bytes);
  if (const char* to = sd_bus_message_get_destination(message)) {
    sentTo(to, bytes);
  } else {
    // A signal reaches every subscriber (and whoever else matches on it).
    for (const auto& entry : subscriptionsOf_) sentTo(entry.first, bytes);
  }
  return r;
}

void GatewayDaemon::noteQueued(std::size_t bytes) {
  writeSizes_.push_back(bytes);
  writeBytes_ += bytes;
  sentSinceTrim_ += bytes;
  std::uint64_t queued = 0;
  if (sd_bus_get_n_queued_write(bus_.get(), &queued) >= 0)
    mostQueuedForWriting_ = std::max(mostQueuedForWriting_, queued);
}

std::size_t GatewayDaemon::writeQueueBytes() {
  std::uint64_t queued = 0;
  if (sd_bus_get_n_queued_write(bus_.get(), &queued) < 0) queued = 0;
  // What has been written left from the front.
  while (writeSizes_.size() > queued) {
    writeBytes_ -= writeSizes_.front();
    writeSizes_.pop_front();
  }
  if (writeSizes_.empty()) writeSizes_.shrink_to_fit();
  return writeBytes_;
}

void GatewayDaemon::sentTo(const std::string& owner, std::size_t bytes) {
  // Only other connections read what we send; the bus daemon answers for itself.
  const char* self = nullptr;
  if (owner.empty() || owner[0] != ':' || (sd_bus_get_unique_name(bus_.get(), &self) >= 0 && self && owner == self))
    return;
  Unread& unread = unread_[owner];
  unread.sent += bytes;
  pingIfDue(owner, unread);
}

void GatewayDaemon::pingIfDue(const std::string& owner, Unread& unread) {
  // A ping per sixteenth of the limit: cheap beside what it confirms.
  const std::uint64_t every = std::max<std::uint64_t>(options_.limits.unreadBytesPerConnection / 16, 1);
  if (unread.sent - unread.confirmed < every) return;
  unread.daemon = this;
  unread.owner = owner;
  // The bus daemon says how much it still holds for the connection: it handles this call after
  // everything we sent before, so the rest has reached the client's socket. It knows the same
  // of a client that reads its answers but never dispatches a ping (one that only makes
  // blocking calls). A bus without its statistics interface leaves the ping to tell.
  if (statsAnswer_ && !unread.stats) {
    Message stats;
    if (sd_bus_message_new_method_call(bus_.get(), stats.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats") >= 0 &&
        sd_bus_message_append_basic(stats.get(), 's', owner.c_str()) >= 0 &&
        sd_bus_call_async(bus_.get(), unread.stats.out(), stats.get(), &GatewayDaemon::onStatsAnswer, &unread, 0) >=
            0) {
      unread.statsAt = unread.sent;
      noteQueued(kMessageOverhead);
    }
  }
  if (unread.ping) return;
  Message ping;
  if (sd_bus_message_new_method_call(bus_.get(), ping.out(), owner.c_str(), "/", "org.freedesktop.DBus.Peer",
                                     "Ping") < 0 ||
      sd_bus_message_set_auto_start(ping.get(), 0) < 0)
    return;
  // The slot lives in `unread`, which a map node holds in place.
  if (sd_bus_call_async(bus_.get(), unread.ping.out(), ping.get(), &GatewayDaemon::onPingAnswer, &unread, 0) < 0)
    return;
  unread.pingedAt = unread.sent;
  noteQueued(kMessageOverhead);
}

int GatewayDaemon::onPingAnswer(sd_bus_message* answer, void* data, sd_bus_error*) {
  auto* unread = static_cast<Unread*>(data);
  const std::string owner = unread->owner;
  unread->daemon->pingAnswered(owner, answer);
  return 1;
}

void GatewayDaemon::pingAnswered(const std::string& owner, sd_bus_message* answer) {
  auto it = unread_.find(owner);
  if (it == unread_.end()) return;
  Unread& unread = it->second;
  // Any answer but a time-out came after it had read everything sent before the ping: a client
  // without Peer.Ping says so in an error, which also comes only then.
  const bool read = !sd_bus_message_is_method_error(answer, SD_BUS_ERROR_TIMEOUT) &&
                    !sd_bus_message_is_method_error(answer, SD_BUS_ERROR_NO_REPLY);
  if (read) {
    unread.confirmed = std::max(unread.confirmed, unread.pingedAt);
    unread.heardAt = std::chrono::steady_clock::now();
  }
  // sd-bus holds the slot while its callback runs: dropping ours here is safe.
  unread.ping = sdbus::Slot();
  settleUnread(it);
}

int GatewayDaemon::onStatsAnswer(sd_bus_message* answer, void* data, sd_bus_error*) {
  auto* unread = static_cast<Unread*>(data);
  const std::string owner = unread->owner;
  unread->daemon->statsAnswered(owner, answer);
  return 1;
}

void GatewayDaemon::statsAnswered(const std::string& owner, sd_bus_message* answer) {
  auto it = unread_.find(owner);
  if (it == unread_.end()) return;
  Unread& unread = it->second;
  std::optional<std::uint32_t> outgoing;
  if (sd_bus_message_is_method_error(answer, nullptr)) {
    // No statistics on this bus (or not for us): the pings alone tell from now on.
    if (!sd_bus_message_is_method_error(answer, SD_BUS_ERROR_TIMEOUT) &&
        !sd_bus_message_is_method_error(answer, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      statsAnswer_ = false;
  } else if (sd_bus_message_enter_container(answer, 'a', "{sv}") > 0) {
    while (sd_bus_message_enter_container(answer, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read_basic(answer, 's', &key) <= 0) break;
      std::uint32_t value = 0;
      if (key && std::strcmp(key, "OutgoingBytes") == 0 && sd_bus_message_read(answer, "v", "u", &value) > 0)
        outgoing = value;
      else if (sd_bus_message_skip(answer, "v") < 0)
        break;
      if (sd_bus_message_exit_container(answer) < 0) break;
    }
  }
  // What the bus daemon still holds is unread; the rest was in the client's socket (a few
  // hundred KiB at most, which it reads as it runs).
  if (outgoing) {
    unread.confirmed = std::max(unread.confirmed, unread.statsAt - std::min<std::uint64_t>(unread.statsAt, *outgoing));
    if (*outgoing < options_.limits.unreadBytesPerConnection / 16) unread.heardAt = std::chrono::steady_clock::now();
  }
  unread.stats = sdbus::Slot();
  settleUnread(it);
}

void GatewayDaemon::settleUnread(std::map<std::string, Unread, std::less<>>::iterator it) {
  Unread& unread = it->second;
  if (!unread.ping && !unread.stats && unread.sent == unread.confirmed) {
    unread_.erase(it);
    return;
  }
  pingIfDue(it->first, unread);
}

bool GatewayDaemon::refusedForUnread(sd_bus_message* call) {
  auto it = unread_.find(field(sd_bus_message_get_sender(call)));
  if (it == unread_.end()) return false;
  const std::uint64_t limit = options_.limits.unreadBytesPerConnection;
  const std::uint64_t unread = it->second.sent - it->second.confirmed;
  if (unread < limit) return false;
  ++hits_.unreadBytesPerConnection;
  // Asked again after a ping that timed out: it may have read meanwhile.
  pingIfDue(it->first, it->second);
  // The refusals themselves may fill only a sixteenth more; beyond, a client that has not shown
  // for a second that it reads hears nothing until it does (one that pipelines many large calls
  // and reads them gets the refusals).
  const bool deaf = std::chrono::steady_clock::now() - it->second.heardAt >= std::chrono::seconds(1);
  if (unread < limit + std::max<std::uint64_t>(limit / 16, 1) || !deaf)
    send(busyReply(call, QStringLiteral("this connection has not read the last %1 bytes of answers and events "
                                        "sent to it")
                             .arg(unread)));
  return true;
}

void GatewayDaemon::handleCall(sd_bus_message* call) {
  const std::string_view interface = field(sd_bus_message_get_interface(call));
  const std::string_view member = field(sd_bus_message_get_member(call));
  const char* signature = sd_bus_message_get_signature(call, 1);
  if (refusedForUnread(call)) return;
  if (member == "Introspect" && (interface.empty() || interface == "org.freedesktop.DBus.Introspectable")) {
    Message reply = methodReturn(call);
    const QString document = wire::introspectionDocument(introspect());
    sdbus::appendText(reply.get(), document);
    send(reply, kMessageOverhead + static_cast<std::size_t>(document.size()));
    return;
  }
  if (isPropertiesCall(call)) {
    QStringList others{wire::gatewayInterface(), QStringLiteral("org.freedesktop.DBus.Introspectable"),
                       QStringLiteral("org.freedesktop.DBus.Peer"),
                       QStringLiteral("org.freedesktop.DBus.Properties")};
    if (runsSimulator()) others << simulationInterface();
    send(propertiesReply(call, properties(), others));
    return;
  }
  const bool simulator = runsSimulator();
  if (!simulator && interface == kSimulationInterface) {
    send(sdbus::errorReply(
        call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
        QStringLiteral("%1 exists only with the simulator backend; this daemon runs the %2 backend")
            .arg(simulationInterface(), qstring(service_->backend().name()))));
    return;
  }
  const MethodShape* method = findMethod(interface, member, simulator);
  if (!method) {
    send(sdbus::errorReply(call, SD_BUS_ERROR_UNKNOWN_METHOD,
                           QStringLiteral("No method %1 in interface \"%2\" of %3")
                               .arg(echoed(sd_bus_message_get_member(call)),
                                    echoed(sd_bus_message_get_interface(call)), wire::objectPath())));
    return;
  }
  if (!is(signature, method->signature)) {
    send(invalidArgsReply(call, method->signature));
    return;
  }
  if (method->causesEvents && refusedAsBusy(call, method->owner == Owner::Gateway)) return;
  const Message held = Message::share(call);

  if (member == "StartServer") {
    service_->startServer(completion(held, false));
  } else if (member == "StopServer") {
    service_->stopServer(completion(held, false));
  } else if (member == "SendSms") {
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
    service_->sendSms(*recipient, *text, completion(held, true));
  } else if (member == "Advise") {
    advise(call);
  } else if (member == "Unadvise") {
    unadvise(call);
  } else if (member == "DeliverIncoming") {
    if (holdsOverlongText(call, 2)) {
      send(textTooLongReply(call));
      return;
    }
    const auto sender = sdbus::readText(call);
    const auto text = sender ? sdbus::readText(call) : std::nullopt;
    if (!sender || !text) {
      send(invalidArgsReply(call, method->signature));
      return;
    }
    if (!textFits(*sender) || !textFits(*text)) {
      send(textTooLongReply(call));
      return;
    }
    static_cast<SimulatorBackend&>(service_->backend()).deliver(*sender, *text);
    answerAfterReports(call);
  } else if (member == "RaiseError") {
    std::int32_t code = 0, param = 0;
    if (sd_bus_message_read_basic(call, 'i', &code) <= 0) {
      send(invalidArgsReply(call, method->signature));
      return;
    }
    if (holdsOverlongText(call, 2)) {
      send(textTooLongReply(call));
      return;
    }
    sd_bus_message_read_basic(call, 'i', &code);
    const auto text = sdbus::readText(call);
    if (!text || sd_bus_message_read_basic(call, 'i', &param) <= 0) {
      send(invalidArgsReply(call, method->signature));
      return;
    }
    if (!textFits(*text)) {
      send(textTooLongReply(call));
      return;
    }
    static_cast<SimulatorBackend&>(service_->backend()).raiseError(code, *text, param);
    answerAfterReports(call);
  } else if (member == "Outbox") {
    std::size_t bytes = 0;
    Message reply = outboxReply(call, &bytes);
    send(reply, bytes);
  } else if (member == "ClearOutbox") {
    // The storage goes back from the event loop a slice at a time (GatewayService), and later
    // records reuse it within the caps: no trim that would hold the daemon for milliseconds.
    service_->clearOutbox();
    send(methodReturn(call));
  } else if (member == "MessageState") {
    send(messageStateReply(call));
  } else if (member == "SubscribeMessageStates" || member == "UnsubscribeMessageStates") {
    // As systemd's Subscribe(): the signals cost the bus daemon a message to route each, so they
    // are sent only while somebody has asked for them.
    const std::string owner(field(sd_bus_message_get_sender(call)));
    if (member == "SubscribeMessageStates")
      stateWatchers_.insert(owner);
    else
      stateWatchers_.erase(owner);
    send(methodReturn(call));
  } else if (member == "Messages") {
    send(messagesReply(call));
  } else if (member == "Status") {
    // A few hundred bytes per listed subscription at most.
    send(statusReply(call), kMessageOverhead * (4 + std::min(subscriptions_.size(), options_.limits.statusSubscriptions)));
  } else if (member == "Quit") {
    send(methodReturn(call));
    Q_EMIT quitRequested();
  }
}

bool GatewayDaemon::refusedAsBusy(sd_bus_message* call, bool holdsAnswer) {
  const DaemonLimits& limits = options_.limits;
  if (holdsAnswer) {
    auto held = heldCallsOf_.find(field(sd_bus_message_get_sender(call)));
    if (held != heldCallsOf_.end() && held->second >= limits.callsPerConnection) {
      ++hits_.callsPerConnection;
      send(busyReply(call, QStringLiteral("this connection has %1 calls waiting for their answer")
                               .arg(limits.callsPerConnection)));
      return true;
    }
  }
  if (std::uint64_t* hit = fullEventLimit(false)) {
    ++*hit;
    send(busyReply(call, QStringLiteral("%1 events wait to be fired and %2 incoming-message "
                                        "event calls wait for their subscriber's answer")
                             .arg(queued_.size())
                             .arg(awaiting_.size())));
    return true;
  }
  return false;
}

std::uint64_t* GatewayDaemon::fullEventLimit(bool incoming) {
  const DaemonLimits& limits = options_.limits;
  auto of = [incoming](std::size_t limit) { return incoming ? incomingShare(limit) : limit; };
  if (queued_.size() >= of(limits.queuedEvents)) return &hits_.queuedEvents;
  if (queuedUnits_ >= of(limits.queuedEventUnits)) return &hits_.queuedEventUnits;
  if (awaiting_.size() >= of(limits.eventCalls)) return &hits_.eventCalls;
  if (awaitedBytes_ >= of(limits.eventCallBytes)) return &hits_.eventCallBytes;
  if (writeQueueBytes() >= of(limits.writeQueueBytes)) return &hits_.writeQueueBytes;
  return nullptr;
}

void GatewayDaemon::releaseCall(const std::string& owner) {
  auto it = heldCallsOf_.find(owner);
  if (it == heldCallsOf_.end()) return;
  if (--it->second == 0) heldCallsOf_.erase(it);
}

DaemonProperties GatewayDaemon::properties() const {
  return DaemonProperties{service_->started(),
                          service_->started()    ? QStringLiteral("started")
                          : service_->starting() ? QStringLiteral("starting")
                                                 : QStringLiteral("stopped"),
                          qstring(service_->backend().name())};
}

void GatewayDaemon::announceChanges() {
  DaemonProperties now = properties();
  if (now == announced_) return;
  send(propertiesChangedSignal(bus_.get(), announced_, now));
  announced_ = std::move(now);
}

Completion GatewayDaemon::completion(const Message& call, bool withResult) {
  // The answer waits here when the events go first.
  auto held = std::make_shared<Message>();
  auto slot = std::make_shared<HeldCall>(*this, std::string(field(sd_bus_message_get_sender(call.get()))));
  auto answer = [this, call, withResult, held, slot](Answer a) {
    Message message;
    if (automation::succeeded(a.status)) {
      message = methodReturn(call.get());
      if (withResult) {
        try {
          sdbus::appendVariant(message.get(), a.result);
        } catch (const sdbus::TextRefused&) {
          a.status = automation::E_FAIL;
          a.error = automation::ErrorInfo{std::u16string(sdbus::kGatewayErrorSource),
                                          u"The result holds a text the bus cannot carry", u"", 0};
        }
      }
    }
    if (automation::failed(a.status)) {
      send(sdbus::failureReply(call.get(), wire::Failure{a.status, std::move(a.error)}));
      slot->release();
      announceChanges();
      return;
    }
    if (options_.eventsBeforeReply) {
      *held = std::move(message);
    } else {
      send(message);
      slot->release();
    }
    announceChanges();
  };
  auto settle = [this, held, slot](std::vector<GatewayEvent> events) {
    if (!*held) {
      fireLater(std::move(events));
      return;
    }
    finishOperation(std::move(*held), std::move(events), slot);
    *held = Message();
  };
  return Completion{std::move(answer), std::move(settle)};
}

void GatewayDaemon::finishOperation(Message answer, std::vector<GatewayEvent> events,
                                    std::shared_ptr<HeldCall> slot) {
  if (events.empty()) {
    send(answer);
    slot->release();
    return;
  }
  // Events caused earlier go first, then this call's; the answer once every subscriber has
  // answered every event the call caused.
  while (!queued_.empty()) {
    QueuedEvent earlier = std::move(queued_.front());
    queued_.pop_front();
    queuedUnits_ -= earlier.units;
    fireNow(earlier.event, {}, std::move(earlier.taken));
  }
  auto pending = std::make_shared<std::size_t>(events.size());
  auto done = [this, pending, answer, slot] {
    if (--*pending != 0) return;
    send(answer);
    slot->release();
  };
  for (auto& event : events) {
    capTexts(event);
    fireNow(event, done);
  }
}

void GatewayDaemon::post(GatewayEvent event, std::function<void(bool taken)> taken) {
  // What the backend reports cannot be refused; a message it can keep waits with it instead
  // while the queue is full, and is offered again once the daemon is idle (offerAgainWhenIdle).
  std::uint64_t* hit = taken ? fullEventLimit(true) : nullptr;
  if (hit) {
    ++*hit;
    if (!subscriptions_.empty()) offerAgain_ = true;
    QMetaObject::invokeMethod(this, [taken = std::move(taken)] { taken(false); }, Qt::QueuedConnection);
    return;
  }
  enqueue(std::move(event), std::move(taken));
  scheduleDrain();
  announceChanges();
}

void GatewayDaemon::enqueue(GatewayEvent event, std::function<void(bool taken)> taken) {
  // Texts from the backend are held to the limit sending has: a longer one is cut (marked).
  capTexts(event);
  const std::size_t units = unitsOf(event);
  queuedUnits_ += units;
  queued_.push_back(QueuedEvent{std::move(event), std::move(taken), units});
}

void GatewayDaemon::scheduleDrain() {
  if (queued_.empty() || drainPosted_) return;
  drainPosted_ = true;
  QMetaObject::invokeMethod(this, &GatewayDaemon::drain, Qt::QueuedConnection);
}

void GatewayDaemon::fireLater(std::vector<GatewayEvent> events) {
  for (auto& event : events) enqueue(std::move(event), {});
  scheduleDrain();
}

void GatewayDaemon::drain() {
  drainPosted_ = false;
  // While the bus daemon takes our messages slower than they come, the events wait here
  // (within their own caps) rather than in the write queue.
  if (!queued_.empty() && writeQueueBytes() >= kDrainPauseBytes) {
    drainPosted_ = true;
    QTimer::singleShot(2, this, &GatewayDaemon::drain);
    return;
  }
  // A bounded batch, so that calls waiting meanwhile are served between batches.
  for (int n = 0; n < 64 && !queued_.empty() && writeQueueBytes() < kDrainPauseBytes; ++n) {
    QueuedEvent next = std::move(queued_.front());
    queued_.pop_front();
    queuedUnits_ -= next.units;
    fireNow(next.event, {}, std::move(next.taken));
  }
  scheduleDrain();
  announceChanges();
  offerAgainWhenIdle();
  trimWhenIdle();
}

void GatewayDaemon::trimWhenIdle() {
  // Bursts leave freed blocks all over the heap, which glibc gives back only from its top.
  constexpr std::size_t kBurstBytes = std::size_t{4} * 1024 * 1024;
  if (sentSinceTrim_ < kBurstBytes || trim_.isActive() || !queued_.empty() || !awaiting_.empty()) return;
  trim_.start();
}

void GatewayDaemon::trimNow() {
  if (!queued_.empty() || !awaiting_.empty() || writeQueueBytes() > 0) {
    trim_.start();
    return;
  }
  sentSinceTrim_ = 0;
  malloc_trim(0);
}

void GatewayDaemon::offerAgainWhenIdle() {
  if (!offerAgain_ || !queued_.empty() || !awaiting_.empty()) return;
  offerAgain_ = false;
  // Queued behind the backend's release of those messages, which is posted too.
  QMetaObject::invokeMethod(this, [this] { service_->offerPendingAgain(); }, Qt::QueuedConnection);
}

Message GatewayDaemon::eventCall(const Subscription& subscription, std::int32_t dispId,
                                 const sdbus::EncodedList& args) {
  Message call;
  sdbus::check(sd_bus_message_new_method_call(bus_.get(), call.out(), subscription.owner.c_str(),
                                              subscription.path.c_str(), sdbus::kSinkInterface,
                                              sdbus::kSinkMember),
               "creating an event call");
  sdbus::check(sd_bus_message_set_auto_start(call.get(), 0), "marking an event call");
  sdbus::check(sd_bus_message_append_basic(call.get(), 'i', &dispId), "appending an event number");
  args.appendTo(call.get());
  return call;
}

Message GatewayDaemon::subscribersSignal(std::int32_t dispId, const sdbus::EncodedList& args) {
  Message signal;
  sdbus::check(sd_bus_message_new_signal(bus_.get(), signal.out(), sdbus::kObjectPath,
                                         sdbus::kGatewayInterface, sdbus::kEventSignal),
               "creating an event signal");
  sdbus::check(sd_bus_message_append_basic(signal.get(), 'i', &dispId), "appending an event number");
  args.appendTo(signal.get());
  return signal;
}

void GatewayDaemon::fireNow(const GatewayEvent& event, std::function<void()> answered,
                            std::function<void(bool)> taken) {
  // The texts are converted to UTF-8 once, for the signals and every subscriber's call; those a
  // backend reported that the bus cannot carry go with U+FFFD.
  const sdbus::EncodedList args(event.args, sdbus::Uncarried::Replace);
  const std::size_t bytes = wireBytes(args, event.args.size());
  Message signal = eventSignal(bus_.get(), event, args);
  if (signal && event.dispId == pelnax_events::MessageReceived && taken) {
    // An incoming message is offered again until a subscriber takes it: announced once, when
    // one has.
    taken = [this, signal = std::move(signal), bytes, inner = std::move(taken)](bool yes) {
      if (yes) send(signal, bytes);
      inner(yes);
    };
  }
  const bool awaitsAnswers = toSubscribers(event, args, answered, std::move(taken));
  // The typed signal for generic tools after the subscribers' messages, which the bus then
  // routes first; still before an answer that waited for the event.
  if (signal) send(signal, bytes);
  if (!awaitsAnswers && answered) answered();
}

bool GatewayDaemon::toSubscribers(const GatewayEvent& event, const sdbus::EncodedList& args,
                                  std::function<void()>& answered, std::function<void(bool)> taken) {
  // Only an incoming message waits for answers: it leaves the backend once a subscriber took
  // it. Every other event is one signal that the bus copies to each subscriber (their clients
  // match on it from this connection only), so its cost here does not grow with subscribers.
  // It goes out on this one connection in the order fired, which the bus keeps towards each
  // subscriber, event calls included.
  const std::size_t argsBytes = wireBytes(args, event.args.size());
  if (event.dispId != pelnax_events::MessageReceived && !taken) {
    if (!subscriptions_.empty()) {
      const Message signal = subscribersSignal(event.dispId, args);
      if (const int r = queueForWriting(signal.get(), argsBytes); r < 0)
        qWarning("pelnaxd: could not send an event: %s", std::strerror(-r));
    }
    return false;
  }
  // A subscriber, or a connection, that leaves too many event calls or bytes unanswered (or has
  // not read what it was sent) misses the events beyond.
  const DaemonLimits& limits = options_.limits;
  std::vector<std::pair<Subscription*, std::uint32_t>> reached;
  std::size_t bytesInAll = 0;
  std::map<std::string_view, Awaited> added;
  for (auto& [cookie, subscription] : subscriptions_) {
    const std::size_t bytes = argsBytes + subscription.owner.size() + subscription.path.size();
    const Awaited& before = awaitedOf_.count(subscription.owner) ? awaitedOf_.find(subscription.owner)->second
                                                                  : Awaited{};
    const Awaited& more = added[subscription.owner];
    const auto unread = unread_.find(subscription.owner);
    std::uint64_t* hit = nullptr;
    if (subscription.waiting >= limits.eventCallsPerSubscription) hit = &hits_.eventCallsPerSubscription;
    else if (subscription.waitingBytes + bytes > limits.eventCallBytesPerSubscription)
      hit = &hits_.eventCallBytesPerSubscription;
    else if (before.calls + more.calls >= limits.eventCallsPerConnection) hit = &hits_.eventCallsPerConnection;
    else if (before.bytes + more.bytes + bytes > limits.eventCallBytesPerConnection)
      hit = &hits_.eventCallBytesPerConnection;
    else if (unread != unread_.end() &&
             unread->second.sent - unread->second.confirmed >= limits.unreadBytesPerConnection)
      hit = &hits_.unreadBytesPerConnection;
    if (hit) {
      ++*hit;
      offerAgain_ = true;
      continue;
    }
    bytesInAll += bytes;
    added[subscription.owner].calls += 1;
    added[subscription.owner].bytes += bytes;
    reached.emplace_back(&subscription, cookie);
  }
  // An event the incoming messages' share of the totals has no room for goes back whole (it
  // stays with the backend, which offers it again): never to some subscribers and not the
  // others, and the calls that cause events never find the totals reached. Alone, it may take
  // the whole of them.
  const bool alone = awaiting_.empty();
  const std::size_t callRoom = alone ? limits.eventCalls : incomingShare(limits.eventCalls);
  const std::size_t byteRoom = alone ? limits.eventCallBytes : incomingShare(limits.eventCallBytes);
  if (awaiting_.size() + reached.size() > callRoom || awaitedBytes_ + bytesInAll > byteRoom) {
    ++(awaiting_.size() + reached.size() > callRoom ? hits_.eventCalls : hits_.eventCallBytes);
    offerAgain_ = true;
    reached.clear();
  }
  auto tally = std::make_shared<Tally>(Tally{reached.size(), std::move(answered), std::move(taken)});
  if (tally->left == 0) {
    tally->took(false);
    if (tally->answered) tally->answered();
    return true;
  }
  const std::uint64_t timeoutUs = static_cast<std::uint64_t>(std::max(options_.callbackTimeoutMs, 1)) * 1000u;
  for (auto [subscription, cookie] : reached) {
    const std::size_t bytes = argsBytes + subscription->owner.size() + subscription->path.size();
    // Never wait for a subscriber: the answer is taken whenever it comes (or times out).
    auto awaited =
        std::make_unique<AwaitedCall>(AwaitedCall{this, cookie, subscription->owner, bytes, tally, {}});
    const Message call = eventCall(*subscription, event.dispId, args);
    const int r = sd_bus_call_async(bus_.get(), awaited->pending.out(), call.get(), &GatewayDaemon::onEventAnswer,
                                    awaited.get(), timeoutUs);
    ++subscription->waiting;
    subscription->waitingBytes += bytes;
    Awaited& ofOwner = awaitedOf_[subscription->owner];
    ++ofOwner.calls;
    ofOwner.bytes += bytes;
    awaitedBytes_ += bytes;
    AwaitedCall* raw = awaited.get();
    awaiting_.emplace(raw, std::move(awaited));
    if (r < 0) {
      // Counted as a subscriber that did not take it.
      eventAnswered(raw, nullptr);
      continue;
    }
    noteQueued(bytes);
    sentTo(subscription->owner, bytes);
  }
  return true;
}

int GatewayDaemon::onEventAnswer(sd_bus_message* answer, void* awaited, sd_bus_error*) {
  auto* call = static_cast<AwaitedCall*>(awaited);
  call->daemon->eventAnswered(call, answer);
  return 1;
}

void GatewayDaemon::eventAnswered(AwaitedCall* awaited, sd_bus_message* answer) {
  const std::uint32_t cookie = awaited->cookie;
  const std::shared_ptr<Tally> tally = awaited->tally;
  const std::size_t bytes = awaited->bytes;
  if (auto owner = awaitedOf_.find(awaited->owner); owner != awaitedOf_.end()) {
    --owner->second.calls;
    owner->second.bytes -= std::min(owner->second.bytes, bytes);
    if (owner->second.calls == 0) awaitedOf_.erase(owner);
  }
  awaitedBytes_ -= std::min(awaitedBytes_, bytes);
  if (tookEvent(answer)) tally->took(true);
  // sd-bus holds the slot while its callback runs: dropping ours here is safe.
  awaiting_.erase(awaited);
  if (auto sub = subscriptions_.find(cookie); sub != subscriptions_.end() && sub->second.waiting > 0) {
    --sub->second.waiting;
    sub->second.waitingBytes -= std::min(sub->second.waitingBytes, bytes);
  }
  if (--tally->left == 0) {
    tally->took(false);
    if (tally->answered) tally->answered();
  }
  offerAgainWhenIdle();
  trimWhenIdle();
}

void GatewayDaemon::advise(sd_bus_message* call) {
  const std::string owner(field(sd_bus_message_get_sender(call)));
  const char* rawPath = nullptr;
  if (sd_bus_message_read_basic(call, 'o', &rawPath) <= 0) rawPath = nullptr;
  const std::string path(field(rawPath));
  if (!rawPath) {
    // sd-bus reads no object path beyond its own limit of 65,535 bytes, long past ours.
    send(sdbus::errorReply(call, SD_BUS_ERROR_INVALID_ARGS,
                           QStringLiteral("The sink path is longer than %1 characters, the most a sink path may "
                                          "have")
                               .arg(wire::kMaxSinkPathLength)));
    return;
  }
  if (owner.empty() || path.empty()) {
    send(sdbus::errorReply(call, SD_BUS_ERROR_INVALID_ARGS,
                           QStringLiteral("Advise needs a caller on the bus and a sink path")));
    return;
  }
  // Every event would carry the path again, to every subscriber. Paths are ASCII: one byte is
  // one character.
  if (path.size() > static_cast<std::size_t>(wire::kMaxSinkPathLength)) {
    send(sdbus::errorReply(
        call, SD_BUS_ERROR_INVALID_ARGS,
        QStringLiteral("A sink path is limited to %1 characters").arg(wire::kMaxSinkPathLength)));
    return;
  }
  const DaemonLimits& limits = options_.limits;
  std::size_t& ofOwner = subscriptionsOf_[owner];
  const bool firstOfOwner = ofOwner == 0;
  if (ofOwner >= limits.subscriptionsPerConnection || subscriptions_.size() >= limits.subscriptions) {
    const bool own = ofOwner >= limits.subscriptionsPerConnection;
    ++(own ? hits_.subscriptionsPerConnection : hits_.subscriptions);
    if (firstOfOwner) subscriptionsOf_.erase(owner);
    send(sdbus::errorReply(
        call, SD_BUS_ERROR_LIMITS_EXCEEDED,
        own ? QStringLiteral("This connection already holds %1 subscriptions, the most one "
                             "connection may hold; end one with Unadvise first")
                  .arg(limits.subscriptionsPerConnection)
            : QStringLiteral("The gateway already holds %1 subscriptions, the most it holds")
                  .arg(limits.subscriptions)));
    return;
  }
  std::uint32_t cookie = nextCookie_;
  while (cookie == 0 || subscriptions_.count(cookie)) ++cookie;
  nextCookie_ = cookie + 1;
  ++ofOwner;
  subscriptions_.emplace(cookie, Subscription{owner, path, 0});
  Message reply = methodReturn(call);
  sdbus::check(sd_bus_message_append_basic(reply.get(), 'u', &cookie), "appending a cookie");
  send(reply);
  // What waited for a subscriber follows the answer.
  service_->subscribed();
}

void GatewayDaemon::unadvise(sd_bus_message* call) {
  std::uint32_t cookie = 0;
  sd_bus_message_read_basic(call, 'u', &cookie);
  auto it = subscriptions_.find(cookie);
  // A cookie means something only to the connection it was given to.
  if (it == subscriptions_.end() || it->second.owner != field(sd_bus_message_get_sender(call))) {
    const std::u16string why = u"This connection has no subscription with cookie " +
                               wire::toU16(QString::number(cookie)) + u".";
    send(sdbus::failureReply(
        call, wire::Failure{automation::CONNECT_E_NOCONNECTION,
                            automation::ErrorInfo{std::u16string(sdbus::kGatewayErrorSource), why, u"", 0}}));
    return;
  }
  const std::string owner = it->second.owner;
  subscriptions_.erase(it);
  if (auto count = subscriptionsOf_.find(owner); count != subscriptionsOf_.end() && --count->second == 0)
    subscriptionsOf_.erase(count);
  send(methodReturn(call));
}

int GatewayDaemon::onNameOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error*) {
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0) return 0;
  // A connection's unique name only ever loses its owner, when the connection ends.
  if (!name || name[0] != ':' || (after && after[0] != '\0')) return 0;
  auto* daemon = static_cast<GatewayDaemon*>(self);
  if (daemon->subscriptionsOf_.find(std::string_view(name)) != daemon->subscriptionsOf_.end())
    daemon->dropOwner(name);
  // What it left unread has gone with it (the bus daemon drops it).
  if (auto unread = daemon->unread_.find(std::string_view(name)); unread != daemon->unread_.end())
    daemon->unread_.erase(unread);
  return 0;
}

void GatewayDaemon::dropOwner(const std::string& owner) {
  std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.owner == owner; });
  subscriptionsOf_.erase(owner);
  stateWatchers_.erase(owner);
}

namespace {

template <class Map>
std::uint64_t largest(const Map& counts) {
  std::uint64_t most = 0;
  for (const auto& entry : counts) most = std::max<std::uint64_t>(most, entry.second);
  return most;
}

}  // namespace

Message GatewayDaemon::statusReply(sd_bus_message* call) const {
  const DaemonLimits& limits = options_.limits;
  Message reply = methodReturn(call);
  sd_bus_message* m = reply.get();
  const DaemonProperties now = properties();
  const MessageStore& store = service_->store();
  const int started = now.started ? 1 : 0;
  const std::int32_t nextId = service_->nextId();
  const auto outboxSize = static_cast<std::uint32_t>(store.outboxSize());
  sdbus::check(sd_bus_message_append(m, "biu", started, nextId, outboxSize), "appending the status");
  sdbus::check(sd_bus_message_open_container(m, 'a', "(usou)"), "opening the subscriptions");
  std::uint64_t mostWaiting = 0;
  std::uint64_t mostWaitingBytes = 0;
  std::size_t listed = 0;
  for (const auto& [cookie, s] : subscriptions_) {
    mostWaiting = std::max<std::uint64_t>(mostWaiting, s.waiting);
    mostWaitingBytes = std::max<std::uint64_t>(mostWaitingBytes, s.waitingBytes);
    if (listed++ >= limits.statusSubscriptions) continue;
    sdbus::check(sd_bus_message_append(m, "(usou)", cookie, s.owner.c_str(), s.path.c_str(), s.waiting),
                 "appending a subscription");
  }
  sdbus::check(sd_bus_message_close_container(m), "closing the subscriptions");
  const std::uint64_t heap = heapInUse();
  sdbus::check(sd_bus_message_append_basic(m, 't', &heap), "appending the heap");
  sdbus::appendText(m, now.serviceState);
  sdbus::appendText(m, now.backend);
  sdbus::appendText(m, service_->backend().describeState(), sdbus::Uncarried::Replace);
  const auto inFlight = static_cast<std::uint32_t>(service_->inFlight());
  sdbus::check(sd_bus_message_append_basic(m, 'u', &inFlight), "appending the messages in flight");
  const ServiceLimits& kept = service_->limits();
  Awaited mostOfConnection;
  for (const auto& entry : awaitedOf_) {
    mostOfConnection.calls = std::max(mostOfConnection.calls, entry.second.calls);
    mostOfConnection.bytes = std::max(mostOfConnection.bytes, entry.second.bytes);
  }
  std::uint64_t mostUnread = 0;
  for (const auto& entry : unread_) mostUnread = std::max(mostUnread, entry.second.sent - entry.second.confirmed);
  struct Row {
    const char* name;
    std::uint64_t inUse, limit, hits;
  };
  const Row rows[] = {
      // Settled messages beyond the retention leave the store a slice at a time (pruned).
      {"stored outgoing messages", store.outgoingRows(), store.options().retention.messages, store.pruned()},
      {"stored incoming messages", store.incomingRows(), store.options().retention.messages, store.pruned()},
      {"incoming messages waiting for a subscriber", store.incomingWaiting(), store.options().retention.messages, 0},
      {"message store file (bytes)", store.fileBytes(), 0, 0},
      {"messages being sent or waiting to be retried", service_->unsettled(), kept.messagesInFlight,
       service_->refusedBusy()},
      {"subscriptions", subscriptions_.size(), limits.subscriptions, hits_.subscriptions},
      {"subscriptions of one connection", largest(subscriptionsOf_), limits.subscriptionsPerConnection,
       hits_.subscriptionsPerConnection},
      {"calls held for one connection", largest(heldCallsOf_), limits.callsPerConnection, hits_.callsPerConnection},
      {"events queued", queued_.size(), limits.queuedEvents, hits_.queuedEvents},
      {"queued event text (UTF-16 code units)", queuedUnits_, limits.queuedEventUnits, hits_.queuedEventUnits},
      {"incoming-message event calls awaiting one subscriber", mostWaiting, limits.eventCallsPerSubscription,
       hits_.eventCallsPerSubscription},
      {"incoming-message event calls awaiting an answer", awaiting_.size(), limits.eventCalls, hits_.eventCalls},
      {"bytes of incoming-message event calls awaiting one subscriber", mostWaitingBytes,
       limits.eventCallBytesPerSubscription, hits_.eventCallBytesPerSubscription},
      {"incoming-message event calls awaiting one connection", mostOfConnection.calls, limits.eventCallsPerConnection,
       hits_.eventCallsPerConnection},
      {"bytes of incoming-message event calls awaiting one connection", mostOfConnection.bytes,
       limits.eventCallBytesPerConnection, hits_.eventCallBytesPerConnection},
      {"bytes of incoming-message event calls awaiting an answer", awaitedBytes_, limits.eventCallBytes,
       hits_.eventCallBytes},
      {"bytes waiting to be written to the bus", writeBytes_, limits.writeQueueBytes, hits_.writeQueueBytes},
      {"bytes one connection has not read", mostUnread, limits.unreadBytesPerConnection,
       hits_.unreadBytesPerConnection},
      {"call handling time (slowest, microseconds)", slowestCallUs_, kCallBudgetUs, callsOverBudget_},
      {"call handling CPU time (most, microseconds)", mostCallCpuUs_, kCallBudgetUs, callsOverCpuBudget_},
      {"messages waiting to be written to the bus (most at once)", mostQueuedForWriting_, kWriteQueueLimit,
       refusedForWriting_},
  };
  sdbus::check(sd_bus_message_open_container(m, 'a', "(sttt)"), "opening the limits");
  for (const Row& row : rows)
    sdbus::check(sd_bus_message_append(m, "(sttt)", row.name, row.inUse, row.limit, row.hits), "appending a limit");
  sdbus::check(sd_bus_message_close_container(m), "closing the limits");
  return reply;
}

std::uint64_t GatewayDaemon::heapInUse() const {
  const auto now = std::chrono::steady_clock::now();
  // At most a hundredth of the daemon's time goes to measuring.
  if (heapMeasuredAt_.time_since_epoch().count() != 0 && now - heapMeasuredAt_ < 100 * heapMeasureCost_)
    return heap_;
  heap_ = static_cast<std::uint64_t>(mallinfo2().uordblks);
  heapMeasuredAt_ = std::chrono::steady_clock::now();
  heapMeasureCost_ = heapMeasuredAt_ - now;
  return heap_;
}

Message GatewayDaemon::outboxReply(sd_bus_message* call, std::size_t* bytes) const {
  *bytes = kMessageOverhead;
  std::uint32_t from = 0, asked = 0;
  if (sd_bus_message_read(call, "uu", &from, &asked) < 0) return invalidArgsReply(call, "uu");
  const DaemonLimits& limits = options_.limits;
  const std::size_t count = asked == 0 ? limits.outboxPageRecords
                                       : std::min<std::size_t>(asked, limits.outboxPageRecords);
  Message reply = methodReturn(call);
  sd_bus_message* m = reply.get();
  std::uint32_t next = 0;
  sdbus::check(sd_bus_message_open_container(m, 'a', "(iss)"), "opening the outbox");
  // Ids are positive 32-bit integers: nothing lies beyond the largest.
  if (from <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    OutboxPage page;
    try {
      page = service_->store().page(static_cast<std::int32_t>(from), count, limits.outboxPageUnits);
    } catch (const StoreError& e) {
      return sdbus::errorReply(call, SD_BUS_ERROR_FAILED, QString::fromUtf8(e.what()));
    }
    for (const auto& entry : page.entries) {
      sdbus::check(sd_bus_message_open_container(m, 'r', "iss"), "opening an outbox record");
      sdbus::check(sd_bus_message_append_basic(m, 'i', &entry.id), "appending an id");
      sdbus::appendText(m, entry.recipient, sdbus::Uncarried::Replace);
      sdbus::appendText(m, entry.text, sdbus::Uncarried::Replace);
      sdbus::check(sd_bus_message_close_container(m), "closing an outbox record");
      // UTF-8 takes up to 3 bytes a unit; most texts are nearer one.
      *bytes += 16 + 2 * (entry.recipient.size() + entry.text.size());
    }
    next = static_cast<std::uint32_t>(page.nextId);
  }
  sdbus::check(sd_bus_message_close_container(m), "closing the outbox");
  sdbus::check(sd_bus_message_append_basic(m, 'u', &next), "appending the next id");
  return reply;
}

}  // namespace pelnax

namespace pelnax {

void GatewayDaemon::announceState(const OutgoingMessage& message) {
  if (stateWatchers_.empty()) return;
  Message signal;
  if (sd_bus_message_new_signal(bus_.get(), signal.out(), sdbus::kObjectPath, kDaemonInterface,
                                "MessageStateChanged") < 0)
    return;
  sd_bus_message* m = signal.get();
  const std::int32_t id = message.id;
  sdbus::check(sd_bus_message_append_basic(m, 'i', &id), "appending an id");
  sdbus::appendText(m, std::u16string(stateName(message.state)));
  sdbus::appendText(m, message.reason, sdbus::Uncarried::Replace);
  send(signal);
}

Message GatewayDaemon::messageStateReply(sd_bus_message* call) const {
  std::int32_t id = 0;
  if (sd_bus_message_read(call, "i", &id) < 0) return invalidArgsReply(call, "i");
  std::optional<OutgoingMessage> found;
  try {
    found = service_->store().outgoing(id);
  } catch (const StoreError& e) {
    return sdbus::errorReply(call, SD_BUS_ERROR_FAILED, QString::fromUtf8(e.what()));
  }
  if (!found)
    return sdbus::errorReply(call, "org.telvra.Pelnax1.Error.NoSuchMessage",
                             QStringLiteral("The message store holds no message with id %1.").arg(id));
  Message reply = methodReturn(call);
  sd_bus_message* m = reply.get();
  sdbus::appendText(m, std::u16string(stateName(found->state)));
  sdbus::check(sd_bus_message_append_basic(m, 'x', &found->updatedAt), "appending a time");
  sdbus::appendText(m, found->reason, sdbus::Uncarried::Replace);
  return reply;
}

Message GatewayDaemon::messagesReply(sd_bus_message* call) const {
  std::uint32_t offset = 0, asked = 0;
  if (sd_bus_message_read(call, "uu", &offset, &asked) < 0) return invalidArgsReply(call, "uu");
  constexpr std::uint32_t kPage = 1000;
  std::vector<ListedMessage> listed;
  try {
    listed = service_->store().list(offset, asked == 0 || asked > kPage ? kPage : asked);
  } catch (const StoreError& e) {
    return sdbus::errorReply(call, SD_BUS_ERROR_FAILED, QString::fromUtf8(e.what()));
  }
  Message reply = methodReturn(call);
  sd_bus_message* m = reply.get();
  sdbus::check(sd_bus_message_open_container(m, 'a', "(bxsssxs)"), "opening the messages");
  for (const ListedMessage& l : listed) {
    sdbus::check(sd_bus_message_open_container(m, 'r', "bxsssxs"), "opening a message");
    const int outgoing = l.outgoing ? 1 : 0;
    sdbus::check(sd_bus_message_append(m, "bx", outgoing, l.id), "appending a message");
    sdbus::appendText(m, l.peer, sdbus::Uncarried::Replace);
    sdbus::appendText(m, l.text, sdbus::Uncarried::Replace);
    sdbus::appendText(m, l.state);
    sdbus::check(sd_bus_message_append_basic(m, 'x', &l.at), "appending a time");
    sdbus::appendText(m, l.reason, sdbus::Uncarried::Replace);
    sdbus::check(sd_bus_message_close_container(m), "closing a message");
  }
  sdbus::check(sd_bus_message_close_container(m), "closing the messages");
  return reply;
}

}  // namespace pelnax
