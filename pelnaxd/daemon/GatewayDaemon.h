// SPDX-License-Identifier: MIT
// The Pelnax gateway on the session bus: the service logic behind the object
// /org/telvra/Pelnax, with subscriptions by cookie and event calls to each subscriber's sink.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "GatewayService.h"

namespace pelnax {

struct DaemonOptions {
  // Fire the events an operation causes before answering it (to exercise clients that must
  // take event calls while they wait for an answer).
  bool eventsBeforeReply = false;
  // How long an event call waits for a subscriber's answer.
  int callbackTimeoutMs = 10000;
};

class GatewayDaemon final : public QDBusVirtualObject {
  Q_OBJECT

 public:
  GatewayDaemon(QDBusConnection bus, DaemonOptions options, QObject* parent = nullptr);
  ~GatewayDaemon() override;

  // Exports the object and claims the bus name without queueing. False, with the reason in
  // `why`, when the bus refuses or another daemon owns the name.
  bool publish(QString* why);

  QString introspect(const QString& path) const override;
  // Answers every call on the object; malformed calls get D-Bus errors, never a crash.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  const GatewayService& service() const { return service_; }
  std::size_t subscriberCount() const { return subscriptions_.size(); }

 Q_SIGNALS:
  // Quit was called (the answer has been sent), or the bus connection is gone.
  void quitRequested();

 private Q_SLOTS:
  // The bus has closed the connection: nothing is left to serve.
  void busLost();

 private:
  struct Subscription {
    QString owner;  // the subscriber's unique name: the only one that may end it
    QString path;   // its sink object
    std::uint32_t waiting = 0;
  };

  void handleCall(const QDBusMessage& message);
  void reply(const QDBusMessage& message);
  // Sends `answer` and fires its call's events: events after the answer, or (with
  // eventsBeforeReply) the answer once every subscriber has answered the events.
  void finishOperation(QDBusMessage answer, std::vector<GatewayEvent> events);
  // Fires `events` from the event loop, after everything queued before.
  void fireLater(std::vector<GatewayEvent> events);
  // Fires a batch of the queued events; posts itself again while more wait.
  void drain();
  // Sends `event` to every subscriber now; `answered` runs when all have answered.
  void fireNow(const GatewayEvent& event, std::function<void()> answered = {});
  void advise(const QDBusMessage& message);
  void unadvise(const QDBusMessage& message);
  void dropOwner(const QString& owner);
  QDBusMessage statusReply(const QDBusMessage& message) const;
  QDBusMessage outboxReply(const QDBusMessage& message) const;

  QDBusConnection bus_;
  DaemonOptions options_;
  GatewayService service_;
  std::map<std::uint32_t, Subscription> subscriptions_;
  std::uint32_t nextCookie_ = 1;
  // Our own queue (rather than one posted call per event): it gives its memory back once the
  // burst is over.
  std::deque<GatewayEvent> queued_;
  bool drainPosted_ = false;
  // Event calls awaiting their answer; a node per call, so that nothing stays allocated for
  // the busiest moment after it has passed.
  std::map<QDBusPendingCallWatcher*, std::unique_ptr<QDBusPendingCallWatcher>> awaiting_;
  QDBusServiceWatcher ownerWatcher_;
  bool exported_ = false;
};

}  // namespace pelnax
