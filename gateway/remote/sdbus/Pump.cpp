// SPDX-License-Identifier: MIT
#include "Pump.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <limits>

namespace remote::sdbus {

namespace {

// Messages dispatched per pass before other events of the thread get their turn.
constexpr int kBatch = 64;

std::uint64_t monotonicNowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

Pump::Pump(const Bus& bus, QObject* parent) : QObject(parent), bus_(bus.get()) {
  const int fd = check(sd_bus_get_fd(bus_), "asking for the bus connection's socket");
  read_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  write_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  write_->setEnabled(false);
  connect(read_.get(), &QSocketNotifier::activated, this, &Pump::process);
  connect(write_.get(), &QSocketNotifier::activated, this, &Pump::process);
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &Pump::process);
  // Whatever was sent or queued outside a pass (by anyone on this thread) is looked after at
  // the start of every round of the event loop: before the thread sleeps (aboutToBlock), and in
  // rounds that do not sleep (awake), such as QCoreApplication::processEvents() or
  // QTest::qWaitFor, which never block and so never announce it. Messages a blocking call read
  // ahead leave the socket quiet and would otherwise wait for unrelated traffic.
  if (auto* dispatcher = QAbstractEventDispatcher::instance(thread())) {
    blocking_ = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &Pump::rearm);
    waking_ = connect(dispatcher, &QAbstractEventDispatcher::awake, this, &Pump::rearm);
  }
  // Something may already wait (the answer to Hello, messages read while starting).
  timer_.start(0);
}

Pump::~Pump() {
  disconnect(blocking_);
  disconnect(waking_);
}

void Pump::process() {
  if (busy_ || disconnected_) return;
  busy_ = true;
  int r = 0;
  int n = 0;
  for (; n < kBatch; ++n) {
    r = sd_bus_process(bus_, nullptr);
    if (r <= 0) break;
  }
  busy_ = false;
  if (r < 0 || sd_bus_is_open(bus_) <= 0) {
    lose();
    return;
  }
  rearm();
  // More waits: the next batch follows the thread's other events.
  if (n == kBatch) timer_.start(0);
}

void Pump::rearm() {
  if (disconnected_) return;
  if (busy_) {
    // A nested event loop inside one of the bus's callbacks: nothing can be dispatched until it
    // ends, so the socket must not keep waking it.
    read_->setEnabled(false);
    write_->setEnabled(false);
    return;
  }
  const int events = sd_bus_get_events(bus_);
  if (events < 0) {
    lose();
    return;
  }
  read_->setEnabled((events & POLLIN) != 0);
  write_->setEnabled((events & POLLOUT) != 0);
  std::uint64_t deadline = std::numeric_limits<std::uint64_t>::max();
  if (sd_bus_get_timeout(bus_, &deadline) < 0) return;
  if (deadline == std::numeric_limits<std::uint64_t>::max()) {
    if (timer_.isActive() && timer_.remainingTime() != 0) timer_.stop();
    return;
  }
  const std::uint64_t now = monotonicNowUs();
  const std::uint64_t waitUs = deadline > now ? deadline - now : 0;
  // Rounded up: waking early would only find nothing due.
  const std::uint64_t waitMs = (waitUs + 999) / 1000;
  const int ms = waitMs > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                      : static_cast<int>(waitMs);
  if (!timer_.isActive() || timer_.remainingTime() > ms) timer_.start(ms);
}

void Pump::lose() {
  if (disconnected_) return;
  disconnected_ = true;
  read_->setEnabled(false);
  write_->setEnabled(false);
  timer_.stop();
  Q_EMIT connectionLost();
}

}  // namespace remote::sdbus
