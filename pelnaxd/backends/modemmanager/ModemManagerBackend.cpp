// SPDX-License-Identifier: MIT
#include "ModemManagerBackend.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMetaObject>
#include <QUuid>
#include <QtDebug>

#include <algorithm>

#include "ModemManagerErrors.h"
#include "SmsLength.h"

namespace pelnax {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ModemManager1");
const QString kRoot = QStringLiteral("/org/freedesktop/ModemManager1");
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kModem = QStringLiteral("org.freedesktop.ModemManager1.Modem");
const QString kModem3gpp = QStringLiteral("org.freedesktop.ModemManager1.Modem.Modem3gpp");
const QString kMessaging = QStringLiteral("org.freedesktop.ModemManager1.Modem.Messaging");
const QString kSms = QStringLiteral("org.freedesktop.ModemManager1.Sms");

// Time limits. Enabling powers the radio up and registers; sending waits for the network.
constexpr int kCallTimeoutMs = 10000;
constexpr int kEnableTimeoutMs = 60000;

// MMModemState and MMSmsState/MMSmsPduType values used here.
constexpr int kModemFailed = -1;
constexpr int kModemLocked = 2;
constexpr int kModemEnabled = 6;
constexpr uint kSmsReceiving = 2;
constexpr uint kSmsReceived = 3;
constexpr uint kPduDeliver = 1;

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

QString stateWords(int state) {
  switch (state) {
    case -1: return QStringLiteral("failed");
    case 1: return QStringLiteral("initializing");
    case 2: return QStringLiteral("locked (the SIM needs its PIN)");
    case 3: return QStringLiteral("disabled");
    case 4: return QStringLiteral("disabling");
    case 5: return QStringLiteral("enabling");
    case 6: return QStringLiteral("enabled, not registered");
    case 7: return QStringLiteral("enabled, searching for a network");
    case 8: return QStringLiteral("enabled and registered");
    case 9: return QStringLiteral("enabled, disconnecting");
    case 10: return QStringLiteral("enabled, connecting");
    case 11: return QStringLiteral("enabled and connected");
    default: return QStringLiteral("in an unknown state");
  }
}

QString registrationWords(int registration) {
  switch (registration) {
    case 0: return QStringLiteral("not registered");
    case 1: return QStringLiteral("registered on its home network");
    case 2: return QStringLiteral("searching for a network");
    case 3: return QStringLiteral("registration denied");
    case 5: return QStringLiteral("roaming");
    default: return {};
  }
}

QString failedReasonWords(int reason) {
  switch (reason) {
    case 2: return QStringLiteral("no SIM card is inserted");
    case 3: return QStringLiteral("the SIM card is missing");
    case 4: return QStringLiteral("the SIM card is wrong or broken");
    case 5: return QStringLiteral("the modem's firmware is not supported");
    default: return QStringLiteral("ModemManager reports it as unusable");
  }
}

QString errorText(const QString& what, const QDBusMessage& reply, int timeoutMs) {
  return modemmanager::explainError(what, reply.errorName(), reply.errorMessage(), timeoutMs / 1000);
}

bool failed(const QDBusMessage& reply) { return reply.type() != QDBusMessage::ReplyMessage; }

// The (ub) signal quality: percent, whether recently updated.
int signalPercent(const QVariant& value) {
  if (!value.canConvert<QDBusArgument>()) return -1;
  const QDBusArgument argument = value.value<QDBusArgument>();
  uint percent = 0;
  bool recent = false;
  argument.beginStructure();
  argument >> percent >> recent;
  argument.endStructure();
  return static_cast<int>(percent);
}

}  // namespace

std::unique_ptr<Backend> makeModemManagerBackend(const ModemManagerSettings& settings,
                                                 [[maybe_unused]] QObject* parent) {
  return std::make_unique<ModemManagerBackend>(settings);
}

