// SPDX-License-Identifier: MIT
#include "KdeConnectBackend.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDateTime>
#include <QMetaObject>
#include <QTimer>
#include <QUuid>
#include <QtDebug>

#include <algorithm>
#include <limits>

namespace pelnax {

using kdeconnect::MessageType;
using kdeconnect::PhoneMessage;
using kdeconnect::plainNumber;

namespace {

const QString kService = QStringLiteral("org.kde.kdeconnect");
const QString kDaemonPath = QStringLiteral("/modules/kdeconnect");
const QString kDaemon = QStringLiteral("org.kde.kdeconnect.daemon");
const QString kDevice = QStringLiteral("org.kde.kdeconnect.device");
const QString kConversations = QStringLiteral("org.kde.kdeconnect.device.conversations");
const QString kSms = QStringLiteral("org.kde.kdeconnect.device.sms");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kSmsPlugin = QStringLiteral("kdeconnect_sms");
const QString kUnknownService = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
const QString kUnknownObject = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
const QString kNoReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
const QString kTimeout = QStringLiteral("org.freedesktop.DBus.Error.Timeout");

constexpr int kCallTimeoutMs = 10000;
// How long the answer to the first request for messages is waited for at most.
constexpr int kSnapshotWaitMs = 3000;
// How long a fetch waits after a send for the phone's report at most.
constexpr std::int64_t kSendSettleMs = 1000;
// Sends kept waiting for their report at most; the oldest are given up beyond (the service has
// long made them uncertain).
constexpr std::size_t kMostWaitingSends = 10000;

bool failed(const QDBusMessage& reply) { return reply.type() != QDBusMessage::ReplyMessage; }

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QString notRunning() {
  return QStringLiteral(
      "KDE Connect is not running: install KDE Connect (the kdeconnect package), start it "
      "(open KDE Connect, or run kdeconnectd), then start the SMS service.");
}

QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// "1234 ", "1234 1235": a thread's newest date taken and the uids of that date.
std::string encodeNewest(std::int64_t date, const std::set<std::int64_t>& uids) {
  std::string value = std::to_string(date);
  for (std::int64_t uid : uids) value += ' ' + std::to_string(uid);
  return value;
}

}  // namespace

std::unique_ptr<Backend> makeKdeConnectBackend(const KdeConnectSettings& settings, [[maybe_unused]] QObject* parent) {
  return std::make_unique<KdeConnectBackend>(settings);
}

KdeConnectBackend::KdeConnectBackend(KdeConnectSettings settings)
    : settings_(std::move(settings)),
      connectionName_(settings_.busAddress.isEmpty()
                          ? QString()
                          : QStringLiteral("pelnax-kdeconnect-") + QUuid::createUuid().toString(QUuid::Id128)),
      bus_(settings_.busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                          : QDBusConnection::connectToBus(settings_.busAddress, connectionName_)) {
  if (!bus_.isConnected()) return;
  // kdeconnectd emits no PropertiesChanged: its own signals tell what changes. Every path: the
  // phone's path is known only later; onSignal() keeps those of the phone in use.
  auto follow = [this](const QString& interface, const char* member) {
    bus_.connect(kService, QString(), interface, QLatin1String(member), this, SLOT(onSignal(QDBusMessage)));
  };
  follow(kDaemon, "deviceRemoved");
  follow(kDevice, "reachableChanged");
  follow(kDevice, "trustedChanged");
  follow(kDevice, "pluginsChanged");
  follow(kDevice, "nameChanged");
  follow(kConversations, "conversationCreated");
  follow(kConversations, "conversationUpdated");
  follow(kConversations, "conversationLoaded");
  quiet_ = new QTimer(this);
  quiet_->setSingleShot(true);
  connect(quiet_, &QTimer::timeout, this, [this] {
    if (!fetch_ || !fetch_->replied) return;
    if (fetch_->closing) return finishFetch();
    if (fetch_->releasing)
      pageDone();
    else
      releaseWorker();
  });
  snapshotTimer_ = new QTimer(this);
  snapshotTimer_->setSingleShot(true);
  connect(snapshotTimer_, &QTimer::timeout, this, [this] { closeSnapshot(); });
  serviceWatcher_ = new QDBusServiceWatcher(
      kService, bus_, QDBusServiceWatcher::WatchForUnregistration | QDBusServiceWatcher::WatchForRegistration, this);
  connect(serviceWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    daemonRunning_ = false;
    device_.reachable = false;
    lose(
        QStringLiteral("KDE Connect (kdeconnectd) has stopped: start it again (open KDE Connect, or run "
                       "kdeconnectd), then start the SMS service."));
  });
  connect(serviceWatcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { daemonRunning_ = true; });
}

KdeConnectBackend::~KdeConnectBackend() {
  if (!connectionName_.isEmpty()) {
    bus_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(connectionName_);
  }
}

std::u16string KdeConnectBackend::name() const { return u"kdeconnect"; }

QString KdeConnectBackend::devicePath() const { return kDaemonPath + QStringLiteral("/devices/") + device_.id; }

void KdeConnectBackend::call(const QString& path, const QString& interface, const QString& member,
                             const QVariantList& args, Reply done) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, member);
  message.setArguments(args);
  // The watcher reports from the event loop, also for a call that failed at once.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
    watcher->deleteLater();
    done(watcher->reply());
  });
}

