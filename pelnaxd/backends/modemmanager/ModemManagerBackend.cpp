// SPDX-License-Identifier: MIT
#include "ModemManagerBackend.h"

#include "SmsLength.h"

#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QMetaObject>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>
#include <QtDebug>

#include <algorithm>

#include "ModemManagerErrors.h"

#include <ModemManager.h>

namespace pelnax {

namespace {

const QString kService = QStringLiteral(MM_DBUS_SERVICE);
const QString kRoot = QStringLiteral(MM_DBUS_PATH);
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kModem = QStringLiteral(MM_DBUS_INTERFACE_MODEM);
const QString kModem3gpp = QStringLiteral(MM_DBUS_INTERFACE_MODEM_MODEM3GPP);
const QString kMessaging = QStringLiteral(MM_DBUS_INTERFACE_MODEM_MESSAGING);
const QString kSms = QStringLiteral(MM_DBUS_INTERFACE_SMS);

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");

// A Create whose answer did not come is looked for this long among the objects that appear.
constexpr std::chrono::minutes kLostCreateWindow{10};
// ModemManager's "try again later" (its storage is locked by another operation).
const QString kRetry = QStringLiteral(MM_CORE_ERROR_DBUS_PREFIX ".Retry");
constexpr int kDeleteAttempts = 20;
constexpr int kDeleteRetryMs = 100;
// How often the state of a message ModemManager was still sending at a restart is read again,
// and that of an object left from an earlier run.
constexpr int kRecoverReadMs = 200;
constexpr int kLeftoverReadMs = 1000;

// Whether an outgoing SMS object in `state` may still be on its way out: ModemManager 1.20 shows
// one it is sending as "unknown" until the modem answered.
bool mayBeUnderWay(uint state) {
  return state == MM_SMS_STATE_UNKNOWN || state == MM_SMS_STATE_STORED || state == MM_SMS_STATE_SENDING;
}

// Modem changes that come together (disabling: state and registration) are reported as one.
constexpr int kChangeSettleMs = 300;
// Delivery reports waited for at once: the network numbers messages 0-255, so fewer than that
// keeps a report's reference naming one message.
constexpr std::size_t kMostAwaitedReports = 200;
// Where the awaited reports are kept, in the backend's state.
const std::string kAwaitedReportsKey = "modemmanager-reports";

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

QString stateWords(int state) {
  switch (state) {
    case MM_MODEM_STATE_FAILED:
      return QStringLiteral("failed");
    case MM_MODEM_STATE_INITIALIZING:
      return QStringLiteral("initializing");
    case MM_MODEM_STATE_LOCKED:
      return QStringLiteral("locked (the SIM needs its PIN)");
    case MM_MODEM_STATE_DISABLED:
      return QStringLiteral("disabled");
    case MM_MODEM_STATE_DISABLING:
      return QStringLiteral("disabling");
    case MM_MODEM_STATE_ENABLING:
      return QStringLiteral("enabling");
    case MM_MODEM_STATE_ENABLED:
      return QStringLiteral("enabled, not registered");
    case MM_MODEM_STATE_SEARCHING:
      return QStringLiteral("enabled, searching for a network");
    case MM_MODEM_STATE_REGISTERED:
      return QStringLiteral("enabled and registered");
    case MM_MODEM_STATE_DISCONNECTING:
      return QStringLiteral("enabled, disconnecting");
    case MM_MODEM_STATE_CONNECTING:
      return QStringLiteral("enabled, connecting");
    case MM_MODEM_STATE_CONNECTED:
      return QStringLiteral("enabled and connected");
    default:
      return QStringLiteral("in an unknown state");
  }
}

QString registrationWords(int registration) {
  switch (registration) {
    case MM_MODEM_3GPP_REGISTRATION_STATE_IDLE:
      return QStringLiteral("not registered");
    case MM_MODEM_3GPP_REGISTRATION_STATE_HOME:
      return QStringLiteral("registered on its home network");
    case MM_MODEM_3GPP_REGISTRATION_STATE_SEARCHING:
      return QStringLiteral("searching for a network");
    case MM_MODEM_3GPP_REGISTRATION_STATE_DENIED:
      return QStringLiteral("registration denied");
    case MM_MODEM_3GPP_REGISTRATION_STATE_ROAMING:
      return QStringLiteral("roaming");
    case MM_MODEM_3GPP_REGISTRATION_STATE_HOME_SMS_ONLY:
      return QStringLiteral("registered on its home network for SMS only");
    case MM_MODEM_3GPP_REGISTRATION_STATE_ROAMING_SMS_ONLY:
      return QStringLiteral("roaming, for SMS only");
    case MM_MODEM_3GPP_REGISTRATION_STATE_EMERGENCY_ONLY:
      return QStringLiteral("emergency calls only");
    case MM_MODEM_3GPP_REGISTRATION_STATE_HOME_CSFB_NOT_PREFERRED:
      return QStringLiteral("registered on its home network");
    case MM_MODEM_3GPP_REGISTRATION_STATE_ROAMING_CSFB_NOT_PREFERRED:
      return QStringLiteral("roaming");
    case MM_MODEM_3GPP_REGISTRATION_STATE_ATTACHED_RLOS:
      return QStringLiteral("attached for restricted local services only");
    default:
      return {};
  }
}

// Whether the modem can reach the network's SMS service in this registration state.
bool registered(int registration) {
  switch (registration) {
    case MM_MODEM_3GPP_REGISTRATION_STATE_HOME:
    case MM_MODEM_3GPP_REGISTRATION_STATE_ROAMING:
    case MM_MODEM_3GPP_REGISTRATION_STATE_HOME_SMS_ONLY:
    case MM_MODEM_3GPP_REGISTRATION_STATE_ROAMING_SMS_ONLY:
    case MM_MODEM_3GPP_REGISTRATION_STATE_HOME_CSFB_NOT_PREFERRED:
    case MM_MODEM_3GPP_REGISTRATION_STATE_ROAMING_CSFB_NOT_PREFERRED:
      return true;
    default:
      return false;
  }
}

QString failedReasonWords(int reason) {
  switch (reason) {
    case MM_MODEM_STATE_FAILED_REASON_SIM_MISSING:
      return QStringLiteral("no SIM card is inserted");
    case MM_MODEM_STATE_FAILED_REASON_SIM_ERROR:
      return QStringLiteral("the SIM card is unusable (for example blocked for good after wrong PUKs)");
    case MM_MODEM_STATE_FAILED_REASON_UNKNOWN_CAPABILITIES:
      return QStringLiteral("ModemManager cannot tell what the modem can do (unknown capabilities)");
    case MM_MODEM_STATE_FAILED_REASON_ESIM_WITHOUT_PROFILES:
      return QStringLiteral("its eSIM has no profile installed");
    default:
      return QStringLiteral("ModemManager reports it as unusable");
  }
}

// What a status report's delivery state (MMSmsDeliveryState: TP-ST of 3GPP TS 23.040, or a
// 3GPP2 value) means for the message.
enum class Delivery {
  Pending,       // no report yet, or the network still tries
  Delivered,     // the phone has it
  Unconfirmed,   // the network is done with it, and cannot say that the phone has it
  NotDelivered,  // the network gave up
};

Delivery deliveryOf(uint state) {
  if (state == MM_SMS_DELIVERY_STATE_COMPLETED_RECEIVED) return Delivery::Delivered;
  if (state < MM_SMS_DELIVERY_STATE_TEMPORARY_ERROR_CONGESTION) return Delivery::Unconfirmed;
  if (state < MM_SMS_DELIVERY_STATE_ERROR_REMOTE_PROCEDURE) return Delivery::Pending;
  // Permanent errors, and temporary ones the centre no longer retries; values up to 0x7F the
  // centre may define itself. 0x80-0xFF are reserved: no word on the phone.
  if (state < 0x80) return Delivery::NotDelivered;
  if (state < MM_SMS_DELIVERY_STATE_UNKNOWN) return Delivery::Unconfirmed;
  if (state == MM_SMS_DELIVERY_STATE_UNKNOWN) return Delivery::Pending;
  // 3GPP2: permanent problems first, the temporary ones from 0x300 on.
  if (state < MM_SMS_DELIVERY_STATE_TEMPORARY_NETWORK_PROBLEM_ADDRESS_VACANT) return Delivery::NotDelivered;
  return Delivery::Pending;
}

// ModemManager's own name of a 3GPP delivery state (as mmcli shows it), from the header's name.
QString deliveryStateName(uint state) {
  auto nick = [](const char* name) {
    return QString::fromLatin1(name).toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
  };
#define TELVRA_MM_DELIVERY_STATE(name) \
  case MM_SMS_DELIVERY_STATE_##name:   \
    return nick(#name);
  switch (state) {
    TELVRA_MM_DELIVERY_STATE(COMPLETED_RECEIVED)
    TELVRA_MM_DELIVERY_STATE(COMPLETED_FORWARDED_UNCONFIRMED)
    TELVRA_MM_DELIVERY_STATE(COMPLETED_REPLACED_BY_SC)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_ERROR_CONGESTION)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_ERROR_SME_BUSY)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_ERROR_NO_RESPONSE_FROM_SME)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_ERROR_SERVICE_REJECTED)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_ERROR_QOS_NOT_AVAILABLE)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_ERROR_IN_SME)
    TELVRA_MM_DELIVERY_STATE(ERROR_REMOTE_PROCEDURE)
    TELVRA_MM_DELIVERY_STATE(ERROR_INCOMPATIBLE_DESTINATION)
    TELVRA_MM_DELIVERY_STATE(ERROR_CONNECTION_REJECTED)
    TELVRA_MM_DELIVERY_STATE(ERROR_NOT_OBTAINABLE)
    TELVRA_MM_DELIVERY_STATE(ERROR_QOS_NOT_AVAILABLE)
    TELVRA_MM_DELIVERY_STATE(ERROR_NO_INTERWORKING_AVAILABLE)
    TELVRA_MM_DELIVERY_STATE(ERROR_VALIDITY_PERIOD_EXPIRED)
    TELVRA_MM_DELIVERY_STATE(ERROR_DELETED_BY_ORIGINATING_SME)
    TELVRA_MM_DELIVERY_STATE(ERROR_DELETED_BY_SC_ADMINISTRATION)
    TELVRA_MM_DELIVERY_STATE(ERROR_MESSAGE_DOES_NOT_EXIST)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_FATAL_ERROR_CONGESTION)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_FATAL_ERROR_SME_BUSY)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_FATAL_ERROR_NO_RESPONSE_FROM_SME)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_FATAL_ERROR_SERVICE_REJECTED)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_FATAL_ERROR_QOS_NOT_AVAILABLE)
    TELVRA_MM_DELIVERY_STATE(TEMPORARY_FATAL_ERROR_IN_SME)
    default:
      return QStringLiteral("0x%1").arg(state, 2, 16, QLatin1Char('0'));
  }
