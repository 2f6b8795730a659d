// SPDX-License-Identifier: MIT
// A simulated Android phone running KDE Connect, at the very edge of the tests: it speaks the KDE
// Connect LAN protocol (protocol version 7: an identity line, then JSON packets over TLS with the
// phone as TLS server) to a kdeconnectd on loopback, and keeps an SMS store of its own with
// Android's message boxes, ids and threads.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class QSslSocket;

namespace kdeconnectsim {

// Android's Telephony MESSAGE_TYPE_* values, as the phone reports them.
enum class Box : int { Inbox = 1, Sent = 2, Outbox = 4, Failed = 5, Queued = 6 };

struct StoredSms {
  std::int64_t uid = 0;  // _id
  std::int64_t threadId = 0;
  QString address;
  QString body;
  std::int64_t dateMs = 0;
  Box box = Box::Inbox;
};

// What the phone does with a kdeconnect.sms.request.
enum class SendOutcome {
  Sent,         // stores it as sent (2) and reports that
  Failed,       // stores it as failed (5) and reports that
  OutboxFirst,  // reports it as outbox (4), then (same _id) as sent: the later report is dropped by kdeconnectd
  Silent,       // takes the request and never reports it
};

// The packets kdeconnectd sends the phone while the backend fetches one conversation with
// something new, in order, so that a test can act at each: the request for every
// conversation, kdeconnectd's own request for older messages, the page's release and the
// fetch's last release.
struct FetchStep {
  const char* what;
  QString packet;
  int nth;  // the nth packet of that type since the fetch's connection or start
};
std::vector<FetchStep> fetchSteps();

class SimulatedPhone : public QObject {
  Q_OBJECT

 public:
  explicit SimulatedPhone(QString deviceId, QString name = QStringLiteral("Test Phone"));
  ~SimulatedPhone() override;

  const QString& deviceId() const { return deviceId_; }
  const QString& name() const { return name_; }
  // The phone's certificate, PEM, for kdeconnectd's trusted_devices.
  QByteArray certificatePem() const { return certificate_.toPem(); }

  // Connects to kdeconnectd at 127.0.0.1:`port` and waits (event loop running) until the TLS
  // session is up; false with the reason in lastError().
  bool connectTo(quint16 port, int timeoutMs = 5000);
  // Closes the connection (the phone leaves the network).
  void disconnect();
  bool isConnected() const;
  const QString& lastError() const { return lastError_; }

  // A text message arrives from `sender`: stored, and pushed to kdeconnectd when messages have
  // been asked for on this connection (as Android does). `dateMs` 0: now.
  StoredSms receive(const QString& sender, const QString& body, std::int64_t dateMs = 0);
  // "A1", "B1", "A2", "B2", "A3" from `a` and `b`, dated a millisecond apart from now: the
  // phone's dates order them.
  void receiveInterleaved(const QString& a, const QString& b);
  // A message stored as sent by the phone's own user (history).
  StoredSms storeSent(const QString& address, const QString& body, std::int64_t dateMs);

  void setSendOutcome(SendOutcome outcome) { outcome_ = outcome; }
  // How long the phone takes from a send request to its report.
  void setSendDelayMs(int ms) { sendDelayMs_ = ms; }

  // The kdeconnect.sms.request packets' bodies the phone got, in order.
  const std::vector<QJsonObject>& sendRequests() const { return sendRequests_; }
  // Every packet type the phone got, in order.
  const std::vector<QString>& packetTypes() const { return packetTypes_; }
  // Every packet's body the phone got, in the order of packetTypes().
  const std::vector<QJsonObject>& packetBodies() const { return packetBodies_; }
  // Whether messages were asked for on the current connection.
  bool messagesRequested() const { return messagesRequested_; }
  // How many times all threads were asked for, on any connection.
  int threadRequests() const { return threadRequests_; }
  const std::vector<StoredSms>& messages() const { return store_; }

 Q_SIGNALS:
  void sendRequested(const QJsonObject& body);
  // Any packet from kdeconnectd, before the phone handles it.
  void packetReceived(const QString& type, const QJsonObject& body);

 private:
  void onReadable();
  void handle(const QJsonObject& packet);
  void sendPacket(const QString& type, const QJsonObject& body);
  void pushMessages(const std::vector<StoredSms>& messages);
  std::int64_t threadFor(const QString& address);
  StoredSms store(const QString& address, const QString& body, std::int64_t dateMs, Box box);

  QString deviceId_;
  QString name_;
  QSslCertificate certificate_;
  QSslKey key_;
  std::unique_ptr<QSslSocket> socket_;
  QByteArray buffer_;
  QString lastError_;
  bool messagesRequested_ = false;
  int threadRequests_ = 0;
  SendOutcome outcome_ = SendOutcome::Sent;
  int sendDelayMs_ = 20;
  std::vector<StoredSms> store_;
  std::vector<std::pair<QString, std::int64_t>> threads_;
  std::int64_t nextUid_ = 100;
  std::vector<QJsonObject> sendRequests_;
  std::vector<QString> packetTypes_;
  std::vector<QJsonObject> packetBodies_;
};

}  // namespace kdeconnectsim
