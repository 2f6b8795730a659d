// SPDX-License-Identifier: MIT
// The gateway client's behaviour against a real simulated gateway, the same cases for the
// in-process host and for the daemon on a private bus (started by activation).
#include <gtest/gtest.h>

#include <memory>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "InProcessGatewayHost.h"
#include "PrivateBus.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"

using automation::OleVariant;
using testing_support::EventRecorder;
using testing_support::waitUntil;

namespace {

// What a test needs of the gateway besides the client: simulation and inspection.
class Backend {
 public:
  // The fixture deletes the implementations through a pointer to this base.
  virtual ~Backend() = default;
  virtual void deliverIncoming(const std::u16string& sender, const std::u16string& text) = 0;
  virtual void raiseError(int code, const std::u16string& text, int param) = 0;
  virtual bool started() = 0;
  virtual std::vector<pelnax::OutboxEntry> outbox() = 0;
  virtual std::size_t subscriberCount() = 0;
};

// The host is a plain member, so it exists exactly as long as this object, and the calls reach it
// directly with no bus in between.
class InProcessBackend final : public Backend {
 public:
  void deliverIncoming(const std::u16string& s, const std::u16string& t) override { host_.deliverIncoming(s, t); }
  void raiseError(int code, const std::u16string& t, int param) override { host_.raiseError(code, t, param); }
  bool started() override { return host_.started(); }
  std::vector<pelnax::OutboxEntry> outbox() override { return host_.outbox(); }
  std::size_t subscriberCount() override { return host_.subscriberCount(); }

 private:
  pelnax::InProcessGatewayHost host_;
};

class DaemonBackend final : public Backend {
 public:
  // `bus_` is declared first: it is running when the gateway and the control connection are made
  // from it, and it is destroyed after both. No daemon is started here; the first call that needs
  // one leaves that to activation.
  DaemonBackend() : gateway_(bus_.address()), control_(bus_.control()) {}
  void deliverIncoming(const std::u16string& s, const std::u16string& t) override { control_.deliverIncoming(s, t); }
  void raiseError(int code, const std::u16string& t, int param) override { control_.raiseError(code, t, param); }
  bool started() override { return control_.started(); }
  std::vector<pelnax::OutboxEntry> outbox() override { return control_.outbox(); }
  // Asks the daemon for its list of subscriptions, so the number is the daemon's own view and not
  // the client's.
  std::size_t subscriberCount() override { return control_.subscriptions().size(); }

 private:
  testing_support::PrivateBus bus_;
  remote::GatewayOverSessionBus gateway_;
  testing_support::DaemonControl control_;
};

enum class Host { InProcess, Daemon };

void PrintTo(Host host, std::ostream* os) { *os << (host == Host::InProcess ? "in-process" : "daemon"); }

class PelnaxSuite : public ::testing::TestWithParam<Host> {
 protected:
  // The recorder already exists when the backend is made. That works because a client connects at
  // its first call and not when it is constructed.
  void SetUp() override {
    if (GetParam() == Host::InProcess)
      backend = std::make_unique<InProcessBackend>();
    else
      backend = std::make_unique<DaemonBackend>();
  }
  // The client goes before its gateway, so that it can still unsubscribe from something that
  // exists.
  void TearDown() override {
    a.reset();
    backend.reset();
  }
  OleVariant send(std::u16string to, std::u16string text) {
    OleVariant r(std::move(to)), t(std::move(text));
    return a->client->SendSms(r, t);
  }

  automation::ApartmentScope apartment;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<EventRecorder> a = std::make_unique<EventRecorder>();
};

}  // namespace