#undef TELVRA_MM_DELIVERY_STATE
}

// Why the network did not deliver it, in words, with the state's name.
QString notDeliveredReason(uint state) {
  QString words;
  switch (state) {
    case MM_SMS_DELIVERY_STATE_ERROR_REMOTE_PROCEDURE:
      words = QStringLiteral("an error in the network");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_INCOMPATIBLE_DESTINATION:
      words = QStringLiteral("the recipient's phone cannot take it");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_CONNECTION_REJECTED:
      words = QStringLiteral("the recipient's phone refused it");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_NOT_OBTAINABLE:
      words = QStringLiteral("the recipient cannot be reached");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_QOS_NOT_AVAILABLE:
    case MM_SMS_DELIVERY_STATE_TEMPORARY_FATAL_ERROR_QOS_NOT_AVAILABLE:
      words = QStringLiteral("the network could not give it the quality of service it needs");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_NO_INTERWORKING_AVAILABLE:
      words = QStringLiteral("the recipient's network cannot be reached from the sender's");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_VALIDITY_PERIOD_EXPIRED:
      words = QStringLiteral("its validity period ran out before the phone could be reached");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_DELETED_BY_ORIGINATING_SME:
      words = QStringLiteral("it was deleted on the sending side");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_DELETED_BY_SC_ADMINISTRATION:
      words = QStringLiteral("the service centre's administration deleted it");
      break;
    case MM_SMS_DELIVERY_STATE_ERROR_MESSAGE_DOES_NOT_EXIST:
      words = QStringLiteral("the service centre no longer has it");
      break;
    case MM_SMS_DELIVERY_STATE_TEMPORARY_FATAL_ERROR_CONGESTION:
      words = QStringLiteral("the network was congested, and the service centre stopped trying");
      break;
    case MM_SMS_DELIVERY_STATE_TEMPORARY_FATAL_ERROR_SME_BUSY:
      words = QStringLiteral("the recipient's phone was busy, and the service centre stopped trying");
      break;
    case MM_SMS_DELIVERY_STATE_TEMPORARY_FATAL_ERROR_NO_RESPONSE_FROM_SME:
      words = QStringLiteral("the recipient's phone did not answer, and the service centre stopped trying");
      break;
    case MM_SMS_DELIVERY_STATE_TEMPORARY_FATAL_ERROR_SERVICE_REJECTED:
      words = QStringLiteral("the service was refused, and the service centre stopped trying");
      break;
    case MM_SMS_DELIVERY_STATE_TEMPORARY_FATAL_ERROR_IN_SME:
      words = QStringLiteral("an error in the recipient's phone, and the service centre stopped trying");
      break;
    default:
      words = QStringLiteral("a permanent error");
      break;
  }
  return QStringLiteral("the network could not deliver it to the phone: %1 (delivery state %2)")
      .arg(words, deliveryStateName(state));
}

// Whether a report's recipient is the message's: the network may give the number in another
// format (international or national), so the digits are compared from the end.
bool sameRecipient(const QString& a, const QString& b) {
  auto digits = [](const QString& number) {
    QString out;
    for (QChar c : number)
      if (c.isDigit()) out += c;
    return out;
  };
  const QString x = digits(a);
  const QString y = digits(b);
  if (x.isEmpty() || y.isEmpty()) return false;
  if (x == y) return true;
  constexpr int kSubscriberDigits = 8;
  return x.size() >= kSubscriberDigits && y.size() >= kSubscriberDigits &&
         x.right(kSubscriberDigits) == y.right(kSubscriberDigits);
}

QString errorText(const QString& what, const modemmanager::CallError& error, int timeoutMs) {
  return modemmanager::explainError(what, error, timeoutMs / 1000);
}

bool failed(const QDBusMessage& reply) { return reply.type() != QDBusMessage::ReplyMessage; }

bool noReply(const QDBusMessage& reply) {
  return failed(reply) && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply");
}

bool isNotFound(const QDBusMessage& reply) {
  return reply.errorName() == QLatin1String(MM_CORE_ERROR_DBUS_PREFIX ".NotFound") ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
}

// What the record and the matching of lost objects keep of a text: not the text itself.
QString hashOf(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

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

QString objectPath(const QVariant& value) { return qdbus_cast<QDBusObjectPath>(value).path(); }

}  // namespace

std::unique_ptr<Backend> makeModemManagerBackend(const ModemManagerSettings& settings,
                                                 [[maybe_unused]] QObject* parent) {
  return std::make_unique<ModemManagerBackend>(settings);
}

