// SPDX-License-Identifier: MIT
// The daemon's jobs come together here; the work of each is in its own file: the bus object
// (bus/), the event fan-out and the subscriptions (fanout/, EventFanOut), admission, the calls
// held and the accounting of what was sent (limits/: Admission, HeldCalls, Outbound), the
// status report (report/, StatusReport) and the message store's calls (records/).
#include "GatewayDaemon.h"

#include <malloc.h>

#include <cstring>

#include "DaemonShared.h"
#include "Protocol.h"
#include "SimulationTypes.h"
#include "backends/SimulatorBackend.h"

namespace pelnax {

using namespace shared;
namespace wire = remote::wire;
using sdbus::Message;

GatewayDaemon::GatewayDaemon(sdbus::Bus bus, DaemonOptions options, std::unique_ptr<Backend> backend,
                             std::unique_ptr<MessageStore> store, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      options_(options),
      outbound_(bus_.get(), options_.limits.unreadBytesPerConnection),
      fanOut_(bus_.get(), outbound_, *this, options_.limits, hits_, options_.callbackTimeoutMs),
      admission_(options_.limits, heldCalls_, fanOut_, outbound_, hits_) {
  if (!backend) backend = std::make_unique<SimulatorBackend>();
  EventOutlet& outlet = fanOut_;
  service_ = std::make_unique<GatewayService>(std::move(backend), outlet, options_.startTimeout, options_.serviceLimits,
                                              std::move(store), options_.sendPolicy);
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
  exportObject();
  otherPaths_ = std::make_unique<bus::OtherPaths>(bus_.get());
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
  const int watched =
      sd_bus_match_signal(bus_.get(), ownerWatch_.out(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameOwnerChanged", &GatewayDaemon::onNameOwnerChanged, this);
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

int GatewayDaemon::onNameOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error*) {
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0) return 0;
  // A connection's unique name only ever loses its owner, when the connection ends.
  if (!name || name[0] != ':' || (after && after[0] != '\0')) return 0;
  auto* daemon = static_cast<GatewayDaemon*>(self);
  if (daemon->fanOut_.holds(name)) daemon->fanOut_.dropOwner(name);
  // Also one that never subscribed to events: the state signals go only while somebody listens.
  if (auto watcher = daemon->stateWatchers_.find(std::string_view(name)); watcher != daemon->stateWatchers_.end())
    daemon->stateWatchers_.erase(watcher);
  // What it left unread has gone with it (the bus daemon drops it).
  daemon->outbound_.forget(name);
  return 0;
}

void GatewayDaemon::send(const Message& message, std::size_t bytes) {
  if (!message) return;
  // sd-bus itself drops the answer to a call that asked for none.
  const int r = outbound_.queue(message.get(), bytes, fanOut_.listeners());
  if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) qWarning("pelnaxd: could not send a message: %s", std::strerror(-r));
}

bool GatewayDaemon::refused(const limits::Admission::Refusal& refusal) {
  if (refusal.answer) send(refusal.answer);
  return refusal.refused;
}

void GatewayDaemon::offerAgain() { service_->offerPendingAgain(); }

void GatewayDaemon::subscribed() { service_->subscribed(); }

bool GatewayDaemon::runsSimulator() const {
  return dynamic_cast<const SimulatorBackend*>(&service_->backend()) != nullptr;
}

DaemonProperties GatewayDaemon::properties() const {
  return DaemonProperties{service_->started(),
                          service_->started()    ? QStringLiteral("started")
                          : service_->starting() ? QStringLiteral("starting")
                                                 : QStringLiteral("stopped"),
                          qstring(service_->backend().name())};
}

void GatewayDaemon::trimWhenIdle() {
  // Bursts leave freed blocks all over the heap, which glibc gives back only from its top.
  constexpr std::size_t kBurstBytes = std::size_t{4} * 1024 * 1024;
  if (outbound_.sentSinceTrim() < kBurstBytes || trim_.isActive() || !fanOut_.idle()) return;
  trim_.start();
}

void GatewayDaemon::trimNow() {
  if (!fanOut_.idle() || outbound_.writeQueueBytes() > 0) {
    trim_.start();
    return;
  }
  outbound_.trimmed();
  malloc_trim(0);
}

}  // namespace pelnax
