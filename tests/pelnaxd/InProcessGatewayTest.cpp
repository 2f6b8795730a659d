// SPDX-License-Identifier: MIT
// The in-process host: registration, one shared object, events from the event loop in causal
// order, subscribers, and shutdown.
#include <gtest/gtest.h>

#include <memory>

#include "EventRecorder.h"
#include "InProcessGatewayHost.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"
#include "automation/ObjectRegistry.h"

using automation::OleVariant;
using testing_support::EventRecorder;
using testing_support::waitUntil;

namespace {

class InProcessHostTest : public ::testing::Test {
 protected:
  // Declared first, so the apartment is entered before the host and the recorder's client exist
  // and is left after both are gone.
  automation::ApartmentScope apartment;
  // Held by pointer so that a test can destroy the host while the client in the recorder still
  // refers to its object.
  std::unique_ptr<pelnax::InProcessGatewayHost> host = std::make_unique<pelnax::InProcessGatewayHost>();
  EventRecorder a;
};

}  // namespace

TEST_F(InProcessHostTest, EveryInstanceCreatedIsTheOneSharedGateway) {
  automation::ComPtr<automation::IUnknown> first, second;
  ASSERT_EQ(automation::createInstance(PelnaxGatewayIdentity.ClassID, first), automation::S_OK);
  ASSERT_EQ(automation::createInstance(PelnaxGatewayIdentity.ClassID, second), automation::S_OK);
  // Compares addresses: a second object of the same class would pass the S_OK checks above but
  // fail here.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.get(), host->object().get());
}

TEST_F(InProcessHostTest, EventsFireAfterTheCallReturnsInTheOrderTheyWereCaused) {
  a.client->StartServer();
  OleVariant to(pelnax::kLoopbackNumber), text(u"ping");
  EXPECT_EQ(a.client->SendSms(to, text), OleVariant(std::int32_t{1}));
  a.client->StopServer();
  // The three calls only queue their events, which run once waitForEvents() turns the event loop.
  // The loopback message was caused by the send, so it comes after "sent" and before "stopped",
  // although StopServer() had long returned.
  EXPECT_TRUE(a.lines.empty()) << "no event may fire inside the call that caused it";
  ASSERT_TRUE(a.waitForEvents(4));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"started", "sent i1", "received '+15550100123' 'ping'", "stopped"}));
  EXPECT_FALSE(host->started());
  EXPECT_EQ(host->outbox(), (std::vector{pelnax::OutboxEntry{1, u"+15550100123", u"ping"}}));
}

TEST_F(InProcessHostTest, EventsCausedByAHandlerQueueBehindThoseAlreadyWaiting) {
  // Replaces the recorder's own handler, so it must add "started" itself or the wait for three
  // events would fall one short.
  a.client->OnServerStarted = [&](TObject*) {
    a.lines.push_back("started");
    OleVariant to(u"123"), text(u"from handler");
    a.client->SendSms(to, text);
  };
  a.client->StartServer();
  // Queued before the event loop has run, and so ahead of anything the handler causes. The
  // handler's send therefore reports last, although it is made while "started" is being handled.
  host->deliverIncoming(u"+49301", u"already waiting");
  ASSERT_TRUE(a.waitForEvents(3));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"started", "received '+49301' 'already waiting'", "sent i1"}));
}

TEST_F(InProcessHostTest, SimulatedMessagesAndErrorsReachEverySubscriberOnce) {
  EventRecorder b;
  a.client->Connect();
  b.client->Connect();
  EXPECT_EQ(host->subscriberCount(), 2u);
  // The sender is no valid phone number on purpose: the digit rules apply to recipients, and a
  // sender is passed on as it came.
  host->deliverIncoming(u"+44 anything", u"line\r\nbreak");
  host->raiseError(-5, u"Modem unplugged", 17);
  const std::vector<std::string> expected{"received '+44 anything' 'line\r\nbreak'", "error i-5 'Modem unplugged' i17"};
  ASSERT_TRUE(a.waitForEvents(2));
  ASSERT_TRUE(b.waitForEvents(2));
  EXPECT_EQ(a.lines, expected);
  EXPECT_EQ(b.lines, expected);
  a.client->CloseConnection();
  EXPECT_EQ(host->subscriberCount(), 1u);
}

TEST_F(InProcessHostTest, InvalidRecipientRaisesTheGatewaysDescription) {
  OleVariant to(u"not a number"), text(u"x");
  try {
    a.client->SendSms(to, text);
    FAIL() << "expected EOleException";
  } catch (const automation::EOleException& e) {
    EXPECT_EQ(e.errorCode(), automation::E_INVALIDARG);
    // The description set by the service ends with a full stop, and what() gives it without one.
    // The text here therefore differs from kNotDigits in the service's tests by that last
    // character.
    EXPECT_STREQ(e.what(),
                 "The recipient is not a phone number: use digits only, optionally after a "
                 "leading \"+\"");
    EXPECT_EQ(e.source(), "Pelnax.Gateway");
  }
}

TEST_F(InProcessHostTest, AfterTheHostIsGoneCallsFailAsDisconnectedAndNothingFires) {
  a.client->StartServer();
  host->deliverIncoming(u"1", u"never seen");
  // Destroys the host with two events still queued and the client still holding its reference. The
  // calls below must fail cleanly, and the queued events must not reach the handlers.
  host.reset();
  EXPECT_THROW(a.client->StopServer(), automation::EOleException);
  // Let whatever was queued run: it must not reach the handlers.
  QCoreApplication::processEvents();
  EXPECT_TRUE(a.lines.empty());
  try {
    a.client->StartServer();
    FAIL() << "expected EOleException";
  } catch (const automation::EOleException& e) {
    EXPECT_EQ(e.errorCode(), automation::RPC_E_DISCONNECTED);
  }
}
