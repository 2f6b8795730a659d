// SPDX-License-Identifier: MIT
// What the service records and tells about each message: retries of passing trouble, fates
// nobody can know, late reports, delivery reports, and what a restart takes up again.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "GatewayService.h"
#include "ScriptedBackend.h"
#include "Sendsms_TLB.h"
#include "ServiceHarness.h"
#include "store/MessageStore.h"

using automation::OleVariant;
using pelnax::GatewayEvent;
using pelnax::GatewayService;
using pelnax::MessageState;
using testing_support::Finished;
using testing_support::recordInto;
using testing_support::ScriptedBackend;
using namespace std::chrono_literals;

namespace {

GatewayEvent sentEvent(std::int32_t id) { return GatewayEvent{pelnax_events::MessageSent, {OleVariant(id)}}; }

// The code and parameter of an event 4, or {0, 0}.
std::pair<std::int32_t, std::int32_t> errorCodeOf(const GatewayEvent& e) {
  // Both checks come before the arguments are read, so an event of another kind gives a pair that
  // matches no expected code and does not cause an access out of range.
  if (e.dispId != pelnax_events::Error || e.args.size() != 3) return {0, 0};
  // The arguments of an error event are the code, the text and the message's id, in that order.
  // Both integers are dereferenced unchecked, so they must hold 32-bit values.
  return {*e.args[0].int32If(), *e.args[2].int32If()};
}

std::u16string errorTextOf(const GatewayEvent& e) { return e.args.size() == 3 ? e.args[1].toText() : u""; }

// A service over a scripted backend, on a store in a file that outlives the service (a restart
// is a new service on the same file), with short waits.
class MessageFate : public ::testing::Test {
 protected:
  // The policy is handed to the service when it is built, so it is filled in before restart(). A
  // test that changes a value afterwards must call restart() again for it to count. With 0 ms per
  // part, the report deadline stays 300 ms however long the text is.
  MessageFate() {
    policy.validity = 2s;
    policy.reportDeadline = 300ms;
    policy.reportDeadlinePerPart = 0ms;
    policy.firstRetry = 50ms;
    policy.longestRetry = 100ms;
    restart();
  }

  // A new service on the same store, as after a crash of the daemon.
  void restart() {
    // The old service must go first: it holds the store open, and a second opener of the same file
    // is refused.
    service.reset();
    auto owned = std::make_unique<ScriptedBackend>();
    // Keeps a plain pointer before ownership moves into the service. It is valid as long as that
    // service lives, and each restart replaces it.
    backend = owned.get();
    pelnax::StoreOptions options;
    options.path = dir.filePath(QStringLiteral("messages.sqlite")).toStdString();
    service = std::make_unique<GatewayService>(std::move(owned), outlet, pelnax::kDefaultStartTimeout,
                                               pelnax::ServiceLimits{}, std::make_unique<pelnax::MessageStore>(options),
                                               policy);
  }
  // The scripted backend does nothing by itself, so the start completes only when ready() is
  // called. Tests use this wherever they need a started service.
  void startReady() {
    Finished& f = finished.emplace_back();
    service->startServer(recordInto(f));
    backend->ready();
  }
  // Returns with the message handed over but not reported on. The events in the record stay unset
  // until the test lets the backend report or the deadline passes.
  Finished& send(std::u16string text) {
    Finished& f = finished.emplace_back();
    service->sendSms(OleVariant(u"+4930"), OleVariant(std::move(text)), recordInto(f));
    return f;
  }
  // Reads the state from the store and not from the service's memory, so it shows what a restart
  // would find. The id must exist.
  MessageState stateOf(std::int32_t id) { return service->store().outgoing(id)->state; }
  std::size_t sendsOf(std::int32_t id) {
    // The space at the end keeps "send 1 " from also counting the calls for message 10.
    const std::string prefix = "send " + std::to_string(id) + " ";
    return static_cast<std::size_t>(std::count_if(backend->calls.begin(), backend->calls.end(),
                                                  [&](const std::string& c) { return c.starts_with(prefix); }));
  }

  // Declared before the service, so the directory is removed after the service has closed its
  // store in it.
  QTemporaryDir dir;
  pelnax::SendPolicy policy;
  testing_support::RecordingOutlet outlet;
  ScriptedBackend* backend = nullptr;
  std::unique_ptr<GatewayService> service;
  std::list<Finished> finished;
};

}  // namespace

