// SPDX-License-Identifier: MIT
// Connecting to the gateway, calling its three operations, and the errors a person then sees.
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "ClientFixture.h"
#include "automation/Errors.h"

using namespace automation;

namespace {

using ConnectionTest = ClientFixture;

// The tests drive a real client against the fake gateway and read the outcome from the fake's
// counters and from the error raised. They follow a connection through its life: looked up or
// created on the first operation, subscribed to events, reused, then closed or lost. Failures are
// scripted at each stage, since the stage decides which exception type and text the client raises
// and whether it counts as connected afterwards. The last test replaces Connect to reach a check
// that a normal connection does not trigger.
OleVariant text(const char16_t* t) { return OleVariant(t); }

TEST_F(ConnectionTest, FirstSendConnectsAndTheSecondReusesTheConnection) {
  OleVariant recipient = text(u"+15550100123");
  OleVariant message = text(u"hello\r\n");
  // 41 differs from the script's default of 1, so the comparison below proves that the gateway's
  // own result came back.
  gateway.script.sendResult = OleVariant(std::int32_t{41});

  const OleVariant first = client->SendSms(recipient, message);
  // Nothing runs yet, so the one lookup fails and one creation follows.
  EXPECT_EQ(gateway.lookups, 1);
  EXPECT_EQ(gateway.creations, 1);
  EXPECT_EQ(gateway.counters.advise, 1);
  EXPECT_EQ(gateway.object()->subscribers(), 1u);
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(first, OleVariant(std::int32_t{41}));
  EXPECT_EQ(gateway.counters.lastRecipient, recipient);
  EXPECT_EQ(gateway.counters.lastText, message);
  EXPECT_TRUE(gateway.counters.resultWasClearedOnEntry);

  client->SendSms(recipient, message);
  // The numbers are the same as after the first send; only sendSms moves, from 1 to 2.
  EXPECT_EQ(gateway.lookups, 1);
  EXPECT_EQ(gateway.creations, 1);
  EXPECT_EQ(gateway.counters.advise, 1);
  EXPECT_EQ(gateway.counters.sendSms, 2);
}

// Does without the fixture, whose gateway starts out not running, and so opens its own apartment.
// The lookup succeeds here, which is why creations stays 0.
TEST(ConnectionToRunningGateway, AttachesWithoutCreatingAnotherInstance) {
  ApartmentScope apartment;
  fake::FakeGateway gateway(fake::FakeGateway::Start::Running);
  auto client = framework::TComponent::createUnowned<TPelnax>();
  client->StartServer();
  EXPECT_EQ(gateway.lookups, 1);
  EXPECT_EQ(gateway.creations, 0);
  EXPECT_EQ(gateway.counters.startServer, 1);
}

TEST_F(ConnectionTest, StartAndStopReachTheirOwnMethods) {
  client->StartServer();
  client->StopServer();
  // Stopping twice makes the counts differ: if the two methods were swapped, they would read 2 and
  // 1 instead of 1 and 2.
  client->StopServer();
  EXPECT_EQ(gateway.counters.startServer, 1);
  EXPECT_EQ(gateway.counters.stopServer, 2);
  EXPECT_EQ(gateway.counters.sendSms, 0);
}

TEST_F(ConnectionTest, FailedCreationRaisesTheSystemTextAndTheNextCallTriesAgain) {
  gateway.creationFailure = REGDB_E_CLASSNOTREG;
  try {
    client->StartServer();
    FAIL() << "no error raised";
  } catch (const EOleSysError& e) {
    // A failure to create raises the plain base type, while an error from a gateway method raises
    // EOleException, which derives from it. Code that catches only the derived type would miss
    // this one.
    EXPECT_EQ(dynamic_cast<const EOleException*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "Class not registered");
    EXPECT_EQ(e.errorCode(), REGDB_E_CLASSNOTREG);
  }
  EXPECT_FALSE(client->Connected());

  gateway.creationFailure.reset();
  client->StartServer();
  // The failed attempt counts as well: one refused creation and one that worked.
  EXPECT_EQ(gateway.creations, 2);
  EXPECT_TRUE(client->Connected());
}

TEST_F(ConnectionTest, FailedCreationWithAnUnknownCodeNamesTheCodeInCapitalHex) {
  gateway.creationFailure = makeHResult(0x8ABCDEF0);
  try {
    client->StartServer();
    FAIL() << "no error raised";
  } catch (const EOleSysError& e) {
    // With no system text for the code, the message shows its eight hex digits in capitals and
    // without a prefix.
    EXPECT_STREQ(e.what(), "OLE error 8ABCDEF0");
  }
}

// The one missing piece is the ApartmentScope that the other tests have. The gateway is
// registered, so the error must come from the thread's state, and creations at 0 shows that the
// factory was not reached.
TEST(ConnectionWithoutApartment, FailsWithTheRuntimeError) {
  fake::FakeGateway gateway;
  auto client = framework::TComponent::createUnowned<TPelnax>();
  try {
    client->StartServer();
    FAIL() << "no error raised";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.errorCode(), CO_E_NOTINITIALIZED);
    EXPECT_STREQ(e.what(), "The automation runtime has not been started on this thread");
  }
  EXPECT_EQ(gateway.creations, 0);
}

