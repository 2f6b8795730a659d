// SPDX-License-Identifier: MIT
// kannel_endpoint_hostile: pelnaxd's resident memory and its SMS latencies while clients that do
// not know the callback token misbehave on its Kannel endpoint: a POST claiming 10^11 bytes, an
// endless chunked body, a 64 MiB header line, an 8 MiB URL, then 1,100 half-sent connections at
// a limit of 1,024 descriptors. The whole gateway: a window's gateway client on a private session
// bus, pelnaxd with its Kannel backend, a real Kannel, the fake SMS centre.
//   kannel_endpoint_hostile [--rounds N] [--idle CONNECTIONS]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

#include "Centres.h"
#include "GatewayOverSessionBus.h"
#include "HostileClients.h"
#include "Latency.h"
#include "PrivateBus.h"
#include "Sendsms_TLB.h"
#include "TestKannel.h"
#include "automation/Apartment.h"

using automation::OleVariant;
using kannel_bench::report;
using kannel_bench::spinUntil;
namespace hostile = kannel_testing::hostile;

namespace {

// Returns 1 for main to hand on as the exit code.
int fail(const char* why) {
  std::fprintf(stderr, "kannel_endpoint_hostile: %s\n", why);
  return 1;
}

constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace

// Measures the two latencies undisturbed, sends the four oversized requests one after the other,
// then measures again while the half-sent connections are held. The client's handlers and counters
// serve both measurements.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rounds = 20;
  const QStringList args = app.arguments();
  // Both options are read alike: a missing value keeps the default, and zero, a negative number or
  // text that is no number becomes 1.
  if (const qsizetype i = args.indexOf(QStringLiteral("--rounds")); i >= 0 && i + 1 < args.size())
    rounds = std::max(1, args.at(i + 1).toInt());
  int idleCount = 1100;
  if (const qsizetype i = args.indexOf(QStringLiteral("--idle")); i >= 0 && i + 1 < args.size())
    idleCount = std::max(1, args.at(i + 1).toInt());
  if (!kannel_testing::TestKannel::installed()) return fail("bearerbox and smsbox are not installed");
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // The soft limit cannot be raised above the hard one, so the hard limit is checked first. The
  // default of 1,100 connections leaves 300 of the 1,400 for everything else this process opens.
  if (own.rlim_max < 1400) return fail("needs 1,400 file descriptors of its own");
  // Only ever raises the soft limit: 1,024 becomes 1,400, while 4,096 stays. The daemon's own
  // limit is set separately, by its process id, once it runs.
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, 1400);
  ::setrlimit(RLIMIT_NOFILE, &own);

  kannel_testing::HttpCentre httpCentre;
  const std::uint16_t callbackPort = kannel_testing::freePort();
  kannel_testing::TestKannel kannel(httpCentre.port(), callbackPort);
  if (!kannel.problem().isEmpty()) return fail(qPrintable(kannel.problem()));
  kannel_testing::FakeCentre centre(kannel.fakeCentrePort());
  if (!kannel.waitForCentreOnline(QStringLiteral("fake"))) return fail("the fake centre is offline");

  automation::ApartmentScope apartment;
  testing_support::PrivateBus bus;
  if (bus.address().isEmpty()) return fail("no private bus");
  if (!kannel.writeDaemonSettings(bus.configHome(), kannel.sendsmsUrl(), callbackPort))
    return fail("cannot write the settings");
  // Kept for the whole run, since the memory, CPU and descriptor figures are all read by this
  // process id.
  const qint64 pid = bus.startDaemon();
  if (pid == 0) return fail("pelnaxd did not start");
  // A systemd user service's default.
  hostile::setDescriptorLimit(pid, 1024);

  remote::GatewayOverSessionBus gateway{bus.address(), remote::BusOptions{}};
  const std::unique_ptr<TPelnax> client = framework::TComponent::createUnowned<TPelnax>();
  bool started = false;
  std::vector<std::int32_t> sentIds;
  std::size_t received = 0;
  client->OnServerStarted = [&](TObject*) { started = true; };
  client->OnMessageSent = [&](TObject*, OleVariant& id) {
    if (id.int32If() != nullptr) sentIds.push_back(*id.int32If());
  };
  client->OnMessageReceived = [&](TObject*, OleVariant&, OleVariant&) { ++received; };
  client->StartServer();
  if (!spinUntil([&] { return started; })) return fail("StartServer gave no event 6");

  // Both ways, `rounds` times; false when one did not arrive.
  const auto measure = [&](const char* label) {
    // New lists for each call, so the held-connections figures do not mix with the undisturbed
    // ones. An early return false skips the report, so a failed measurement prints no figures.
    std::vector<double> toSent;
    std::vector<double> toReceived;
    QElapsedTimer clock;
    for (int round = 0; round < rounds; ++round) {
      clock.start();
      OleVariant to(u"+4930123456"), text(u"latency probe");
      const OleVariant id = client->SendSms(to, text);
      if (id.int32If() == nullptr) return false;
      const std::int32_t expected = *id.int32If();
      // sentIds is not cleared between the two measurements; comparing its last entry with the id
      // just returned keeps older entries from ending the wait.
      if (!spinUntil([&] { return !sentIds.empty() && sentIds.back() == expected; })) return false;
      toSent.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
      // The counter runs on through both measurements, so each wait is for a rise above this value
      // and not for a fixed number.
      const std::size_t before = received;
      clock.start();
      centre.deliver(QStringLiteral("+4917012345"), QStringLiteral("5550100"),
                     QStringLiteral("incoming %1").arg(round));
      if (!spinUntil([&] { return received > before; })) return false;
      toReceived.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    std::printf("%s:\n", label);
    report("  SendSms to event 8", toSent);
    report("  centre's SMS to event 3", toReceived);
    return true;
  };

  std::printf("pelnaxd at start: VmRSS %.1f MiB\n", hostile::residentKiB(pid) / 1024.0);
  // The baseline for the second measurement. If messages do not get through even now, later
  // figures would say nothing about the load, so the run ends here.
  if (!measure("undisturbed")) return fail("an SMS did not arrive undisturbed");

  // One oversized request: head opens it, filler is the block of padding that follows, and offered
  // is the upper size in bytes given to flood().
  struct Case {
    const char* name;
    QByteArray head;
    QByteArray filler;
    std::size_t offered;
  };
  // None of these requests is ever complete. The first claims far more than the 256 MiB offered;
  // the header line and the URL have no line end. The chunk size 10000 is hexadecimal, 65,536, and
  // matches the 0x10000 bytes after it, so each filler is one whole valid chunk, but the closing
  // chunk of size zero never comes.
  const std::vector<Case> cases{
      {"POST claiming 10^11 bytes",
       "POST /incoming?token=x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000000\r\n\r\n", QByteArray(64 * 1024, 'b'),
       256 * kMiB},
      {"endless chunked body", "GET /incoming?token=x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + QByteArray(0x10000, 'c') + "\r\n", 256 * kMiB},
      {"64 MiB header line", "GET /incoming?token=x HTTP/1.1\r\nX-Long: ", QByteArray(64 * 1024, 'h'), 64 * kMiB},
      {"8 MiB URL", "GET /incoming?token=", QByteArray(64 * 1024, 'u'), 8 * kMiB},
  };
  // One daemon process takes all the cases in turn, so memory it still holds from one case shows
  // in the next one's VmRSS. The results are only printed: a "NO" under closed does not change the
  // exit code.
  for (const Case& c : cases) {
    QElapsedTimer clock;
    clock.start();
    // CPU time is the difference of two tick counts divided by the ticks per second: with 100 per
    // second, 25 ticks print as 0.25 s.
    const long ticksBefore = hostile::cpuTicks(pid);
    const hostile::Flood result = hostile::flood(callbackPort, c.head, c.filler, c.offered);
    std::printf(
        "%-26s offered %4zu MiB: answered %d, closed %s after %.2f MiB written, %lld ms, "
        "daemon CPU %.2f s; VmRSS %.1f MiB, peak %.1f MiB\n",
        c.name, c.offered / kMiB, result.status(), result.closed ? "yes" : "NO",
        static_cast<double>(result.written) / kMiB, clock.elapsed(),
        static_cast<double>(hostile::cpuTicks(pid) - ticksBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK)),
        hostile::residentKiB(pid) / 1024.0, hostile::peakResidentKiB(pid) / 1024.0);
  }

  // The sockets must stay in scope until closedBy() has counted them below. Fewer than idleCount
  // may come back, which is why the next line prints both numbers.
  const std::vector<hostile::Socket> idle = hostile::idleConnections(callbackPort, idleCount);
  const long ticksBefore = hostile::cpuTicks(pid);
  QElapsedTimer held;
  held.start();
  std::printf("%d half-sent connections (%zu made), descriptor limit 1,024:\n", idleCount, idle.size());
  // With the default 1,100 connections against 1,024 descriptors the daemon cannot have all of
  // them open at once, and messages must still pass both ways.
  if (!measure("  while they are held")) return fail("an SMS did not arrive past the connections");
  const double seconds = static_cast<double>(held.elapsed()) / 1000.0;
  std::printf(
      "  daemon CPU %.2f s in %.1f s; %zu descriptors open; %zu connections closed by it; "
      "VmRSS %.1f MiB, peak %.1f MiB\n",
      static_cast<double>(hostile::cpuTicks(pid) - ticksBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK)), seconds,
      hostile::openDescriptors(pid), hostile::closedBy(idle), hostile::residentKiB(pid) / 1024.0,
      hostile::peakResidentKiB(pid) / 1024.0);
  // Reached only when both measurements got every message through.
  return 0;
}