TEST_F(MessageFate, PassingTroubleIsToldOnceAndTheMessageIsHandedOverAgainUntilItLeaves) {
  startReady();
  Finished& f = send(u"hello");
  ASSERT_EQ(f.answer->result, OleVariant(1));
  // The first trouble completes the call: its events hold the one "waiting" error. What happens to
  // the message later has no call to go to and arrives through the outlet.
  backend->deferred(1, u"No network.");
  EXPECT_EQ(stateOf(1), MessageState::Waiting);
  ASSERT_TRUE(f.events);
  ASSERT_EQ(f.events->size(), 1u);
  EXPECT_EQ(errorCodeOf((*f.events)[0]), std::make_pair(pelnax::kErrorMessageWaiting, 1));
  EXPECT_NE(errorTextOf((*f.events)[0]).find(u"No network. The message (id:1) waits"), std::u16string::npos);

  // The first retry is due after 50 ms. The count of sends goes from 1 to 2, which shows that the
  // same id is handed over again and no new message is made.
  ASSERT_TRUE(QTest::qWaitFor([&] { return sendsOf(1) == 2; }, 2000)) << "handed over again after its wait";
  backend->deferred(1, u"No network.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return sendsOf(1) == 3; }, 2000));
  EXPECT_TRUE(outlet.posted.empty()) << "the window hears only once that it waits";
  backend->sent(1);
  EXPECT_EQ(stateOf(1), MessageState::Sent);
  EXPECT_EQ(outlet.posted, std::vector{sentEvent(1)});
}

TEST_F(MessageFate, AMessageThatCannotLeaveWithinItsValidityFails) {
  policy.validity = 120ms;
  restart();
  startReady();
  send(u"hello");
  backend->deferred(1, u"Kannel does not answer.");
  // Goes on at either outcome, since a retry may be handed over before the 120 ms of validity run
  // out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return stateOf(1) == MessageState::Failed || sendsOf(1) > 1; }, 2000));
  // Defers each new attempt until the message fails. Ten rounds of 60 ms are well beyond the 120
  // ms of validity, so the loop ends even if the failure never comes, and the assertion after it
  // tells.
  for (int n = 0; n < 10 && stateOf(1) != MessageState::Failed; ++n) {
    backend->deferred(1, u"Kannel does not answer.");
    QTest::qWait(60);
  }
  ASSERT_EQ(stateOf(1), MessageState::Failed);
  ASSERT_FALSE(outlet.posted.empty());
  EXPECT_EQ(errorCodeOf(outlet.posted.back()), std::make_pair(pelnax::kErrorMessageNotSent, 1));
  EXPECT_NE(errorTextOf(outlet.posted.back()).find(u"within its validity"), std::u16string::npos);
}

TEST_F(MessageFate, NoReportByTheDeadlineMakesItUncertainAndALateReportStillSettlesIt) {
  startReady();
  Finished& f = send(u"hello");
  // No report is scripted, so the 300 ms deadline is what completes the call.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.events.has_value(); }, 2000));
  ASSERT_EQ(f.events->size(), 1u);
  EXPECT_EQ(errorCodeOf((*f.events)[0]), std::make_pair(pelnax::kErrorMessageUncertain, 1));
  EXPECT_EQ(stateOf(1), MessageState::Uncertain);
  EXPECT_EQ(service->inFlight(), 0u);
  // Twice the longest retry wait of 100 ms: a retry would have shown by then. Sending again could
  // deliver the message twice, since it may already have left.
  QTest::qWait(200);
  EXPECT_EQ(sendsOf(1), 1u) << "an uncertain message is never sent again on its own";
  // The call was completed with the uncertain error, so the late success is told through the
  // outlet.
  backend->sent(1);
  EXPECT_EQ(stateOf(1), MessageState::Sent);
  EXPECT_EQ(outlet.posted, std::vector{sentEvent(1)});
}

TEST_F(MessageFate, DeliveryReportsAfterSentAreRecordedAndNotDeliveredIsToldWithItsOwnCode) {
  startReady();
  send(u"one");
  send(u"two");
  backend->sent(1);
  backend->sent(2);
  // The two reports take different ways: the good one changes only the stored state, while the bad
  // one also posts an error that carries the backend's reason.
  backend->delivered(1);
  backend->notDelivered(2, u"the phone was switched off");
  EXPECT_EQ(stateOf(1), MessageState::Delivered);
  EXPECT_EQ(stateOf(2), MessageState::NotDelivered);
  ASSERT_EQ(outlet.posted.size(), 1u) << "delivered is no event: the window has heard it was sent";
  EXPECT_EQ(errorCodeOf(outlet.posted[0]), std::make_pair(pelnax::kErrorMessageNotDelivered, 2));
  EXPECT_NE(errorTextOf(outlet.posted[0]).find(u"the phone was switched off"), std::u16string::npos);
}

TEST_F(MessageFate, ReportsThatComeTwiceOrForUnknownIdsChangeNothing) {
  startReady();
  Finished& f = send(u"one");
  backend->sent(1);
  backend->sent(1);
  // A failure after success must not undo it: once the message is settled as sent, neither the
  // repeated report nor this one changes its state or causes an event.
  backend->failed(1, u"late");
  backend->sent(99);
  backend->deferred(99, u"?");
  EXPECT_EQ(stateOf(1), MessageState::Sent);
  EXPECT_EQ(*f.events, std::vector{sentEvent(1)});
  EXPECT_TRUE(outlet.posted.empty());
}

TEST_F(MessageFate, ARestartHandsOverWhatWasNotYetHandedOverAndAsksTheBackendAboutWhatWas) {
  startReady();
  send(u"sent before");
  send(u"under way");
  // Gives message 2 the backend's own name for it. The store keeps that name, and after the
  // restart it is handed back in the "recover" call, so that the backend can look the message up.
  backend->handle(2, "sms/2");
  backend->sent(1);
  // Accepted but not handed over: written as a crash between the two commits leaves it.
  {
    auto m = service->store().accept(u"+4931", u"accepted only", 1, 0);
    EXPECT_EQ(m.id, 3);
  }
  restart();
  EXPECT_TRUE(backend->calls.empty()) << "nothing happens before the service is started";
  startReady();
  // Message 1 was settled and is not mentioned. Message 2 had been handed over, so it is asked
  // about and not sent again, while message 3 had not left and is sent now.
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"start", "recover 2 sms/2", "send 3 +4931 accepted only"}));
  Finished& next = send(u"after the restart");
  EXPECT_EQ(next.answer->result, OleVariant(4)) << "ids go on from the store";
  backend->sent(2);
  backend->sent(3);
  EXPECT_EQ(stateOf(2), MessageState::Sent);
  // The calls that sent these messages ended with the old service, so their events go to the
  // outlet.
  EXPECT_EQ(outlet.posted, (std::vector{sentEvent(2), sentEvent(3)}));
}

