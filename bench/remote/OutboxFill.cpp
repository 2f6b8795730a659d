// SPDX-License-Identifier: MIT
// Fills the daemon's message store with a million messages, one SendSms at a time, timing each call and
// watching the daemon's resident memory: no single call may stall while the storage grows or
// old records leave, and the daemon must stay under its documented memory cap. First the same
// number of sends into the service in this process, without a bus: the storage's own cost,
// free of the bus's scheduling noise.
//
// Every round trip over the 5 ms budget is taken apart: how long the daemon, the bus daemon and
// this client each ran on a CPU and waited for one meanwhile (the kernel's per-thread
// schedstat), and whether the daemon itself counted a call over its budget then. A trip the
// daemon did not count, in which nobody ran for long, was lost to scheduling, not to our work.
//
//   pelnax_outbox_fill [--records N] [--text-length L] [--client qt|sdbus]
//                      [--pid PID --address BUS] [--no-bus] [--no-in-process]
//   (defaults: 1000000 records, 40 characters, a Qt D-Bus client as the window's bench client
//   uses, a daemon of this build on a private bus; or the daemon PID already serving at BUS.
//   `--client sdbus` waits for each answer with a bare blocking sd-bus call instead.)
//   Pinning or priorities apply to the daemons too (they inherit them): `taskset -c 2-4 ...`.
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GatewayService.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"
#include "backends/SimulatorBackend.h"
#include "sdbus/Handles.h"

