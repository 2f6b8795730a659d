// SPDX-License-Identifier: MIT
// Fills the daemon's outbox far beyond its cap, one SendSms at a time, timing each call and
// watching the daemon's resident memory: no single call may stall while the storage grows or
// old records leave, and the daemon must stay under its documented memory cap. First the same
// number of sends into the service in this process, without a bus: the storage's own cost,
// free of the bus's scheduling noise.
//
//   pelnax_outbox_fill [--records N] [--text-length L] [--pid PID --address BUS] [--no-bus]
//   (defaults: 1000000 records, 40 characters, a daemon of this build on a private bus; or the
//   daemon PID already serving on the bus at BUS)
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <vector>

#include "GatewayService.h"
#include "PrivateBus.h"
#include "backends/SimulatorBackend.h"
#include "Protocol.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"

namespace {

namespace wire = remote::wire;
using Clock = std::chrono::steady_clock;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(qint64 pid, const char* field) {
  QFile file(QStringLiteral("/proc/%1/status").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  const QByteArray prefix = QByteArray(field) + ':';
  for (const QByteArray& line : file.readAll().split('\n'))
    if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
  return -1;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  float median = 0, p99 = 0, p999 = 0, max = 0;
  long slowestCall = 0;
};

Summary summarize(const std::vector<float>& latencies) {
  std::vector<float> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; };
  const auto slowest = std::max_element(latencies.begin(), latencies.end());
  return Summary{at(0.5), at(0.99), at(0.999), *slowest, static_cast<long>(slowest - latencies.begin()) + 1};
}

// Events go nowhere: only the service's own work is timed.
class NoOutlet final : public pelnax::EventOutlet {
 public:
  void post(pelnax::GatewayEvent, std::function<void(bool)>) override {}
};

// `records` sends into the service of this process; prints the latencies and what it kept.
void inProcess(long records, long textLength) {
  NoOutlet outlet;
  pelnax::GatewayService service(
      std::make_unique<pelnax::SimulatorBackend>(pelnax::SimulatorBackend::Reporting::AtOnce), outlet);
  auto ignore = [] { return pelnax::Completion{[](pelnax::Answer) {}, [](std::vector<pelnax::GatewayEvent>) {}}; };
  service.startServer(ignore());
  const automation::OleVariant to(u"+4930123456"), text(std::u16string(static_cast<std::size_t>(textLength), u'x'));
  const long startKiB = statusKiB(::getpid(), "VmRSS");
  std::vector<float> latencies;
  latencies.reserve(static_cast<std::size_t>(records));
  for (long n = 0; n < records; ++n) {
    const auto t0 = Clock::now();
    service.sendSms(to, text, ignore());
    latencies.push_back(static_cast<float>(micros(Clock::now() - t0)));
  }
  const Summary s = summarize(latencies);
  std::printf("SendSms into the service in this process (no bus), %ld messages of %ld characters\n",
              records, textLength);
  std::printf("  latency: median %.2f us, p99 %.2f us, p99.9 %.2f us, max %.0f us (call %ld)\n", s.median,
              s.p99, s.p999, s.max, s.slowestCall);
  std::printf("  outbox: %zu records kept, %llu left early; process RSS grew by %.1f MiB\n\n",
              service.outbox().size(),
              static_cast<unsigned long long>(service.outbox().evictedForRecords() +
                                              service.outbox().evictedForText()),
              (statusKiB(::getpid(), "VmRSS") - startKiB) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  automation::ApartmentScope apartment;
  long records = 1000000, textLength = 40;
  qint64 pid = 0;
  QString address;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == QLatin1String("--records")) records = args[i + 1].toLong();
    else if (args[i] == QLatin1String("--text-length")) textLength = args[i + 1].toLong();
    else if (args[i] == QLatin1String("--pid")) pid = args[i + 1].toLongLong();
    else if (args[i] == QLatin1String("--address")) address = args[i + 1];
  }
  inProcess(records, textLength);
  if (args.contains(QStringLiteral("--no-bus"))) return 0;
  std::unique_ptr<testing_support::PrivateBus> privateBus;
  if (address.isEmpty()) {
    privateBus = std::make_unique<testing_support::PrivateBus>();
    pid = privateBus->startDaemon();
    address = privateBus->address();
  }
  if (pid == 0 || records < 1) {
    std::fprintf(stderr, "no gateway daemon to measure (or no records to send)\n");
    return 1;
  }
  QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("filler"));
  const QString owner = client.interface()->serviceOwner(wire::busName()).value();
  auto gatewayCall = [&](const char* member) {
    return QDBusMessage::createMethodCall(owner, wire::objectPath(), wire::gatewayInterface(),
                                          QString::fromLatin1(member));
  };
  wire::callAndWait(client, gatewayCall("StartServer"), 25000);
  const long startKiB = statusKiB(pid, "VmRSS");

  QDBusMessage send = gatewayCall("SendSms");
  send << QVariant::fromValue(QDBusVariant(QStringLiteral("+4930123456")))
       << QVariant::fromValue(QDBusVariant(QString(textLength, QLatin1Char('x'))));
  std::vector<float> latencies;
  latencies.reserve(static_cast<std::size_t>(records));
  long failures = 0, peakSampleKiB = 0;
  const auto began = Clock::now();
  for (long n = 1; n <= records; ++n) {
    const auto t0 = Clock::now();
    // As the window's client waits (QDBus::Block can miss an answer in Qt 6.4).
    const QDBusMessage answer = wire::callAndWait(client, send, 10000);
    latencies.push_back(static_cast<float>(micros(Clock::now() - t0)));
    if (answer.type() != QDBusMessage::ReplyMessage) ++failures;
    if (n % 100000 == 0 || n == records) {
      const long rss = statusKiB(pid, "VmRSS");
      peakSampleKiB = std::max(peakSampleKiB, rss);
      std::printf("%9ld records sent: daemon RSS %6.1f MiB, slowest call so far %.0f us\n", n,
                  rss / 1024.0, *std::max_element(latencies.begin(), latencies.end()));
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  pelnax::registerSimulationTypes();
  const QDBusMessage status = wire::callAndWait(
      client, QDBusMessage::createMethodCall(owner, wire::objectPath(), pelnax::daemonInterface(),
                                             QStringLiteral("Status")),
      10000);
  QList<pelnax::LimitItem> limits;
  status.arguments().value(9).value<QDBusArgument>() >> limits;

  const Summary s = summarize(latencies);
  std::printf("\nSendSms over the bus, %ld messages of %ld characters, no subscriber, %.1f s (%.0f/s)\n",
              records, textLength, seconds, records / seconds);
  std::printf("  latency: median %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us (call %ld)\n",
              s.median, s.p99, s.p999, s.max, s.slowestCall);
  std::printf("  failed calls: %ld\n", failures);
  std::printf("  daemon RSS: %.1f MiB at start, %.1f MiB at the end, peak %.1f MiB (VmHWM)\n",
              startKiB / 1024.0, statusKiB(pid, "VmRSS") / 1024.0, statusKiB(pid, "VmHWM") / 1024.0);
  std::printf("  heap in use: %.1f MiB\n", status.arguments().value(4).toULongLong() / 1048576.0);
  for (const auto& limit : limits)
    if (limit.name.startsWith(QLatin1String("outbox")) || limit.name.startsWith(QLatin1String("call handling")))
      std::printf("  daemon's %s: %llu (limit or budget %llu), %llu beyond\n", qPrintable(limit.name),
                  limit.inUse, limit.limit, limit.hits);
  qulonglong daemonSlowest = 0;
  for (const auto& limit : limits)
    if (limit.name.startsWith(QLatin1String("call handling"))) daemonSlowest = limit.inUse;
  std::printf("  goal, no round trip over 5 ms and none failed: %s\n",
              s.max <= 5000 && failures == 0 ? "met" : "MISSED");
  std::printf("  goal, no call handled by the daemon in over 5 ms: %s\n",
              daemonSlowest <= 5000 ? "met" : "MISSED");
  return 0;
}