// --- start and stop ---------------------------------------------------------------------------

void KdeConnectBackend::start() {
  if (phase_ == Phase::Started) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (phase_ == Phase::Started && listener()) listener()->backendReady();
        },
        Qt::QueuedConnection);
    return;
  }
  if (phase_ == Phase::Starting) return;  // the start under way reports
  phase_ = Phase::Starting;
  const std::uint64_t generation = ++generation_;
  if (!bus_.isConnected()) {
    const QString where = settings_.busAddress.isEmpty() ? QStringLiteral("the session bus")
                                                         : QStringLiteral("the bus at ") + settings_.busAddress;
    const QString reason =
        QStringLiteral("Cannot reach KDE Connect: no connection to %1 (%2).").arg(where, bus_.lastError().message());
    QMetaObject::invokeMethod(
        this,
        [this, generation, reason] {
          if (generation == generation_) failStart(reason);
        },
        Qt::QueuedConnection);
    return;
  }
  call(kDaemonPath, kDaemon, QStringLiteral("devices"), {},
       [this, generation](const QDBusMessage& reply) { devicesArrived(generation, reply); });
}

void KdeConnectBackend::devicesArrived(std::uint64_t generation, const QDBusMessage& reply) {
  if (generation != generation_) return;
  if (failed(reply)) {
    daemonRunning_ = false;
    if (reply.errorName() == kUnknownService) return failStart(notRunning());
    return failStart(QStringLiteral("KDE Connect does not answer (%1): start it again, then start the SMS service.")
                         .arg(reply.errorMessage()));
  }
  daemonRunning_ = true;
  devices_.clear();
  const QStringList ids = qdbus_cast<QStringList>(reply.arguments().value(0));
  if (ids.isEmpty()) return chooseDevice(generation);
  // Each device's properties and plugins; the choice once all have answered.
  auto left = std::make_shared<int>(static_cast<int>(ids.size()) * 3);
  auto answered = [this, generation, left] {
    if (--*left == 0 && generation == generation_) chooseDevice(generation);
  };
  for (const QString& id : ids) {
    devices_[id].id = id;
    const QString path = kDaemonPath + QStringLiteral("/devices/") + id;
    call(path, kProperties, QStringLiteral("GetAll"), {kDevice}, [this, id, answered](const QDBusMessage& r) {
      if (!failed(r)) {
        const auto properties = qdbus_cast<QVariantMap>(r.arguments().value(0));
        Device& d = devices_[id];
        d.name = properties.value(QStringLiteral("name")).toString();
        d.type = properties.value(QStringLiteral("type")).toString();
        d.trusted = properties.value(QStringLiteral("isTrusted")).toBool();
        d.reachable = properties.value(QStringLiteral("isReachable")).toBool();
      }
      answered();
    });
    call(path, kDevice, QStringLiteral("loadedPlugins"), {}, [this, id, answered](const QDBusMessage& r) {
      if (!failed(r)) devices_[id].smsLoaded = qdbus_cast<QStringList>(r.arguments().value(0)).contains(kSmsPlugin);
      answered();
    });
    call(path, kDevice, QStringLiteral("isPluginEnabled"), {kSmsPlugin}, [this, id, answered](const QDBusMessage& r) {
      if (!failed(r)) devices_[id].smsEnabled = r.arguments().value(0).toBool();
      answered();
    });
  }
}

QString KdeConnectBackend::deviceWords(const Device& device) const {
  return device.name.isEmpty() ? device.id : quoted(device.name) + QStringLiteral(" (") + device.id + QLatin1Char(')');
}

void KdeConnectBackend::chooseDevice(std::uint64_t generation) {
  if (generation != generation_) return;
  // Why `d` cannot be used, or nothing when it can.
  auto problem = [this](const Device& d) -> QString {
    if (!d.trusted)
      return QStringLiteral(
                 "The phone %1 is not paired with this computer: pair it in KDE Connect "
                 "(kdeconnect-cli -d %2 --pair, then accept on the phone), then start the SMS service.")
          .arg(deviceWords(d), d.id);
    if (!d.reachable)
      return QStringLiteral(
                 "The phone %1 is paired but not reachable: open KDE Connect on the phone and "
                 "connect it to the same network as this computer, then start the SMS service.")
          .arg(deviceWords(d));
    if (!d.smsEnabled)
      return QStringLiteral(
                 "The SMS plugin of KDE Connect is switched off for the phone %1: enable \"SMS\" in "
                 "KDE Connect's settings for this phone, then start the SMS service.")
          .arg(deviceWords(d));
    if (!d.smsLoaded)
      return QStringLiteral(
                 "The phone %1 does not offer SMS to KDE Connect: allow the KDE Connect app on the "
                 "phone to send and read SMS (the app's permissions), then start the SMS service.")
          .arg(deviceWords(d));
    return {};
  };

  if (!settings_.device.isEmpty()) {
    std::vector<const Device*> matches;
    for (const auto& [id, d] : devices_)
      if (id == settings_.device) matches = {&d};
    if (matches.empty())
      for (const auto& [id, d] : devices_)
        if (d.name == settings_.device) matches.push_back(&d);
    if (matches.empty())
      return failStart(QStringLiteral("KDE Connect knows no device %1 ([kdeconnect] device): kdeconnect-cli "
                                      "--list-devices lists the ids and names it knows.")
                           .arg(quoted(settings_.device)));
    if (matches.size() > 1)
      return failStart(QStringLiteral("Several KDE Connect devices are named %1 ([kdeconnect] device): name the "
                                      "phone by its id instead (kdeconnect-cli --list-devices lists them).")
                           .arg(quoted(settings_.device)));
    device_ = *matches.front();
    if (const QString why = problem(device_); !why.isEmpty()) return failStart(why);
    return becomeReady();
  }

  std::vector<const Device*> usable;
  for (const auto& [id, d] : devices_)
    if (problem(d).isEmpty()) usable.push_back(&d);
  if (usable.size() > 1) {
    QStringList names;
    for (const Device* d : usable) names << deviceWords(*d);
    return failStart(QStringLiteral("Several phones are paired, reachable and offer SMS: %1. Choose one with "
                                    "[kdeconnect] device= (its id or name).")
                         .arg(names.join(QStringLiteral(", "))));
  }
  if (usable.size() == 1) {
    device_ = *usable.front();
    return becomeReady();
  }
  // None: the reason of the phone nearest to usable.
  for (auto nearer : {+[](const Device& d) { return d.trusted && d.reachable; },
                      +[](const Device& d) { return d.trusted; }, +[](const Device& d) { return d.reachable; }}) {
    for (const auto& [id, d] : devices_)
      if (nearer(d)) return failStart(problem(d));
  }
  failStart(
      QStringLiteral("No phone is paired with KDE Connect: install KDE Connect on the phone, open it on the "
                     "phone and on this computer, and pair them; then start the SMS service."));
}