namespace {

namespace wire = remote::wire;
using Clock = std::chrono::steady_clock;

constexpr double kBudgetUs = 5000;
const QString kCallHandling = QStringLiteral("call handling time (slowest, microseconds)");
const QString kCallCpu = QStringLiteral("call handling CPU time (most, microseconds)");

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

// Time one thread spent on a CPU and runnable but waiting for one, in microseconds.
struct CpuShare {
  double runUs = 0, waitUs = 0;
  CpuShare operator-(const CpuShare& o) const { return {runUs - o.runUs, waitUs - o.waitUs}; }
};

// One thread's cumulative scheduler figures (/proc/PID/schedstat: ns on a CPU, ns waiting),
// kept open so that a reading costs one pread.
class SchedClock {
 public:
  SchedClock() = default;
  explicit SchedClock(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~SchedClock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SchedClock(SchedClock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SchedClock& operator=(SchedClock&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }

  // Whether the figures can be read.
  bool ok() const { return fd_ >= 0; }
  // The figures now (zero when they cannot be read).
  CpuShare read() const {
    char buffer[96];
    const ssize_t n = fd_ >= 0 ? ::pread(fd_, buffer, sizeof buffer - 1, 0) : -1;
    if (n <= 0) return {};
    buffer[n] = '\0';
    char* end = nullptr;
    const unsigned long long run = std::strtoull(buffer, &end, 10);
    const unsigned long long wait = std::strtoull(end, nullptr, 10);
    return {static_cast<double>(run) / 1000.0, static_cast<double>(wait) / 1000.0};
  }

 private:
  int fd_ = -1;
};

// This thread's figures: the time on a CPU from its CPU clock, which is exact (schedstat's is
// brought up to date only at the scheduler's next tick while the thread runs), the time waiting
// for a CPU from schedstat, which is up to date once the thread runs again.
class OwnClock {
 public:
  // The figures now.
  CpuShare read() const {
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return {static_cast<double>(cpu.tv_sec) * 1e6 + static_cast<double>(cpu.tv_nsec) / 1000.0, sched_.read().waitUs};
  }
  // Whether the figures can be read.
  bool ok() const { return sched_.ok(); }

 private:
  SchedClock sched_{"/proc/thread-self/schedstat"};
};

SchedClock schedOf(qint64 pid) {
  return pid > 0 ? SchedClock("/proc/" + std::to_string(pid) + "/schedstat") : SchedClock();
}

struct Summary {
  float median = 0, p99 = 0, p999 = 0, max = 0;
  long slowestCall = 0;
  long overBudget = 0;
};

Summary summarize(const std::vector<float>& latencies) {
  std::vector<float> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]; };
  const auto slowest = std::max_element(latencies.begin(), latencies.end());
  const auto over = std::count_if(latencies.begin(), latencies.end(), [](float us) { return us > kBudgetUs; });
  return Summary{at(0.5),
                 at(0.99),
                 at(0.999),
                 *slowest,
                 static_cast<long>(slowest - latencies.begin()) + 1,
                 static_cast<long>(over)};
}

// Events go nowhere: only the service's own work is timed.
class NoOutlet final : public pelnax::EventOutlet {
 public:
  void post(pelnax::GatewayEvent, std::function<void(bool)>) override {}
};

// The same number of rounds of a fixed piece of work that keeps no more memory (one text copied
// into a ring of 1000): what this machine alone adds to a sub-microsecond call, the baseline
// for the slowest calls below.
void machineBaseline(long records, long textLength) {
  const OwnClock clock;
  std::vector<std::u16string> ring(1000);
  const std::u16string text(static_cast<std::size_t>(textLength), u'x');
  float slowest = 0;
  long at = 0;
  CpuShare during;
  for (long n = 1; n <= records; ++n) {
    const CpuShare before = clock.read();
    const auto t0 = Clock::now();
    ring[static_cast<std::size_t>(n % 1000)] = std::u16string(text.data(), text.size());
    const auto us = static_cast<float>(micros(Clock::now() - t0));
    if (us > slowest) {
      slowest = us;
      at = n;
      during = clock.read() - before;
    }
  }
  std::printf(
      "  baseline, %ld copies of the text into a ring: slowest %.0f us (round %ld; %.0f/%.0f us on a "
      "CPU / waiting for one)\n",
      records, static_cast<double>(slowest), at, during.runUs, during.waitUs);
}

// `records` sends into the service of this process; prints the latencies and what it kept.
void inProcess(long records, long textLength) {
  NoOutlet outlet;
  // The message store in a file, as the daemon keeps it.
  QTemporaryDir folder;
  pelnax::StoreOptions stored;
  stored.path = folder.filePath(QStringLiteral("messages.sqlite")).toStdString();
  stored.retention.messages = static_cast<std::size_t>(records) + 1;
  pelnax::GatewayService service(
      std::make_unique<pelnax::SimulatorBackend>(pelnax::SimulatorBackend::Reporting::AtOnce), outlet,
      pelnax::kDefaultStartTimeout, pelnax::ServiceLimits{}, std::make_unique<pelnax::MessageStore>(stored));
  auto ignore = [] { return pelnax::Completion{[](pelnax::Answer) {}, [](std::vector<pelnax::GatewayEvent>) {}}; };
  service.startServer(ignore());
  const automation::OleVariant to(u"+4930123456"), text(std::u16string(static_cast<std::size_t>(textLength), u'x'));
  const long startKiB = statusKiB(::getpid(), "VmRSS");
  const OwnClock sched;
  std::vector<float> latencies;
  latencies.reserve(static_cast<std::size_t>(records));
  // The slowest calls, and this thread's time on and waiting for a CPU during each.
  struct Slow {
    float us;
    long call;
    CpuShare cpu;
  };
  std::vector<Slow> slowest;
  CpuShare last = sched.read();
  for (long n = 1; n <= records; ++n) {
    const auto t0 = Clock::now();
    service.sendSms(to, text, ignore());
    const auto us = static_cast<float>(micros(Clock::now() - t0));
    latencies.push_back(us);
    const CpuShare now = sched.read();
    if (slowest.size() < 5 || us > slowest.back().us) {
      if (slowest.size() == 5) slowest.pop_back();
      slowest.push_back(Slow{us, n, now - last});
      std::sort(slowest.begin(), slowest.end(), [](const Slow& a, const Slow& b) { return a.us > b.us; });
    }
    last = sched.read();
  }
  const Summary s = summarize(latencies);
  std::printf("SendSms into the service in this process (no bus), %ld messages of %ld characters\n", records,
              textLength);
  std::printf("  latency: median %.2f us, p99 %.2f us, p99.9 %.2f us, max %.0f us (call %ld), %ld over 5 ms\n",
              s.median, s.p99, s.p999, s.max, s.slowestCall, s.overBudget);
  std::printf("  slowest calls (us on a CPU / waiting for one):");
  for (const Slow& slow : slowest)
    std::printf(" %.0f at %ld (%.0f/%.0f)", static_cast<double>(slow.us), slow.call, slow.cpu.runUs, slow.cpu.waitUs);
  std::printf("\n");
  machineBaseline(records, textLength);
  std::printf(
      "  store: %zu messages kept, %llu deleted beyond the retention, %.0f bytes of file a message; "
      "process RSS grew by %.1f MiB\n",
      service.store().outgoingRows(), static_cast<unsigned long long>(service.store().pruned()),
      static_cast<double>(service.store().fileBytes()) /
          static_cast<double>(std::max<std::size_t>(1, service.store().outgoingRows())),
      static_cast<double>(statusKiB(::getpid(), "VmRSS") - startKiB) / 1024.0);
  const std::size_t full = service.store().outboxSize();
  const auto clearing = Clock::now();
  service.clearOutbox();
  std::printf("  clearing the %zu records: %.0f us\n\n", full, micros(Clock::now() - clearing));
}

// SendSms to the daemon, one call at a time, waiting for each answer.
class Sender {
 public:
  virtual ~Sender() = default;
  // One round trip; false when it did not end in a reply.
  virtual bool send() = 0;
};

// As the window's bench client waits: Qt D-Bus, the answer taken from a local event loop.
class QtSender final : public Sender {
 public:
  QtSender(QDBusConnection bus, const QString& owner, long textLength)
      : bus_(std::move(bus)),
        call_(QDBusMessage::createMethodCall(owner, wire::objectPath(), wire::gatewayInterface(),
                                             QStringLiteral("SendSms"))) {
    call_ << QVariant::fromValue(QDBusVariant(QStringLiteral("+4930123456")))
          << QVariant::fromValue(QDBusVariant(QString(textLength, QLatin1Char('x'))));
  }
  bool send() override {
    // Not QDBus::Block: it can miss an answer in Qt 6.4.
    return testing_support::callAndWait(bus_, call_, 10000).type() == QDBusMessage::ReplyMessage;
  }

