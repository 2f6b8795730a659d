// SPDX-License-Identifier: MIT
// The SMS backend that sends and receives through a modem managed by ModemManager, over its
// documented D-Bus API (org.freedesktop.ModemManager1). Every call is asynchronous and has a
// time limit; nothing here waits on the bus.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Backend.h"
#include "BackendSettings.h"
#include "ModemManagerErrors.h"

class QDBusServiceWatcher;
class QTimer;

namespace pelnax {

// Makes the ModemManager backend. The returned pointer owns it; `parent` is not made its
// QObject parent (that would own it twice).
std::unique_ptr<Backend> makeModemManagerBackend(const ModemManagerSettings& settings, QObject* parent);

// How long the backend waits for ModemManager. Every wait is bounded.
struct ModemManagerTimings {
  // Any one call (finding the modem, reading and deleting messages, creating an SMS object).
  int callMs = 10000;
  // Enabling the modem: it powers the radio up and registers.
  int enableMs = 60000;
  // Sms.Send: the modem waits for the network, `sendMs` and `sendPerPartMs` more for each SMS
  // part of the text (90 s for a single SMS).
  int sendMs = 60000;
  int sendPerPartMs = 30000;
  // How long a sent message's delivery report is waited for (a phone that is off gets it when
  // it is on again, within the network's validity period).
  int reportWaitMs = 3 * 24 * 3600 * 1000;
};

class ModemManagerBackend : public QObject, public Backend {
  Q_OBJECT

 public:
  // Connects to ModemManager's bus (the system bus unless settings.busAddress names another);
  // talks to ModemManager only from start() on.
  explicit ModemManagerBackend(ModemManagerSettings settings, ModemManagerTimings timings = {});
  ~ModemManagerBackend() override;

  // "modemmanager".
  std::u16string name() const override;
  // Finds the modem, enables it if needed, and begins forwarding received messages.
  void start() override;
  // Stops forwarding; the modem stays enabled and keeps its messages.
  void stop() override;
  // Creates an SMS object on the modem and sends it, asking for a delivery report unless the
  // settings say not to; the report (ModemManager's status-report object with the message's
  // reference) gives messageDelivered() or messageNotDelivered().
  void send(std::int32_t id, std::u16string recipient, std::u16string text) override;
  // A message handed over before a restart: sent if its SMS object (the handle) says so, else
  // uncertain (the modem may be sending it still; ModemManager shows no state for that). A sent
  // one's delivery report is waited for as after send().
  void recover(std::int32_t id, const std::string& handle) override;
  // Deletes the received message from the modem.
  void acknowledge(std::uint64_t token) override;
  // Keeps the received message on the modem for a later offerPending().
  void release(std::uint64_t token) override;
  // Reports released messages again, and any received ones not seen yet.
  void offerPending() override;
  // The modem, whether it is enabled, its signal and operator.
  std::u16string describeState() const override;

 private Q_SLOTS:
  // Every ModemManager signal this backend follows (QtDBus delivers raw signals only to slots).
  void onSignal(const QDBusMessage& message);

 private:
  enum class Phase { Stopped, Starting, Started };
  // A received SMS object on the modem, from first sight until it is deleted.
  struct Incoming {
    enum class Stage { Reading, Receiving, Offered, Released, Acknowledged, NotIncoming };
    Stage stage = Stage::Reading;
    std::uint64_t token = 0;
    QString sender;
    QString text;
  };
  struct ModemInfo {
    QString path;
    QString manufacturer;
    QString model;
    QString imei;
    int state = 0;
    int failedReason = 0;
    int signal = -1;
    QString operatorName;
    int registration = -1;
    QString sim;
  };
  // An SMS object this backend made for a message it sends.
  struct Outgoing {
    std::int32_t id = 0;
    QString owner;  // ModemManager's unique bus name when it made the object
    QString number;
    QString textHash;
    bool reported = false;  // messageSent()/messageFailed() was given
    bool settling = false;  // reported as maybe sent, kept while its state may still tell
    int sendMs = 0;         // its Sms.Send's time limit
  };
  // A Create whose answer never came: ModemManager may have made the object all the same.
  struct LostCreate {
    QString owner;
    QString number;
    QString textHash;
    std::chrono::steady_clock::time_point until;
  };
  // A sent message whose delivery report has not come yet: the report names the reference the
  // network gave its last part, and its recipient. Kept in the backend's state across restarts.
  struct AwaitedReport {
    std::int32_t id = 0;
    uint reference = 0;
    QString number;
    qint64 untilMs = 0;  // since the epoch: it is not waited for longer
  };
  using CallError = modemmanager::CallError;
  // A call's answer; `error` says how a failed one ended.
  using Reply = std::function<void(const QDBusMessage& reply, const CallError& error)>;