void KdeConnectBackend::becomeReady() {
  phase_ = Phase::Started;
  problem_.clear();
  // Incoming messages of threads never taken from count from the first start with this phone.
  const std::string sinceKey = "kdeconnect/" + device_.id.toStdString() + "/since";
  const std::string since = state() ? state()->value(sinceKey) : std::string();
  since_ = since.empty() ? 0 : std::atoll(since.c_str());
  if (since_ <= 0) {
    since_ = nowMs();
    if (state()) state()->setValue(sinceKey, std::to_string(since_));
  }
  if (listener()) listener()->backendReady();
  requestMessages();
}

void KdeConnectBackend::failStart(const QString& reason) {
  phase_ = Phase::Stopped;
  problem_ = reason;
  if (listener()) listener()->backendStartFailed(BackendFailure{reason.toStdU16String()});
}

void KdeConnectBackend::stop() {
  phase_ = Phase::Stopped;
  ++generation_;
  quiet_->stop();
  snapshotTimer_->stop();
}

void KdeConnectBackend::lose(const QString& reason) {
  const Phase was = phase_;
  if (was == Phase::Stopped) return;
  phase_ = Phase::Stopped;
  ++generation_;
  problem_ = reason;
  if (!listener()) return;
  if (was == Phase::Starting)
    listener()->backendStartFailed(BackendFailure{reason.toStdU16String()});
  else
    listener()->backendLost(BackendFailure{reason.toStdU16String()});
}

// The phone pushes nothing before messages are asked for on its connection; asking brings the
// newest message of every thread, new or not. What came before (while the phone was away or
// this backend stopped) is fetched per thread whose newest is past its mark, see
// closeSnapshot().
void KdeConnectBackend::requestMessages() {
  baselines_.clear();
  ++connection_;
  snapshotOpen_ = true;
  snapshotAsked_ = false;
  snapshot_.clear();
  held_.clear();
  fetchQueue_.clear();
  fetch_.reset();
  fetched_.clear();
  quiet_->stop();
  snapshotTimer_->stop();
  // What kdeconnectd already has (kept while this backend was stopped) gives no signal again:
  // its newest message of each thread is read here.
  const std::uint64_t generation = generation_;
  const std::uint64_t connection = connection_;
  call(devicePath(), kConversations, QStringLiteral("activeConversations"), {},
       [this, generation, connection](const QDBusMessage& r) {
         if (generation != generation_ || connection != connection_ || phase_ != Phase::Started || failed(r)) return;
         const QDBusArgument list = r.arguments().value(0).value<QDBusArgument>();
         if (list.currentSignature() != QLatin1String("av")) return;
         std::vector<PhoneMessage> newest;
         list.beginArray();
         while (!list.atEnd()) {
           QDBusVariant item;
           list >> item;
           if (const auto m = kdeconnect::phoneMessageFrom(item.variant())) newest.push_back(*m);
         }
         list.endArray();
         for (const PhoneMessage& m : newest) phoneArrived(m);
       });
  call(devicePath(), kConversations, QStringLiteral("requestAllConversationThreads"), {},
       [this, generation, connection](const QDBusMessage& r) {
         if (generation != generation_ || connection != connection_) return;
         if (failed(r))
           qWarning().noquote() << QStringLiteral("pelnaxd: KDE Connect did not ask the phone for its messages: %1")
                                       .arg(r.errorMessage());
         // The answer comes after this reply and ends with conversationLoaded; a phone without
         // messages sends none.
         snapshotAsked_ = true;
         if (snapshotOpen_) snapshotTimer_->start(kSnapshotWaitMs);
       });
}

