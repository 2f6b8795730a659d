// SPDX-License-Identifier: MIT
#include "OtherSubscribers.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QStringList>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "EventSignalListener.h"
#include "Protocol.h"

namespace bench_support {

namespace wire = remote::wire;

namespace {

// Object paths belong to one connection, so every subscriber can register its sink under this same
// path without a clash.
QString sinkPath() { return QStringLiteral("/bench/sink"); }

// Takes every event call; answers status 0 where an answer is asked for.
class BareSink final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // Returning false leaves signals and replies to Qt D-Bus; a method call is claimed whatever
    // its interface or member.
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (message.isReplyRequired()) connection.send(message.createReply(QVariant(0)));
    return true;
  }
};

}  // namespace

// Runs in the child process. Each of the `count` subscribers gets its own bus connection, sink and
// listener, then the process serves events until its standard input closes. A failed step returns
// 1 before "ready" is printed, which the parent's constructor takes as failure.
int runOtherSubscribers(int count) {
  std::vector<std::unique_ptr<BareSink>> sinks;
  // Every event but an incoming message comes as the gateway's Event signal, to each connection.
  std::vector<std::unique_ptr<testing_support::EventSignalListener>> listeners;
  std::uint64_t signalsHeard = 0;
  QStringList names;
  for (int i = 0; i < count; ++i) {
    names.push_back(QStringLiteral("other%1").arg(i));
    // Qt hands back the existing connection for a name already in use, so the names must differ
    // for the gateway to see separate peers.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, names.back());
    sinks.push_back(std::make_unique<BareSink>());
    // The sink and the listener are in place before Advise, since events may arrive as soon as the
    // gateway accepts the subscription.
    if (!bus.registerVirtualObject(sinkPath(), sinks.back().get())) return 1;
    listeners.push_back(std::make_unique<testing_support::EventSignalListener>(
        bus, bus.interface()->serviceOwner(wire::busName()), [&](const QDBusMessage&) { ++signalsHeard; }));
    if (!listeners.back()->listening()) return 1;
    QDBusMessage advise = QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), wire::gatewayInterface(),
                                                         QStringLiteral("Advise"));
    // With no gateway running the call fails, instead of making the bus launch one.
    advise.setAutoStartService(false);
    advise << QVariant::fromValue(QDBusObjectPath(sinkPath()));
    const QDBusMessage answer = bus.call(advise, QDBus::Block, 10000);
    if (answer.type() != QDBusMessage::ReplyMessage) {
      std::cout << "fail " << answer.errorMessage().toStdString() << std::endl;
      return 1;
    }
  }
  // The parent waits for this line on a pipe, so it has to be flushed, as std::endl does.
  std::cout << "ready" << std::endl;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
    char buffer[64];
    // Input bytes are discarded; end of file, when the parent closes its end or dies, is the
    // signal to leave.
    if (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) return;
    // Off the bus at once, so that the daemon drops the subscriptions before the next
    // benchmark rather than sending to sinks that no longer answer.
    for (const QString& name : names) QDBusConnection::disconnectFromBus(name);
    QCoreApplication::quit();
  });
  return QCoreApplication::exec();
}

// Splits `count` subscribers over child processes: 25 with 10 per process gives 10, 10 and 5. The
// lower bound of 1 keeps the loop's step from being zero. On an early return after a failure
// `ready_` is not set, and the destructor still stops the processes already started.
OtherSubscribers::OtherSubscribers(testing_support::PrivateBus& bus, int count, int perProcess)
    : bus_(bus), count_(count), perProcess_(std::max(1, perProcess)) {
  if (count == 0) {
    ready_ = true;
    return;
  }
  for (int first = 0; first < count; first += perProcess_) {
    const int here = std::min(perProcess_, count - first);
    QProcess* process = bus_.startProcess(QCoreApplication::applicationFilePath(),
                                          {QStringLiteral("--other-subscribers"), QString::number(here)});
    if (!process) return;
    processes_.push_back(process);
  }
  const QDeadlineTimer deadline(30000);
  for (QProcess* process : processes_) {
    QByteArray output;
    while (!output.contains("\n") && !deadline.hasExpired() && process->waitForReadyRead(1000))
      output += process->readAllStandardOutput();
    // A refused Advise arrives here as the child's "fail" line and is printed as it came.
    if (!output.startsWith("ready")) {
      std::cerr << "other subscribers: "
                << (output.isEmpty() ? QByteArray("no answer") : output.trimmed()).toStdString() << std::endl;
      return;
    }
  }
  ready_ = true;
}

OtherSubscribers::~OtherSubscribers() {
  if (processes_.empty()) return;
  // All inputs are closed before any wait, so the children shut down side by side.
  for (QProcess* process : processes_) process->closeWriteChannel();
  for (QProcess* process : processes_) {
    if (!process->waitForFinished(10000)) process->kill();
    process->waitForFinished(10000);
  }
  // The daemon lets go of them once it sees their connections leave.
  testing_support::DaemonControl control(bus_.control());
  // One remaining subscription is accepted, so the wait does not require an empty list.
  if (!QTest::qWaitFor([&] { return control.subscriptions().size() <= 1; }, 10000))
    std::cerr << "remote_bench: the daemon kept the other subscribers' subscriptions\n";
}

}  // namespace bench_support
