// SPDX-License-Identifier: MIT
// The Kannel backend: sends through smsbox's HTTP sendsms interface and takes incoming messages
// and delivery reports on an HTTP endpoint of its own (see README.md for Kannel's side).
// A message counts as sent only on Kannel's report 8 (accepted by the SMS centre); "0: Accepted"
// and "3: Queued" from sendsms only mean that Kannel has it.
#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Backend.h"
#include "BackendSettings.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QObject;
class QTimer;

namespace pelnax {

namespace kannel {
class CallbackEndpoint;
}

// How long the backend waits for others. Every wait is bounded.
struct KannelTimings {
  // Any one HTTP request to smsbox (the check at start, each sendsms).
  std::chrono::milliseconds request{10000};
  // An incoming message's request, waiting for the gateway to take it. Below smsbox's own
  // HTTP timeout, so that smsbox gets an answer (and retries) rather than giving up.
  std::chrono::milliseconds holdIncoming{20000};
  // How often smsbox is checked while started; when it no longer answers the backend reports
  // it lost (and stops forwarding).
  std::chrono::milliseconds healthCheck{30000};
  // A request to the callback endpoint must arrive whole within this (see EndpointLimits).
  std::chrono::milliseconds callbackRequest{10000};
  // Connections the callback endpoint keeps open; 0: derived from the descriptor limit.
  std::size_t callbackConnections = 0;
};

class KannelBackend final : public Backend {
 public:
  // `settings.callbackToken` must be set: callbacks without it are refused.
  explicit KannelBackend(KannelSettings settings, KannelTimings timings = {});
  ~KannelBackend() override;
  KannelBackend(const KannelBackend&) = delete;
  KannelBackend& operator=(const KannelBackend&) = delete;

  // "kannel".
  std::u16string name() const override { return u"kannel"; }
  // Opens the callback endpoint and checks that smsbox answers and knows the sendsms user; while
  // started it checks again every KannelTimings::healthCheck and reports backendLost() when not.
  void start() override;
  // Stops forwarding incoming messages (smsbox retries them later); reports of messages
  // already handed over are still taken. Kannel itself keeps running.
  void stop() override;
  // One sendsms request; messageSent() on report 8, messageFailed() on a refusal or report
  // 16; messageDeferred() when smsbox cannot be reached or answers 502-504, messageUncertain()
  // when the request failed after smsbox may have taken it; later messageDelivered() or
  // messageNotDelivered() on report 1 or 2. A text of more than 10 SMS parts fails without a
  // request.
  void send(std::int32_t id, std::u16string recipient, std::u16string text) override;
  // The waiting request of the incoming message is answered 200: smsbox forgets it.
  void acknowledge(std::uint64_t token) override;
  // The waiting request is answered 503: smsbox retries it after http-queue-delay.
  void release(std::uint64_t token) override;
  // A message handed over before a restart waits for its report again.
  void recover(std::int32_t id, const std::string& handle) override;
  // Nothing to do: smsbox offers released messages again by itself.
  void offerPending() override {}
  // Kannel's URL (never its credentials), reachable or not, and where the endpoint listens.
  std::u16string describeState() const override;

  // The dlr-url handed to Kannel for message `id`, with Kannel's %d and %A left in it as they
  // are (so not a QUrl, which would encode them). Holds the token: never to be shown.
  QString reportUrl(std::int32_t id) const;
  // Messages handed over that wait for their delivery report.
  std::size_t awaitingReports() const { return pending_.size(); }

 private:
  enum class State { Stopped, Starting, Started };
  enum class Reachability { Unknown, Reachable, Unreachable };
  struct Pending;

  QNetworkReply* probe();
  // What is wrong with Kannel's answer to probe(), or empty.
  QString problemWith(QNetworkReply* reply);
  // Whether `text` (an answer's body) shows the password, plain or percent-encoded.
  bool mayHoldPassword(const QString& text) const;
  void finishStart(QNetworkReply* reply);
  void checkHealth();
  void stopForwarding();
  void finishSendsms(std::int32_t id, QNetworkReply* reply);
  void onReport(const QByteArray& reference, int type, const QString& text);
  void resolve(std::int32_t id, bool sent, const QString& reason);
  void closeEndpointIfIdle();
  // Bounds `request` in time and keeps it from being redirected.
  void prepare(QNetworkRequest& request) const;
  // Runs `what` from the event loop, unless the backend is gone by then.
  void later(std::function<void()> what);
  QString publicUrl() const;
  // What names this store's messages in the reports' references.
  QByteArray referencePrefix() const;
  // http://HOST:PORT at which Kannel reaches the callback endpoint.
  QUrl callbackBase() const;
  QString endpointAddress() const;

  KannelSettings settings_;
  KannelTimings timings_;
  QByteArray run_;  // tells this run's reports from those of an earlier daemon with the same ids
  State state_ = State::Stopped;
  Reachability reachability_ = Reachability::Unknown;
  QString lastProblem_;
  std::unique_ptr<QObject> context_;  // receiver of queued calls and replies; goes first
  std::unique_ptr<QNetworkAccessManager> network_;
  std::unique_ptr<QTimer> healthTimer_;
  std::unique_ptr<kannel::CallbackEndpoint> endpoint_;
  std::map<std::int32_t, Pending> pending_;
  QNetworkReply* startReply_ = nullptr;   // owned by network_
  QNetworkReply* healthReply_ = nullptr;  // owned by network_
};

// The factory's way to make it. `parent` is not used for ownership: the pointer returned owns.
std::unique_ptr<Backend> makeKannelBackend(const KannelSettings& settings, QObject* parent);

}  // namespace pelnax
