// SPDX-License-Identifier: MIT
// The simulated SMS centres behind the test Kannel: FakeCentre speaks bearerbox's fake-SMSC line
// protocol (one message a line: "from to type payload"), HttpCentre is the far end of an HTTP
// SMSC of type "kannel" and answers each message as told (accept, reject, or hold).
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpSocket>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class QHttpServer;
class QHttpServerResponder;

namespace kannel_testing {

// One message as an SMS centre got it, parts joined.
struct CentreMessage {
  QString from;
  QString to;
  QByteArray payload;  // "text": UTF-8; "ucs2": UTF-16BE; multipart: the parts' bytes joined
  QString type;        // "text", "ucs2" or, for multipart, "data"
  int parts = 1;
  std::vector<QByteArray> partPayloads;  // each part's bytes, in sequence order
  QByteArray query;                      // HttpCentre: the request's query as it came (with Kannel's dlr-url)
};

class FakeCentre {
 public:
  // Connects to bearerbox's fake SMSC on `port` (call waitConnected()).
  explicit FakeCentre(std::uint16_t port);
  ~FakeCentre();

  bool connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
  // Messages Kannel sent to the centre, whole, in the order their last part came.
  const std::vector<CentreMessage>& received() const { return received_; }
  // Sends an incoming SMS to Kannel as the network would deliver it (UCS-2 when not ASCII).
  void deliver(const QString& from, const QString& to, const QString& text);

 private:
  void readLines();
  void takeLine(const QByteArray& line);

  QTcpSocket socket_;
  QByteArray buffer_;
  std::vector<CentreMessage> received_;
  std::map<QByteArray, std::map<int, CentreMessage>> partial_;  // by concatenation reference
};

class HttpCentre {
 public:
  enum class Answer { Accept, Reject, Hold };

  // Listens on a free loopback port.
  HttpCentre();
  ~HttpCentre();

  std::uint16_t port() const { return port_; }
  // How the following messages are answered. Reject: HTTP 500 "Rejected: no credit".
  void setAnswer(Answer answer) { answer_ = answer; }
  // Messages Kannel handed over (from, to, text).
  const std::vector<CentreMessage>& received() const { return received_; }
  // Answers every held message with 202 "0: Accepted for delivery".
  void acceptHeld();
  // Sends bearerbox the delivery report of type `type` (Kannel's %d, e.g. 2: not delivered)
  // for `message`, through the dlr-url bearerbox gave with it. Whether bearerbox took it.
  static bool report(const CentreMessage& message, int type);
  // Delivers `text` to bearerbox's HTTP SMSC on `moPort` as `parts` concatenated UCS-2 parts.
  // Whether bearerbox took every part.
  static bool deliverInParts(std::uint16_t moPort, const QString& from, const QString& to, const QString& text,
                             int parts);

 private:
  std::unique_ptr<QHttpServer> server_;
  std::uint16_t port_ = 0;
  Answer answer_ = Answer::Accept;
  std::vector<CentreMessage> received_;
  std::vector<std::unique_ptr<QHttpServerResponder>> held_;
};

}  // namespace kannel_testing