// The code and info are what the gateway is told to fail with; the fields after them are what the
// exception must then carry.
struct MethodFailureCase {
  const char* name;
  HRESULT code;
  std::optional<ErrorInfo> info;
  const char* message;
  const char* source;
  const char* helpFile;
  std::uint32_t helpContext;
  friend void PrintTo(const MethodFailureCase& c, std::ostream* os) { *os << c.name; }
};

class MethodFailureTest : public ClientFixture, public ::testing::WithParamInterface<MethodFailureCase> {};

TEST_P(MethodFailureTest, EveryMethodRaisesTheGatewaysError) {
  const auto& c = GetParam();
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"StartServer", [&] { client->StartServer(); }},
      {"StopServer", [&] { client->StopServer(); }},
      {"SendSms",
       [&] {
         OleVariant r = text(u"1"), m = text(u"m");
         client->SendSms(r, m);
       }},
  };
  // The same failure is given to all three methods, so any difference in the errors comes from the
  // client.
  gateway.script.startServer = gateway.script.stopServer = gateway.script.sendSms = fake::Failure{c.code, c.info};
  for (const auto& [method, call] : calls) {
    // Names the method in a failure message, since the three calls share the checks below.
    SCOPED_TRACE(method);
    try {
      call();
      FAIL() << "no error raised";
    } catch (const EOleException& e) {
      EXPECT_EQ(e.errorCode(), c.code);
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.source(), c.source);
      EXPECT_EQ(e.helpFile(), c.helpFile);
      EXPECT_EQ(e.helpContext(), c.helpContext);
    }
    // Information left pending on the thread could be taken for that of a later failure, so the
    // client must have used it up.
    EXPECT_FALSE(takeErrorInfo().has_value()) << "the pending information was not taken";
  }
  EXPECT_TRUE(client->Connected()) << "a failed call must leave the connection in place";
}