ModemManagerBackend::ModemManagerBackend(ModemManagerSettings settings, ModemManagerSendTime sendTime)
    : settings_(std::move(settings)),
      sendTime_(sendTime),
      connectionName_(settings_.busAddress.isEmpty()
                          ? QString()
                          : QStringLiteral("pelnax-modemmanager-") + QUuid::createUuid().toString(QUuid::Id128)),
      bus_(settings_.busAddress.isEmpty() ? QDBusConnection::systemBus()
                                          : QDBusConnection::connectToBus(settings_.busAddress, connectionName_)) {
  if (!bus_.isConnected()) return;
  // Signals only from ModemManager's current owner; QtDBus follows the name for us.
  bus_.connect(kService, kRoot, kObjectManager, QStringLiteral("InterfacesRemoved"), this,
               SLOT(onSignal(QDBusMessage)));
  bus_.connect(kService, QString(), kMessaging, QStringLiteral("Added"), this, SLOT(onSignal(QDBusMessage)));
  bus_.connect(kService, QString(), kMessaging, QStringLiteral("Deleted"), this, SLOT(onSignal(QDBusMessage)));
  bus_.connect(kService, QString(), kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(onSignal(QDBusMessage)));
  serviceWatcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForUnregistration, this);
  connect(serviceWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    lose(QStringLiteral("ModemManager has stopped, and with it the modem %1. Start it again "
                        "(systemctl start ModemManager), then start the SMS service.")
             .arg(modem_.path));
  });
}

ModemManagerBackend::~ModemManagerBackend() {
  if (!connectionName_.isEmpty()) {
    bus_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(connectionName_);
  }
}

std::u16string ModemManagerBackend::name() const { return u"modemmanager"; }

void ModemManagerBackend::call(const QString& path, const QString& interface, const QString& member,
                               const QVariantList& args, int timeoutMs, Reply done) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, member);
  message.setArguments(args);
  // The watcher reports from the event loop, also for a call that failed at once.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, timeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
    watcher->deleteLater();
    done(watcher->reply());
  });
}

// --- start and stop ---------------------------------------------------------------------------

void ModemManagerBackend::start() {
  if (phase_ == Phase::Started) {
    QMetaObject::invokeMethod(this, [this] {
      if (phase_ == Phase::Started && listener()) listener()->backendReady();
    }, Qt::QueuedConnection);
    return;
  }
  if (phase_ == Phase::Starting) return;  // the start under way reports
  phase_ = Phase::Starting;
  const std::uint64_t generation = ++generation_;
  if (!bus_.isConnected()) {
    const QString where = settings_.busAddress.isEmpty() ? QStringLiteral("the system bus")
                                                         : QStringLiteral("the bus at ") + settings_.busAddress;
    const QString reason = QStringLiteral("Cannot reach ModemManager: no connection to %1 (%2).")
                               .arg(where, bus_.lastError().message());
    QMetaObject::invokeMethod(this, [this, generation, reason] {
      if (generation == generation_) failStart(reason);
    }, Qt::QueuedConnection);
    return;
  }
  call(kRoot, kObjectManager, QStringLiteral("GetManagedObjects"), {}, kCallTimeoutMs,
       [this, generation](const QDBusMessage& reply) { managedObjectsArrived(generation, reply); });
}

