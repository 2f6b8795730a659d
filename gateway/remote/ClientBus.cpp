// SPDX-License-Identifier: MIT
#include "ClientBus.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <limits>

#include "automation/OutgoingCalls.h"

namespace remote {

namespace {

// What the bus daemon answers questions about names with, at most.
constexpr std::uint64_t kAskBusTimeoutUs = 5'000'000;

}  // namespace

// The state of one wait, shared with the reply's callback and the work it queues.
struct ClientBus::Waiting {
  ClientBus* owner = nullptr;
  std::weak_ptr<Waiting> self;
  sdbus::Slot slot;
  sdbus::Message reply;
  bool done = false;
  QEventLoop* loop = nullptr;
  // Takes an answer that comes once the wait is over; empty when such an answer is dropped.
  std::function<void(sd_bus_message*)> late;
  bool gaveUp = false;
};

int ClientBus::onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* waiting = static_cast<Waiting*>(userdata);
  // The answer counts once everything that came before it has been handled.
  waiting->owner->later([state = waiting->self.lock(), message = sdbus::Message::share(reply)] {
    if (!state) return;
    if (state->gaveUp) {
      ClientBus* owner = state->owner;
      std::erase(owner->late_, state);
      if (state->late) state->late(message.get());
      return;
    }
    state->reply = message;
    state->done = true;
    if (state->loop) state->loop->quit();
  });
  return 1;
}

std::shared_ptr<ClientBus> ClientBus::session() {
  return std::shared_ptr<ClientBus>(new ClientBus([] { return sdbus::Bus::session(); }));
}

std::shared_ptr<ClientBus> ClientBus::at(const QString& address) {
  return std::shared_ptr<ClientBus>(new ClientBus([a = address.toStdString()] { return sdbus::Bus::connect(a); }));
}

ClientBus::ClientBus(std::function<sdbus::Bus()> connect) : connect_(std::move(connect)) {}

ClientBus::~ClientBus() = default;

sd_bus* ClientBus::connection() {
  if (lost_) return nullptr;
  if (!bus_) {
    try {
      bus_ = connect_();
      pump_ = std::make_unique<sdbus::Pump>(bus_);
    } catch (const sdbus::Error&) {
      // No bus there (yet): the next use tries again.
      pump_.reset();
      bus_ = sdbus::Bus();
      return nullptr;
    }
    QObject::connect(pump_.get(), &sdbus::Pump::connectionLost, &context_, [this] { lost_ = true; });
  }
  return bus_.get();
}

bool ClientBus::connected() const { return bus_ && !lost_ && sd_bus_is_open(bus_.get()) > 0; }

QString ClientBus::uniqueName() const {
  const char* name = nullptr;
  if (!bus_ || sd_bus_get_unique_name(bus_.get(), &name) < 0 || !name) return {};
  return QString::fromUtf8(name);
}

void ClientBus::later(std::function<void()> work) {
  queue_.push_back(std::move(work));
  serveSoon();
}

void ClientBus::serveSoon() {
  if (scheduled_ || queue_.empty()) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(
      &context_, [this] { serve(); }, Qt::QueuedConnection);
}

void ClientBus::serve() {
  scheduled_ = false;
  while (!queue_.empty()) {
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    try {
      work();
    } catch (...) {
      // Work queued here handles its own failures; nothing stops the rest.
    }
  }
}

ClientBus::Result ClientBus::callAndWait(const sdbus::Message& call, std::chrono::milliseconds timeout) {
  return callAndWait(call, timeout, {});
}

ClientBus::Result ClientBus::callAndWait(const sdbus::Message& call, std::chrono::milliseconds timeout,
                                         std::function<void(sd_bus_message*)> late) {
  Result result;
  sd_bus* bus = connection();
  if (!bus) {
    result.error = -ENOTCONN;
    return result;
  }
  auto state = std::make_shared<Waiting>();
  state->owner = this;
  state->self = state;
  state->late = std::move(late);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(state->late ? timeout + kLateAnswerLimit : timeout).count();
  const int r = sd_bus_call_async(bus, state->slot.out(), call.get(), onReply, state.get(),
                                  us > 0 ? static_cast<std::uint64_t>(us) : 1);
  if (r < 0) {
    result.error = r;
    return result;
  }
  QEventLoop loop;
  state->loop = &loop;
  // sd-bus reports the timeout itself; this only guards against never hearing from it. When a
  // late answer is taken, sd-bus waits longer and this ends the wait.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  const auto graceMs = timeout.count() + (state->late ? 0 : 1000);
  guard.start(graceMs > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(graceMs));
  {
    // Input is delivered too: a window watching the wait refuses it, rather than receiving it
    // all once the wait is over.
    const automation::OutgoingCallScope waiting;
    // Work already queued (this may be a call from inside an event handler) goes on meanwhile.
    serveSoon();
    loop.exec();
  }
  state->loop = nullptr;
  if (state->done) {
    result.outcome = Outcome::Answered;
    result.reply = state->reply;
  } else {
    // The loop also ends when the application quits: that is no timeout.
    result.outcome = guard.isActive() ? Outcome::Abandoned : Outcome::NoAnswer;
    if (state->late) {
      state->gaveUp = true;
      late_.push_back(state);
    }
  }
  return result;
}

std::optional<sdbus::Message> ClientBus::askBus(const char* member, const std::string& name) {
  sd_bus* bus = connection();
  if (!bus) return std::nullopt;
  try {
    sdbus::Message call;
    sdbus::check(sd_bus_message_new_method_call(bus, call.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", member),
                 "asking the bus");
    sdbus::check(sd_bus_message_append_basic(call.get(), 's', name.c_str()), "asking the bus");
    sdbus::Message reply;
    sdbus::BusError error;
    if (sd_bus_call(bus, call.get(), kAskBusTimeoutUs, error.get(), reply.out()) < 0) return std::nullopt;
    return reply;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

sdbus::Slot watchNameLeaving(sd_bus* bus, const std::string& name, sd_bus_message_handler_t callback, void* userdata) {
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
      name + "',arg2=''";
  sdbus::Slot slot;
  sdbus::check(sd_bus_add_match_async(bus, slot.out(), rule.c_str(), callback, nullptr, userdata),
               "watching a bus name");
  return slot;
}

}  // namespace remote