ModemManagerBackend::ModemManagerBackend(ModemManagerSettings settings, ModemManagerTimings timings)
    : settings_(std::move(settings)),
      timings_(timings),
      connectionName_(settings_.busAddress.isEmpty()
                          ? QString()
                          : QStringLiteral("pelnax-modemmanager-") + QUuid::createUuid().toString(QUuid::Id128)),
      bus_(settings_.busAddress.isEmpty() ? QDBusConnection::systemBus()
                                          : QDBusConnection::connectToBus(settings_.busAddress, connectionName_)) {
  changeReport_ = new QTimer(this);
  changeReport_->setSingleShot(true);
  connect(changeReport_, &QTimer::timeout, this, [this] { reportModemChanges(reportedModem_); });
  if (!bus_.isConnected()) return;
  // Signals only from ModemManager's current owner; QtDBus follows the name for us.
  bus_.connect(kService, kRoot, kObjectManager, QStringLiteral("InterfacesRemoved"), this,
               SLOT(onSignal(QDBusMessage)));
  bus_.connect(kService, QString(), kMessaging, QStringLiteral(MM_MODEM_MESSAGING_SIGNAL_ADDED), this,
               SLOT(onSignal(QDBusMessage)));
  bus_.connect(kService, QString(), kMessaging, QStringLiteral(MM_MODEM_MESSAGING_SIGNAL_DELETED), this,
               SLOT(onSignal(QDBusMessage)));
  bus_.connect(kService, QString(), kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(onSignal(QDBusMessage)));
  serviceWatcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(serviceWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) {
            ++ownerChanges_;
            const QString was = owner_;
            owner_ = newOwner;
            // Another ModemManager has other objects: the modem and the messages are gone.
            if (newOwner.isEmpty() || (!was.isEmpty() && newOwner != was)) {
              lose(QStringLiteral("ModemManager has stopped, and with it the modem %1. Start it again "
                                  "(systemctl start ModemManager), then start the SMS service.")
                       .arg(modem_.path));
            }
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
  const bool toBus = interface == QLatin1String("org.freedesktop.DBus");
  QDBusMessage message = QDBusMessage::createMethodCall(toBus ? kBusService : kService, path, interface, member);
  message.setArguments(args);
  const auto sentAt = std::chrono::steady_clock::now();
  const std::uint64_t changes = ownerChanges_;
  const QString owner = owner_;
  // The watcher reports from the event loop, also for a call that failed at once.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, timeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, watcher, done = std::move(done), sentAt, changes, owner, timeoutMs] {
            watcher->deleteLater();
            const QDBusMessage reply = watcher->reply();
            CallError error;
            if (failed(reply)) {
              error.name = reply.errorName();
              error.message = reply.errorMessage();
              error.timeLimitReached = std::chrono::steady_clock::now() - sentAt + std::chrono::milliseconds(100) >=
                                       std::chrono::milliseconds(timeoutMs);
              error.modemManagerLeft = ownerChanges_ != changes;
            }
            if (!noReply(reply) || error.timeLimitReached || error.modemManagerLeft || owner.isEmpty())
              return done(reply, error);
            // The bus gave up on the call early: when ModemManager leaves, the bus answers its
            // calls before this connection hears of the name. The bus's own answer, which comes
            // after it has dealt with the leaving, says whether it did.
            QDBusMessage ask =
                QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, QStringLiteral("GetNameOwner"));
            ask.setArguments({kService});
            auto* check = new QDBusPendingCallWatcher(bus_.asyncCall(ask, timings_.callMs), this);
            connect(check, &QDBusPendingCallWatcher::finished, this, [check, done, reply, error, owner]() mutable {
              check->deleteLater();
              const QDBusMessage answer = check->reply();
              error.modemManagerLeft = answer.type() == QDBusMessage::ReplyMessage
                                           ? answer.arguments().value(0).toString() != owner
                                           : modemmanager::isNotRunningError(answer.errorName());
              done(reply, error);
            });
          });
}

// --- start and stop ---------------------------------------------------------------------------

void ModemManagerBackend::start() {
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
  loadAwaitedReports();
  const std::uint64_t generation = ++generation_;
  if (!bus_.isConnected()) {
    const QString where = settings_.busAddress.isEmpty() ? QStringLiteral("the system bus")
                                                         : QStringLiteral("the bus at ") + settings_.busAddress;
    const QString reason =
        QStringLiteral("Cannot reach ModemManager: no connection to %1 (%2).").arg(where, bus_.lastError().message());
    QMetaObject::invokeMethod(
        this,
        [this, generation, reason] {
          if (generation == generation_) failStart(reason);
        },
        Qt::QueuedConnection);
    return;
  }
  // Asked of ModemManager first: on a system bus that starts it on demand, this starts it.
  call(
      kRoot, kObjectManager, QStringLiteral("GetManagedObjects"), {}, timings_.callMs,
      [this, generation](const QDBusMessage& reply, const CallError& error) {
        if (generation != generation_) return;
        if (failed(reply))
          return failStart(errorText(QStringLiteral("No modem with SMS support is available"), error, timings_.callMs));
        // Which ModemManager answered: its objects and the record's belong to it.
        call(kBusPath, kBusService, QStringLiteral("GetNameOwner"), {kService}, timings_.callMs,
             [this, generation, reply](const QDBusMessage& owner, const CallError&) {
               if (generation != generation_) return;
               if (!failed(owner)) owner_ = owner.arguments().value(0).toString();
               managedObjectsArrived(generation, reply);
             });
      });
}

void ModemManagerBackend::managedObjectsArrived(std::uint64_t generation, const QDBusMessage& reply) {
  if (generation != generation_) return;
  const auto objects = qdbus_cast<ManagedObjects>(reply.arguments().value(0));
  QString chosen;
  QString lockedModem;
  QString failedModem;
  int failedReason = MM_MODEM_STATE_FAILED_REASON_NONE;
  for (auto it = objects.begin(); it != objects.end(); ++it) {
    const QVariantMap modem = it.value().value(kModem);
    if (!it.value().contains(kModem)) continue;
    const QString path = it.key().path();
    const bool wanted =
        settings_.modem.isEmpty() || settings_.modem == path ||
        settings_.modem == modem.value(QStringLiteral(MM_MODEM_PROPERTY_EQUIPMENTIDENTIFIER)).toString();
    if (!wanted) continue;
    const int state = modem.value(QStringLiteral(MM_MODEM_PROPERTY_STATE)).toInt();
    if (state == MM_MODEM_STATE_LOCKED) lockedModem = path;
    if (state == MM_MODEM_STATE_FAILED) {
      failedModem = path;
      failedReason = modem.value(QStringLiteral(MM_MODEM_PROPERTY_STATEFAILEDREASON)).toInt();
    }
    if (!it.value().contains(kMessaging)) continue;
    chosen = path;
    modem_ = ModemInfo{};
    modem_.path = path;
    updateModem(kModem, modem);
    updateModem(kModem3gpp, it.value().value(kModem3gpp));
    break;
  }
  if (chosen.isEmpty()) {
    if (!failedModem.isEmpty()) {
      // A failed modem offers no messaging: say why it failed rather than that it cannot.
      return failStart(QStringLiteral("No modem with SMS support is available: the modem %1 cannot be used: %2.")
                           .arg(failedModem, failedReasonWords(failedReason)));
    }
    if (!lockedModem.isEmpty()) {
      return failStart(
          QStringLiteral(
              "No modem with SMS support is available: the SIM of modem %1 is "
              "locked. Unlock it with its PIN: mmcli -m %1 names its SIM, mmcli -i SIM --pin=PIN unlocks it.")
              .arg(lockedModem));
    }
    if (!settings_.modem.isEmpty()) {
      return failStart(QStringLiteral("No modem with SMS support is available: ModemManager has no modem "
                                      "\"%1\" with messaging (setting [modemmanager] modem). mmcli -L "
                                      "lists the modems it knows.")
                           .arg(settings_.modem));
    }
    return failStart(
        QStringLiteral("No modem with SMS support is available: ModemManager knows no modem "
                       "that can send SMS. Connect a modem or phone and check with mmcli -L."));
  }

  if (modem_.state >= MM_MODEM_STATE_ENABLED) return becomeReady();
  if (modem_.state == MM_MODEM_STATE_FAILED) {
    return failStart(
        QStringLiteral("The modem %1 cannot be used: %2.").arg(modem_.path, failedReasonWords(modem_.failedReason)));
  }
  call(modem_.path, kModem, QStringLiteral(MM_MODEM_METHOD_ENABLE), {true}, timings_.enableMs,
       [this, generation](const QDBusMessage& reply, const CallError& error) {
         if (generation != generation_) return;
         if (failed(reply)) {
           return failStart(errorText(QStringLiteral("The modem %1 could not be enabled").arg(modem_.path), error,
                                      timings_.enableMs));
         }
         modem_.state = std::max(modem_.state, static_cast<int>(MM_MODEM_STATE_ENABLED));
         becomeReady();
       });
}

