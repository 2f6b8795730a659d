// SPDX-License-Identifier: MIT
// A plain subscriber's half of the event contract that is not its sink: the gateway's Event
// signal, which carries every event but an incoming message, followed from one gateway only.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <functional>

namespace testing_support {

class EventSignalListener final : public QObject {
  Q_OBJECT

 public:
  // Hands each Event signal that `gateway` (a unique name) sends on `bus` to `handler`, from
  // the event loop. Made before Advise, as a subscriber's client does.
  EventSignalListener(QDBusConnection bus, const QString& gateway, std::function<void(const QDBusMessage&)> handler);
  ~EventSignalListener() override;

  // Whether the bus took the match rule.
  bool listening() const { return listening_; }

 private Q_SLOTS:
  void onEvent(const QDBusMessage& signal);

 private:
  QDBusConnection bus_;
  QString gateway_;
  std::function<void(const QDBusMessage&)> handler_;
  bool listening_ = false;
};

}  // namespace testing_support