// The first case trims the stops, blanks and line ends after the closing quote and leaves the rest
// alone. In the second, trimming " .\r\n" leaves nothing, so the system text steps in, but the
// source "Pelnax" and help context 3 are kept. Without any information, source and help file are
// empty and the context is 0.
INSTANTIATE_TEST_SUITE_P(
    Messages, MethodFailureTest,
    ::testing::Values(
        MethodFailureCase{"DescriptionLosesTrailingStopsAndBlanks", E_INVALIDARG,
                          ErrorInfo{u"Pelnax", u"Bad recipient \"x\".. \r\n\t", u"pelnax.hlp", 12},
                          "Bad recipient \"x\"", "Pelnax", "pelnax.hlp", 12},
        MethodFailureCase{"DescriptionOfOnlyStopsGivesWayToTheSystemText", E_INVALIDARG,
                          ErrorInfo{u"Pelnax", u" .\r\n", u"", 3}, "The parameter is incorrect", "Pelnax", "", 3},
        MethodFailureCase{"NoInformationGivesTheSystemText", E_FAIL, std::nullopt, "Unspecified error", "", "", 0},
        MethodFailureCase{"NoInformationAndUnknownCodeGivesTheCode", makeHResult(0x80041234), std::nullopt,
                          "OLE error 80041234", "", "", 0},
        MethodFailureCase{"UnicodeDescriptionArrivesIntact", makeHResult(0x80040001),
                          ErrorInfo{u"Gw", u"Échec ✉ 😀", u"", 0}, "Échec ✉ 😀", "Gw", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ErrorInformationLeftByAnEarlierFailureIsNotReported) {
  client->StartServer();  // connected
  setErrorInfo(ErrorInfo{u"Elsewhere", u"Stale failure", u"old.hlp", 9});
  // The gateway itself leaves no information, so the stale entry set above is all the client could
  // find. Reporting it would blame this failure on another call.
  gateway.script.stopServer = fake::Failure{E_FAIL, std::nullopt};
  try {
    client->StopServer();
    FAIL() << "no error raised";
  } catch (const EOleException& e) {
    EXPECT_STREQ(e.what(), "Unspecified error");
    EXPECT_EQ(e.source(), "");
  }
}

TEST_F(ConnectionTest, GatewayWithoutConnectionPointsStillServesTheOperations) {
  gateway.script.offersConnectionPoints = false;
  int started = 0;
  client->OnServerStarted = [&](TObject*) { ++started; };
  client->StartServer();
  OleVariant r = text(u"1"), m = text(u"m");
  client->SendSms(r, m);
  client->StopServer();
  EXPECT_EQ(gateway.counters.sendSms, 1);
  // The fake still has a connection point inside but does not offer its container interface, so
  // the client finds nowhere to subscribe and carries on without a cookie.
  EXPECT_EQ(gateway.object()->subscribers(), 0u);
  EXPECT_EQ(client->EventsConnectionCookie(), 0u);
  gateway.object()->fire(pelnax_events::ServerStarted, {});
  EXPECT_EQ(started, 0);
}

TEST_F(ConnectionTest, RefusedSubscriptionFailsTheOperationAndTheNextOneTriesAgain) {
  // A client that went on without its events would confirm commands it never hears of.
  gateway.script.advise = CONNECT_E_ADVISELIMIT;
  try {
    client->StartServer();
    FAIL() << "no error raised";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.errorCode(), CONNECT_E_ADVISELIMIT);
    EXPECT_STREQ(e.what(),
                 "Subscribing to the server's events failed: The connection limit has been "
                 "reached. Nothing was carried out; the next command tries again");
  }
  // Subscribing comes before the operation, so a refusal stops the command before the gateway sees
  // it.
  EXPECT_EQ(gateway.counters.startServer, 0);
  EXPECT_EQ(client->EventsConnectionCookie(), 0u);
  EXPECT_FALSE(client->Connected());

  gateway.script.advise.reset();
  int started = 0;
  client->OnServerStarted = [&](TObject*) { ++started; };
  client->StartServer();
  // The refused attempt did not leave a half-made connection behind, so the second command starts
  // over with a lookup of its own.
  EXPECT_EQ(gateway.lookups, 2);
  EXPECT_EQ(gateway.counters.advise, 2);
  EXPECT_EQ(gateway.counters.startServer, 1);
  EXPECT_NE(client->EventsConnectionCookie(), 0u);
  gateway.object()->fire(pelnax_events::ServerStarted, {});
  EXPECT_EQ(started, 1);
}

// The gateway accepts the subscription but then lacks the interface for the operations, so the
// client has to take the subscription back. Three attempts give 3 subscriptions and 3 removals;
// without the removal, three sinks would be left on the gateway.
TEST_F(ConnectionTest, GatewayWithoutItsInterfaceFailsEveryTimeWithoutPilingUpSubscriptions) {
  gateway.script.offersPelnax = false;
  int started = 0;
  client->OnServerStarted = [&](TObject*) { ++started; };
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      client->StartServer();
      FAIL() << "no error raised";
    } catch (const EIntfCastError& e) {
      EXPECT_STREQ(e.what(), "Interface not supported");
    }
  }
  EXPECT_EQ(gateway.lookups, 3);
  EXPECT_EQ(gateway.counters.advise, 3);
  EXPECT_EQ(gateway.counters.unadvise, 3);
  EXPECT_EQ(gateway.object()->subscribers(), 0u);
  EXPECT_EQ(client->EventsConnectionCookie(), 0u);
  // Fired directly at the gateway to show that no handler was left attached by the failed
  // attempts.
  gateway.object()->fire(pelnax_events::ServerStarted, {});
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(client->Connected());
}

