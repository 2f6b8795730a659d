// SPDX-License-Identifier: MIT
// The HTTP endpoint Kannel calls: smsbox's sms-service get-url for each incoming SMS, and the
// dlr-url of each sent message for its delivery reports. Every request must carry the secret
// callback token; an incoming message is answered only once the gateway has taken it (200) or
// given it back (503, so that smsbox retries it later).
//
// It reads HTTP/1.1 GET requests itself, on the event loop's thread, so that nobody who can
// reach the port makes it hold more than it chose to: the request line and headers are bounded
// as they arrive, a body is never read, a request must arrive whole within a time limit, the
// connections are counted, and when that count or the process's file descriptors run out, the
// oldest connection whose request has not arrived whole makes room for the new one.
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

class QObject;
class QSocketNotifier;
class QTcpSocket;
class QTimer;

namespace pelnax::kannel {

// How much the endpoint holds at most.
struct EndpointLimits {
  // Open connections; 0: half the process's file descriptor limit, at most 256.
  std::size_t connections = 0;
  // A request line and its headers together (a request with a body is refused unread).
  qsizetype headBytes = 32 * 1024;
  // From a connection's start, or the end of its last answer, until its request has arrived
  // whole. A connection past it is closed.
  std::chrono::milliseconds requestTime{10000};
};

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
  CallbackEndpoint(QByteArray token, std::chrono::milliseconds holdLimit, Handlers handlers,
                   EndpointLimits limits = {});
  ~CallbackEndpoint();
  CallbackEndpoint(const CallbackEndpoint&) = delete;
  CallbackEndpoint& operator=(const CallbackEndpoint&) = delete;

  // Starts listening (again) on address:port. Empty on success, else why not ("Address
  // already in use").
  QString listen(const QHostAddress& address, std::uint16_t port);
  // Stops taking new connections. Requests on connections still open are answered as usual.
  void stopListening();
  // Whether it takes new connections.
  bool isListening() const { return listenFd_ >= 0; }
  // The port it listens on (the one chosen when listen() was given 0); 0 when not listening.
  std::uint16_t port() const { return isListening() ? port_ : 0; }
  // Whether incoming messages are handed on; otherwise they are answered 503 at once.
  void setTakingIncoming(bool taking);

  // Finishes the request of the incoming message `token`: 200 when it was taken, otherwise
  // 503. Unknown or already answered tokens are ignored.
  void answer(std::uint64_t token, bool taken);
  // Answers every incoming message still waiting with 503.
  void giveBackAll();
  // Incoming messages whose requests wait for answer().
  std::size_t waitingCount() const { return held_.size(); }
  // Open connections, and the most it keeps open.
  std::size_t connectionCount() const { return connections_.size(); }
  std::size_t connectionLimit() const { return connectionLimit_; }

 private:
  struct Connection;
  struct Request;

  void acceptAll();
  // Closes the oldest connection that waits for (the rest of) a request; false when none does.
  bool evictOne();
  void resumeAccepting();
  void onReadable(std::uint64_t id);
  void sweep();
  void handle(std::uint64_t id, const Request& request);
  // Whether a request line cut short already shows the right token as its first parameter.
  bool startsWithToken(const QByteArray& head) const;
  void onIncoming(std::uint64_t id, const std::map<QString, QByteArray>& values);
  void onReport(std::uint64_t id, const std::map<QString, QByteArray>& values);
  // Writes the answer and closes the connection once it has gone out.
  void respond(std::uint64_t id, int status, const QByteArray& body);
  void drop(std::uint64_t id);
  void finish(std::uint64_t token, int status, const QByteArray& body);

  QByteArray token_;
  std::chrono::milliseconds holdLimit_;
  Handlers handlers_;
  EndpointLimits limits_;
  std::size_t connectionLimit_ = 0;
  bool takingIncoming_ = true;
  std::uint64_t nextToken_ = 1;
  std::uint64_t nextConnection_ = 1;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  // Receiver of socket and timer callbacks and owner of the sockets; goes first.
  std::unique_ptr<QObject> context_;
  std::unique_ptr<QSocketNotifier> acceptNotifier_;
  std::unique_ptr<QTimer> sweepTimer_;
  std::unique_ptr<QTimer> retryAccept_;  // after the descriptors ran out with nothing to close
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;  // by id: oldest first
  std::map<std::uint64_t, std::uint64_t> held_;                       // incoming message token -> connection id
};

// Compares without an early exit, so the time taken tells nothing about where `a` and `b` differ.
bool equalInConstantTime(const QByteArray& a, const QByteArray& b);

}  // namespace pelnax::kannel
