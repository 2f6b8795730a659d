// SPDX-License-Identifier: MIT
// Whether an incoming message counts as taken, through the real daemon on a private bus: a sink
// that is unsubscribing, gone, or was subscribed too late answers "not taken", so the daemon's store
// keeps the message and offers it to the next subscriber; and a subscription the daemon refuses
// or answers too late fails the command, and the next command subscribes again.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QDBusArgument>
#include <QDBusMessage>

#include "ClientBus.h"
#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"

using testing_support::DaemonControl;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::waitUntil;

namespace {

remote::BusOptions options(std::chrono::milliseconds callTimeout) {
  remote::BusOptions o;
  o.callTimeout = callTimeout;
  return o;
}

// The status and message of the automation error `action` raises.
template <class Action>
std::pair<automation::HRESULT, std::string> oleFailure(Action action) {
  try {
    action();
  } catch (const automation::EOleSysError& e) {
    return {e.errorCode(), e.what()};
  }
  return {automation::S_OK, "no error"};
}

class EventTaken : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().isEmpty()) << "no private bus";
    daemonPid = bus.startDaemon();
    ASSERT_NE(daemonPid, 0);
  }

  automation::ApartmentScope apartment;
  PrivateBus bus;
  std::shared_ptr<remote::ClientBus> connection = remote::ClientBus::at(bus.address());
  std::unique_ptr<remote::GatewayOverSessionBus> gateway =
      std::make_unique<remote::GatewayOverSessionBus>(connection, options(std::chrono::seconds(20)));
  // Whether the daemon's message store holds `count` incoming messages nobody has taken, for the
  // next subscriber (as Status counts them).
  bool keeps(int count) {
    pelnax::registerSimulationTypes();
    QList<pelnax::LimitItem> limits;
    control.call(pelnax::daemonInterface(), QStringLiteral("Status")).arguments().value(9).value<QDBusArgument>() >>
        limits;
    for (const auto& limit : limits)
      if (limit.name == QLatin1String("incoming messages waiting for a subscriber"))
        return limit.inUse == static_cast<qulonglong>(count);
    return false;
  }

  DaemonControl control{bus.control()};
  qint64 daemonPid = 0;
};

// How the first client lets go while the incoming message is on its way to it.
struct LettingGo {
  const char* name;
  void (*letGo)(std::unique_ptr<EventRecorder>& client);
  friend void PrintTo(const LettingGo& c, std::ostream* os) { *os << c.name; }
};

class UnsubscribeRace : public EventTaken, public ::testing::WithParamInterface<LettingGo> {};

}  // namespace

TEST_P(UnsubscribeRace, AMessageOnItsWayToAClientThatLetsGoIsKeptForTheNextSubscriber) {
  auto first = std::make_unique<EventRecorder>();
  first->client->StartServer();
  ASSERT_TRUE(first->waitForEvents(1));
  // Answered before the daemon fires the event; nothing here reads the client's connection
  // until it waits for its Unadvise, so the event call reaches the sink while it unsubscribes.
  control.deliverIncoming(u"+15550100777", u"on its way");
  GetParam().letGo(first);
  if (first) {
    // The client is still there, and was not shown the message.
    EXPECT_EQ(first->lines, std::vector<std::string>{"started"});
  }

  ASSERT_TRUE(waitUntil([&] { return keeps(1); })) << "the message was counted as taken, and is lost";
  EventRecorder next;
  next.client->Connect();
  ASSERT_TRUE(next.waitForEvents(1));
  EXPECT_EQ(next.lines, std::vector<std::string>{"received '+15550100777' 'on its way'"});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnsubscribeRace,
    ::testing::Values(LettingGo{"CloseConnection",
                                [](std::unique_ptr<EventRecorder>& c) { c->client->CloseConnection(); }},
                      LettingGo{"Destroyed", [](std::unique_ptr<EventRecorder>& c) { c.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventTaken, ASubscriptionTheDaemonAnswersTooLateFailsTheCommandIsEndedAndTakesNothing) {
  remote::GatewayOverSessionBus impatient(connection, options(std::chrono::milliseconds(1500)));
  // Kept in the store for whoever subscribes next.
  control.deliverIncoming(u"+15550100778", u"kept");
  EventRecorder a;
  ::kill(static_cast<pid_t>(daemonPid), SIGSTOP);
  const auto start = oleFailure([&] { a.client->StartServer(); });
  ::kill(static_cast<pid_t>(daemonPid), SIGCONT);
  EXPECT_EQ(start, std::pair(automation::RPC_E_TIMEOUT,
                             std::string("Subscribing to the server's events failed: The gateway did not "
                                         "answer within 1.5 seconds. Nothing was carried out; the next "
                                         "command tries again")));
  EXPECT_FALSE(a.client->Connected());
  // Resumed, the daemon subscribes the dropped sink and offers it the kept message: not taken.
  // The late subscription is then ended by the client.
  EXPECT_TRUE(waitUntil([&] { return control.subscriptions().empty(); })) << "the late subscription was left in place";
  ASSERT_TRUE(waitUntil([&] { return keeps(1); })) << "the kept message was counted as taken by the dropped sink";
  EXPECT_FALSE(control.started()) << "nothing was carried out";
  EXPECT_TRUE(a.lines.empty());

  a.client->StartServer();
  ASSERT_TRUE(a.waitForEvents(2));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"received '+15550100778' 'kept'", "started"}));
  EXPECT_EQ(control.subscriptions().size(), 1u);
}

TEST_F(EventTaken, ASubscriptionTheDaemonRefusesFailsEveryCommandUntilOneIsFree) {
  // The daemon's limit of subscriptions for one connection, taken by other clients on this one.
  std::vector<std::unique_ptr<EventRecorder>> others;
  for (int i = 0; i < 16; ++i) {
    others.push_back(std::make_unique<EventRecorder>());
    others.back()->client->Connect();
  }
  ASSERT_EQ(control.subscriptions().size(), 16u);
  EventRecorder a;
  const std::string why = "Subscribing to the server's events failed: This connection already holds 16 subscriptions";
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto [status, message] = oleFailure([&] { a.client->StartServer(); });
    EXPECT_EQ(status, automation::E_FAIL);
    EXPECT_EQ(message.substr(0, why.size()), why);
    EXPECT_NE(message.find("Nothing was carried out; the next command tries again"), std::string::npos) << message;
    EXPECT_FALSE(a.client->Connected());
  }
  EXPECT_FALSE(control.started()) << "nothing was carried out";
  others.pop_back();
  a.client->StartServer();
  ASSERT_TRUE(a.waitForEvents(1));
  EXPECT_EQ(a.lines, std::vector<std::string>{"started"});
  EXPECT_EQ(control.subscriptions().size(), 16u);
}
