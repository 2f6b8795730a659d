// SPDX-License-Identifier: MIT
#include "GatewayDaemon.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QMetaObject>

#include <malloc.h>

#include <algorithm>
#include <limits>

#include "Protocol.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"
#include "automation/HResult.h"
#include "backends/SimulatorBackend.h"

namespace pelnax {

namespace wire = remote::wire;
using automation::OleVariant;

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
    {"Status", "", Owner::Daemon, false},
    {"Quit", "", Owner::Daemon, false},
};

QString interfaceOf(Owner owner) {
  switch (owner) {
    case Owner::Gateway: return wire::gatewayInterface();
    case Owner::Simulation: return simulationInterface();
    case Owner::Daemon: return daemonInterface();
  }
  return {};
}

// The method `member` of `interface` (any interface, when empty) among those this daemon has.
const MethodShape* findMethod(const QString& interface, const QString& member, bool simulator) {
  for (const auto& m : kMethods) {
    if (member != QLatin1String(m.member)) continue;
    if (m.owner == Owner::Simulation && !simulator) continue;
    if (interface.isEmpty() || interface == interfaceOf(m.owner)) return &m;
  }
  return nullptr;
}

std::size_t unitsOf(const GatewayEvent& event) {
  std::size_t units = 0;
  for (const auto& arg : event.args)
    if (const std::u16string* text = arg.textIf()) units += text->size();
  return units;
}

QDBusMessage busyReply(const QDBusMessage& call, const QString& why) {
  return call.createErrorReply(busyErrorName(),
                               QStringLiteral("The gateway is busy: %1. Try again later.").arg(why));
}

bool textFits(const QString& text) {
  return static_cast<std::size_t>(text.size()) <= kMaxTextLength;
}

QDBusMessage textTooLongReply(const QDBusMessage& call) {
  return call.createErrorReply(
      QDBusError::InvalidArgs,
      QStringLiteral("Texts are limited to %1 UTF-16 code units").arg(kMaxTextLength));
}

}  // namespace

// Counts against its connection from the call's arrival until its answer has gone out (or the
// operation was dropped unanswered).
class GatewayDaemon::HeldCall {
 public:
  HeldCall(GatewayDaemon& daemon, QString owner) : daemon_(daemon), owner_(std::move(owner)) {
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
  QString owner_;
  bool released_ = false;
};

GatewayDaemon::GatewayDaemon(QDBusConnection bus, DaemonOptions options,
                             std::unique_ptr<Backend> backend, QObject* parent)
    : QDBusVirtualObject(parent),
      bus_(std::move(bus)),
      options_(options) {
  if (!backend) backend = std::make_unique<SimulatorBackend>();
  EventOutlet& outlet = *this;
  service_ = std::make_unique<GatewayService>(std::move(backend), outlet, options_.startTimeout,
                                              options_.serviceLimits);
  if (auto* simulator = dynamic_cast<SimulatorBackend*>(&service_->backend())) {
    simulator->setErrorSink([this](std::int32_t code, std::u16string text, std::int32_t param) {
      service_->postError(code, std::move(text), param);
    });
  }
  registerSimulationTypes();
  ownerWatcher_.setConnection(bus_);
  ownerWatcher_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  connect(&ownerWatcher_, &QDBusServiceWatcher::serviceUnregistered, this,
          &GatewayDaemon::dropOwner, Qt::QueuedConnection);
  announced_ = properties();
}

GatewayDaemon::~GatewayDaemon() {
  if (exported_) bus_.unregisterObject(wire::objectPath());
  // The backend stops reporting before the queues it reports into go.
  service_.reset();
}

bool GatewayDaemon::publish(QString* why) {
  if (!bus_.isConnected()) {
    *why = QStringLiteral("cannot connect to the session bus: %1").arg(bus_.lastError().message());
    return false;
  }
  // libdbus reports the end of the connection as this local signal; a daemon whose bus has
  // gone (the session ended) must not linger. Qt D-Bus takes bus signals only by slot name.
  bus_.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
               QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), this,
               SLOT(busLost()));
  // The object is in place before the name is claimed, so that activated callers find it.
  if (!bus_.registerVirtualObject(wire::objectPath(), this, QDBusConnection::SingleNode)) {
    *why = QStringLiteral("cannot export %1 on the bus").arg(wire::objectPath());
    return false;
  }
  exported_ = true;
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed =
      bus_.interface()->registerService(wire::busName(), QDBusConnectionInterface::DontQueueService,
                                        QDBusConnectionInterface::DontAllowReplacement);
  if (!claimed.isValid()) {
    *why = QStringLiteral("cannot claim %1: %2").arg(wire::busName(), claimed.error().message());
    return false;
  }
  if (claimed.value() != QDBusConnectionInterface::ServiceRegistered) {
    const QString owner = bus_.interface()->serviceOwner(wire::busName()).value();
    *why = QStringLiteral("another gateway daemon (%1) already owns %2 on this session bus")
               .arg(owner.isEmpty() ? QStringLiteral("unknown") : owner, wire::busName());
    return false;
  }
  return true;
}