void ModemManagerBackend::becomeReady() {
  const std::uint64_t generation = generation_;
  // ModemManager asks polkit only for the calls that change messages (Create, Delete, Send):
  // listing them proves nothing. Deleting an object that does not exist, and creating one
  // without a text, are asked like a send and then refused for what they are.
  call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_DELETE),
       {QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))}, timings_.callMs,
       [this, generation](const QDBusMessage& reply, const CallError& error) {
         if (generation != generation_) return;
         if (failed(reply) && modemmanager::isAuthorizationError(reply.errorName())) {
           return failStart(errorText(QStringLiteral("The modem %1 cannot be used for SMS").arg(modem_.path), error,
                                      timings_.callMs));
         }
         checkAccess(generation);
       });
}

void ModemManagerBackend::checkAccess(std::uint64_t generation) {
  call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_CREATE), {QVariantMap{}}, timings_.callMs,
       [this, generation](const QDBusMessage& reply, const CallError& error) {
         if (generation != generation_) return;
         if (failed(reply) && modemmanager::isAuthorizationError(reply.errorName())) {
           return failStart(errorText(QStringLiteral("The modem %1 cannot be used for SMS").arg(modem_.path), error,
                                      timings_.callMs));
         }
         if (!failed(reply)) {
           // Never seen: a ModemManager that makes an empty message. It was ours to delete.
           const QString made = objectPath(reply.arguments().value(0));
           if (!made.isEmpty())
             call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_DELETE),
                  {QVariant::fromValue(QDBusObjectPath(made))}, timings_.callMs,
                  [](const QDBusMessage&, const CallError&) {});
         }
         call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_LIST), {}, timings_.callMs,
              [this, generation](const QDBusMessage& listed, const CallError&) {
                if (generation != generation_) return;
                accessChecked(generation, listed);
              });
       });
}

void ModemManagerBackend::accessChecked(std::uint64_t generation, const QDBusMessage& listed) {
  if (generation != generation_) return;
  phase_ = Phase::Started;
  problem_.clear();
  warning_.clear();
  reportedModem_ = modem_;
  if (listener()) listener()->backendReady();
  offerReleased();             // forwarding again: what nobody took before gets another chance
  if (failed(listed)) return;  // the next offer lists again
  QStringList paths;
  for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(listed.arguments().value(0)))
    paths << path.path();
  cleanUpLeftovers(paths);
  readListed(listed);
}

void ModemManagerBackend::failStart(const QString& reason) {
  phase_ = Phase::Stopped;
  problem_ = reason;
  if (listener()) listener()->backendStartFailed(BackendFailure{reason.toStdU16String()});
}

void ModemManagerBackend::stop() {
  phase_ = Phase::Stopped;
  ++generation_;
  recovering_.clear();
  changeReport_->stop();
}

void ModemManagerBackend::lose(const QString& reason) {
  const Phase was = phase_;
  if (was == Phase::Stopped && modem_.path.isEmpty()) return;
  phase_ = Phase::Stopped;
  ++generation_;
  recovering_.clear();
  problem_ = reason;
  modem_ = ModemInfo{};
  incoming_.clear();
  tokens_.clear();
  changeReport_->stop();
  // ModemManager's objects went with it; ours were never stored on the modem.
  leftovers_.clear();
  lostCreates_.clear();
  writeRecord();
  if (!listener()) return;
  if (was == Phase::Starting)
    listener()->backendStartFailed(BackendFailure{reason.toStdU16String()});
  else if (was == Phase::Started)
    listener()->backendLost(BackendFailure{reason.toStdU16String()});
}

void ModemManagerBackend::problem(const QString& reason) {
  warning_ = reason;
  qWarning().noquote() << QStringLiteral("pelnaxd: ") + reason;
  if (listener()) listener()->backendProblem(BackendFailure{reason.toStdU16String()});
}

// --- signals ------------------------------------------------------------------------------------