// Ids count up from 1 in the order of sending, and the same ids appear in the return values, in
// the events and in the outbox. However many calls are made, the client holds one subscription.
TEST_P(PelnaxSuite, FirstSendConnectsSendsAndReportsTheId) {
  EXPECT_FALSE(a->client->Connected());
  a->client->StartServer();
  EXPECT_TRUE(a->client->Connected());
  EXPECT_EQ(send(u"+4930123456", u"one"), OleVariant(std::int32_t{1}));
  EXPECT_EQ(send(u"+4930123456", u"two"), OleVariant(std::int32_t{2}));
  ASSERT_TRUE(a->waitForEvents(3));
  EXPECT_EQ(a->lines, (std::vector<std::string>{"started", "sent i1", "sent i2"}));
  EXPECT_EQ(backend->outbox(),
            (std::vector<pelnax::OutboxEntry>{{1, u"+4930123456", u"one"}, {2, u"+4930123456", u"two"}}));
  EXPECT_EQ(backend->subscriberCount(), 1u);
}

// The events confirm the commands and not changes of state: starting a running service still fires
// "started", and stopping a stopped one still fires "stopped".
TEST_P(PelnaxSuite, StartAndStopFireTheirEventsEveryTime) {
  a->client->StartServer();
  a->client->StartServer();
  a->client->StopServer();
  a->client->StopServer();
  ASSERT_TRUE(a->waitForEvents(4));
  EXPECT_EQ(a->lines, (std::vector<std::string>{"started", "started", "stopped", "stopped"}));
  EXPECT_FALSE(backend->started());
}

// A stopped service is no failure of the call: nothing is raised, the returned id is an empty
// variant, and the reason arrives as an error event. SendSms also connects by itself here, with no
// StartServer before it.
TEST_P(PelnaxSuite, SendingWhileStoppedReturnsEmptyAndReportsTheErrorEvent) {
  EXPECT_TRUE(send(u"+4930123456", u"x").isEmpty());
  ASSERT_TRUE(a->waitForEvents(1));
  EXPECT_EQ(a->lines, (std::vector<std::string>{"error i1 'The SMS service is not started' i0"}));
  EXPECT_TRUE(backend->outbox().empty());
}

TEST_P(PelnaxSuite, InvalidRecipientRaisesTheGatewaysErrorInformation) {
  try {
    send(u"call me", u"x");
    // Reached only if the call raises nothing, which would otherwise let the test pass without a
    // single check.
    FAIL() << "expected EOleException";
  } catch (const automation::EOleException& e) {
    EXPECT_EQ(e.errorCode(), automation::E_INVALIDARG);
    EXPECT_STREQ(e.what(),
                 "The recipient is not a phone number: use digits only, optionally after a "
                 "leading \"+\"");
    // Source, help file and help context are what EOleException carries beyond the status and
    // message; they must come across from the gateway too.
    EXPECT_EQ(e.source(), "Pelnax.Gateway");
    EXPECT_EQ(e.helpFile(), "");
    EXPECT_EQ(e.helpContext(), 0u);
  }
  // The failure does not disturb the connection.
  a->client->StartServer();
  ASSERT_TRUE(a->waitForEvents(1));
}

TEST_P(PelnaxSuite, UnicodeTextComesBackUnchangedThroughTheLoopbackNumber) {
  // Mixes accented letters, emoji that take two UTF-16 units each, Chinese characters, a tab and a
  // CR LF. A conversion that splits pairs or changes line ends would alter it.
  const std::u16string text = u"Gr\u00FC\u00DFe, \u00E7a va? \U0001F4F1\U0001F600\r\nZeile 2\t\u4F60\u597D";
  a->client->StartServer();
  send(std::u16string(pelnax::kLoopbackNumber), text);
  // Three events: "started", "sent" and the looped message.
  ASSERT_TRUE(a->waitForEvents(3));
  ASSERT_EQ(a->received.size(), 1u);
  EXPECT_EQ(a->received[0].first, OleVariant(pelnax::kLoopbackNumber));
  EXPECT_EQ(a->received[0].second, OleVariant(text));
  EXPECT_EQ(a->lines[1], "sent i1");
  EXPECT_EQ(backend->outbox().at(0).text, text);
}