  void call(const QString& path, const QString& interface, const QString& member, const QVariantList& args,
            int timeoutMs, Reply done);
  void managedObjectsArrived(std::uint64_t generation, const QDBusMessage& reply);
  void becomeReady();
  void checkAccess(std::uint64_t generation);
  void accessChecked(std::uint64_t generation, const QDBusMessage& listed);
  void failStart(const QString& reason);
  void lose(const QString& reason);
  void problem(const QString& reason);
  void scanMessages();
  void readListed(const QDBusMessage& reply);
  void readMessage(const QString& path);
  void messagePropertiesArrived(const QString& path, const QDBusMessage& reply);
  void offer(const QString& path, Incoming& message);
  void offerReleased();
  void deleteReceived(const QString& path, int attempt = 1);
  void forget(const QString& path);
  void sendCreated(std::int32_t id, const QString& number, const QString& textHash, const QString& owner, int sendMs,
                   const QDBusMessage& reply, const CallError& error);
  void sendFinished(const QString& path, const QDBusMessage& reply, const CallError& error);
  void sendStateArrived(const QString& path, const CallError& sendError, const QDBusMessage& reply);
  void sentObjectSettled(const QString& path, uint state);
  void deleteSent(const QString& path);
  void awaitReport(std::int32_t id, const QVariantMap& properties);
  void readRecovered(std::int32_t id, const QString& path, QDeadlineTimer deadline);
  void recoveredUncertain(std::int32_t id, const QString& why);
  void reportArrived(const QString& path, const QVariantMap& properties);
  void loadAwaitedReports();
  void saveAwaitedReports();
  void cleanUpLeftovers(const QStringList& listed);
  void leftoverArrived(const QString& path, const QDBusMessage& reply, QDeadlineTimer deadline);
  void readLeftover(const QString& path, QDeadlineTimer deadline);
  void findLostCreate(const QString& path);
  void writeRecord();
  void updateModem(const QString& interface, const QVariantMap& properties);
  void reportModemChanges(const ModemInfo& before);

  ModemManagerSettings settings_;
  ModemManagerTimings timings_;
  QString connectionName_;  // empty on the system bus
  QDBusConnection bus_;
  QDBusServiceWatcher* serviceWatcher_ = nullptr;
  Phase phase_ = Phase::Stopped;
  std::uint64_t generation_ = 0;  // ends the callbacks of an abandoned start
  ModemInfo modem_;
  QString owner_;  // ModemManager's unique bus name, as last seen
  std::uint64_t ownerChanges_ = 0;
  QString problem_;          // why the last start failed, for describeState()
  QString warning_;          // the last problem while started, for describeState()
  QString undeletedReason_;  // why taken messages could not be deleted, while some remain
  std::map<QString, Incoming> incoming_;
  std::map<std::uint64_t, QString> tokens_;
  std::uint64_t nextToken_ = 1;
  std::map<QString, Outgoing> outgoing_;
  // Objects of an earlier run (of this daemon or one that crashed) still to be deleted, as noted
  // in the record file: path -> what was noted.
  std::map<QString, Outgoing> leftovers_;
  std::set<QString> recovering_;  // objects of messages whose fate recover() is reading
  std::vector<LostCreate> lostCreates_;
  std::vector<AwaitedReport> awaited_;  // oldest first
  bool awaitedLoaded_ = false;
  // Modem changes are reported once they settle: disabling also ends the registration.
  QTimer* changeReport_ = nullptr;
  ModemInfo reportedModem_;  // the modem as it was when the changes began
};

}  // namespace pelnax