void ModemManagerBackend::onSignal(const QDBusMessage& message) {
  const QString member = message.member();
  const QVariantList args = message.arguments();
  if (member == QLatin1String("InterfacesRemoved")) {
    const QString path = objectPath(args.value(0));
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
  if (member == QLatin1String(MM_MODEM_MESSAGING_SIGNAL_ADDED)) {
    const QString path = objectPath(args.value(0));
    const bool received = args.value(1).toBool();
    if (received && phase_ == Phase::Started && !incoming_.count(path) && !outgoing_.count(path)) readMessage(path);
    if (!received) findLostCreate(path);
    return;
  }
  if (member == QLatin1String(MM_MODEM_MESSAGING_SIGNAL_DELETED)) {
    const QString path = objectPath(args.value(0));
    forget(path);
    if (leftovers_.erase(path)) writeRecord();
    return;
  }
  if (member == QLatin1String("PropertiesChanged")) {
    const QString interface = args.value(0).toString();
    const auto changed = qdbus_cast<QVariantMap>(args.value(1));
    if (message.path() == modem_.path && !modem_.path.isEmpty()) {
      if (phase_ == Phase::Started && !changeReport_->isActive()) {
        reportedModem_ = modem_;
        changeReport_->start(kChangeSettleMs);
      } else if (phase_ == Phase::Started) {
        // Compared with the best seen since the changes began: a registration that was reached
        // and lost again meanwhile is still lost.
        if (modem_.state >= MM_MODEM_STATE_ENABLED && reportedModem_.state < MM_MODEM_STATE_ENABLED)
          reportedModem_.state = modem_.state;
        if (registered(modem_.registration)) reportedModem_.registration = modem_.registration;
        if (!modem_.sim.isEmpty() && modem_.sim != QLatin1String("/")) reportedModem_.sim = modem_.sim;
      }
      updateModem(interface, changed);
      return;
    }
    if (interface != kSms) return;
    const auto sent = outgoing_.find(message.path());
    if (sent != outgoing_.end()) {
      // A message whose Send ended without an answer: once the modem is done with it, so are we.
      const QString stateName = QStringLiteral(MM_SMS_PROPERTY_STATE);
      if (sent->second.settling && changed.contains(stateName))
        sentObjectSettled(message.path(), changed.value(stateName).toUInt());
      return;
    }
    // A multipart message changes while its parts arrive: read it again until it is whole.
    const auto it = incoming_.find(message.path());
    if (it != incoming_.end() && it->second.stage == Incoming::Stage::Receiving) {
      it->second.stage = Incoming::Stage::Reading;
      call(message.path(), kProperties, QStringLiteral("GetAll"), {kSms}, timings_.callMs,
           [this, path = message.path()](const QDBusMessage& reply, const CallError&) {
             messagePropertiesArrived(path, reply);
           });
    }
  }
}

void ModemManagerBackend::updateModem(const QString& interface, const QVariantMap& properties) {
  auto has = [&](const char* name) { return properties.contains(QLatin1String(name)); };
  auto value = [&](const char* name) { return properties.value(QLatin1String(name)); };
  if (interface == kModem) {
    if (has(MM_MODEM_PROPERTY_MANUFACTURER)) modem_.manufacturer = value(MM_MODEM_PROPERTY_MANUFACTURER).toString();
    if (has(MM_MODEM_PROPERTY_MODEL)) modem_.model = value(MM_MODEM_PROPERTY_MODEL).toString();
    if (has(MM_MODEM_PROPERTY_EQUIPMENTIDENTIFIER))
      modem_.imei = value(MM_MODEM_PROPERTY_EQUIPMENTIDENTIFIER).toString();
    if (has(MM_MODEM_PROPERTY_STATE)) modem_.state = value(MM_MODEM_PROPERTY_STATE).toInt();
    if (has(MM_MODEM_PROPERTY_STATEFAILEDREASON))
      modem_.failedReason = value(MM_MODEM_PROPERTY_STATEFAILEDREASON).toInt();
    if (has(MM_MODEM_PROPERTY_SIGNALQUALITY)) modem_.signal = signalPercent(value(MM_MODEM_PROPERTY_SIGNALQUALITY));
    if (has(MM_MODEM_PROPERTY_SIM)) modem_.sim = objectPath(value(MM_MODEM_PROPERTY_SIM));
  } else if (interface == kModem3gpp) {
    if (has(MM_MODEM_MODEM3GPP_PROPERTY_OPERATORNAME))
      modem_.operatorName = value(MM_MODEM_MODEM3GPP_PROPERTY_OPERATORNAME).toString();
    if (has(MM_MODEM_MODEM3GPP_PROPERTY_REGISTRATIONSTATE))
      modem_.registration = value(MM_MODEM_MODEM3GPP_PROPERTY_REGISTRATIONSTATE).toInt();
  }
}

void ModemManagerBackend::reportModemChanges(const ModemInfo& before) {
  if (phase_ != Phase::Started) return;
  const ModemInfo& now = modem_;
  const bool wasUsable = before.state >= MM_MODEM_STATE_ENABLED;
  const bool usable = now.state >= MM_MODEM_STATE_ENABLED;
  const bool simThere = !now.sim.isEmpty() && now.sim != QLatin1String("/");
  const bool simWasThere = !before.sim.isEmpty() && before.sim != QLatin1String("/");
  const QString stays =
      QStringLiteral(" The SMS service stays started; messages sent meanwhile fail with the modem's reason.");
  if (simWasThere && !simThere) {
    return problem(QStringLiteral("The SIM card of modem %1 was removed: it sends and receives no SMS until a SIM is "
                                  "inserted.")
                       .arg(now.path) +
                   stays);
  }
  if (wasUsable && !usable) {
    if (now.state == MM_MODEM_STATE_FAILED) {
      return problem(
          QStringLiteral("The modem %1 can no longer be used: %2.").arg(now.path, failedReasonWords(now.failedReason)) +
          stays);
    }
    if (now.state == MM_MODEM_STATE_LOCKED) {
      return problem(QStringLiteral("The SIM of modem %1 is locked: unlock it with its PIN (mmcli -m %1 names its SIM, "
                                    "mmcli -i SIM --pin=PIN unlocks it).")
                         .arg(now.path) +
                     stays);
    }
    if (now.state == MM_MODEM_STATE_DISABLED || now.state == MM_MODEM_STATE_DISABLING) {
      return problem(
          QStringLiteral("The modem %1 was disabled by another program: it sends and receives no SMS until it "
                         "is enabled again (Stop and Start the SMS service enable it, or mmcli -m %1 -e).")
              .arg(now.path) +
          stays);
    }
    return problem(QStringLiteral("The modem %1 is %2: it sends and receives no SMS meanwhile.")
                       .arg(now.path, stateWords(now.state)) +
                   stays);
  }
  if (usable && registered(before.registration) && !registered(now.registration) && now.registration >= 0) {
    const QString words = registrationWords(now.registration);
    return problem(QStringLiteral("The modem %1 lost its network registration (%2): messages cannot be sent or "
                                  "received until it registers again.")
                       .arg(now.path, words.isEmpty() ? QStringLiteral("state unknown") : words) +
                   stays);
  }
}

// --- received messages --------------------------------------------------------------------------

void ModemManagerBackend::scanMessages() {
  if (modem_.path.isEmpty()) return;
  const std::uint64_t generation = generation_;
  call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_LIST), {}, timings_.callMs,
       [this, generation](const QDBusMessage& reply, const CallError&) {
         if (generation != generation_ || failed(reply)) return;  // the next offer lists again
         readListed(reply);
       });
}

void ModemManagerBackend::readListed(const QDBusMessage& reply) {
  for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0))) {
    if (!incoming_.count(path.path()) && !outgoing_.count(path.path()) && !leftovers_.count(path.path()))
      readMessage(path.path());
  }
}

void ModemManagerBackend::readMessage(const QString& path) {
  incoming_[path] = Incoming{};
  call(path, kProperties, QStringLiteral("GetAll"), {kSms}, timings_.callMs,
       [this, path](const QDBusMessage& reply, const CallError&) { messagePropertiesArrived(path, reply); });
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
  const uint type = properties.value(QStringLiteral(MM_SMS_PROPERTY_PDUTYPE)).toUInt();
  const uint state = properties.value(QStringLiteral(MM_SMS_PROPERTY_STATE)).toUInt();
  if (type == MM_SMS_PDU_TYPE_STATUS_REPORT) {
    message.stage = Incoming::Stage::NotIncoming;
    return reportArrived(path, properties);
  }
  if (type != MM_SMS_PDU_TYPE_DELIVER) {
    message.stage = Incoming::Stage::NotIncoming;  // a draft or a sent message of another program
    return;
  }
  if (state == MM_SMS_STATE_RECEIVING) {
    message.stage = Incoming::Stage::Receiving;
    return;
  }
  if (state != MM_SMS_STATE_RECEIVED) {
    message.stage = Incoming::Stage::NotIncoming;
    return;
  }
  message.sender = properties.value(QStringLiteral(MM_SMS_PROPERTY_NUMBER)).toString();
  message.text = properties.value(QStringLiteral(MM_SMS_PROPERTY_TEXT)).toString();
  if (phase_ == Phase::Started)
    offer(path, message);
  else
    message.stage = Incoming::Stage::Released;  // offered once forwarding resumes
}

void ModemManagerBackend::offer(const QString& path, Incoming& message) {
  message.stage = Incoming::Stage::Offered;
  message.token = nextToken_++;
  tokens_[message.token] = path;
  if (listener())
    listener()->messageReceived(
        IncomingSms{message.token, message.sender.toStdU16String(), message.text.toStdU16String()});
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

void ModemManagerBackend::deleteReceived(const QString& path, int attempt) {
  if (modem_.path.isEmpty()) return;
  call(
      modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_DELETE),
      {QVariant::fromValue(QDBusObjectPath(path))}, timings_.callMs,
      [this, path, attempt, generation = generation_](const QDBusMessage& reply, const CallError& error) {
        if (!failed(reply) || isNotFound(reply)) {
          undeletedReason_.clear();
          return forget(path);
        }
        // Deleting several at once, ModemManager finds the storage locked by the one before.
        if (reply.errorName() == kRetry && attempt < kDeleteAttempts) {
          QTimer::singleShot(kDeleteRetryMs, this, [this, path, attempt, generation] {
            const auto it = incoming_.find(path);
            if (generation == generation_ && it != incoming_.end() && it->second.stage == Incoming::Stage::Acknowledged)
              deleteReceived(path, attempt + 1);
          });
          return;
        }
        // Taken but not deleted: never offered again; the next offer tries to delete it again.
        // Said once until a delete succeeds again: the modem's storage fills up meanwhile.
        const QString reason = errorText(QStringLiteral("A received message that was shown could not be deleted "
                                                        "from the modem %1")
                                             .arg(modem_.path),
                                         error, timings_.callMs);
        if (reason == undeletedReason_) return;
        undeletedReason_ = reason;
        problem(reason + QStringLiteral(" It stays on the modem, and the modem's storage for received "
                                        "messages fills up; it is deleted once this is put right."));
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
  QMetaObject::invokeMethod(
      this,
      [this, generation] {
        if (generation != generation_ || phase_ != Phase::Started) return;
        offerReleased();
        scanMessages();
      },
      Qt::QueuedConnection);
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
    QMetaObject::invokeMethod(
        this,
        [this, id] {
          // Nothing left: it goes once the modem is in use again.
          if (listener())
            listener()->messageDeferred(id, BackendFailure{u"The modem is not in use: start the SMS service first."});
        },
        Qt::QueuedConnection);
    return;
  }
  const QString number = QString::fromStdU16String(recipient);
  const QString body = QString::fromStdU16String(text);
  // ModemManager sends the parts one after the other, each waiting for the network.
  const auto parts = static_cast<int>(std::min(smsLength(text).parts, kMostParts));
  const int sendMs = timings_.sendMs + parts * timings_.sendPerPartMs;
  // Create's documented property names.
  QVariantMap properties{{QStringLiteral("number"), number}, {QStringLiteral("text"), body}};
  if (settings_.deliveryReports) properties.insert(QStringLiteral("delivery-report-request"), true);
  call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_CREATE), {properties}, timings_.callMs,
       [this, id, number, textHash = hashOf(body), owner = owner_, sendMs](const QDBusMessage& reply,
                                                                           const CallError& error) {
         sendCreated(id, number, textHash, owner, sendMs, reply, error);
       });
}