void ModemManagerBackend::managedObjectsArrived(std::uint64_t generation, const QDBusMessage& reply) {
  if (generation != generation_) return;
  if (failed(reply))
    return failStart(errorText(QStringLiteral("No modem with SMS support is available"), reply, kCallTimeoutMs));

  const auto objects = qdbus_cast<ManagedObjects>(reply.arguments().value(0));
  QString chosen;
  QString lockedModem;
  for (auto it = objects.begin(); it != objects.end(); ++it) {
    const QVariantMap modem = it.value().value(kModem);
    if (!it.value().contains(kModem)) continue;
    const QString path = it.key().path();
    const bool wanted = settings_.modem.isEmpty() || settings_.modem == path ||
                        settings_.modem == modem.value(QStringLiteral("EquipmentIdentifier")).toString();
    if (!wanted) continue;
    if (modem.value(QStringLiteral("State")).toInt() == kModemLocked) lockedModem = path;
    if (!it.value().contains(kMessaging)) continue;
    chosen = path;
    modem_ = ModemInfo{};
    modem_.path = path;
    updateModem(kModem, modem);
    updateModem(kModem3gpp, it.value().value(kModem3gpp));
    break;
  }
  if (chosen.isEmpty()) {
    if (!lockedModem.isEmpty()) {
      return failStart(QStringLiteral("No modem with SMS support is available: the SIM of modem %1 is "
                                      "locked. Unlock it with its PIN: mmcli -m %1 names its SIM, mmcli -i SIM --pin=PIN unlocks it.")
                           .arg(lockedModem));
    }
    if (!settings_.modem.isEmpty()) {
      return failStart(QStringLiteral("No modem with SMS support is available: ModemManager has no modem "
                                      "\"%1\" with messaging (setting [modemmanager] modem). mmcli -L "
                                      "lists the modems it knows.")
                           .arg(settings_.modem));
    }
    return failStart(QStringLiteral("No modem with SMS support is available: ModemManager knows no modem "
                                    "that can send SMS. Connect a modem or phone and check with mmcli -L."));
  }

  if (modem_.state >= kModemEnabled) return becomeReady();
  if (modem_.state == kModemFailed) {
    return failStart(QStringLiteral("The modem %1 cannot be used: %2.")
                         .arg(modem_.path, failedReasonWords(modem_.failedReason)));
  }
  call(modem_.path, kModem, QStringLiteral("Enable"), {true}, kEnableTimeoutMs,
       [this, generation](const QDBusMessage& reply) { enableArrived(generation, reply); });
}

void ModemManagerBackend::enableArrived(std::uint64_t generation, const QDBusMessage& reply) {
  if (generation != generation_) return;
  if (failed(reply)) {
    return failStart(errorText(QStringLiteral("The modem %1 could not be enabled").arg(modem_.path),
                               reply, kEnableTimeoutMs));
  }
  modem_.state = std::max(modem_.state, kModemEnabled);
  becomeReady();
}

void ModemManagerBackend::becomeReady() {
  // Listing the messages first shows whether this user may use the modem's messaging at all.
  const std::uint64_t generation = generation_;
  call(modem_.path, kMessaging, QStringLiteral("List"), {}, kCallTimeoutMs,
       [this, generation](const QDBusMessage& reply) {
         if (generation != generation_) return;
         if (failed(reply) && modemmanager::isAuthorizationError(reply.errorName())) {
           return failStart(errorText(QStringLiteral("The modem %1 cannot be used for SMS").arg(modem_.path),
                                      reply, kCallTimeoutMs));
         }
         phase_ = Phase::Started;
         problem_.clear();
         if (listener()) listener()->backendReady();
         offerReleased();  // forwarding again: what nobody took before gets another chance
         if (!failed(reply)) readListed(reply);  // otherwise the next offer lists again
       });
}

void ModemManagerBackend::failStart(const QString& reason) {
  phase_ = Phase::Stopped;
  problem_ = reason;
  if (listener()) listener()->backendStartFailed(BackendFailure{reason.toStdU16String()});
}

void ModemManagerBackend::stop() {
  phase_ = Phase::Stopped;
  ++generation_;
}

void ModemManagerBackend::lose(const QString& reason) {
  const Phase was = phase_;
  if (was == Phase::Stopped && modem_.path.isEmpty()) return;
  phase_ = Phase::Stopped;
  ++generation_;
  problem_ = reason;
  modem_ = ModemInfo{};
  incoming_.clear();
  tokens_.clear();
  if (!listener()) return;
  if (was == Phase::Starting) listener()->backendStartFailed(BackendFailure{reason.toStdU16String()});
  else if (was == Phase::Started) listener()->backendLost(BackendFailure{reason.toStdU16String()});
}

// --- signals ------------------------------------------------------------------------------------