bool GatewayDaemon::runsSimulator() const {
  return dynamic_cast<const SimulatorBackend*>(&service_->backend()) != nullptr;
}

QString GatewayDaemon::introspect(const QString&) const {
  return wire::gatewayIntrospection() + daemonIntrospection() +
         (runsSimulator() ? simulationIntrospection() : QString());
}

bool GatewayDaemon::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  const auto began = std::chrono::steady_clock::now();
  try {
    handleCall(message);
  } catch (const std::exception& e) {
    // Nothing a caller sends may bring the daemon down.
    reply(message.createErrorReply(QDBusError::Failed, QString::fromUtf8(e.what())));
  }
  announceChanges();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
  slowestCallUs_ = std::max<std::uint64_t>(slowestCallUs_, static_cast<std::uint64_t>(took));
  if (static_cast<std::uint64_t>(took) > kCallBudgetUs) ++callsOverBudget_;
  return true;
}

void GatewayDaemon::busLost() { Q_EMIT quitRequested(); }

void GatewayDaemon::reply(const QDBusMessage& message) {
  if (!bus_.send(message)) qWarning("pelnaxd: could not send an answer");
}

void GatewayDaemon::handleCall(const QDBusMessage& message) {
  if (wire::isIntrospect(message)) {
    reply(message.createReply(wire::introspectionDocument(introspect(message.path()))));
    return;
  }
  if (isPropertiesCall(message)) {
    QStringList others{wire::gatewayInterface(), QStringLiteral("org.freedesktop.DBus.Introspectable"),
                       QStringLiteral("org.freedesktop.DBus.Peer"),
                       QStringLiteral("org.freedesktop.DBus.Properties")};
    if (runsSimulator()) others << simulationInterface();
    reply(propertiesReply(message, properties(), others));
    return;
  }
  const bool simulator = runsSimulator();
  if (!simulator && message.interface() == simulationInterface()) {
    reply(message.createErrorReply(
        QDBusError::UnknownInterface,
        QStringLiteral("%1 exists only with the simulator backend; this daemon runs the %2 backend")
            .arg(simulationInterface(), wire::toQString(service_->backend().name()))));
    return;
  }
  const MethodShape* method = findMethod(message.interface(), message.member(), simulator);
  if (!method) {
    reply(message.createErrorReply(
        QDBusError::UnknownMethod,
        QStringLiteral("No method %1 in interface \"%2\" of %3")
            .arg(message.member(), message.interface(), wire::objectPath())));
    return;
  }
  if (message.signature() != QLatin1String(method->signature)) {
    reply(wire::invalidArgsReply(message, QLatin1String(method->signature)));
    return;
  }
  if (method->causesEvents && refusedAsBusy(message, method->owner == Owner::Gateway)) return;
  const QString member = message.member();
  const QVariantList args = message.arguments();

  if (member == QLatin1String("StartServer")) {
    service_->startServer(completion(message, false));
  } else if (member == QLatin1String("StopServer")) {
    service_->stopServer(completion(message, false));
  } else if (member == QLatin1String("SendSms")) {
    const auto recipient = wire::variantArgument(args.at(0));
    const auto text = wire::variantArgument(args.at(1));
    if (!recipient || !text) {
      reply(message.createErrorReply(
          QDBusError::InvalidArgs,
          QStringLiteral("SendSms takes two variants holding s, i, d, b, or y 0 (empty) or "
                         "y 1 (null)")));
      return;
    }
    service_->sendSms(*recipient, *text, completion(message, true));
  } else if (member == QLatin1String("Advise")) {
    advise(message);
  } else if (member == QLatin1String("Unadvise")) {
    unadvise(message);
  } else if (member == QLatin1String("DeliverIncoming")) {
    const QString sender = args.at(0).toString(), text = args.at(1).toString();
    if (!textFits(sender) || !textFits(text)) {
      reply(textTooLongReply(message));
      return;
    }
    reply(message.createReply());
    static_cast<SimulatorBackend&>(service_->backend()).deliver(wire::toU16(sender), wire::toU16(text));
  } else if (member == QLatin1String("RaiseError")) {
    const QString text = args.at(1).toString();
    if (!textFits(text)) {
      reply(textTooLongReply(message));
      return;
    }
    reply(message.createReply());
    static_cast<SimulatorBackend&>(service_->backend()).raiseError(args.at(0).toInt(), wire::toU16(text), args.at(2).toInt());
  } else if (member == QLatin1String("Outbox")) {
    reply(outboxReply(message));
  } else if (member == QLatin1String("ClearOutbox")) {
    service_->clearOutbox();
    malloc_trim(0);
    reply(message.createReply());
  } else if (member == QLatin1String("Status")) {
    reply(statusReply(message));
  } else if (member == QLatin1String("Quit")) {
    reply(message.createReply());
    Q_EMIT quitRequested();
  }
}