void ModemManagerBackend::sendCreated(std::int32_t id, const QString& number, const QString& textHash,
                                      const QString& owner, int sendMs, const QDBusMessage& reply,
                                      const CallError& error) {
  if (failed(reply)) {
    // Send() was never called: the message is not sent, whatever else happened.
    if (modemmanager::outcomeUnknown(modemmanager::classify(error)) && !error.modemManagerLeft &&
        !modem_.path.isEmpty()) {
      // ModemManager may have made the object without our hearing of it: look for it now and
      // among those that appear later.
      lostCreates_.push_back({owner, number, textHash, std::chrono::steady_clock::now() + kLostCreateWindow});
      call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_LIST), {}, timings_.callMs,
           [this](const QDBusMessage& listed, const CallError&) {
             if (failed(listed)) return;
             for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(listed.arguments().value(0)))
               findLostCreate(path.path());
           });
    }
    if (listener())
      listener()->messageFailed(
          id,
          BackendFailure{(errorText(QStringLiteral("The modem could not take the message"), error, timings_.callMs) +
                          QStringLiteral(" It was not sent."))
                             .toStdU16String()});
    return;
  }
  const QString path = objectPath(reply.arguments().value(0));
  outgoing_[path] = Outgoing{id, owner, number, textHash, false, false, sendMs};
  writeRecord();
  // The message store keeps the object's path: after a restart, its state tells the fate.
  if (listener()) listener()->messageHandle(id, path.toStdString());
  call(path, kSms, QStringLiteral(MM_SMS_METHOD_SEND), {}, sendMs,
       [this, path](const QDBusMessage& sent, const CallError& error) { sendFinished(path, sent, error); });
}

void ModemManagerBackend::recover(std::int32_t id, const std::string& handle) {
  const QString path = QString::fromStdString(handle);
  if (!path.startsWith(QLatin1String(MM_DBUS_PATH "/SMS/")) || modem_.path.isEmpty()) {
    QMetaObject::invokeMethod(
        this, [this, id] { recoveredUncertain(id, QStringLiteral("ModemManager's SMS object for it is not known.")); },
        Qt::QueuedConnection);
    return;
  }
  recovering_.insert(path);
  readRecovered(id, path, QDeadlineTimer(timings_.sendMs));
}

// ModemManager goes on with a send when the daemon that asked for it dies, so the object may
// still be under way: ModemManager 1.20 shows such an object as "unknown" until the modem has
// answered ("sending" and "stored" are taken alike). Read again until it is sent or the send's
// own time is up.
void ModemManagerBackend::readRecovered(std::int32_t id, const QString& path, QDeadlineTimer deadline) {
  call(path, kProperties, QStringLiteral("GetAll"), {kSms}, timings_.callMs,
       [this, id, path, deadline, generation = generation_](const QDBusMessage& state, const CallError&) {
         if (generation != generation_) return;
         const auto properties = failed(state) ? QVariantMap() : qdbus_cast<QVariantMap>(state.arguments().value(0));
         const uint smsState = properties.value(QStringLiteral(MM_SMS_PROPERTY_STATE)).toUInt();
         if (!failed(state) && mayBeUnderWay(smsState) && !deadline.hasExpired()) {
           QTimer::singleShot(kRecoverReadMs, this, [this, id, path, deadline, generation] {
             if (generation == generation_) readRecovered(id, path, deadline);
           });
           return;
         }
         recovering_.erase(path);
         if (smsState == MM_SMS_STATE_SENT) {
           // Its report may have come meanwhile: it is among the messages read at the start.
           awaitReport(id, properties);
           if (listener()) listener()->messageSent(id);
           return;
         }
         recoveredUncertain(id, failed(state)
                                    ? QStringLiteral("ModemManager no longer has its SMS object.")
                                    : QStringLiteral("ModemManager's SMS object for it says it is not sent."));
       });
}

void ModemManagerBackend::recoveredUncertain(std::int32_t id, const QString& why) {
  if (listener())
    listener()->messageUncertain(
        id, BackendFailure{(QString::fromUtf16(modemmanager::kMayHaveBeenSent) +
                            QStringLiteral(": the gateway daemon stopped while the modem was sending it, and ") + why)
                               .toStdU16String()});
}

void ModemManagerBackend::sendFinished(const QString& path, const QDBusMessage& reply, const CallError& error) {
  const auto it = outgoing_.find(path);
  if (it == outgoing_.end()) return;
  Outgoing& message = it->second;
  if (!failed(reply)) {
    message.reported = true;
    if (!settings_.deliveryReports) {
      if (listener()) listener()->messageSent(message.id);
      return deleteSent(path);
    }
    // The reference the network gave it names its delivery report; kept before "sent" is told,
    // so that a crash in between still finds the report.
    call(path, kProperties, QStringLiteral("GetAll"), {kSms}, timings_.callMs,
         [this, path, id = message.id](const QDBusMessage& properties, const CallError&) {
           if (!failed(properties)) awaitReport(id, qdbus_cast<QVariantMap>(properties.arguments().value(0)));
           if (listener()) listener()->messageSent(id);
           deleteSent(path);
         });
    return;
  }
  const modemmanager::CallEnd end = modemmanager::classify(error);
  if ((end == modemmanager::CallEnd::TimedOut || end == modemmanager::CallEnd::ModemTimedOut) &&
      !modem_.path.isEmpty()) {
    // ModemManager is still there: the object's state tells whether the modem got it out.
    call(path, kProperties, QStringLiteral("GetAll"), {kSms}, timings_.callMs,
         [this, path, error](const QDBusMessage& state, const CallError&) { sendStateArrived(path, error, state); });
    return;
  }
  message.reported = true;
  if (listener()) {
    if (modemmanager::outcomeUnknown(end)) {
      listener()->messageUncertain(
          message.id,
          BackendFailure{
              errorText(QString::fromUtf16(modemmanager::kMayHaveBeenSent), error, message.sendMs).toStdU16String()});
    } else {
      const BackendFailure why{
          errorText(QStringLiteral("The modem could not send the message"), error, message.sendMs).toStdU16String()};
      // No network now (MM_MESSAGE_ERROR_NO_NETWORK, _NETWORK_TIMEOUT; the mobile equipment's
      // _NO_NETWORK, _NETWORK_TIMEOUT, _CONGESTION, by their documented names): it goes later.
      const bool passing = error.name.endsWith(QLatin1String(".NoNetwork")) ||
                           error.name.endsWith(QLatin1String(".NetworkTimeout")) ||
                           error.name.endsWith(QLatin1String(".Congestion"));
      if (passing)
        listener()->messageDeferred(message.id, why);
      else
        listener()->messageFailed(message.id, why);
    }
  }
  deleteSent(path);
}