TEST_F(MessageFate, IncomingMessagesNobodyTookAreOfferedAgainAfterARestart) {
  startReady();
  backend->received(7, u"+4930", u"while nobody looks");
  ASSERT_EQ(outlet.takers.size(), 1u);
  // Nobody took the message, so it stays waiting in the store, which is what has to survive the
  // restart.
  outlet.takers[0](false);
  restart();
  // The outlet outlives the service and still holds the first offer. Emptying it leaves only what
  // the new service offers.
  outlet.posted.clear();
  service->subscribed();
  ASSERT_EQ(outlet.posted.size(), 1u);
  EXPECT_EQ(outlet.posted[0], GatewayService::incoming(u"+4930", u"while nobody looks"));
}

TEST_F(MessageFate, ATextBeyondThePartCapIsRefusedBeforeItIsAccepted) {
  policy.maxParts = 2;
  restart();
  startReady();
  // 306 is exactly two parts of 153, the most allowed here. One more character makes a third part.
  EXPECT_EQ(send(std::u16string(306, u'a')).answer->status, automation::S_OK);
  const Finished& refused = send(std::u16string(307, u'a'));
  EXPECT_EQ(refused.answer->status, automation::E_INVALIDARG);
  ASSERT_TRUE(refused.answer->error);
  EXPECT_NE(refused.answer->error->description.find(u"3 SMS parts; at most 2"), std::u16string::npos)
      << automation::toUtf8(refused.answer->error->description);
  // Only the first text has used an id, so the refusal came before the store accepted anything.
  EXPECT_EQ(service->nextId(), 2);
}