void KdeConnectBackend::refreshDevice(std::function<void()> then) {
  const std::uint64_t generation = generation_;
  const QString id = device_.id;
  call(devicePath(), kDevice, QStringLiteral("loadedPlugins"), {},
       [this, generation, id, then = std::move(then)](const QDBusMessage& r) {
         if (generation != generation_ || id != device_.id) return;
         if (!failed(r)) device_.smsLoaded = qdbus_cast<QStringList>(r.arguments().value(0)).contains(kSmsPlugin);
         if (then) then();
       });
}

// --- signals ------------------------------------------------------------------------------------

void KdeConnectBackend::onSignal(const QDBusMessage& message) {
  if (device_.id.isEmpty() || phase_ == Phase::Stopped) return;
  const QString member = message.member();
  const QVariantList args = message.arguments();
  if (message.interface() == kDaemon) {
    if (member == QLatin1String("deviceRemoved") && args.value(0).toString() == device_.id)
      lose(QStringLiteral("KDE Connect no longer knows the phone %1: pair it again, then start the SMS service.")
               .arg(deviceWords(device_)));
    return;
  }
  if (message.path() != devicePath()) return;
  if (member == QLatin1String("reachableChanged")) {
    const bool reachable = args.value(0).toBool();
    device_.reachable = reachable;
    if (!reachable) {
      problem_ =
          QStringLiteral("The phone %1 went out of reach: messages wait until it is back.").arg(deviceWords(device_));
      return;
    }
    problem_.clear();
    // A new connection: the phone has to be asked again before it pushes anything.
    refreshDevice([this] { requestMessages(); });
    return;
  }
  if (member == QLatin1String("trustedChanged")) {
    device_.trusted = args.value(0).toBool();
    if (!device_.trusted)
      lose(QStringLiteral("The phone %1 is no longer paired with this computer: pair it again, then start the SMS "
                          "service.")
               .arg(deviceWords(device_)));
    return;
  }
  if (member == QLatin1String("pluginsChanged")) {
    refreshDevice();
    return;
  }
  if (member == QLatin1String("nameChanged")) {
    device_.name = args.value(0).toString();
    return;
  }
  if (member == QLatin1String("conversationCreated") || member == QLatin1String("conversationUpdated")) {
    if (phase_ != Phase::Started) return;
    if (const auto m = kdeconnect::phoneMessageFrom(args.value(0))) {
      // Kept first, then counted: counting may end the fetch.
      phoneArrived(*m);
      fetchSaw(*m);
    }
    return;
  }
  if (member == QLatin1String("conversationLoaded")) {
    if (phase_ != Phase::Started) return;
    // The end of a packet of messages from the phone: the first one ends what the connection
    // showed first.
    if (snapshotOpen_) {
      if (snapshotAsked_) closeSnapshot();
      return;
    }
    if (fetch_ && fetch_->replied && args.value(0).toLongLong() == fetch_->thread) {
      if (fetch_->closing) {
        if (fetch_->finalAsked) finishFetch();
        return;
      }
      fetch_->loaded = static_cast<std::int64_t>(args.value(1).toULongLong());
      // During the release: the phone has answered; what kdeconnectd still replays comes soon.
      if (fetch_->releasing) {
        fetch_->releaseAnswered = true;
        quiet_->start(kFetchSettleMs);
      } else
        checkPage();
    }
    return;
  }
}

void KdeConnectBackend::phoneArrived(const PhoneMessage& message) {
  const bool known = !seenUids_.insert(message.uid).second;
  bool report = false;
  switch (static_cast<MessageType>(message.type)) {
    case MessageType::Sent:
    case MessageType::Failed:
    case MessageType::Outbox:
    case MessageType::Queued:
      // A message seen before is no report of a send made since (and kdeconnectd hides the
      // later changes of a message anyway).
      report = !known && reportArrived(message);
      if (report) examinedThrough(message.threadId, message.dateMs);
      break;
    default:
      break;
  }
  // The report of a send made since is no sign of older messages to fetch (and fetching while
  // the phone sends more is what kdeconnectd copes with worst, see requestPage()).
  if (snapshotOpen_ && !report && !fetched_.count(message.threadId)) {
    auto [it, added] = snapshot_.emplace(message.threadId, message.dateMs);
    if (!added) it->second = std::max(it->second, message.dateMs);
  }
  if (static_cast<MessageType>(message.type) == MessageType::Inbox) routeIncoming(message);
}

// --- sending ------------------------------------------------------------------------------------