void ModemManagerBackend::sendStateArrived(const QString& path, const CallError& sendError, const QDBusMessage& reply) {
  const auto it = outgoing_.find(path);
  if (it == outgoing_.end()) return;
  Outgoing& message = it->second;
  message.reported = true;
  const auto properties = failed(reply) ? QVariantMap() : qdbus_cast<QVariantMap>(reply.arguments().value(0));
  const uint state = properties.value(QStringLiteral(MM_SMS_PROPERTY_STATE), uint(MM_SMS_STATE_UNKNOWN)).toUInt();
  if (state == MM_SMS_STATE_SENT) {
    // It went out after all, only the answer was late.
    awaitReport(message.id, properties);
    if (listener()) listener()->messageSent(message.id);
    return deleteSent(path);
  }
  QString reason = errorText(QString::fromUtf16(modemmanager::kMayHaveBeenSent), sendError, message.sendMs);
  if (state == MM_SMS_STATE_SENDING) reason += QStringLiteral(" ModemManager still counts it as being sent.");
  if (listener()) listener()->messageUncertain(message.id, BackendFailure{reason.toStdU16String()});
  // ModemManager may still be at it (1.20 shows no "sending" state meanwhile): the object stays
  // while its state can still tell, for one more time limit at most.
  message.settling = true;
  QTimer::singleShot(message.sendMs, this, [this, path] {
    const auto it = outgoing_.find(path);
    if (it == outgoing_.end() || !it->second.settling) return;
    it->second.settling = false;
    deleteSent(path);
  });
}

void ModemManagerBackend::sentObjectSettled(const QString& path, uint state) {
  if (state == MM_SMS_STATE_SENDING) return;
  const auto it = outgoing_.find(path);
  if (it == outgoing_.end() || !it->second.settling) return;
  it->second.settling = false;
  qWarning().noquote() << QStringLiteral("pelnaxd: message %1, reported as possibly unsent, %2 after all")
                              .arg(it->second.id)
                              .arg(state == MM_SMS_STATE_SENT ? QStringLiteral("was sent")
                                                              : QStringLiteral("was not sent"));
  // The uncertain message's fate is known now: the service records it.
  const std::int32_t id = it->second.id;
  if (state == MM_SMS_STATE_SENT && settings_.deliveryReports) {
    call(path, kProperties, QStringLiteral("GetAll"), {kSms}, timings_.callMs,
         [this, path, id](const QDBusMessage& properties, const CallError&) {
           if (!failed(properties)) awaitReport(id, qdbus_cast<QVariantMap>(properties.arguments().value(0)));
           if (listener()) listener()->messageSent(id);
           deleteSent(path);
         });
    return;
  }
  if (listener()) {
    if (state == MM_SMS_STATE_SENT)
      listener()->messageSent(id);
    else
      listener()->messageFailed(id, BackendFailure{u"ModemManager reports that the modem did not send it "
                                                   u"after all."});
  }
  deleteSent(path);
}

void ModemManagerBackend::deleteSent(const QString& path) {
  const QString modem = modem_.path;
  if (modem.isEmpty()) {
    outgoing_.erase(path);
    writeRecord();
    return;
  }
  // Our own SMS object: it has done its job once sent or failed.
  call(modem, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_DELETE),
       {QVariant::fromValue(QDBusObjectPath(path))}, timings_.callMs,
       [this, path](const QDBusMessage& reply, const CallError&) {
         const auto it = outgoing_.find(path);
         if (it == outgoing_.end()) return;
         // Not deleted: the record keeps it, and the next start deletes it.
         if (failed(reply) && !isNotFound(reply)) leftovers_[path] = it->second;
         outgoing_.erase(it);
         writeRecord();
       });
}

// --- delivery reports ---------------------------------------------------------------------------
//
// ModemManager 1.20 leaves a sent message's own DeliveryState unknown: the network's status
// report becomes an SMS object of its own (PDU type status-report) that names the reference of
// the message's last part and its recipient. Those of our messages are matched by both, told,
// and deleted; others' are left alone. The sent object itself is deleted as before.

void ModemManagerBackend::awaitReport(std::int32_t id, const QVariantMap& properties) {
  // The object says whether it asked (a message sent before the setting changed still did).
  if (!properties.value(QStringLiteral(MM_SMS_PROPERTY_DELIVERYREPORTREQUEST)).toBool()) return;
  const QVariant reference = properties.value(QStringLiteral(MM_SMS_PROPERTY_MESSAGEREFERENCE));
  if (!reference.isValid()) return;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  std::erase_if(awaited_, [&](const AwaitedReport& a) { return a.id == id || a.untilMs < now; });
  if (awaited_.size() >= kMostAwaitedReports) awaited_.erase(awaited_.begin());
  awaited_.push_back({id, reference.toUInt(), properties.value(QStringLiteral(MM_SMS_PROPERTY_NUMBER)).toString(),
                      now + timings_.reportWaitMs});
  saveAwaitedReports();
}

void ModemManagerBackend::reportArrived(const QString& path, const QVariantMap& properties) {
  const uint reference = properties.value(QStringLiteral(MM_SMS_PROPERTY_MESSAGEREFERENCE)).toUInt();
  const QString number = properties.value(QStringLiteral(MM_SMS_PROPERTY_NUMBER)).toString();
  const uint state =
      properties.value(QStringLiteral(MM_SMS_PROPERTY_DELIVERYSTATE), uint(MM_SMS_DELIVERY_STATE_UNKNOWN)).toUInt();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // The newest first: after 256 messages the network's references come round again.
  const auto match = std::find_if(awaited_.rbegin(), awaited_.rend(), [&](const AwaitedReport& a) {
    return a.reference == reference && a.untilMs >= now && sameRecipient(a.number, number);
  });
  if (match == awaited_.rend()) return;  // another program's message, or one no longer waited for
  const std::int32_t id = match->id;
  const Delivery delivery = deliveryOf(state);
  if (delivery != Delivery::Pending) {
    awaited_.erase(std::next(match).base());
    saveAwaitedReports();
  }
  // Told to us: it has done its job, whatever it says.
  if (!modem_.path.isEmpty())
    call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_DELETE),
         {QVariant::fromValue(QDBusObjectPath(path))}, timings_.callMs, [](const QDBusMessage&, const CallError&) {});
  switch (delivery) {
    case Delivery::Delivered:
      if (listener()) listener()->messageDelivered(id);
      break;
    case Delivery::NotDelivered:
      if (listener()) listener()->messageNotDelivered(id, BackendFailure{notDeliveredReason(state).toStdU16String()});
      break;
    case Delivery::Unconfirmed:
      qWarning().noquote() << QStringLiteral(
                                  "pelnaxd: message %1: the network reports delivery state %2; it cannot "
                                  "confirm that the phone has it")
                                  .arg(id)
                                  .arg(deliveryStateName(state));
      break;
    case Delivery::Pending:
      break;  // the network tries again, and reports again
  }
}

void ModemManagerBackend::loadAwaitedReports() {
  if (awaitedLoaded_ || !state()) return;
  awaitedLoaded_ = true;
  const QString value = QString::fromStdString(state()->value(kAwaitedReportsKey));
  for (const QString& line : value.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QStringList fields = line.split(QLatin1Char('\t'));
    if (fields.size() != 4) continue;
    bool idOk = false, referenceOk = false, untilOk = false;
    AwaitedReport awaited{fields[0].toInt(&idOk), fields[1].toUInt(&referenceOk), fields[2],
                          fields[3].toLongLong(&untilOk)};
    if (idOk && referenceOk && untilOk && awaited.id > 0 && awaited_.size() < kMostAwaitedReports)
      awaited_.push_back(std::move(awaited));
  }
}

void ModemManagerBackend::saveAwaitedReports() {
  if (!state()) return;
  QString value;
  for (const AwaitedReport& a : awaited_)
    value += QStringLiteral("%1\t%2\t%3\t%4\n").arg(a.id).arg(a.reference).arg(a.number).arg(a.untilMs);
  state()->setValue(kAwaitedReportsKey, value.toStdString());
}

// --- what earlier runs left behind --------------------------------------------------------------
//
// The rule: an SMS object is deleted only when this backend made it. The record file holds, for
// each object made and not yet deleted, ModemManager's unique bus name at the time, the path, the
// number and a hash of the text. At start, an object is deleted when the same ModemManager still
// has it at that path, it is a message to send (PDU type submit), its number and text match, and
// the modem is not sending it right now (it stays noted until then). Anything else ModemManager
// holds (received messages, other programs' drafts and sent messages) is never touched.