bool GatewayDaemon::refusedAsBusy(const QDBusMessage& message, bool holdsAnswer) {
  const DaemonLimits& limits = options_.limits;
  if (holdsAnswer) {
    auto held = heldCallsOf_.find(message.service());
    if (held != heldCallsOf_.end() && held->second >= limits.callsPerConnection) {
      ++hits_.callsPerConnection;
      reply(busyReply(message, QStringLiteral("this connection has %1 calls waiting for their answer")
                                   .arg(limits.callsPerConnection)));
      return true;
    }
  }
  if (std::uint64_t* hit = fullEventLimit()) {
    ++*hit;
    reply(busyReply(message, QStringLiteral("%1 events wait to be fired and %2 incoming-message "
                                            "event calls wait for their subscriber's answer")
                                 .arg(queued_.size())
                                 .arg(awaiting_.size())));
    return true;
  }
  return false;
}

std::uint64_t* GatewayDaemon::fullEventLimit() {
  const DaemonLimits& limits = options_.limits;
  if (queued_.size() >= limits.queuedEvents) return &hits_.queuedEvents;
  if (queuedUnits_ >= limits.queuedEventUnits) return &hits_.queuedEventUnits;
  if (awaiting_.size() >= limits.eventCalls) return &hits_.eventCalls;
  return nullptr;
}

void GatewayDaemon::releaseCall(const QString& owner) {
  auto it = heldCallsOf_.find(owner);
  if (it == heldCallsOf_.end()) return;
  if (--it->second == 0) heldCallsOf_.erase(it);
}

DaemonProperties GatewayDaemon::properties() const {
  return DaemonProperties{service_->started(),
                          service_->started()    ? QStringLiteral("started")
                          : service_->starting() ? QStringLiteral("starting")
                                                 : QStringLiteral("stopped"),
                          wire::toQString(service_->backend().name())};
}

void GatewayDaemon::announceChanges() {
  if (!exported_) return;
  DaemonProperties now = properties();
  if (now == announced_) return;
  reply(propertiesChangedSignal(announced_, now));
  announced_ = std::move(now);
}