 private:
  QDBusConnection bus_;
  QDBusMessage call_;
};

// A bare blocking sd-bus call on a connection of its own: no event loop in the way.
class SdBusSender final : public Sender {
 public:
  SdBusSender(const QString& address, const QString& owner, long textLength)
      : bus_(remote::sdbus::Bus::connect(address.toStdString())),
        owner_(owner.toStdString()),
        path_(wire::objectPath().toStdString()),
        interface_(wire::gatewayInterface().toStdString()),
        text_(static_cast<std::size_t>(textLength), 'x') {}
  bool send() override {
    remote::sdbus::BusError error;
    remote::sdbus::Message reply;
    const int r = sd_bus_call_method(bus_.get(), owner_.c_str(), path_.c_str(), interface_.c_str(), "SendSms",
                                     error.get(), reply.out(), "vv", "s", "+4930123456", "s", text_.c_str());
    return r >= 0;
  }

 private:
  remote::sdbus::Bus bus_;
  std::string owner_, path_, interface_, text_;
};

// A round trip over the budget, taken apart.
struct SlowTrip {
  long call = 0;
  double us = 0;
  CpuShare daemon, bus, client;
  std::optional<bool> daemonCounted;  // whether the daemon counted a call over its budget then
  double startedAt = 0;               // seconds on the monotonic clock (perf record -k monotonic)
};

// What takes the largest share of a slow trip.
const char* largestShare(const SlowTrip& t) {
  const std::pair<double, const char*> shares[] = {
      {t.daemon.runUs, "daemon running"},  {t.daemon.waitUs, "daemon waiting for a CPU"},
      {t.bus.runUs, "bus daemon running"}, {t.bus.waitUs, "bus daemon waiting for a CPU"},
      {t.client.runUs, "client running"},  {t.client.waitUs, "client waiting for a CPU"},
  };
  const auto* top = std::max_element(std::begin(shares), std::end(shares));
  // Nobody ran or waited for a CPU for most of the trip: every party slept (or the host took
  // the CPU away, which the guest sees as running).
  return top->first < t.us / 4 ? "nobody (all asleep)" : top->second;
}

// The daemon's count of calls it handled in over its budget, or nothing when Status failed; the
// Status call's round trip in `us`.
std::optional<qulonglong> daemonCallsOverBudget(testing_support::DaemonControl& control, double& us) {
  const auto t0 = Clock::now();
  const std::vector<pelnax::LimitItem> limits = control.limits();
  us = micros(Clock::now() - t0);
  for (const auto& item : limits)
    if (item.name == kCallHandling) return item.hits;
  return std::nullopt;
}

// Asks the daemon after each slow round trip whether it counted a slow call meanwhile. The
// daemon counts a call once it has answered it, so a slow Status call of its own would show
// in the next answer: while one took over the budget, another follows to take it in.
class SlowCallCounter {
 public:
  explicit SlowCallCounter(testing_support::DaemonControl& control) : control_(control) { settle(); }
  // Whether the daemon counted a call over its budget since the last question.
  std::optional<bool> countedSince() {
    const std::optional<qulonglong> now = ask();
    std::optional<bool> counted;
    if (now && base_) counted = *now > *base_;
    base_ = now;
    settle();
    return counted;
  }
  // The slowest Status round trip, and how many were made.
  double slowestUs() const { return slowestUs_; }
  long asked() const { return asked_; }