void ModemManagerBackend::onSignal(const QDBusMessage& message) {
  const QString member = message.member();
  const QVariantList args = message.arguments();
  if (member == QLatin1String("InterfacesRemoved")) {
    const QString path = qdbus_cast<QDBusObjectPath>(args.value(0)).path();
    const QStringList interfaces = qdbus_cast<QStringList>(args.value(1));
    if (!modem_.path.isEmpty() && path == modem_.path &&
        (interfaces.contains(kModem) || interfaces.contains(kMessaging))) {
      lose(QStringLiteral("The modem %1 is gone (unplugged, or ModemManager no longer offers SMS for "
                          "it). Connect it again and start the SMS service.")
               .arg(path));
    }
    return;
  }
  if (message.path() != modem_.path && member != QLatin1String("PropertiesChanged")) return;
  if (member == QLatin1String("Added")) {
    const QString path = qdbus_cast<QDBusObjectPath>(args.value(0)).path();
    const bool received = args.value(1).toBool();
    if (received && phase_ == Phase::Started && !incoming_.count(path) && !outgoing_.count(path))
      readMessage(path);
    return;
  }
  if (member == QLatin1String("Deleted")) {
    forget(qdbus_cast<QDBusObjectPath>(args.value(0)).path());
    return;
  }
  if (member == QLatin1String("PropertiesChanged")) {
    const QString interface = args.value(0).toString();
    const auto changed = qdbus_cast<QVariantMap>(args.value(1));
    if (message.path() == modem_.path && !modem_.path.isEmpty()) {
      updateModem(interface, changed);
      return;
    }
    if (interface != kSms) return;
    // A multipart message changes while its parts arrive: read it again until it is whole.
    const auto it = incoming_.find(message.path());
    if (it != incoming_.end() && it->second.stage == Incoming::Stage::Receiving) {
      it->second.stage = Incoming::Stage::Reading;
      call(message.path(), kProperties, QStringLiteral("GetAll"), {kSms}, kCallTimeoutMs,
           [this, path = message.path()](const QDBusMessage& reply) { messagePropertiesArrived(path, reply); });
    }
  }
}

void ModemManagerBackend::updateModem(const QString& interface, const QVariantMap& properties) {
  auto has = [&](const char* name) { return properties.contains(QLatin1String(name)); };
  auto value = [&](const char* name) { return properties.value(QLatin1String(name)); };
  if (interface == kModem) {
    if (has("Manufacturer")) modem_.manufacturer = value("Manufacturer").toString();
    if (has("Model")) modem_.model = value("Model").toString();
    if (has("EquipmentIdentifier")) modem_.imei = value("EquipmentIdentifier").toString();
    if (has("State")) modem_.state = value("State").toInt();
    if (has("StateFailedReason")) modem_.failedReason = value("StateFailedReason").toInt();
    if (has("SignalQuality")) modem_.signal = signalPercent(value("SignalQuality"));
  } else if (interface == kModem3gpp) {
    if (has("OperatorName")) modem_.operatorName = value("OperatorName").toString();
    if (has("RegistrationState")) modem_.registration = value("RegistrationState").toInt();
  }
}

// --- received messages --------------------------------------------------------------------------

void ModemManagerBackend::scanMessages() {
  if (modem_.path.isEmpty()) return;
  const std::uint64_t generation = generation_;
  call(modem_.path, kMessaging, QStringLiteral("List"), {}, kCallTimeoutMs,
       [this, generation](const QDBusMessage& reply) {
         if (generation != generation_ || failed(reply)) return;  // the next offer lists again
         readListed(reply);
       });
}

void ModemManagerBackend::readListed(const QDBusMessage& reply) {
  for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0))) {
    if (!incoming_.count(path.path()) && !outgoing_.count(path.path())) readMessage(path.path());
  }
}

void ModemManagerBackend::readMessage(const QString& path) {
  incoming_[path] = Incoming{};
  call(path, kProperties, QStringLiteral("GetAll"), {kSms}, kCallTimeoutMs,
       [this, path](const QDBusMessage& reply) { messagePropertiesArrived(path, reply); });
}