void KdeConnectBackend::send(std::int32_t id, std::u16string recipient, std::u16string text) {
  if (phase_ != Phase::Started) {
    QMetaObject::invokeMethod(
        this,
        [this, id] {
          if (listener())
            listener()->messageFailed(id, BackendFailure{u"The phone is not in use: start the SMS service first."});
        },
        Qt::QueuedConnection);
    return;
  }
  const QString away = QStringLiteral(
                           "The phone %1 is not reachable: the message waits until KDE Connect on the "
                           "phone is connected again.")
                           .arg(deviceWords(device_));
  if (!device_.reachable) {
    QMetaObject::invokeMethod(
        this,
        [this, id, away] {
          if (listener()) listener()->messageDeferred(id, BackendFailure{away.toStdU16String()});
        },
        Qt::QueuedConnection);
    return;
  }
  Send s{id, plainNumber(QString::fromStdU16String(recipient)), QString::fromStdU16String(text), nowMs()};
  // The address as kdeconnectd takes it: a variant holding the struct (s).
  QDBusArgument address;
  address.beginStructure();
  address << QString::fromStdU16String(recipient);
  address.endStructure();
  const QVariantList addresses{QVariant::fromValue(address)};
  // Waiting for its report from now on: the phone's copy may come before kdeconnectd's reply.
  sends_.push_back(s);
  if (sends_.size() > kMostWaitingSends) sends_.pop_front();
  call(devicePath() + QStringLiteral("/sms"), kSms, QStringLiteral("sendSms"),
       {QVariant::fromValue(addresses), s.text, QVariant::fromValue(QVariantList())},
       [this, s, away](const QDBusMessage& reply) {
         if (!listener() || !failed(reply)) return;
         const QString error = reply.errorName();
         if (error != kNoReply && error != kTimeout) {
           // Not handed over: no report will come for it.
           const auto it = std::find_if(sends_.begin(), sends_.end(), [&](const Send& w) { return w.id == s.id; });
           if (it != sends_.end()) sends_.erase(it);
         }
         if (error == kUnknownObject) {
           // The phone's SMS object exists only while it is reachable.
           listener()->messageDeferred(s.id, BackendFailure{away.toStdU16String()});
         } else if (error == kNoReply || error == kTimeout) {
           // It may have reached the phone: a report still counts.
           listener()->messageUncertain(
               s.id, BackendFailure{QStringLiteral("KDE Connect did not answer within %1 seconds while handing the "
                                                   "message to the phone; it may have been sent.")
                                        .arg(kCallTimeoutMs / 1000)
                                        .toStdU16String()});
         } else if (error == kUnknownService) {
           listener()->messageDeferred(s.id, BackendFailure{notRunning().toStdU16String()});
         } else {
           listener()->messageFailed(
               s.id,
               BackendFailure{
                   QStringLiteral("KDE Connect refused the message: %1").arg(reply.errorMessage()).toStdU16String()});
         }
       });
}

// The phone's copy of a message it sends comes back with its box: the report of the oldest
// send waiting with the same recipient and text and a time before the copy's. Alike sends are
// told apart by the phone's uids only, which it gives in the order it takes the messages: the
// first copy belongs to the first send.
bool KdeConnectBackend::reportArrived(const PhoneMessage& message) {
  if (message.addresses.size() != 1) return false;  // a group message: never one of ours
  const QString recipient = plainNumber(message.addresses.front());
  const auto it = std::find_if(sends_.begin(), sends_.end(), [&](const Send& s) {
    return s.recipient == recipient && s.text == message.body && message.dateMs >= s.calledAtMs - kPhoneClockSlackMs;
  });
  if (it == sends_.end()) return false;
  const std::int32_t id = it->id;
  sends_.erase(it);
  if (!listener()) return true;
  if (static_cast<MessageType>(message.type) == MessageType::Failed) {
    listener()->messageFailed(id, BackendFailure{u"The phone could not send the message (it reports it as failed)."});
  } else {
    // Sent, or in the phone's outbox: kdeconnectd shows no later change of a message it knows.
    listener()->messageSent(id);
  }
  return true;
}

// --- received messages --------------------------------------------------------------------------

std::string KdeConnectBackend::threadKey(std::int64_t thread) const {
  return "kdeconnect/" + device_.id.toStdString() + "/thread/" + std::to_string(thread);
}

KdeConnectBackend::Mark KdeConnectBackend::newestTaken(std::int64_t thread) const {
  const std::string value = state() ? state()->value(threadKey(thread)) : std::string();
  if (value.empty()) return {since_ - 1, {}};  // from the first start on, that instant included
  Mark newest{0, {}};
  std::size_t at = 0;
  bool first = true;
  while (at < value.size()) {
    const std::size_t end = std::min(value.find(' ', at), value.size());
    const std::int64_t number = std::atoll(value.substr(at, end - at).c_str());
    if (first)
      newest.first = number;
    else
      newest.second.insert(number);
    first = false;
    at = end + 1;
  }
  return newest;
}

bool KdeConnectBackend::incomingArrived(const PhoneMessage& message) {
  if (message.addresses.isEmpty()) return false;
  if (taken_.count({message.threadId, message.uid})) return false;
  // Against the thread's newest taken as it was when this connection first showed the thread:
  // older messages fetched after a newer one was taken still count.
  const auto& [date, uids] = baseline(message.threadId);
  const bool isNew = message.dateMs > date || (message.dateMs == date && !uids.empty() && !uids.count(message.uid));
  if (!isNew) return false;
  taken_.insert({message.threadId, message.uid});

  const std::uint64_t token = nextToken_++;
  offered_[token] = Offered{message, false};
  offer(token);
  return true;
}

const KdeConnectBackend::Mark& KdeConnectBackend::baseline(std::int64_t thread) {
  auto it = baselines_.find(thread);
  if (it == baselines_.end()) it = baselines_.emplace(thread, newestTaken(thread)).first;
  return it->second;
}

// An incoming message waits while its thread is still to be fetched on this connection: its
// thread's messages are then reported together, oldest first.
void KdeConnectBackend::routeIncoming(const PhoneMessage& message) {
  if (fetch_ && fetch_->thread == message.threadId && !fetch_->closing) {
    fetch_->inbox[message.uid] = message;
    return;
  }
  if (!fetched_.count(message.threadId) && (snapshotOpen_ || held_.count(message.threadId))) {
    held_[message.threadId][message.uid] = message;
    return;
  }
  incomingArrived(message);
}

