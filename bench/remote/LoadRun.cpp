// SPDX-License-Identifier: MIT
// pelnax_load: the load run. Several client processes send messages through TPelnax to one
// daemon on a private bus while incoming messages are simulated; then checks that no message
// was lost or duplicated (each id once in the outbox, each event once per subscription) and
// that the daemon's memory is back to its start level once the clients have gone.
//   pelnax_load [--clients N] [--messages TOTAL] [--rounds N] [--deadline SECONDS] [--no-incoming]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "Sendsms_TLB.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"
#include "automation/Text.h"

namespace {

namespace wire = remote::wire;
using testing_support::DaemonControl;
using testing_support::PrivateBus;

std::string text(const OleVariant& v) {
  if (const auto* t = v.textIf()) return automation::toUtf8(*t);
  if (const auto* i = v.int32If()) return std::to_string(*i);
  return "?";
}

// --- one client process -------------------------------------------------------------------------

int runClient(int index, int count) {
  automation::ApartmentScope apartment;
  remote::GatewayOverSessionBus gateway;
  auto client = framework::TComponent::createUnowned<TPelnax>();
  std::map<std::int32_t, int> sentEvents;
  std::map<std::string, int> incoming;
  bool ended = false;
  client->OnMessageSent = [&](TObject*, OleVariant& id) { ++sentEvents[id.toInt32()]; };
  client->OnMessageReceived = [&](TObject*, OleVariant&, OleVariant& t) {
    const std::string body = text(t);
    if (body == "END")
      ended = true;
    else
      ++incoming[body];
  };
  try {
    client->Connect();
  } catch (const std::exception& e) {
    std::cout << "fail connect " << e.what() << std::endl;
    return 1;
  }
  std::cout << "subscribed" << std::endl;

  std::vector<std::int32_t> ids;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
    char buffer[64];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QCoreApplication::exit(1);
    input.setEnabled(false);
    const OleVariant to(automation::toUtf16("+49301000" + std::to_string(100 + index)));
    qint64 slowestMs = 0;
    try {
      for (int j = 0; j < count; ++j) {
        std::string name = "c";
        name += std::to_string(index) + "-m" + std::to_string(j);
        OleVariant r = to, body(automation::toUtf16(name));
        QElapsedTimer took;
        took.start();
        ids.push_back(client->SendSms(r, body).toInt32());
        slowestMs = std::max(slowestMs, took.elapsed());
      }
    } catch (const std::exception& e) {
      std::cout << "fail send " << e.what() << " (after " << ids.size() << " sends, the slowest of them " << slowestMs
                << " ms)" << std::endl;
      QCoreApplication::exit(1);
      return;
    }
    std::ostringstream line;
    line << "slowest " << slowestMs << '\n' << "sent-done";
    for (auto id : ids) line << ' ' << id;
    std::cout << line.str() << std::endl;
  });
  // The coordinator's END marker comes after every other event.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
    if (!ended) return;
    int duplicates = 0;
    for (const auto& [id, n] : sentEvents) duplicates += n - 1;
    int incomingDuplicates = 0;
    for (const auto& [body, n] : incoming) incomingDuplicates += n - 1;
    std::cout << "result " << sentEvents.size() << ' ' << duplicates << ' '
              << (sentEvents.empty() ? 0 : sentEvents.begin()->first) << ' '
              << (sentEvents.empty() ? 0 : sentEvents.rbegin()->first) << ' ' << incoming.size() << ' '
              << incomingDuplicates << std::endl;
    QCoreApplication::quit();
  });
  poll.start(20);
  const int status = QCoreApplication::exec();
  client.reset();
  return status;
}

// --- the coordinator ----------------------------------------------------------------------------