 private:
  std::optional<qulonglong> ask() {
    ++asked_;
    const std::optional<qulonglong> count = daemonCallsOverBudget(control_, lastUs_);
    slowestUs_ = std::max(slowestUs_, lastUs_);
    return count;
  }
  void settle() {
    if (!base_) base_ = ask();
    for (int n = 0; n < 5 && lastUs_ > kBudgetUs; ++n) base_ = ask();
  }

  testing_support::DaemonControl& control_;
  std::optional<qulonglong> base_;
  double lastUs_ = 0, slowestUs_ = 0;
  long asked_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  automation::ApartmentScope apartment;
  long records = 1000000, textLength = 40;
  qint64 pid = 0;
  QString address, clientKind = QStringLiteral("qt");
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == QLatin1String("--records"))
      records = args[i + 1].toLong();
    else if (args[i] == QLatin1String("--text-length"))
      textLength = args[i + 1].toLong();
    else if (args[i] == QLatin1String("--pid"))
      pid = args[i + 1].toLongLong();
    else if (args[i] == QLatin1String("--address"))
      address = args[i + 1];
    else if (args[i] == QLatin1String("--client"))
      clientKind = args[i + 1];
  }
  if (clientKind != QLatin1String("qt") && clientKind != QLatin1String("sdbus")) {
    std::fprintf(stderr, "--client takes qt or sdbus\n");
    return 2;
  }
  if (!args.contains(QStringLiteral("--no-in-process"))) inProcess(records, textLength);
  if (args.contains(QStringLiteral("--no-bus"))) return 0;
  std::unique_ptr<testing_support::PrivateBus> privateBus;
  if (address.isEmpty()) {
    privateBus = std::make_unique<testing_support::PrivateBus>();
    // Every message stays in the store: the calls are timed against a store of all of them.
    QDir().mkpath(privateBus->configHome() + QStringLiteral("/pelnaxd"));
    QFile settings(privateBus->configHome() + QStringLiteral("/pelnaxd/pelnaxd.conf"));
    if (settings.open(QIODevice::WriteOnly))
      settings.write(QByteArray("[store]\nkeep-messages=") + QByteArray::number(static_cast<qlonglong>(records) + 1) +
                     "\n");
    settings.close();
    pid = privateBus->startDaemon();
    address = privateBus->address();
  }
  if (pid == 0 || records < 1) {
    std::fprintf(stderr, "no gateway daemon to measure (or no records to send)\n");
    return 1;
  }
  pelnax::registerSimulationTypes();
  QDBusConnection control = QDBusConnection::connectToBus(address, QStringLiteral("filler"));
  const QString owner = control.interface()->serviceOwner(wire::busName()).value();
  const qint64 busPid = control.interface()->servicePid(QStringLiteral("org.freedesktop.DBus")).value();
  testing_support::DaemonControl daemonControl(control);
  testing_support::callAndWait(control,
                               QDBusMessage::createMethodCall(owner, wire::objectPath(), wire::gatewayInterface(),
                                                              QStringLiteral("StartServer")),
                               25000);
  const long startKiB = statusKiB(pid, "VmRSS");
  std::unique_ptr<Sender> sender;
  if (clientKind == QLatin1String("sdbus"))
    sender = std::make_unique<SdBusSender>(address, owner, textLength);
  else
    sender = std::make_unique<QtSender>(control, owner, textLength);

  const SchedClock daemonSched = schedOf(pid), busSched = schedOf(busPid);
  const OwnClock clientSched;
  struct Readings {
    CpuShare daemon, bus, client;
  };
  auto readAll = [&] { return Readings{daemonSched.read(), busSched.read(), clientSched.read()}; };
  SlowCallCounter slowCalls(daemonControl);

  std::vector<float> latencies;
  latencies.reserve(static_cast<std::size_t>(records));
  std::vector<SlowTrip> slow;
  long failures = 0, peakSampleKiB = 0;
  const auto began = Clock::now();
  Readings last = readAll();
  for (long n = 1; n <= records; ++n) {
    const auto t0 = Clock::now();
    const bool answered = sender->send();
    const double us = micros(Clock::now() - t0);
    // Read after the clock stopped: the readings span the trip and a little around it, and
    // never slow it down.
    const Readings now = readAll();
    latencies.push_back(static_cast<float>(us));
    if (!answered) ++failures;
    if (us > kBudgetUs) {
      SlowTrip trip{n,
                    us,
                    now.daemon - last.daemon,
                    now.bus - last.bus,
                    now.client - last.client,
                    {},
                    std::chrono::duration<double>(t0.time_since_epoch()).count()};
      // A call the daemon handled in over its budget makes its own round trip slow, so a rise
      // since the last slow trip belongs to this one.
      trip.daemonCounted = slowCalls.countedSince();
      slow.push_back(trip);
    }
    if (n % 100000 == 0 || n == records) {
      const long rss = statusKiB(pid, "VmRSS");
      peakSampleKiB = std::max(peakSampleKiB, rss);
      std::printf("%9ld records sent: daemon RSS %6.1f MiB, slowest call so far %.0f us\n", n,
                  static_cast<double>(rss) / 1024.0, *std::max_element(latencies.begin(), latencies.end()));
      std::fflush(stdout);
    }
    last = readAll();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  const QDBusMessage status = testing_support::callAndWait(
      control,
      QDBusMessage::createMethodCall(owner, wire::objectPath(), pelnax::daemonInterface(), QStringLiteral("Status")),
      10000);
  QList<pelnax::LimitItem> limits;
  status.arguments().value(9).value<QDBusArgument>() >> limits;

  const Summary s = summarize(latencies);
  std::printf("\nSendSms over the bus (%s client), %ld messages of %ld characters, no subscriber, %.1f s (%.0f/s)\n",
              qPrintable(clientKind), records, textLength, seconds, static_cast<double>(records) / seconds);
  std::printf("  latency: median %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us (call %ld)\n", s.median, s.p99,
              s.p999, s.max, s.slowestCall);
  std::printf("  failed calls: %ld\n", failures);
  const long endKiB = statusKiB(pid, "VmRSS");
  std::printf("  daemon RSS: %.1f MiB at start, %.1f MiB at the end, peak %.1f MiB (VmHWM)\n",
              static_cast<double>(startKiB) / 1024.0, static_cast<double>(endKiB) / 1024.0,
              static_cast<double>(statusKiB(pid, "VmHWM")) / 1024.0);
  std::printf("  heap in use: %.1f MiB\n", static_cast<double>(status.arguments().value(4).toULongLong()) / 1048576.0);
  qulonglong daemonSlowest = 0, daemonOver = 0, daemonCpu = 0, daemonCpuOver = 0;
  for (const auto& limit : limits) {
    if (limit.name == kCallCpu) {
      daemonCpu = limit.inUse;
      daemonCpuOver = limit.hits;
    }
    if (limit.name.startsWith(QLatin1String("outbox")))
      std::printf("  daemon's %s: %llu (limit %llu), %llu beyond\n", qPrintable(limit.name), limit.inUse, limit.limit,
                  limit.hits);
    if (limit.name == kCallHandling) {
      daemonSlowest = limit.inUse;
      daemonOver = limit.hits;
    }
  }
  std::printf("  the daemon's own measure: slowest call handled in %llu us, %llu calls over 5 ms\n", daemonSlowest,
              daemonOver);
  std::printf("  in the daemon thread's CPU time: at most %llu us for a call, %llu calls over 5 ms\n", daemonCpu,
              daemonCpuOver);

  std::printf("\n  round trips over 5 ms: %zu", slow.size());
  if (!busSched.ok()) std::printf(" (the bus daemon's pid is unknown: its share reads 0)");
  std::printf("\n");
  std::size_t counted = 0, daemonRan = 0;
  std::map<std::string, std::size_t> byShare;
  for (const SlowTrip& t : slow) {
    if (t.daemonCounted.value_or(false)) ++counted;
    if (t.daemon.runUs > kBudgetUs) ++daemonRan;
    ++byShare[largestShare(t)];
  }
  for (const auto& [share, count] : byShare) std::printf("    %6zu with the largest share: %s\n", count, share.c_str());
  std::printf("  of these, the daemon counted %zu as its own slow call; in %zu it ran over 5 ms itself\n", counted,
              daemonRan);
  // The slowest first; the rest in call order.
  std::vector<SlowTrip> shown = slow;
  std::sort(shown.begin(), shown.end(), [](const SlowTrip& a, const SlowTrip& b) { return a.us > b.us; });
  if (shown.size() > 30) shown.resize(30);
  if (!shown.empty())
    std::printf(
        "  the slowest (us; run/wait: on a CPU / waiting for one; counted: the daemon counted a slow call)\n"
        "  %9s %9s  %-17s %-17s %-17s %-8s %-28s %s\n",
        "call", "trip", "daemon run/wait", "bus run/wait", "client run/wait", "counted", "largest share",
        "started at (s)");
  // Then those the daemon itself was slow in, wherever they rank.
  for (const SlowTrip& t : slow)
    if ((t.daemonCounted.value_or(false) || t.daemon.runUs > kBudgetUs) && shown.size() < 50 &&
        std::none_of(shown.begin(), shown.end(), [&](const SlowTrip& s) { return s.call == t.call; }))
      shown.push_back(t);
  for (const SlowTrip& t : shown)
    std::printf("  %9ld %9.0f  %8.0f/%-8.0f %8.0f/%-8.0f %8.0f/%-8.0f %-8s %-28s %.6f\n", t.call, t.us, t.daemon.runUs,
                t.daemon.waitUs, t.bus.runUs, t.bus.waitUs, t.client.runUs, t.client.waitUs,
                !t.daemonCounted   ? "?"
                : *t.daemonCounted ? "yes"
                                   : "no",
                largestShare(t), t.startedAt);
  std::printf("  Status calls made to ask (%ld): slowest round trip %.0f us\n", slowCalls.asked(),
              slowCalls.slowestUs());
  const auto clearing = Clock::now();
  const QDBusMessage cleared =
      testing_support::callAndWait(control,
                                   QDBusMessage::createMethodCall(owner, wire::objectPath(), pelnax::daemonInterface(),
                                                                  QStringLiteral("ClearOutbox")),
                                   10000);
  std::printf("  ClearOutbox of the full outbox: %.0f us (%s); daemon RSS after it %.1f MiB\n",
              micros(Clock::now() - clearing), cleared.type() == QDBusMessage::ReplyMessage ? "answered" : "failed",
              static_cast<double>(statusKiB(pid, "VmRSS")) / 1024.0);
  // One line for scripts that compare runs.
  std::printf(
      "\nfigures: client=%s slowest_us=%.0f over_5ms=%ld daemon_slowest_us=%llu daemon_over_5ms=%llu "
      "daemon_ran_over_5ms=%zu median_us=%.0f rss_end_mib=%.1f failed=%ld\n",
      qPrintable(clientKind), s.max, s.overBudget, daemonSlowest, daemonOver, daemonRan, s.median,
      static_cast<double>(endKiB) / 1024.0, failures);
  std::printf("  goal, no round trip over 5 ms and none failed: %s\n",
              s.max <= kBudgetUs && failures == 0 ? "met" : "MISSED");
  std::printf("  goal, no call handled by the daemon in over 5 ms: %s\n", daemonSlowest <= 5000 ? "met" : "MISSED");
  return 0;
}