// The threads this connection showed first whose newest message is past their mark are
// fetched; the others have nothing new but what they showed.
void KdeConnectBackend::closeSnapshot() {
  if (!snapshotOpen_ || phase_ != Phase::Started) return;
  snapshotOpen_ = false;
  snapshotTimer_->stop();
  std::vector<std::int64_t> done;
  for (const auto& [thread, newest] : snapshot_) {
    if (newest > seenThrough(thread))
      fetchQueue_.push_back(thread);
    else
      done.push_back(thread);
  }
  snapshot_.clear();
  for (std::int64_t thread : done) {
    fetched_.insert(thread);
    const auto held = held_.find(thread);
    if (held == held_.end()) continue;
    const auto messages = std::move(held->second);
    held_.erase(held);
    for (const auto& [uid, m] : messages) incomingArrived(m);
  }
  // Threads first shown after this come as their messages arrive.
  for (auto it = held_.begin(); it != held_.end();) {
    if (std::find(fetchQueue_.begin(), fetchQueue_.end(), it->first) != fetchQueue_.end()) {
      ++it;
      continue;
    }
    const auto messages = std::move(it->second);
    it = held_.erase(it);
    for (const auto& [uid, m] : messages) incomingArrived(m);
  }
  startNextFetch();
}

void KdeConnectBackend::startNextFetch() {
  if (fetch_ || fetchQueue_.empty() || phase_ != Phase::Started) return;
  Fetch f;
  f.thread = fetchQueue_.front();
  fetchQueue_.pop_front();
  f.end = kFetchPage;
  f.floor = seenThrough(f.thread);
  if (const auto held = held_.find(f.thread); held != held_.end()) {
    f.inbox = std::move(held->second);
    held_.erase(held);
  }
  fetch_ = std::move(f);
  requestPage();
}

// kdeconnectd's requestConversation(thread, start, end) replays the messages [start, end) of
// its copy of the thread, newest first, as conversationUpdated after its reply, and asks the
// phone for older ones when its copy is short. A start past the messages it holds makes it
// read past the end of its copy (seen: empty messages signalled, or kdeconnectd gone), so
// every page starts at 0 and asks for more: its copy can shrink at any moment (the phone
// reconnecting). Each call runs a thread in kdeconnectd that asks its own sms object over the
// bus; a packet of messages from the phone coming at that moment deadlocks kdeconnectd (seen
// with calls in parallel, and rarely with one call as the phone pushes a message), so there is
// never more than one call, and only for threads with something past their mark. That thread
// of kdeconnectd waits without end when the phone has nothing older (an answer without
// messages): see releaseWorker().
void KdeConnectBackend::requestPage() {
  const std::uint64_t generation = generation_;
  const std::uint64_t connection = connection_;
  // The phone's report of a send just handed over is such a packet: the page waits for it, a
  // moment at most.
  std::int64_t latest = 0;
  for (const Send& s : sends_) latest = std::max(latest, s.calledAtMs);
  if (const std::int64_t wait = latest + kSendSettleMs - nowMs(); wait > 0) {
    const std::int64_t thread = fetch_->thread;
    QTimer::singleShot(static_cast<int>(wait), this, [this, generation, connection, thread] {
      if (generation == generation_ && connection == connection_ && fetch_ && fetch_->thread == thread) requestPage();
    });
    return;
  }
  Fetch& f = *fetch_;
  f.pageSeen.clear();
  f.replied = false;
  f.releasing = false;
  f.releaseAnswered = false;
  f.loaded = -1;
  const std::int64_t thread = f.thread;
  call(devicePath(), kConversations, QStringLiteral("requestConversation"),
       {QVariant::fromValue(static_cast<qlonglong>(thread)), 0, f.end},
       [this, generation, connection, thread](const QDBusMessage& r) {
         if (generation != generation_ || connection != connection_ || !fetch_ || fetch_->thread != thread) return;
         if (failed(r)) {
           qWarning().noquote() << QStringLiteral(
                                       "pelnaxd: KDE Connect did not fetch the messages of a conversation: %1")
                                       .arg(r.errorMessage());
           return finishFetch();
         }
         fetch_->replied = true;
         quiet_->start(kFetchQuietMs);
         checkPage();
       });
}

void KdeConnectBackend::fetchSaw(const PhoneMessage& message) {
  if (!fetch_ || fetch_->thread != message.threadId) return;
  Fetch& f = *fetch_;
  f.pageSeen.insert(message.uid);
  f.newestSeen = std::max(f.newestSeen, message.dateMs);
  // Replayed newest first from the newest: one at or before the mark (or what an earlier
  // connection examined) means none newer is missing.
  if (message.dateMs <= f.floor) f.reached = true;
  if (f.replied && !f.closing) {
    quiet_->start(f.releasing ? kFetchSettleMs : kFetchQuietMs);
    checkPage();
  }
}

void KdeConnectBackend::checkPage() {
  if (!fetch_ || !fetch_->replied || fetch_->releasing) return;
  const Fetch& f = *fetch_;
  const std::size_t wanted = static_cast<std::size_t>(f.end);
  const bool complete = f.reached || f.pageSeen.size() >= wanted ||
                        (f.loaded >= 0 && f.pageSeen.size() >= std::min<std::size_t>(wanted, f.loaded));
  if (complete) releaseWorker();
}

