// SPDX-License-Identifier: MIT
// Serves an sd-bus connection from the Qt event loop of the thread that creates it: no thread of
// its own, so every callback runs on that thread, between its other events.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

#include "Handles.h"

namespace remote::sdbus {

class Pump final : public QObject {
  Q_OBJECT

 public:
  // Serves `bus` (which must outlive the pump) from the calling thread's event loop: what
  // arrives is dispatched, what waits is written, pending calls time out.
  explicit Pump(const Bus& bus, QObject* parent = nullptr);
  ~Pump() override;
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Dispatches what has arrived and writes what waits (a bounded batch; the rest follows from
  // the event loop), then watches for more. Inside one of the bus's own callbacks it does
  // nothing: sd-bus dispatches one message at a time, and the outer pass carries on afterwards.
  void process();
  // Whether the connection has ended.
  bool disconnected() const { return disconnected_; }

 Q_SIGNALS:
  // The connection has ended (the bus went away or closed it); fires once.
  void connectionLost();

 private:
  // Watches the socket for what sd-bus waits for, and arms the timer for its next timeout.
  void rearm();
  void lose();

  sd_bus* bus_;
  std::unique_ptr<QSocketNotifier> read_;
  std::unique_ptr<QSocketNotifier> write_;
  QTimer timer_;
  bool busy_ = false;
  bool disconnected_ = false;
  QMetaObject::Connection blocking_;
  QMetaObject::Connection waking_;
};

}  // namespace remote::sdbus