void ModemManagerBackend::messagePropertiesArrived(const QString& path, const QDBusMessage& reply) {
  const auto it = incoming_.find(path);
  if (it == incoming_.end() || it->second.stage != Incoming::Stage::Reading) return;
  Incoming& message = it->second;
  if (failed(reply)) {
    incoming_.erase(it);  // still on the modem: the next scan reads it again
    return;
  }
  const auto properties = qdbus_cast<QVariantMap>(reply.arguments().value(0));
  const uint type = properties.value(QStringLiteral("PduType")).toUInt();
  const uint state = properties.value(QStringLiteral("State")).toUInt();
  if (type != kPduDeliver) {
    message.stage = Incoming::Stage::NotIncoming;  // a draft or a sent message of another program
    return;
  }
  if (state == kSmsReceiving) {
    message.stage = Incoming::Stage::Receiving;
    return;
  }
  if (state != kSmsReceived) {
    message.stage = Incoming::Stage::NotIncoming;
    return;
  }
  message.sender = properties.value(QStringLiteral("Number")).toString();
  message.text = properties.value(QStringLiteral("Text")).toString();
  if (phase_ == Phase::Started) offer(path, message);
  else message.stage = Incoming::Stage::Released;  // offered once forwarding resumes
}

void ModemManagerBackend::offer(const QString& path, Incoming& message) {
  message.stage = Incoming::Stage::Offered;
  message.token = nextToken_++;
  tokens_[message.token] = path;
  if (listener())
    listener()->messageReceived(IncomingSms{message.token, message.sender.toStdU16String(),
                                            message.text.toStdU16String()});
}

void ModemManagerBackend::acknowledge(std::uint64_t token) {
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return;
  const QString path = it->second;
  tokens_.erase(it);
  const auto message = incoming_.find(path);
  if (message == incoming_.end()) return;
  message->second.stage = Incoming::Stage::Acknowledged;
  deleteReceived(path);
}

void ModemManagerBackend::deleteReceived(const QString& path) {
  if (modem_.path.isEmpty()) return;
  call(modem_.path, kMessaging, QStringLiteral("Delete"), {QVariant::fromValue(QDBusObjectPath(path))},
       kCallTimeoutMs, [this, path](const QDBusMessage& reply) {
         if (!failed(reply)) return forget(path);
         // Taken but not deleted: never offered again; the next offer tries to delete it again.
         qWarning().noquote() << QStringLiteral("pelnaxd: could not delete the received SMS %1 from the modem: %2")
                                     .arg(path, reply.errorMessage());
       });
}

void ModemManagerBackend::forget(const QString& path) {
  const auto it = incoming_.find(path);
  if (it == incoming_.end()) return;
  tokens_.erase(it->second.token);
  incoming_.erase(it);
}

void ModemManagerBackend::release(std::uint64_t token) {
  const auto it = tokens_.find(token);
  if (it == tokens_.end()) return;
  const auto message = incoming_.find(it->second);
  tokens_.erase(it);
  if (message != incoming_.end() && message->second.stage == Incoming::Stage::Offered)
    message->second.stage = Incoming::Stage::Released;
}

void ModemManagerBackend::offerPending() {
  if (phase_ != Phase::Started) return;
  // Reported from the event loop, not from inside this call.
  const std::uint64_t generation = generation_;
  QMetaObject::invokeMethod(this, [this, generation] {
    if (generation != generation_ || phase_ != Phase::Started) return;
    offerReleased();
    scanMessages();
  }, Qt::QueuedConnection);
}

void ModemManagerBackend::offerReleased() {
  QStringList released;
  QStringList undeleted;
  for (const auto& [path, message] : incoming_) {
    if (message.stage == Incoming::Stage::Released) released << path;
    if (message.stage == Incoming::Stage::Acknowledged) undeleted << path;
  }
  for (const QString& path : released) {
    const auto it = incoming_.find(path);
    if (it != incoming_.end() && phase_ == Phase::Started) offer(path, it->second);
  }
  for (const QString& path : undeleted) deleteReceived(path);
}

// --- sending ------------------------------------------------------------------------------------

void ModemManagerBackend::send(std::int32_t id, std::u16string recipient, std::u16string text) {
  if (phase_ != Phase::Started || modem_.path.isEmpty()) {
    QMetaObject::invokeMethod(this, [this, id] {
      if (listener())
        listener()->messageFailed(id, BackendFailure{u"The modem is not in use: start the SMS service first."});
    }, Qt::QueuedConnection);
    return;
  }
  const QVariantMap properties{{QStringLiteral("number"), QString::fromStdU16String(recipient)},
                               {QStringLiteral("text"), QString::fromStdU16String(text)}};
  // ModemManager sends the parts one after the other, each waiting for the network.
  const auto parts = static_cast<int>(std::min(smsLength(text).parts, kMostParts));
  const auto limit = sendTime_.base + parts * sendTime_.perPart;
  const int sendTimeoutMs = static_cast<int>(limit.count());
  call(modem_.path, kMessaging, QStringLiteral("Create"), {properties}, kCallTimeoutMs,
       [this, id, sendTimeoutMs](const QDBusMessage& reply) { sendCreated(id, reply, sendTimeoutMs); });
}