TEST_P(PelnaxSuite, SimulatedMessagesAndErrorsArriveInOrderWithTheirArguments) {
  a->client->Connect();
  backend->deliverIncoming(u"+44 20 7946 0000", u"caf\u00E9 \U0001F600");
  // 2147483647 is the largest 32-bit signed value and the code is negative, so a lost sign or a
  // narrower type on the way would show.
  backend->raiseError(-2147467259, u"Modem unplugged\r\n", 2147483647);
  // Empty texts still make an event, with two empty strings as its arguments.
  backend->deliverIncoming(u"", u"");
  ASSERT_TRUE(a->waitForEvents(3));
  // The recorder's lines are UTF-8: U+00E9 becomes the bytes C3 A9, and U+1F600 becomes F0 9F 98
  // 80.
  EXPECT_EQ(a->lines,
            (std::vector<std::string>{"received '+44 20 7946 0000' 'caf\xC3\xA9 \xF0\x9F\x98\x80'",
                                      "error i-2147467259 'Modem unplugged\r\n' i2147483647", "received '' ''"}));
}

TEST_P(PelnaxSuite, EveryVariantKindOfMessageTextIsSentAsItsText) {
  a->client->StartServer();
  const std::vector<std::pair<OleVariant, std::u16string>> cases{
      {OleVariant(), u""},           {OleVariant(true), u"True"},
      {OleVariant(false), u"False"}, {OleVariant(std::int32_t{-2147483647 - 1}), u"-2147483648"},
      {OleVariant(1.5), u"1.5"},     {OleVariant(u"text"), u"text"},
  };
  for (const auto& [value, expected] : cases) {
    OleVariant to(u"123"), text = value;
    a->client->SendSms(to, text);
  }
  // No waiting is needed: SendSms returns after the gateway has taken the message, so the outbox
  // is complete once the loop ends.
  const auto outbox = backend->outbox();
  ASSERT_EQ(outbox.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outbox[i].text, cases[i].second) << i;
  // Null is a kind of its own: it must arrive as null, which the gateway refuses.
  OleVariant to(u"123"), null = OleVariant::null();
  EXPECT_THROW(a->client->SendSms(to, null), automation::EOleException);
}

TEST_P(PelnaxSuite, CloseConnectionUnsubscribesAndDestroyingTheClientKeepsTheServiceRunning) {
  a->client->StartServer();
  ASSERT_TRUE(a->waitForEvents(1));
  EXPECT_EQ(backend->subscriberCount(), 1u);
  a->client->CloseConnection();
  EXPECT_EQ(backend->subscriberCount(), 0u);
  a->client->StartServer();  // connects again
  EXPECT_EQ(backend->subscriberCount(), 1u);
  a.reset();
  // Polled, unlike the check after CloseConnection: a destroyed client's subscription may take a
  // moment to disappear from the daemon.
  EXPECT_TRUE(waitUntil([&] { return backend->subscriberCount() == 0; }));
  // Whether the service runs is the gateway's state; it outlives the client that started it.
  EXPECT_TRUE(backend->started());
}

TEST_P(PelnaxSuite, TwoClientsEachGetEveryEventOnce) {
  EventRecorder b;
  a->client->Connect();
  b.client->Connect();
  backend->deliverIncoming(u"1", u"first");
  // One client's command is announced to both, so "started" must appear in the lines of `b` as
  // well, between the two messages.
  a->client->StartServer();
  backend->deliverIncoming(u"2", u"last");
  const std::vector<std::string> expected{"received '1' 'first'", "started", "received '2' 'last'"};
  // The message "last" is the third event, so when three have arrived the order can be compared in
  // full on both sides.
  ASSERT_TRUE(a->waitForEvents(3));
  ASSERT_TRUE(b.waitForEvents(3));
  EXPECT_EQ(a->lines, expected);
  EXPECT_EQ(b.lines, expected);
}

// Each test above runs once per host, with a fresh backend each time, so no ids or outbox entries
// carry over.
INSTANTIATE_TEST_SUITE_P(Hosts, PelnaxSuite, ::testing::Values(Host::InProcess, Host::Daemon),
                         [](const auto& info) { return info.param == Host::InProcess ? "InProcess" : "Daemon"; });