// kdeconnectd's thread of the page waits for a packet of the thread's messages from the phone
// and never ends without one (it asks the phone for older messages on every call, even when its
// copy holds the page); a second such thread waiting beside it was seen to deadlock kdeconnectd,
// and one still waiting when the phone connects again takes kdeconnectd down with it. So every
// page ends by asking the phone, with sms.requestConversation (no thread in kdeconnectd), for
// the thread's newest message: the phone answers in order, so its answer (conversationLoaded)
// also comes after everything asked before.
void KdeConnectBackend::releaseWorker() {
  if (!fetch_ || phase_ != Phase::Started) return;
  Fetch& f = *fetch_;
  f.releasing = true;
  quiet_->start(kFetchQuietMs);
  const std::uint64_t generation = generation_;
  const std::uint64_t connection = connection_;
  const std::int64_t thread = f.thread;
  askNewest(thread, [this, generation, connection, thread](const QDBusMessage& r) {
    if (generation != generation_ || connection != connection_ || !fetch_ || fetch_->thread != thread) return;
    if (failed(r)) pageDone();  // the phone is gone: nothing to wait for
  });
}

void KdeConnectBackend::askNewest(std::int64_t thread, Reply done) {
  constexpr std::int64_t kDayMs = 24 * 3600 * 1000;
  call(devicePath() + QStringLiteral("/sms"), kSms, QStringLiteral("requestConversation"),
       {QVariant::fromValue(static_cast<qlonglong>(thread)),
        QVariant::fromValue(static_cast<qlonglong>(nowMs() + kDayMs)), QVariant::fromValue(static_cast<qlonglong>(1))},
       std::move(done));
}

// kdeconnectd's thread registers its wait only after it has replayed the page, so on a busy
// machine the phone's answer to releaseWorker() can come before that, and the thread then waits
// for good. So a conversation's fetch ends by asking for its newest message once more, a moment
// later, and waits for that answer: no later page's thread can be ended too soon by it, and no
// other conversation's fetch meets it.
void KdeConnectBackend::closeFetch() {
  if (!fetch_ || phase_ != Phase::Started) return;
  fetch_->closing = true;
  // Everything is there: reported now, not after the last ask.
  deliverFetched();
  quiet_->start(kFinalReleaseDelayMs + kFetchQuietMs);
  const std::uint64_t generation = generation_;
  const std::uint64_t connection = connection_;
  const std::int64_t thread = fetch_->thread;
  QTimer::singleShot(kFinalReleaseDelayMs, this, [this, generation, connection, thread] {
    if (generation != generation_ || connection != connection_ || !fetch_ || fetch_->thread != thread) return;
    fetch_->finalAsked = true;
    askNewest(thread, [this, generation, connection, thread](const QDBusMessage& r) {
      if (generation != generation_ || connection != connection_ || !fetch_ || fetch_->thread != thread) return;
      if (failed(r)) finishFetch();
    });
  });
}

void KdeConnectBackend::pageDone() {
  quiet_->stop();
  if (!fetch_ || phase_ != Phase::Started) return;
  Fetch& f = *fetch_;
  // All there; or kdeconnectd gave fewer than asked for, its copy and the phone's answer
  // holding no more; or no more than the page before. A phone answering later still is not
  // lost: its messages are then reported as they come.
  const bool exhausted = f.pageSeen.size() < static_cast<std::size_t>(f.end) || f.pageSeen.size() <= f.lastPageSeen;
  if (f.reached || exhausted) {
    // Everything since the mark was seen, unless the phone did not answer.
    f.complete = f.reached || f.releaseAnswered;
    return closeFetch();
  }
  if (f.end >= kMostFetched) {
    qWarning().noquote() << QStringLiteral(
                                "pelnaxd: a conversation of the phone has more than %1 messages since the "
                                "newest one taken; older ones are not reported")
                                .arg(kMostFetched);
    return closeFetch();
  }
  f.lastPageSeen = f.pageSeen.size();
  f.end = std::min(f.end + kFetchPage, kMostFetched);
  requestPage();
}

void KdeConnectBackend::finishFetch() {
  quiet_->stop();
  if (!fetch_->closing) deliverFetched();  // closeFetch() did
  fetch_.reset();
  startNextFetch();
}

// The incoming messages of the thread fetched, oldest first; new ones of the thread come as
// they arrive from now on.
void KdeConnectBackend::deliverFetched() {
  Fetch& f = *fetch_;
  fetched_.insert(f.thread);
  std::vector<PhoneMessage> messages;
  for (auto& [uid, m] : f.inbox) messages.push_back(std::move(m));
  f.inbox.clear();
  if (const auto held = held_.find(f.thread); held != held_.end()) {
    for (auto& [uid, m] : held->second) messages.push_back(std::move(m));
    held_.erase(held);
  }
  std::sort(messages.begin(), messages.end(), [](const PhoneMessage& a, const PhoneMessage& b) {
    return std::pair(a.dateMs, a.uid) < std::pair(b.dateMs, b.uid);
  });
  bool offeredAny = false;
  for (const PhoneMessage& m : messages) offeredAny = incomingArrived(m) || offeredAny;
  if (f.complete && !offeredAny) examinedThrough(f.thread, f.newestSeen);
}