TEST_F(ConnectionTest, CloseConnectionUnsubscribesAndReleasesWithoutStoppingTheService) {
  client->StartServer();
  gateway.dropObject();  // only the client holds the gateway now
  // The object being alive without the fake's own reference proves that the client holds one;
  // closing must bring this to 0.
  ASSERT_EQ(gateway.liveObjects, 1);
  client->CloseConnection();
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(gateway.counters.unadvise, 1);
  EXPECT_EQ(gateway.counters.stopServer, 0);
  EXPECT_EQ(client->EventsConnectionCookie(), 0u);
  EXPECT_EQ(gateway.liveObjects, 0);
  client->CloseConnection();  // not connected: nothing to do
  // Still 1, so the second close did not try to remove a subscription that was already gone.
  EXPECT_EQ(gateway.counters.unadvise, 1);
}

TEST_F(ConnectionTest, DestroyingAConnectedClientNeverStopsTheService) {
  client->StartServer();
  client.reset();
  EXPECT_EQ(gateway.counters.stopServer, 0);
  // The fake keeps its own reference, so the gateway can still be asked after the client is gone.
  EXPECT_EQ(gateway.object()->subscribers(), 0u);
}

TEST_F(ConnectionTest, VanishedGatewayKeepsFailingAndIsNeverReconnected) {
  client->StartServer();
  const fake::Failure gone{RPC_E_SERVER_UNAVAILABLE, std::nullopt};
  gateway.script.startServer = gateway.script.stopServer = gateway.script.sendSms = gone;
  // The second round shows that the first failure did not make the client drop its connection and
  // look for another gateway.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(
        {
          try {
            client->StopServer();
          } catch (const EOleSysError& e) {
            EXPECT_EQ(e.errorCode(), RPC_E_SERVER_UNAVAILABLE);
            EXPECT_STREQ(e.what(), "The RPC server is unavailable");
            // The inner handler checks code and text through the base type; the bare throw keeps
            // the real type, which the outer check requires to be EOleException.
            throw;
          }
        },
        EOleException);
  }
  // Connected tells whether the client holds an interface, not whether the gateway still answers.
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(gateway.lookups, 1);
  EXPECT_EQ(gateway.creations, 1);
}

// Line `number` (from 1) of the file at `path`.
std::string sourceLine(const char* path, int number) {
  std::ifstream file(path);
  std::string line;
  for (int i = 0; i < number && std::getline(file, line); ++i) {
  }
  return file ? line : std::string();
}

// A client whose Connect never connects, to reach the check in DefaultInterface.
class NeverConnectingClient final : public TPelnax {
 public:
  using TPelnax::TPelnax;
  // Returns normally without connecting, so the caller finds no interface although no error was
  // raised on the way.
  void Connect() override {}
};

TEST(DefaultInterface, RaisesTheAssertionWhenConnectLeavesItUnconnected) {
  ApartmentScope apartment;
  auto client = framework::TComponent::createUnowned<NeverConnectingClient>();
  try {
    client->StartServer();
    FAIL() << "no error raised";
  } catch (const EAssertionFailed& e) {
    // The dots and brackets of the message are escaped to match literally; the one capturing group
    // is the line number, which must not start with 0.
    const std::regex expected(
        R"(DefaultInterface is NULL\. Component is not connected to Server\. You must call )"
        R"('Connect' or 'ConnectTo' before this operation \(Sendsms_TLB\.cpp, line ([1-9][0-9]*)\))");
    // The match points into the text of e.what(), so it may only be used while the exception is
    // alive, inside this handler.
    std::cmatch match;
    // Must stop the test on a mismatch, because the group read below exists only after a match.
    ASSERT_TRUE(std::regex_match(e.what(), match, expected)) << e.what();
    // The line named is the check itself.
    const std::string line = sourceLine(TELVRA_SENDSMS_SOURCE, std::stoi(match[1].str()));
    // The number is checked against the source text itself, so it may change as that file is
    // edited but must still name the line with the condition.
    EXPECT_NE(line.find("if ("), std::string::npos) << line;
    EXPECT_NE(line.find("!FIntf"), std::string::npos) << line;
  }
}

}  // namespace
