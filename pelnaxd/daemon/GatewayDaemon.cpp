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

#include "Protocol.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"
#include "automation/HResult.h"
#include "backends/SimulatorBackend.h"

namespace pelnax {

namespace wire = remote::wire;
using automation::OleVariant;

namespace {

// Signatures of every method, by member name; the interface each belongs to.
struct MethodShape {
  const char* member;
  const char* signature;
  bool simulation;
};

constexpr MethodShape kMethods[] = {
    {"StartServer", "", false},   {"StopServer", "", false}, {"SendSms", "vv", false},
    {"Advise", "o", false},       {"Unadvise", "u", false},  {"DeliverIncoming", "ss", true},
    {"RaiseError", "isi", true},  {"Outbox", "", true},      {"ClearOutbox", "", true},
    {"Status", "", true},         {"Quit", "", true},
};

const MethodShape* findMethod(const QString& interface, const QString& member) {
  for (const auto& m : kMethods) {
    if (member != QLatin1String(m.member)) continue;
    const QString owner = m.simulation ? simulationInterface() : wire::gatewayInterface();
    if (interface.isEmpty() || interface == owner) return &m;
  }
  return nullptr;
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

GatewayDaemon::GatewayDaemon(QDBusConnection bus, DaemonOptions options,
                             std::unique_ptr<Backend> backend, QObject* parent)
    : QDBusVirtualObject(parent),
      bus_(std::move(bus)),
      options_(options) {
  if (!backend) backend = std::make_unique<SimulatorBackend>();
  EventOutlet& outlet = *this;
  service_ = std::make_unique<GatewayService>(std::move(backend), outlet, options_.startTimeout);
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

QString GatewayDaemon::introspect(const QString&) const {
  return wire::gatewayIntrospection() + simulationIntrospection();
}

bool GatewayDaemon::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
  if (message.type() != QDBusMessage::MethodCallMessage) return false;
  try {
    handleCall(message);
  } catch (const std::exception& e) {
    // Nothing a caller sends may bring the daemon down.
    reply(message.createErrorReply(QDBusError::Failed, QString::fromUtf8(e.what())));
  }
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
  const MethodShape* method = findMethod(message.interface(), message.member());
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
    SimulatorBackend* simulator = simulatorFor(message);
    if (!simulator) return;
    reply(message.createReply());
    simulator->deliver(wire::toU16(sender), wire::toU16(text));
  } else if (member == QLatin1String("RaiseError")) {
    const QString text = args.at(1).toString();
    if (!textFits(text)) {
      reply(textTooLongReply(message));
      return;
    }
    SimulatorBackend* simulator = simulatorFor(message);
    if (!simulator) return;
    reply(message.createReply());
    simulator->raiseError(args.at(0).toInt(), wire::toU16(text), args.at(2).toInt());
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

SimulatorBackend* GatewayDaemon::simulatorFor(const QDBusMessage& message) {
  auto* simulator = dynamic_cast<SimulatorBackend*>(&service_->backend());
  if (!simulator) {
    reply(message.createErrorReply(
        QDBusError::NotSupported,
        QStringLiteral("%1 works only with the simulator backend; this daemon runs the %2 backend")
            .arg(message.member(), wire::toQString(service_->backend().name()))));
  }
  return simulator;
}

Completion GatewayDaemon::completion(const QDBusMessage& call, bool withResult) {
  // The answer waits here when the events go first.
  auto held = std::make_shared<std::optional<QDBusMessage>>();
  auto answer = [this, call, withResult, held](Answer a) {
    if (automation::failed(a.status)) {
      reply(wire::failureReply(call, wire::Failure{a.status, std::move(a.error)}));
      return;
    }
    QDBusMessage message =
        withResult ? call.createReply(QVariant::fromValue(QDBusVariant(wire::toWire(a.result))))
                   : call.createReply();
    if (options_.eventsBeforeReply)
      *held = std::move(message);
    else
      reply(message);
  };
  auto settle = [this, held](std::vector<GatewayEvent> events) {
    if (!*held) {
      fireLater(std::move(events));
      return;
    }
    finishOperation(std::move(**held), std::move(events));
    held->reset();
  };
  return Completion{std::move(answer), std::move(settle)};
}

void GatewayDaemon::finishOperation(QDBusMessage answer, std::vector<GatewayEvent> events) {
  if (events.empty()) {
    reply(answer);
    return;
  }
  // Events caused earlier go first, then this call's; the answer once every subscriber has
  // answered every event the call caused.
  while (!queued_.empty()) {
    QueuedEvent earlier = std::move(queued_.front());
    queued_.pop_front();
    fireNow(earlier.event, {}, std::move(earlier.taken));
  }
  auto pending = std::make_shared<std::size_t>(events.size());
  auto done = [this, pending, answer] {
    if (--*pending == 0) reply(answer);
  };
  for (const auto& event : events) fireNow(event, done);
}

void GatewayDaemon::post(GatewayEvent event, std::function<void(bool taken)> taken) {
  queued_.push_back(QueuedEvent{std::move(event), std::move(taken)});
  if (!drainPosted_) {
    drainPosted_ = true;
    QMetaObject::invokeMethod(this, &GatewayDaemon::drain, Qt::QueuedConnection);
  }
}

void GatewayDaemon::fireLater(std::vector<GatewayEvent> events) {
  for (auto& event : events) queued_.push_back(QueuedEvent{std::move(event), {}});
  if (!queued_.empty() && !drainPosted_) {
    drainPosted_ = true;
    QMetaObject::invokeMethod(this, &GatewayDaemon::drain, Qt::QueuedConnection);
  }
}

void GatewayDaemon::drain() {
  drainPosted_ = false;
  // A bounded batch, so that calls waiting meanwhile are served between batches.
  for (int n = 0; n < 64 && !queued_.empty(); ++n) {
    QueuedEvent next = std::move(queued_.front());
    queued_.pop_front();
    fireNow(next.event, {}, std::move(next.taken));
  }
  if (!queued_.empty() && !drainPosted_) {
    drainPosted_ = true;
    QMetaObject::invokeMethod(this, &GatewayDaemon::drain, Qt::QueuedConnection);
  }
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
  auto tally = std::make_shared<Tally>(Tally{subscriptions_.size(), std::move(answered), std::move(taken)});
  if (tally->left == 0) {
    tally->took(false);
    if (tally->answered) tally->answered();
    return;
  }
  for (auto& [cookie, subscription] : subscriptions_) {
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
  std::uint32_t cookie = nextCookie_;
  while (cookie == 0 || subscriptions_.count(cookie)) ++cookie;
  nextCookie_ = cookie + 1;
  const bool firstOfOwner =
      std::none_of(subscriptions_.begin(), subscriptions_.end(),
                   [&](const auto& entry) { return entry.second.owner == owner; });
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
  if (std::none_of(subscriptions_.begin(), subscriptions_.end(),
                   [&](const auto& entry) { return entry.second.owner == owner; }))
    ownerWatcher_.removeWatchedService(owner);
  reply(message.createReply());
}

void GatewayDaemon::dropOwner(const QString& owner) {
  std::erase_if(subscriptions_, [&](const auto& entry) { return entry.second.owner == owner; });
  ownerWatcher_.removeWatchedService(owner);
}

QDBusMessage GatewayDaemon::statusReply(const QDBusMessage& message) const {
  QList<SubscriptionItem> items;
  for (const auto& [cookie, s] : subscriptions_)
    items.push_back(SubscriptionItem{cookie, s.owner, QDBusObjectPath(s.path), s.waiting});
  const auto heap = static_cast<qulonglong>(mallinfo2().uordblks);
  const QString state = service_->started()    ? QStringLiteral("started")
                        : service_->starting() ? QStringLiteral("starting")
                                               : QStringLiteral("stopped");
  return message.createReply({QVariant(service_->started()), QVariant(service_->nextId()),
                              QVariant(static_cast<uint>(service_->outbox().size())),
                              QVariant::fromValue(items), QVariant::fromValue(heap),
                              QVariant(state), QVariant(wire::toQString(service_->backend().name())),
                              QVariant(wire::toQString(service_->backend().describeState())),
                              QVariant(static_cast<uint>(service_->inFlight()))});
}

QDBusMessage GatewayDaemon::outboxReply(const QDBusMessage& message) const {
  QList<OutboxItem> items;
  items.reserve(static_cast<qsizetype>(service_->outbox().size()));
  for (const auto& entry : service_->outbox())
    items.push_back(OutboxItem{entry.id, wire::toQString(entry.recipient), wire::toQString(entry.text)});
  return message.createReply(QVariant::fromValue(items));
}

}  // namespace pelnax
