// SPDX-License-Identifier: MIT
// kannel_daemon_latency: the same measures through the whole gateway: a window's gateway client
// on a private session bus, pelnaxd with its Kannel backend, a real Kannel, the fake SMS centre.
// SendSms to event 8, and the centre's incoming message to event 3.
//   kannel_daemon_latency [--rounds N]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <memory>

#include "Centres.h"
#include "GatewayOverSessionBus.h"
#include "Latency.h"
#include "PrivateBus.h"
#include "Sendsms_TLB.h"
#include "TestKannel.h"
#include "automation/Apartment.h"

using automation::OleVariant;
using kannel_bench::report;
using kannel_bench::spinUntil;

namespace {

// Puts the reason on stderr and gives back 1, so that main can leave with one return statement.
// Returning, rather than calling exit(), lets the destructors of main's locals run.
int fail(const char* why) {
  std::fprintf(stderr, "kannel_daemon_latency: %s\n", why);
  return 1;
}

}  // namespace

// Builds the chain from the far end inward (centre, Kannel, bus, daemon, client), then times one
// message each way per round. Returns 1 when a part does not come up or a round is cut short.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rounds = 30;
  const QStringList args = app.arguments();
  // The value is the argument after the name; a name in last place is ignored and leaves 30.
  // toInt() gives 0 for text that is no number, which max() turns into 1.
  if (const qsizetype i = args.indexOf(QStringLiteral("--rounds")); i >= 0 && i + 1 < args.size())
    rounds = std::max(1, args.at(i + 1).toInt());
  if (!kannel_testing::TestKannel::installed()) return fail("bearerbox and smsbox are not installed");

  kannel_testing::HttpCentre httpCentre;
  // Chosen before Kannel is set up because Kannel and the daemon's settings must both get the same
  // port.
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
  if (bus.startDaemon() == 0) return fail("pelnaxd did not start");

  // Declared before the client, so it is also destroyed after it.
  remote::GatewayOverSessionBus gateway{bus.address(), remote::BusOptions{}};
  // The window's side: the gateway's class with handlers that count events 6, 8 and 3.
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

  std::vector<double> toSent;
  std::vector<double> toReceived;
  QElapsedTimer clock;
  for (int round = 0; round < rounds; ++round) {
    clock.start();
    OleVariant to(u"+4930123456"), text(u"latency probe");
    const OleVariant id = client->SendSms(to, text);
    if (id.int32If() == nullptr) return fail("SendSms gave no id");
    const std::int32_t expected = *id.int32If();
    // Messages go one at a time, so the newest id is the one to compare. A timeout leaves the
    // loop, and the rounds finished so far are still reported.
    if (!spinUntil([&] { return !sentIds.empty() && sentIds.back() == expected; })) break;
    toSent.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

    // Taken before deliver(), so an event that comes in at once still counts as new.
    const std::size_t receivedBefore = received;
    clock.start();
    centre.deliver(QStringLiteral("+4917012345"), QStringLiteral("5550100"), QStringLiteral("incoming %1").arg(round));
    if (!spinUntil([&] { return received > receivedBefore; })) break;
    toReceived.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  report("SendSms to event 8", toSent);
  report("centre's SMS to event 3", toReceived);
  // A break while waiting for event 3 in the fifth round leaves 5 and 4 figures, so the result is
  // 1.
  return static_cast<int>(toSent.size()) == rounds && static_cast<int>(toReceived.size()) == rounds ? 0 : 1;
}