Completion GatewayDaemon::completion(const QDBusMessage& call, bool withResult) {
  // The answer waits here when the events go first.
  auto held = std::make_shared<std::optional<QDBusMessage>>();
  auto slot = std::make_shared<HeldCall>(*this, call.service());
  auto answer = [this, call, withResult, held, slot](Answer a) {
    if (automation::failed(a.status)) {
      reply(wire::failureReply(call, wire::Failure{a.status, std::move(a.error)}));
      slot->release();
      announceChanges();
      return;
    }
    QDBusMessage message =
        withResult ? call.createReply(QVariant::fromValue(QDBusVariant(wire::toWire(a.result))))
                   : call.createReply();
    if (options_.eventsBeforeReply) {
      *held = std::move(message);
    } else {
      reply(message);
      slot->release();
    }
    announceChanges();
  };
  auto settle = [this, held, slot](std::vector<GatewayEvent> events) {
    if (!*held) {
      fireLater(std::move(events));
      return;
    }
    finishOperation(std::move(**held), std::move(events), slot);
    held->reset();
  };
  return Completion{std::move(answer), std::move(settle)};
}

void GatewayDaemon::finishOperation(QDBusMessage answer, std::vector<GatewayEvent> events,
                                    std::shared_ptr<HeldCall> slot) {
  if (events.empty()) {
    reply(answer);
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
    reply(answer);
    slot->release();
  };
  for (const auto& event : events) fireNow(event, done);
}

void GatewayDaemon::post(GatewayEvent event, std::function<void(bool taken)> taken) {
  // What the backend reports cannot be refused; a message it can keep waits with it instead
  // while the queue is full, and is offered again at the next subscription.
  std::uint64_t* hit = taken ? fullEventLimit() : nullptr;
  if (hit) {
    ++*hit;
    QMetaObject::invokeMethod(this, [taken = std::move(taken)] { taken(false); }, Qt::QueuedConnection);
    return;
  }
  enqueue(std::move(event), std::move(taken));
  scheduleDrain();
  announceChanges();
}

void GatewayDaemon::enqueue(GatewayEvent event, std::function<void(bool taken)> taken) {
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
  // A bounded batch, so that calls waiting meanwhile are served between batches.
  for (int n = 0; n < 64 && !queued_.empty(); ++n) {
    QueuedEvent next = std::move(queued_.front());
    queued_.pop_front();
    queuedUnits_ -= next.units;
    fireNow(next.event, {}, std::move(next.taken));
  }
  scheduleDrain();
  announceChanges();
}

QDBusMessage GatewayDaemon::eventCall(const Subscription& subscription, std::int32_t dispId,
                                       const QVariant& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(subscription.owner, subscription.path,
                                                     wire::sinkInterface(), QStringLiteral("Invoke"));
  call.setAutoStartService(false);
  call << dispId << args;
  return call;
}

void GatewayDaemon::fireNow(const GatewayEvent& event, std::function<void()> answered,
                            std::function<void(bool)> taken) {
  if (exported_) {
    if (auto signal = eventSignal(event)) reply(*signal);
  }
  const QVariant args = wire::toWireList(event.args);
  // Only an incoming message waits for answers: it leaves the backend once a subscriber took
  // it. Every other event is a call flagged as expecting no reply (QDBusConnection::send sets
  // the flag), so its cost is one message per subscriber and no answer to track. All go out on
  // this one connection in the order fired, which the bus keeps towards each subscriber.
  if (event.dispId != pelnax_events::MessageReceived && !taken) {
    for (const auto& entry : subscriptions_) {
      if (!bus_.send(eventCall(entry.second, event.dispId, args)))
        qWarning("pelnaxd: could not send an event");
    }
    // Queued ahead of whatever is sent next, such as the answer that waited for these events.
    if (answered) answered();
    return;
  }
  // Answers still awaited, and whether `taken` has been told.
  struct Tally {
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
  // A subscriber that leaves this many event calls unanswered misses the events beyond.
  const auto limit = options_.limits.eventCallsPerSubscription;
  std::size_t keeping = 0;
  for (const auto& entry : subscriptions_)
    if (entry.second.waiting < limit) ++keeping;
  hits_.eventCallsPerSubscription += subscriptions_.size() - keeping;
  auto tally = std::make_shared<Tally>(Tally{keeping, std::move(answered), std::move(taken)});
  if (tally->left == 0) {
    tally->took(false);
    if (tally->answered) tally->answered();
    return;
  }
  for (auto& [cookie, subscription] : subscriptions_) {
    if (subscription.waiting >= limit) continue;
    // Never wait for a subscriber: the answer is taken whenever it comes (or times out).
    auto owned = std::make_unique<QDBusPendingCallWatcher>(
        bus_.asyncCall(eventCall(subscription, event.dispId, args), options_.callbackTimeoutMs));
    QDBusPendingCallWatcher* watcher = owned.get();
    awaiting_.emplace(watcher, std::move(owned));
    ++subscription.waiting;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, cookie = cookie, tally](QDBusPendingCallWatcher* w) {
              // The sink answers with the status its handler returned.
              const QDBusMessage answer = w->reply();
              if (answer.type() == QDBusMessage::ReplyMessage &&
                  automation::succeeded(answer.arguments().value(0).toInt()))
                tally->took(true);
              // Not deleted inside its own signal: handed to the event loop instead.
              if (auto it = awaiting_.find(w); it != awaiting_.end()) {
                it->second.release()->deleteLater();
                awaiting_.erase(it);
              }
              if (auto sub = subscriptions_.find(cookie); sub != subscriptions_.end() &&
                                                          sub->second.waiting > 0)
                --sub->second.waiting;
              if (--tally->left == 0) {
                tally->took(false);
                if (tally->answered) tally->answered();
              }
            });
  }
}