struct Client {
  QProcess* process = nullptr;
  std::string buffer;
  std::vector<std::string> lines;
  bool has(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string line(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return {};
  }
};

qulonglong heapInUse(DaemonControl& control) {
  return control.call(pelnax::daemonInterface(), QStringLiteral("Status")).arguments().value(4).toULongLong();
}

long rssKiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

int fail(const std::string& why) {
  std::cout << "LOAD RUN FAILED: " << why << std::endl;
  return -1;
}

// What the daemon's own measures say about a run: whether its writing fell behind the bus, how
// long its slowest call took, and every limit it reached (a busy answer or a missed event is
// then the daemon protecting itself from an overloaded machine, not a lost message).
std::string daemonMeasures(DaemonControl& control) {
  std::ostringstream out;
  for (const auto& row : control.limits()) {
    if (!row.name.startsWith(QLatin1String("messages waiting to be written")) &&
        !row.name.startsWith(QLatin1String("call handling")) && row.hits == 0)
      continue;
    out << "daemon: " << row.name.toStdString() << ": " << row.inUse << " (limit " << row.limit << ", " << row.hits
        << " over it)\n";
  }
  return out.str();
}

// A round that failed, with what the daemon measured meanwhile.
int failRound(DaemonControl& control, const std::string& why) {
  std::cout << daemonMeasures(control);
  return fail(why);
}

int runRound(PrivateBus& bus, qint64 pid, int clients, int total, bool simulate, QDeadlineTimer deadline) {
  DaemonControl control(bus.control());
  // The daemon measures its heap again only once its last measure is old beside what it cost.
  QTest::qWait(200);
  const qulonglong heapBefore = heapInUse(control);
  const long rssBefore = rssKiB(pid);
  const int firstId = control.call(pelnax::daemonInterface(), QStringLiteral("Status")).arguments().value(1).toInt();
  control.call(wire::gatewayInterface(), QStringLiteral("StartServer"));

  std::vector<Client> procs(static_cast<std::size_t>(clients));
  // The processes outlive this round when it fails: they stop, and stop reporting into `procs`,
  // before it goes.
  struct Detach {
    std::vector<Client>& procs;
    ~Detach() {
      for (auto& c : procs) {
        if (!c.process) continue;
        QObject::disconnect(c.process, nullptr, nullptr, nullptr);
        c.process->kill();
        c.process->waitForFinished(5000);
      }
    }
  } detach{procs};
  const int perClient = total / clients;
  for (int i = 0; i < clients; ++i) {
    Client& c = procs[static_cast<std::size_t>(i)];
    c.process = bus.startProcess(QCoreApplication::applicationFilePath(),
                                 {QStringLiteral("--client"), QString::number(i), QString::number(perClient)});
    if (!c.process) return failRound(control, "could not start a client");
    QObject::connect(c.process, &QProcess::readyReadStandardOutput, c.process, [&c] {
      c.buffer += c.process->readAllStandardOutput().toStdString();
      std::size_t end;
      while ((end = c.buffer.find('\n')) != std::string::npos) {
        c.lines.push_back(c.buffer.substr(0, end));
        c.buffer.erase(0, end + 1);
      }
    });
  }
  auto all = [&](const std::string& prefix) {
    for (const auto& c : procs)
      if (!c.has(prefix)) return false;
    return true;
  };
  auto anyFailed = [&] {
    for (const auto& c : procs)
      if (c.has("fail")) return c.line("fail");
    return std::string();
  };
  auto waitAll = [&](const std::string& prefix) {
    return QTest::qWaitFor([&] { return all(prefix) || !anyFailed().empty(); },
                           static_cast<int>(deadline.remainingTime())) &&
           anyFailed().empty();
  };
  if (!waitAll("subscribed")) return failRound(control, "clients did not subscribe: " + anyFailed());

  // Incoming messages are simulated for as long as the clients send.
  int simulated = 0;
  QTimer simulator;
  QDBusConnection controlBus = bus.control();
  QObject::connect(&simulator, &QTimer::timeout, &simulator, [&] {
    QDBusMessage call = QDBusMessage::createMethodCall(
        wire::busName(), wire::objectPath(), pelnax::simulationInterface(), QStringLiteral("DeliverIncoming"));
    call << QStringLiteral("+15550100999") << QStringLiteral("in-%1").arg(simulated++);
    controlBus.asyncCall(call);
  });
  QElapsedTimer clock;
  clock.start();
  if (simulate) simulator.start(1);
  for (auto& c : procs) c.process->write("go\n");
  if (!waitAll("sent-done")) return failRound(control, "clients did not finish sending: " + anyFailed());
  simulator.stop();
  const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  // Every simulated message has been accepted by the daemon before the marker.
  control.call(pelnax::daemonInterface(), QStringLiteral("Status"));
  control.deliverIncoming(u"+15550100999", u"END");
  if (!waitAll("result")) return failRound(control, "clients did not report: " + anyFailed());
  for (auto& c : procs) c.process->waitForFinished(static_cast<int>(deadline.remainingTime()));

  // Each id handed out once, and the outbox holds exactly those.
  std::set<int> returned;
  for (const auto& c : procs) {
    std::istringstream in(c.line("sent-done").substr(9));
    int id;
    while (in >> id)
      if (!returned.insert(id).second) return failRound(control, "id " + std::to_string(id) + " returned twice");
  }
  const int expected = perClient * clients;
  if (static_cast<int>(returned.size()) != expected) return failRound(control, "not every send returned an id");
  // Past its retention the message store keeps the newest: those returned last. It deletes the
  // others a slice at a time.
  const pelnax::LimitItem records = control.limit(QStringLiteral("stored outgoing messages"));
  if (!QTest::qWaitFor([&] { return control.limit(QStringLiteral("stored outgoing messages")).inUse <= records.limit; },
                       static_cast<int>(deadline.remainingTime())))
    return failRound(control, "the message store kept more than its retention");
  const auto outbox = control.outbox();
  std::set<int> stored;
  std::set<std::u16string> bodies;
  for (const auto& e : outbox) {
    if (!stored.insert(e.id).second) return failRound(control, "id twice in the outbox");
    if (!bodies.insert(e.text).second) return failRound(control, "a message twice in the outbox");
  }
  const std::size_t kept = std::min<std::size_t>(returned.size(), records.limit);
  if (stored.size() != kept)
    return failRound(control, "the outbox holds " + std::to_string(stored.size()) + " records, not the newest " +
                                  std::to_string(kept));
  if (!std::equal(stored.rbegin(), stored.rend(), returned.rbegin()))
    return failRound(control, "the outbox does not hold exactly the newest returned ids");
  // Each event once per subscription.
  for (const auto& c : procs) {
    std::istringstream in(c.line("result").substr(7));
    std::size_t distinct, dups, lo, hi, incomingDistinct, incomingDups;
    in >> distinct >> dups >> lo >> hi >> incomingDistinct >> incomingDups;
    if (distinct != static_cast<std::size_t>(expected) || dups != 0 || lo != static_cast<std::size_t>(firstId) ||
        hi != static_cast<std::size_t>(firstId + expected - 1))
      return failRound(control, "a client missed or repeated sent events: " + c.line("result"));
    if (incomingDistinct != static_cast<std::size_t>(simulated) || incomingDups != 0)
      return failRound(control, "a client missed or repeated incoming messages: " + c.line("result") + " of " +
                                    std::to_string(simulated));
  }
  // The daemon lets go of the clients' subscriptions, and of their memory.
  if (!QTest::qWaitFor([&] { return control.subscriptions().empty(); }, static_cast<int>(deadline.remainingTime())))
    return failRound(control, "the daemon kept subscriptions of clients that left");
  control.call(pelnax::daemonInterface(), QStringLiteral("ClearOutbox"));
  // The store deletes the cleared messages from the daemon's event loop, a slice at a time.
  if (!QTest::qWaitFor([&] { return control.limit(QStringLiteral("stored outgoing messages")).inUse == 0; },
                       static_cast<int>(deadline.remainingTime())))
    return failRound(control, "the daemon did not give back the cleared outbox's storage");
  QTest::qWait(200);
  const qulonglong heapAfter = heapInUse(control);
  const long rssAfter = rssKiB(pid);

  const long long events = static_cast<long long>(clients) * (expected + simulated + 1);
  long slowestSend = 0;
  for (const auto& c : procs) {
    std::istringstream in(c.line("slowest "));
    std::string word;
    long ms = 0;
    if (in >> word >> ms) slowestSend = std::max(slowestSend, ms);
  }
  std::cout << "clients: " << clients << ", messages: " << expected << ", simulated incoming: " << simulated << "\n"
            << "sending took " << seconds << " s: " << expected / seconds << " messages/s, " << events / seconds
            << " events/s delivered to the sinks\n"
            << "slowest SendSms of any client: " << slowestSend << " ms (clients give up at 25000 ms)\n"
            << daemonMeasures(control) << "no message lost or duplicated; every event arrived once per subscription\n"
            << "daemon heap in use: " << heapBefore << " bytes before, " << heapAfter
            << " bytes after the clients left (outbox cleared)\n"
            << "daemon RSS: " << rssBefore << " KiB before, " << rssAfter << " KiB after\n";
  std::cout.flush();
  return static_cast<int>(heapAfter > heapBefore ? heapAfter - heapBefore : 0);
}

int runCoordinator(int clients, int total, int rounds, bool simulate, int deadlineSeconds) {
  const QDeadlineTimer deadline{std::chrono::seconds(deadlineSeconds)};
  PrivateBus bus;
  // glibc's per-thread caches of freed blocks count as memory in use; without them the heap
  // figure is what the daemon itself holds.
  QProcessEnvironment env = bus.environment();
  env.insert(QStringLiteral("GLIBC_TUNABLES"), QStringLiteral("glibc.malloc.tcache_count=0"));
  const qint64 pid = bus.startDaemon({}, env);
  if (pid == 0) return fail("could not start the daemon on a private bus");
  // Round 1 also brings the daemon's one-time allocations (Qt D-Bus and libdbus tables sized to
  // the busiest moment); after that, each round must leave the heap where it found it.
  std::vector<int> growth;
  for (int round = 1; round <= rounds; ++round) {
    std::cout << "--- round " << round << "\n";
    const int grown = runRound(bus, pid, clients, total, simulate, deadline);
    if (grown < 0) return 1;
    growth.push_back(grown);
  }
  // A leak of even one byte per event call (over 100000 calls a round) would exceed these.
  // Round 1 grows with the number of clients at once (per-connection tables in Qt D-Bus and
  // libdbus, sized to the busiest moment; measured: about 5 KiB a client beyond ten, flat in
  // the rounds after), so its allowance does too; it also fills the message store's page cache,
  // which SQLite holds at 512 KiB at most (the store's cache_size) and some slack of its own.
  const int firstRoundAllowance = 256 * 1024 + 16 * 1024 * std::max(0, clients - 10) + 768 * 1024;
  const int laterRoundAllowance = 64 * 1024;
  if (growth[0] > firstRoundAllowance) return fail("daemon heap did not return to its start level");
  for (std::size_t i = 1; i < growth.size(); ++i)
    if (growth[i] > laterRoundAllowance) return fail("daemon heap grew again in round " + std::to_string(i + 1));
  std::cout << "LOAD RUN PASSED" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments().mid(1);
  if (args.value(0) == QLatin1String("--client")) return runClient(args.value(1).toInt(), args.value(2).toInt());
  int clients = 10, total = 10000, rounds = 3, deadline = 0;
  bool simulate = true;
  if (args.removeAll(QStringLiteral("--no-incoming")) > 0) simulate = false;
  for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--clients"))
      clients = args[i + 1].toInt();
    else if (args[i] == QLatin1String("--messages"))
      total = args[i + 1].toInt();
    else if (args[i] == QLatin1String("--rounds"))
      rounds = args[i + 1].toInt();
    else if (args[i] == QLatin1String("--deadline"))
      deadline = args[i + 1].toInt();
  }
  // Each message is an event to every client: the default deadline grows with their product.
  if (deadline == 0) deadline = 240 + static_cast<int>(static_cast<long long>(clients) * total * rounds / 10000);
  if (clients <= 0 || total < clients || rounds <= 0 || deadline <= 0) {
    std::fprintf(stderr, "usage: pelnax_load [--clients N] [--messages TOTAL] [--rounds N] [--deadline SECONDS]\n");
    return 2;
  }
  return runCoordinator(clients, total, rounds, simulate, deadline) == 0 ? 0 : 1;
}
