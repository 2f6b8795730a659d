// SPDX-License-Identifier: MIT
// The SMS backend that sends and receives through a modem managed by ModemManager, over its
// documented D-Bus API (org.freedesktop.ModemManager1). Every call is asynchronous and has a
// time limit; nothing here waits on the bus.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "Backend.h"
#include "BackendSettings.h"

class QDBusServiceWatcher;

namespace pelnax {

// Makes the ModemManager backend. The returned pointer owns it; `parent` is not made its
// QObject parent (that would own it twice).
std::unique_ptr<Backend> makeModemManagerBackend(const ModemManagerSettings& settings,
                                                 QObject* parent);

// How long sending may take: `base`, and `perPart` more for each SMS part of the text (90 s for
// a single SMS). Tests shorten them.
struct ModemManagerSendTime {
  std::chrono::milliseconds base{60000};
  std::chrono::milliseconds perPart{30000};
};

class ModemManagerBackend : public QObject, public Backend {
  Q_OBJECT

 public:
  // Connects to ModemManager's bus (the system bus unless settings.busAddress names another);
  // talks to ModemManager only from start() on.
  explicit ModemManagerBackend(ModemManagerSettings settings, ModemManagerSendTime sendTime = {});
  ~ModemManagerBackend() override;

  // "modemmanager".
  std::u16string name() const override;
  // Finds the modem, enables it if needed, and begins forwarding received messages.
  void start() override;
  // Stops forwarding; the modem stays enabled and keeps its messages.
  void stop() override;
  // Creates an SMS object on the modem and sends it.
  void send(std::int32_t id, std::u16string recipient, std::u16string text) override;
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
  };
  using Reply = std::function<void(const QDBusMessage&)>;

  void call(const QString& path, const QString& interface, const QString& member,
            const QVariantList& args, int timeoutMs, Reply done);
  void managedObjectsArrived(std::uint64_t generation, const QDBusMessage& reply);
  void enableArrived(std::uint64_t generation, const QDBusMessage& reply);
  void becomeReady();
  void failStart(const QString& reason);
  void lose(const QString& reason);
  void scanMessages();
  void readListed(const QDBusMessage& reply);
  void readMessage(const QString& path);
  void messagePropertiesArrived(const QString& path, const QDBusMessage& reply);
  void offer(const QString& path, Incoming& message);
  void offerReleased();
  void deleteReceived(const QString& path);
  void forget(const QString& path);
  void sendCreated(std::int32_t id, const QDBusMessage& reply, int sendTimeoutMs);
  void deleteSent(const QString& path);
  void updateModem(const QString& interface, const QVariantMap& properties);

  ModemManagerSettings settings_;
  ModemManagerSendTime sendTime_;
  QString connectionName_;  // empty on the system bus
  QDBusConnection bus_;
  QDBusServiceWatcher* serviceWatcher_ = nullptr;
  Phase phase_ = Phase::Stopped;
  std::uint64_t generation_ = 0;  // ends the callbacks of an abandoned start
  ModemInfo modem_;
  QString problem_;  // why the last start failed, for describeState()
  std::map<QString, Incoming> incoming_;
  std::map<std::uint64_t, QString> tokens_;
  std::uint64_t nextToken_ = 1;
  std::map<QString, std::int32_t> outgoing_;
};

}  // namespace pelnax