void GatewayDaemon::advise(const QDBusMessage& message) {
  const QString owner = message.service();
  const QString path = message.arguments().at(0).value<QDBusObjectPath>().path();
  if (owner.isEmpty() || path.isEmpty()) {
    reply(message.createErrorReply(QDBusError::InvalidArgs,
                                   QStringLiteral("Advise needs a caller on the bus and a sink path")));
    return;
  }
  // Every event would carry the path again, to every subscriber.
  if (path.size() > wire::kMaxSinkPathLength) {
    reply(message.createErrorReply(
        QDBusError::InvalidArgs,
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
    reply(message.createErrorReply(
        QDBusError::LimitsExceeded,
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
  if (firstOfOwner) {
    ownerWatcher_.addWatchedService(owner);
    // The caller may have left before the watch was in place: ask the bus once.
    auto* check = new QDBusPendingCallWatcher(bus_.interface()->asyncCall(
                                                  QStringLiteral("GetNameOwner"), owner),
                                              this);
    connect(check, &QDBusPendingCallWatcher::finished, this,
            [this, owner](QDBusPendingCallWatcher* w) {
              w->deleteLater();
              if (w->isError() &&
                  w->error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
                dropOwner(owner);
            });
  }
  reply(message.createReply(QVariant::fromValue(static_cast<uint>(cookie))));
  // What waited for a subscriber follows the answer.
  service_->subscribed();
}

void GatewayDaemon::unadvise(const QDBusMessage& message) {
  const auto cookie = static_cast<std::uint32_t>(message.arguments().at(0).toUInt());
  auto it = subscriptions_.find(cookie);
  // A cookie means something only to the connection it was given to.
  if (it == subscriptions_.end() || it->second.owner != message.service()) {
    const std::u16string why = u"This connection has no subscription with cookie " +
                               wire::toU16(QString::number(cookie)) + u".";
    reply(wire::failureReply(
        message, wire::Failure{automation::CONNECT_E_NOCONNECTION,
                               automation::ErrorInfo{std::u16string(wire::gatewayErrorSource()), why, u"", 0}}));
    return;
  }
  const QString owner = it->second.owner;
  subscriptions_.erase(it);
  if (auto count = subscriptionsOf_.find(owner); count != subscriptionsOf_.end() && --count->second == 0) {
    subscriptionsOf_.erase(count);
    ownerWatcher_.removeWatchedService(owner);
  }
  reply(message.createReply());
}

void GatewayDaemon::dropOwner(const QString& owner) {
  std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.owner == owner; });
  subscriptionsOf_.erase(owner);
  ownerWatcher_.removeWatchedService(owner);
}

namespace {

template <class Map>
qulonglong largest(const Map& counts) {
  qulonglong most = 0;
  for (const auto& entry : counts) most = std::max<qulonglong>(most, entry.second);
  return most;
}

}  // namespace

QDBusMessage GatewayDaemon::statusReply(const QDBusMessage& message) const {
  const DaemonLimits& limits = options_.limits;
  QList<SubscriptionItem> items;
  qulonglong mostWaiting = 0;
  for (const auto& [cookie, s] : subscriptions_) {
    mostWaiting = std::max<qulonglong>(mostWaiting, s.waiting);
    if (static_cast<std::size_t>(items.size()) < limits.statusSubscriptions)
      items.push_back(SubscriptionItem{cookie, s.owner, QDBusObjectPath(s.path), s.waiting});
  }
  const Outbox& outbox = service_->outbox();
  const ServiceLimits& kept = service_->limits();
  auto row = [](const char* name, std::size_t inUse, std::size_t limit, std::uint64_t hits) {
    return LimitItem{QString::fromLatin1(name), inUse, limit, hits};
  };
  const QList<LimitItem> limitRows{
      row("outbox records", outbox.size(), kept.outbox.records, outbox.evictedForRecords()),
      row("outbox text (UTF-16 code units)", outbox.textUnits(), kept.outbox.textUnits,
          outbox.evictedForText()),
      row("messages being sent", service_->inFlight(), kept.messagesInFlight, service_->refusedBusy()),
      row("subscriptions", subscriptions_.size(), limits.subscriptions, hits_.subscriptions),
      row("subscriptions of one connection", largest(subscriptionsOf_),
          limits.subscriptionsPerConnection, hits_.subscriptionsPerConnection),
      row("calls held for one connection", largest(heldCallsOf_), limits.callsPerConnection,
          hits_.callsPerConnection),
      row("events queued", queued_.size(), limits.queuedEvents, hits_.queuedEvents),
      row("queued event text (UTF-16 code units)", queuedUnits_, limits.queuedEventUnits,
          hits_.queuedEventUnits),
      row("incoming-message event calls awaiting one subscriber", mostWaiting, limits.eventCallsPerSubscription,
          hits_.eventCallsPerSubscription),
      row("incoming-message event calls awaiting an answer", awaiting_.size(), limits.eventCalls, hits_.eventCalls),
      row("call handling time (slowest, microseconds)", slowestCallUs_, kCallBudgetUs, callsOverBudget_),
  };
  const auto heap = static_cast<qulonglong>(mallinfo2().uordblks);
  const DaemonProperties now = properties();
  return message.createReply({QVariant(now.started), QVariant(service_->nextId()),
                              QVariant(static_cast<uint>(outbox.size())),
                              QVariant::fromValue(items), QVariant::fromValue(heap),
                              QVariant(now.serviceState), QVariant(now.backend),
                              QVariant(wire::toQString(service_->backend().describeState())),
                              QVariant(static_cast<uint>(service_->inFlight())),
                              QVariant::fromValue(limitRows)});
}

QDBusMessage GatewayDaemon::outboxReply(const QDBusMessage& message) const {
  const QVariantList args = message.arguments();
  const uint from = args.at(0).toUInt();
  const uint asked = args.at(1).toUInt();
  const DaemonLimits& limits = options_.limits;
  const std::size_t count = asked == 0 ? limits.outboxPageRecords
                                       : std::min<std::size_t>(asked, limits.outboxPageRecords);
  QList<OutboxItem> items;
  uint next = 0;
  // Ids are positive 32-bit integers: nothing lies beyond the largest.
  if (from <= static_cast<uint>(std::numeric_limits<std::int32_t>::max())) {
    const OutboxPage page =
        service_->outbox().page(static_cast<std::int32_t>(from), count, limits.outboxPageUnits);
    items.reserve(static_cast<qsizetype>(page.entries.size()));
    for (const auto& entry : page.entries)
      items.push_back(OutboxItem{entry.id, wire::toQString(entry.recipient), wire::toQString(entry.text)});
    next = static_cast<uint>(page.nextId);
  }
  return message.createReply({QVariant::fromValue(items), QVariant(next)});
}

}  // namespace pelnax