void ModemManagerBackend::cleanUpLeftovers(const QStringList& listed) {
  if (!settings_.recordFile.isEmpty()) {
    QFile file(settings_.recordFile);
    if (file.open(QIODevice::ReadOnly)) {
      while (!file.atEnd()) {
        const QStringList fields = QString::fromUtf8(file.readLine()).trimmed().split(QLatin1Char('\t'));
        if (fields.size() != 4) continue;
        // Another ModemManager (restarted since): what the old one held went with it.
        if (fields[0] != owner_ || outgoing_.count(fields[1])) continue;
        leftovers_[fields[1]] = Outgoing{0, fields[0], fields[2], fields[3], true, false};
      }
    }
  }
  for (auto it = leftovers_.begin(); it != leftovers_.end();) {
    if (it->second.owner != owner_ || !listed.contains(it->first))
      it = leftovers_.erase(it);
    else
      ++it;
  }
  writeRecord();
  for (const auto& [path, noted] : leftovers_) readLeftover(path, QDeadlineTimer(timings_.sendMs));
}

void ModemManagerBackend::readLeftover(const QString& path, QDeadlineTimer deadline) {
  call(path, kProperties, QStringLiteral("GetAll"), {kSms}, timings_.callMs,
       [this, path, deadline](const QDBusMessage& reply, const CallError&) { leftoverArrived(path, reply, deadline); });
}

void ModemManagerBackend::leftoverArrived(const QString& path, const QDBusMessage& reply, QDeadlineTimer deadline) {
  const auto it = leftovers_.find(path);
  if (it == leftovers_.end() || modem_.path.isEmpty()) return;
  if (failed(reply)) {
    if (isNotFound(reply)) {
      leftovers_.erase(it);
      writeRecord();
    }
    return;
  }
  const auto properties = qdbus_cast<QVariantMap>(reply.arguments().value(0));
  const bool ours = properties.value(QStringLiteral(MM_SMS_PROPERTY_PDUTYPE)).toUInt() == MM_SMS_PDU_TYPE_SUBMIT &&
                    properties.value(QStringLiteral(MM_SMS_PROPERTY_NUMBER)).toString() == it->second.number &&
                    hashOf(properties.value(QStringLiteral(MM_SMS_PROPERTY_TEXT)).toString()) == it->second.textHash;
  if (!ours) {
    leftovers_.erase(it);
    writeRecord();
    return;
  }
  // The modem may be sending it still (ModemManager shows such an object as "unknown" until the
  // modem answered), and a message being recovered reads it: look again later. A draft that was
  // never sent goes once the send's time is up.
  const uint state = properties.value(QStringLiteral(MM_SMS_PROPERTY_STATE)).toUInt();
  if (recovering_.count(path) || (mayBeUnderWay(state) && !deadline.hasExpired())) {
    QTimer::singleShot(kLeftoverReadMs, this, [this, path, deadline, generation = generation_] {
      if (generation == generation_ && leftovers_.count(path)) readLeftover(path, deadline);
    });
    return;
  }
  if (state == MM_SMS_STATE_SENDING) return;  // noted still: the next start looks again
  call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_DELETE),
       {QVariant::fromValue(QDBusObjectPath(path))}, timings_.callMs,
       [this, path](const QDBusMessage& deleted, const CallError&) {
         if (failed(deleted) && !isNotFound(deleted)) return;  // noted still: the next start tries again
         if (leftovers_.erase(path)) writeRecord();
       });
}

void ModemManagerBackend::findLostCreate(const QString& path) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(lostCreates_, [&](const LostCreate& lost) { return lost.until < now || lost.owner != owner_; });
  if (lostCreates_.empty() || outgoing_.count(path) || leftovers_.count(path) || incoming_.count(path)) return;
  call(path, kProperties, QStringLiteral("GetAll"), {kSms}, timings_.callMs,
       [this, path](const QDBusMessage& reply, const CallError&) {
         // Checked again now: the answer to one of our own Creates comes before this one.
         if (failed(reply) || modem_.path.isEmpty() || outgoing_.count(path) || leftovers_.count(path)) return;
         const auto properties = qdbus_cast<QVariantMap>(reply.arguments().value(0));
         if (properties.value(QStringLiteral(MM_SMS_PROPERTY_PDUTYPE)).toUInt() != MM_SMS_PDU_TYPE_SUBMIT ||
             properties.value(QStringLiteral(MM_SMS_PROPERTY_STATE)).toUInt() != MM_SMS_STATE_UNKNOWN)
           return;  // never sent is all a lost Create can have made
         const QString number = properties.value(QStringLiteral(MM_SMS_PROPERTY_NUMBER)).toString();
         const QString textHash = hashOf(properties.value(QStringLiteral(MM_SMS_PROPERTY_TEXT)).toString());
         const auto lost = std::find_if(lostCreates_.begin(), lostCreates_.end(), [&](const LostCreate& candidate) {
           return candidate.owner == owner_ && candidate.number == number && candidate.textHash == textHash;
         });
         if (lost == lostCreates_.end()) return;
         lostCreates_.erase(lost);
         call(modem_.path, kMessaging, QStringLiteral(MM_MODEM_MESSAGING_METHOD_DELETE),
              {QVariant::fromValue(QDBusObjectPath(path))}, timings_.callMs,
              [](const QDBusMessage&, const CallError&) {});
       });
}

void ModemManagerBackend::writeRecord() {
  if (settings_.recordFile.isEmpty()) return;
  QByteArray content;
  auto note = [&](const QString& path, const Outgoing& message) {
    content += (message.owner + QLatin1Char('\t') + path + QLatin1Char('\t') + message.number + QLatin1Char('\t') +
                message.textHash + QLatin1Char('\n'))
                   .toUtf8();
  };
  for (const auto& [path, message] : outgoing_) note(path, message);
  for (const auto& [path, message] : leftovers_) note(path, message);
  if (content.isEmpty()) {
    QFile::remove(settings_.recordFile);
    return;
  }
  const QString folder = QFileInfo(settings_.recordFile).absolutePath();
  QSaveFile file(settings_.recordFile);
  if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(content) != content.size() ||
      !file.commit()) {
    qWarning().noquote() << QStringLiteral(
                                "pelnaxd: cannot write %1 (%2): SMS objects a crash leaves in "
                                "ModemManager will not be deleted at the next start")
                                .arg(settings_.recordFile, file.errorString());
  }
}

// --- state --------------------------------------------------------------------------------------

std::u16string ModemManagerBackend::describeState() const {
  QStringList lines;
  lines << (settings_.busAddress.isEmpty() ? QStringLiteral("ModemManager on the system bus")
                                           : QStringLiteral("ModemManager on the bus at ") + settings_.busAddress);
  if (modem_.path.isEmpty()) {
    lines << (settings_.modem.isEmpty()
                  ? QStringLiteral("no modem in use yet (the first one with SMS support will be used)")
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
  int undeleted = 0;
  for (const auto& [path, message] : incoming_) {
    if (message.stage == Incoming::Stage::Released || message.stage == Incoming::Stage::Offered) ++waiting;
    if (message.stage == Incoming::Stage::Acknowledged) ++undeleted;
  }
  if (waiting > 0) lines << QStringLiteral("%1 received message(s) waiting for a subscriber").arg(waiting);
  if (!awaited_.empty())
    lines << QStringLiteral("waiting for the delivery report of %1 sent message(s)").arg(awaited_.size());
  if (undeleted > 0 && !undeletedReason_.isEmpty())
    lines << QStringLiteral("%1 received message(s) shown but not deleted from the modem: %2")
                 .arg(undeleted)
                 .arg(undeletedReason_);
  if (phase_ == Phase::Started && !warning_.isEmpty()) lines << QStringLiteral("problem while started: ") + warning_;
  if (!problem_.isEmpty()) lines << QStringLiteral("last problem: ") + problem_;
  return lines.join(QLatin1Char('\n')).toStdU16String();
}

}  // namespace pelnax
