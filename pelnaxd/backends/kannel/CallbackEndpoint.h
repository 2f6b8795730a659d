// SPDX-License-Identifier: MIT
// The HTTP endpoint Kannel calls: smsbox's sms-service get-url for each incoming SMS, and the
// dlr-url of each sent message for its delivery reports. Every request must carry the secret
// callback token; an incoming message is answered only once the gateway has taken it (200) or
// given it back (503, so that smsbox retries it later).
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QHttpServer;
class QHttpServerRequest;
class QHttpServerResponder;
class QObject;
class QTcpServer;

namespace pelnax::kannel {

class CallbackEndpoint {
 public:
  // Where requests go, called from the event loop.
  struct Handlers {
    // An SMS arrived; answer(token, ...) finishes its request.
    std::function<void(std::uint64_t token, QString sender, QString text)> incoming;
    // A delivery report: our reference from the dlr-url, Kannel's type (%d) and its text (%A).
    std::function<void(QByteArray reference, int type, QString text)> report;
  };

  // `token` is the secret every request must carry as its `token` parameter. An incoming
  // message not answered within `holdLimit` is answered 503 (smsbox retries it later).
  CallbackEndpoint(QByteArray token, std::chrono::milliseconds holdLimit, Handlers handlers);
  ~CallbackEndpoint();
  CallbackEndpoint(const CallbackEndpoint&) = delete;
  CallbackEndpoint& operator=(const CallbackEndpoint&) = delete;

  // Starts listening (again) on address:port. Empty on success, else why not ("The bound
  // address is already in use").
  QString listen(const QHostAddress& address, std::uint16_t port);
  // Stops taking new connections. Requests on connections still open are answered as usual.
  void stopListening();
  // Whether it takes new connections.
  bool isListening() const;
  // The port it listens on (the one chosen when listen() was given 0); 0 when not listening.
  std::uint16_t port() const;
  // Whether incoming messages are handed on; otherwise they are answered 503 at once.
  void setTakingIncoming(bool taking);

  // Finishes the request of the incoming message `token`: 200 when it was taken, otherwise
  // 503. Unknown or already answered tokens are ignored.
  void answer(std::uint64_t token, bool taken);
  // Answers every incoming message still waiting with 503.
  void giveBackAll();
  // Incoming messages whose requests wait for answer().
  std::size_t waitingCount() const { return held_.size(); }

 private:
  struct Held;

  void onIncoming(const QHttpServerRequest& request, QHttpServerResponder&& responder);
  void onReport(const QHttpServerRequest& request, QHttpServerResponder&& responder);
  bool carriesToken(const std::map<QString, QByteArray>& values) const;
  // The query of a GET that carries the token; otherwise answers the request (405, 400 or
  // 403) and gives nothing.
  std::optional<std::map<QString, QByteArray>> admitted(const QHttpServerRequest& request,
                                                        QHttpServerResponder& responder) const;
  void finish(std::uint64_t token, int status, const QByteArray& body);

  QByteArray token_;
  std::chrono::milliseconds holdLimit_;
  Handlers handlers_;
  bool takingIncoming_ = true;
  std::uint64_t nextToken_ = 1;
  std::unique_ptr<QObject> context_;  // receiver of socket and timer callbacks; goes first
  std::unique_ptr<QHttpServer> server_;
  QTcpServer* listener_ = nullptr;  // owned by server_
  std::map<std::uint64_t, std::unique_ptr<Held>> held_;
};

// Compares without an early exit, so the time taken tells nothing about where `a` and `b` differ.
bool equalInConstantTime(const QByteArray& a, const QByteArray& b);

}  // namespace pelnax::kannel