std::int64_t KdeConnectBackend::seenThrough(std::int64_t thread) {
  return std::max(baseline(thread).first, examined(thread));
}

std::string KdeConnectBackend::examinedKey(std::int64_t thread) const { return threadKey(thread) + "/examined"; }

std::int64_t KdeConnectBackend::examined(std::int64_t thread) const {
  const std::string value = state() ? state()->value(examinedKey(thread)) : std::string();
  return value.empty() ? std::numeric_limits<std::int64_t>::min() : std::atoll(value.c_str());
}

// Everything of `thread` up to `date` has been looked at on this connection and every incoming
// message of it taken: a later connection need not fetch the thread for a newest message up to
// that date (the report of a send of ours, above all). Not while an incoming message of the
// thread is still offered: a crash then must still fetch it.
void KdeConnectBackend::examinedThrough(std::int64_t thread, std::int64_t date) {
  if (!state() || snapshotOpen_ || (fetch_ && fetch_->thread == thread && !fetch_->closing) || date <= examined(thread))
    return;
  if (std::find(fetchQueue_.begin(), fetchQueue_.end(), thread) != fetchQueue_.end() || held_.count(thread)) return;
  for (const auto& [token, offered] : offered_)
    if (offered.message.threadId == thread) return;
  state()->setValue(examinedKey(thread), std::to_string(date));
}

void KdeConnectBackend::offer(std::uint64_t token) {
  const auto it = offered_.find(token);
  if (it == offered_.end() || !listener()) return;
  it->second.released = false;
  const PhoneMessage& m = it->second.message;
  listener()->messageReceived(IncomingSms{token, m.addresses.front().toStdU16String(), m.body.toStdU16String()});
}

void KdeConnectBackend::acknowledge(std::uint64_t token) {
  const auto it = offered_.find(token);
  if (it == offered_.end()) return;
  const PhoneMessage m = it->second.message;
  offered_.erase(it);
  if (!state()) return;
  auto [date, uids] = newestTaken(m.threadId);
  const bool stored = !state()->value(threadKey(m.threadId)).empty();
  if (!stored || m.dateMs > date) {
    date = m.dateMs;
    uids = {m.uid};
  } else if (m.dateMs == date) {
    uids.insert(m.uid);
  } else {
    return;  // an older one fetched after a newer one: the newer one marks the thread
  }
  state()->setValue(threadKey(m.threadId), encodeNewest(date, uids));
}

void KdeConnectBackend::release(std::uint64_t token) {
  const auto it = offered_.find(token);
  if (it != offered_.end()) it->second.released = true;
}

void KdeConnectBackend::offerPending() {
  // Reported from the event loop, not from inside this call.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (phase_ != Phase::Started) return;
        std::vector<std::uint64_t> released;
        for (const auto& [token, offered] : offered_)
          if (offered.released) released.push_back(token);
        for (std::uint64_t token : released) offer(token);
      },
      Qt::QueuedConnection);
}

// --- state --------------------------------------------------------------------------------------

std::u16string KdeConnectBackend::describeState() const {
  QStringList lines;
  const QString bus = settings_.busAddress.isEmpty() ? QStringLiteral("the session bus")
                                                     : QStringLiteral("the bus at ") + settings_.busAddress;
  lines << QStringLiteral("KDE Connect (kdeconnectd) on %1: %2")
               .arg(bus, daemonRunning_ ? QStringLiteral("running") : QStringLiteral("not running"));
  if (device_.id.isEmpty()) {
    lines << (settings_.device.isEmpty()
                  ? QStringLiteral("no phone in use yet (the one paired, reachable phone with SMS will be used)")
                  : QStringLiteral("no phone in use yet (configured: %1)").arg(settings_.device));
  } else {
    lines << QStringLiteral("phone %1: %2, %3, SMS plugin %4")
                 .arg(deviceWords(device_), device_.trusted ? QStringLiteral("paired") : QStringLiteral("not paired"),
                      device_.reachable ? QStringLiteral("reachable") : QStringLiteral("not reachable"),
                      device_.smsLoaded    ? QStringLiteral("loaded")
                      : device_.smsEnabled ? QStringLiteral("enabled, not loaded")
                                           : QStringLiteral("disabled"));
  }
  lines << (phase_ == Phase::Started    ? QStringLiteral("forwarding SMS")
            : phase_ == Phase::Starting ? QStringLiteral("starting")
                                        : QStringLiteral("not forwarding SMS"));
  if (fetch_ || !fetchQueue_.empty())
    lines << QStringLiteral("fetching what came meanwhile: %1 conversation(s) to go")
                 .arg(fetchQueue_.size() + (fetch_ ? 1 : 0));
  if (!sends_.empty()) lines << QStringLiteral("%1 sent message(s) waiting for the phone's report").arg(sends_.size());
  const auto waiting = std::count_if(offered_.begin(), offered_.end(), [](const auto& o) { return o.second.released; });
  if (waiting > 0) lines << QStringLiteral("%1 received message(s) waiting for a subscriber").arg(waiting);
  if (!problem_.isEmpty()) lines << QStringLiteral("last problem: ") + problem_;
  return lines.join(QLatin1Char('\n')).toStdU16String();
}

}  // namespace pelnax