void ModemManagerBackend::sendCreated(std::int32_t id, const QDBusMessage& reply, int sendTimeoutMs) {
  if (failed(reply)) {
    if (listener())
      listener()->messageFailed(
          id, BackendFailure{errorText(QStringLiteral("The modem could not take the message"), reply,
                                       kCallTimeoutMs).toStdU16String()});
    return;
  }
  const QString path = qdbus_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
  outgoing_[path] = id;
  call(path, kSms, QStringLiteral("Send"), {}, sendTimeoutMs, [this, id, path, sendTimeoutMs](const QDBusMessage& sent) {
    if (listener()) {
      if (failed(sent))
        listener()->messageFailed(
            id, BackendFailure{errorText(QStringLiteral("The modem could not send the message"), sent,
                                         sendTimeoutMs).toStdU16String()});
      else
        listener()->messageSent(id);
    }
    deleteSent(path);
  });
}

void ModemManagerBackend::deleteSent(const QString& path) {
  const QString modem = modem_.path;
  if (modem.isEmpty()) {
    outgoing_.erase(path);
    return;
  }
  // Our own SMS object: it has done its job once sent or failed.
  call(modem, kMessaging, QStringLiteral("Delete"), {QVariant::fromValue(QDBusObjectPath(path))},
       kCallTimeoutMs, [this, path](const QDBusMessage&) { outgoing_.erase(path); });
}

// --- state --------------------------------------------------------------------------------------

std::u16string ModemManagerBackend::describeState() const {
  QStringList lines;
  lines << (settings_.busAddress.isEmpty() ? QStringLiteral("ModemManager on the system bus")
                                           : QStringLiteral("ModemManager on the bus at ") + settings_.busAddress);
  if (modem_.path.isEmpty()) {
    lines << (settings_.modem.isEmpty() ? QStringLiteral("no modem in use yet (the first one with SMS support will be used)")
                                        : QStringLiteral("no modem in use yet (configured: %1)").arg(settings_.modem));
  } else {
    const QString model = (modem_.manufacturer + QLatin1Char(' ') + modem_.model).trimmed();
    lines << QStringLiteral("modem %1 (%2, IMEI %3) found, %4")
                 .arg(modem_.path, model.isEmpty() ? QStringLiteral("unknown model") : model,
                      modem_.imei.isEmpty() ? QStringLiteral("unknown") : modem_.imei, stateWords(modem_.state));
    QStringList radio;
    radio << (modem_.signal >= 0 ? QStringLiteral("signal %1%").arg(modem_.signal) : QStringLiteral("signal unknown"));
    if (!modem_.operatorName.isEmpty()) radio << QStringLiteral("operator ") + modem_.operatorName;
    const QString registration = registrationWords(modem_.registration);
    if (!registration.isEmpty()) radio << registration;
    lines << radio.join(QStringLiteral(", "));
  }
  lines << (phase_ == Phase::Started    ? QStringLiteral("forwarding SMS")
            : phase_ == Phase::Starting ? QStringLiteral("starting")
                                        : QStringLiteral("not forwarding SMS"));
  int waiting = 0;
  for (const auto& [path, message] : incoming_)
    if (message.stage == Incoming::Stage::Released || message.stage == Incoming::Stage::Offered) ++waiting;
  if (waiting > 0) lines << QStringLiteral("%1 received message(s) waiting for a subscriber").arg(waiting);
  if (!problem_.isEmpty()) lines << QStringLiteral("last problem: ") + problem_;
  return lines.join(QLatin1Char('\n')).toStdU16String();
}

}  // namespace pelnax
