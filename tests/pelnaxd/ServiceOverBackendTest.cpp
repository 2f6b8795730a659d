// SPDX-License-Identifier: MIT
// The service logic every backend shares, driven through a scripted backend: when operations
// answer, which events they cause and when, and what the backend is told about incoming messages.
#include <gtest/gtest.h>

#include <list>

#include "EventRecorder.h"
#include "GatewayService.h"
#include "ScriptedBackend.h"
#include "Sendsms_TLB.h"
#include "ServiceHarness.h"

using automation::OleVariant;
using pelnax::GatewayEvent;
using pelnax::GatewayService;
using testing_support::Finished;
using testing_support::recordInto;
using testing_support::ScriptedBackend;

namespace {

// Runs the service against a scripted backend and checks three outputs: the completion of each
// operation, the events posted to the outlet, and the calls the backend received. An operation's
// own events arrive through its completion, while incoming messages and a lost backend go to the
// outlet. The fixture's helpers start an operation and return its record at once; the test then
// plays the backend's report and looks at the same record again. Most steps run synchronously, and
// the tests with timers wait in the event loop. Derived fixtures change the start timeout, the
// limits or the retry policy.
const GatewayEvent kStarted{pelnax_events::ServerStarted, {}};
const GatewayEvent kStopped{pelnax_events::ServerStopped, {}};

// The id is wrapped as a 32-bit integer, so a comparison with a real event covers the argument's
// type as well as its value.
GatewayEvent sentEvent(std::int32_t id) { return GatewayEvent{pelnax_events::MessageSent, {OleVariant(id)}}; }

class ServiceOverBackend : public ::testing::Test {
 protected:
  explicit ServiceOverBackend(std::chrono::milliseconds startTimeout = pelnax::kDefaultStartTimeout,
                              pelnax::ServiceLimits limits = {}, pelnax::SendPolicy policy = {})
      : service(takeBackend(), outlet, startTimeout, limits, nullptr, policy) {}

  // The returned record may still be empty; the completion fills it when the service answers and
  // settles.
  Finished& start() {
    Finished& f = finished.emplace_back();
    service.startServer(recordInto(f));
    return f;
  }
  Finished& stop() {
    Finished& f = finished.emplace_back();
    service.stopServer(recordInto(f));
    return f;
  }
  Finished& send(std::u16string to, std::u16string text) {
    Finished& f = finished.emplace_back();
    service.sendSms(OleVariant(std::move(to)), OleVariant(std::move(text)), recordInto(f));
    return f;
  }
  // Forgets the "start" call, so tests that follow see just what happened after the service became
  // ready.
  void startReady() {
    start();
    backend->ready();
    backend->calls.clear();
  }

  // Keeps a plain pointer before ownership moves into the service, so the test can still play the
  // backend's part.
  std::unique_ptr<pelnax::Backend> takeBackend() {
    auto owned = std::make_unique<ScriptedBackend>();
    backend = owned.get();
    return owned;
  }

  // Must stay declared before `service`: members are initialized in declaration order, and
  // takeBackend() sets this pointer while `service` is being built. Declared later, its nullptr
  // initializer would wipe that value out.
  ScriptedBackend* backend = nullptr;  // owned by the service
  testing_support::RecordingOutlet outlet;
  GatewayService service;
  // A list, because completions and tests hold references to its elements. emplace_back on a
  // vector could move them and leave those references dangling.
  std::list<Finished> finished;
};

}  // namespace

TEST_F(ServiceOverBackend, StartAnswersOnlyOnceTheBackendIsReadyAndThenCausesEvent6) {
  Finished& f = start();
  EXPECT_EQ(backend->calls, std::vector<std::string>{"start"});
  EXPECT_FALSE(f.answer) << "StartServer answered before the backend was ready";
  EXPECT_TRUE(service.starting());
  EXPECT_FALSE(service.started());
  backend->ready();
  // The checks below dereference both optionals, so the test has to stop here if either is empty.
  ASSERT_TRUE(f.answer && f.events);
  EXPECT_EQ(f.answer->status, automation::S_OK);
  EXPECT_EQ(*f.events, std::vector{kStarted});
  EXPECT_TRUE(service.started());
  EXPECT_FALSE(f.settledFirst);
}

TEST_F(ServiceOverBackend, StartsWhileOneIsUnderWayWaitForItAndEachGetsItsEvent) {
  Finished& first = start();
  Finished& second = start();
  // The second start joins the first, so the backend hears a single "start" and one ready()
  // completes both.
  EXPECT_EQ(backend->calls, std::vector<std::string>{"start"});
  backend->ready();
  for (Finished* f : {&first, &second}) {
    ASSERT_TRUE(f->answer && f->events);
    EXPECT_EQ(f->answer->status, automation::S_OK);
    EXPECT_EQ(*f->events, std::vector{kStarted});
  }
  Finished& again = start();
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"start", "start"}))
      << "a start while started asks the backend again";
  backend->ready();
  EXPECT_TRUE(again.answer);
}

TEST_F(ServiceOverBackend, AFailedStartFailsTheCallWithTheBackendsReason) {
  Finished& f = start();
  backend->startFailed(u"No modem with SMS support is available");
  ASSERT_TRUE(f.answer && f.events);
  EXPECT_EQ(f.answer->status, automation::E_FAIL);
  ASSERT_TRUE(f.answer->error);
  EXPECT_EQ(f.answer->error->description, u"No modem with SMS support is available");
  EXPECT_EQ(f.answer->error->source, u"Pelnax.Gateway");
  // The failure travels in the answer; the operation still settles, with an empty list and no
  // error event.
  EXPECT_TRUE(f.events->empty());
  EXPECT_FALSE(service.started());
  EXPECT_FALSE(service.starting());
  // A late "ready" of the failed start changes nothing.
  backend->ready();
  EXPECT_FALSE(service.started());
}

class ServiceOverHungBackend : public ServiceOverBackend {
 protected:
  // 50 ms in place of the default keeps the test for a silent backend short.
  ServiceOverHungBackend() : ServiceOverBackend(std::chrono::milliseconds(50)) {}
};

TEST_F(ServiceOverHungBackend, AStartTheBackendNeverAnswersFailsWithinTheGuardTime) {
  Finished& f = start();
  // The guard is a timer, so unlike the other start tests this one must wait until it has fired.
  ASSERT_TRUE(testing_support::waitUntil([&] { return f.answer.has_value(); }));
  EXPECT_EQ(f.answer->status, automation::E_FAIL);
  ASSERT_TRUE(f.answer->error);
  // The text speaks of whole seconds, so the 50 ms guard appears as 1 second.
  EXPECT_EQ(f.answer->error->description,
            u"The scripted backend did not get ready within 1 second; `pelnaxd status` shows "
            u"what it is waiting for.");
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"start", "stop"})) << "the abandoned start is stopped";
  EXPECT_FALSE(service.started());
  backend->ready();
  EXPECT_FALSE(service.started()) << "a report after the guard fired is ignored";
}

TEST_F(ServiceOverBackend, SendAnswersTheIdAtOnceAndEvent8ComesOnlyWhenTheBackendSaysSent) {
  startReady();
  Finished& f = send(u"+4930123", u"hello");
  // send() has returned with the id, while the completion's events stay open until the backend
  // reports on that id.
  ASSERT_TRUE(f.answer);
  EXPECT_EQ(f.answer->result, OleVariant(std::int32_t{1}));
  EXPECT_FALSE(f.events) << "handed over is not sent";
  EXPECT_EQ(backend->calls, std::vector<std::string>{"send 1 +4930123 hello"});
  EXPECT_EQ(service.inFlight(), 1u);
  backend->sent(1);
  ASSERT_TRUE(f.events);
  EXPECT_EQ(*f.events, std::vector{sentEvent(1)});
  EXPECT_EQ(service.inFlight(), 0u);
}

class ServiceOverSlowBackend : public ServiceOverBackend {
 protected:
  // At most 2 messages may be with the backend without a report.
  ServiceOverSlowBackend() : ServiceOverBackend(pelnax::kDefaultStartTimeout, pelnax::ServiceLimits{2}) {}
};

TEST_F(ServiceOverSlowBackend, SendIsRefusedAsBusyWhileTheBackendHoldsItsLimitAndWorksOnceOneLeft) {
  startReady();
  send(u"1", u"a");
  send(u"1", u"b");
  Finished& refused = send(u"1", u"c");
  ASSERT_TRUE(refused.answer && refused.events);
  EXPECT_EQ(refused.answer->status, pelnax::kBusyStatus);
  ASSERT_TRUE(refused.answer->error);
  EXPECT_EQ(refused.answer->error->description,
            u"The gateway is busy: the scripted backend has 2 messages it has not yet reported "
            u"sent or failed. Try again later.");
  EXPECT_TRUE(refused.events->empty());
  EXPECT_EQ(service.refusedBusy(), 1u);
  // Ids 1 and 2 are taken, so the next stays 3, and the accepted retry below gets exactly that
  // number.
  EXPECT_EQ(service.nextId(), 3) << "a refused message uses no id";
  EXPECT_EQ(service.store().outboxSize(), 2u);

  // A failure frees a place just as a sent report would, bringing the count from 2 to 1.
  backend->failed(1, u"no signal");
  Finished& accepted = send(u"1", u"c");
  EXPECT_EQ(accepted.answer->result, OleVariant(std::int32_t{3}));
  EXPECT_EQ(backend->calls.back(), "send 3 1 c");
}

TEST_F(ServiceOverBackend, AFailedMessageCausesEvent4WithTheReasonAndItsId) {
  startReady();
  Finished& first = send(u"1", u"a");
  Finished& second = send(u"2", u"b");
  // The reports come in reverse order to show that they are matched by id: each operation settles
  // with its own event, not with whichever came first.
  backend->failed(2, u"+CMS ERROR: 38 (network out of order)");
  backend->sent(1);
  ASSERT_TRUE(first.events && second.events);
  EXPECT_EQ(*second.events, std::vector{GatewayService::error(pelnax::kErrorMessageNotSent,
                                                              u"+CMS ERROR: 38 (network out of order)", 2)});
  EXPECT_EQ(*first.events, std::vector{sentEvent(1)});
}

TEST_F(ServiceOverBackend, ReportsForUnknownOrAlreadyReportedMessagesAreIgnored) {
  startReady();
  Finished& f = send(u"1", u"a");
  backend->sent(1);
  // A copy, because a second settling would overwrite the recorded events and a reference would
  // then compare them with themselves.
  const auto events = *f.events;
  backend->failed(1, u"late");
  backend->sent(1);
  backend->sent(99);
  backend->failed(-1, u"never sent");
  EXPECT_EQ(*f.events, events);
  // Ignored reports must not escape through the outlet either, where they would reach clients as
  // events without an operation.
  EXPECT_TRUE(outlet.posted.empty());
}

TEST_F(ServiceOverBackend, WhileStoppedSendCausesEvent4Code1AndTheBackendHearsNothing) {
  Finished& f = send(u"1", u"a");
  ASSERT_TRUE(f.events);
  // The event's last argument is 0 here, where a message the backend failed carries its own id.
  EXPECT_EQ(*f.events,
            std::vector{GatewayService::error(pelnax::kErrorServiceNotStarted, u"The SMS service is not started", 0)});
  EXPECT_TRUE(backend->calls.empty());
}

TEST_F(ServiceOverBackend, IncomingMessagesAreStoredLeaveTheBackendAndArePostedInOrder) {
  startReady();
  backend->received(7, u"+4930", u"first");
  backend->received(8, u"+4931", u"caf\u00E9 \U0001F600");
  ASSERT_EQ(outlet.posted.size(), 2u);
  EXPECT_EQ(outlet.posted[0], GatewayService::incoming(u"+4930", u"first"));
  EXPECT_EQ(outlet.posted[1], GatewayService::incoming(u"+4931", u"caf\u00E9 \U0001F600"));
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"acknowledge 7", "acknowledge 8"}))
      << "once in the store, the backend may forget them";
  EXPECT_EQ(service.store().incomingWaiting(), 2u);
  // The callbacks are answered out of order to show that each belongs to its own message: the
  // second is taken and leaves the store, the first is refused and stays.
  outlet.takers[1](true);
  outlet.takers[0](false);
  EXPECT_EQ(service.store().incomingWaiting(), 1u) << "the one nobody took waits in the store";
  service.subscribed();
  // Three posts rather than four: the new subscription gets the refused message again, but not the
  // one already taken.
  ASSERT_EQ(outlet.posted.size(), 3u);
  EXPECT_EQ(outlet.posted[2], GatewayService::incoming(u"+4930", u"first"));
}

TEST_F(ServiceOverBackend, ASubscriptionAsksTheBackendToOfferWhatWaits) {
  service.subscribed();
  // The service was never started here, so the request does not depend on a running service.
  EXPECT_EQ(backend->calls, std::vector<std::string>{"offerPending"});
}

TEST_F(ServiceOverBackend, StopOnlyStopsTheBackendAndMessagesUnderWayStillReport) {
  startReady();
  Finished& f = send(u"1", u"a");
  backend->received(3, u"+1", u"unanswered");
  // Drops the send and the acknowledgement made so far, so that any call caused by stopping would
  // stand out.
  backend->calls.clear();
  EXPECT_EQ(*stop().events, std::vector{kStopped});
  EXPECT_EQ(backend->calls, std::vector<std::string>{"stop"})
      << "stopping must not delete, acknowledge or release anything";
  EXPECT_FALSE(service.started());
  // Message 1 was handed over before the stop, and its report must still settle the send that is
  // waiting for it.
  backend->sent(1);
  ASSERT_TRUE(f.events);
  EXPECT_EQ(*f.events, std::vector{sentEvent(1)});
}

TEST_F(ServiceOverBackend, StopWhileStartingFailsTheWaitingStart) {
  Finished& starting = start();
  Finished& stopped = stop();
  // Stopping completes the pending start in the same call; without that its caller would wait
  // until the guard time.
  ASSERT_TRUE(starting.answer);
  EXPECT_EQ(starting.answer->status, automation::E_FAIL);
  EXPECT_EQ(starting.answer->error->description, u"The SMS service was stopped before the scripted backend was ready.");
  EXPECT_EQ(*stopped.events, std::vector{kStopped});
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"start", "stop"}));
  backend->ready();
  EXPECT_FALSE(service.started()) << "the abandoned start's report is ignored";
}

TEST_F(ServiceOverBackend, ALostBackendCausesEvent4Code3AndTheServiceCountsAsStopped) {
  startReady();
  backend->lost(u"The modem was removed");
  EXPECT_EQ(outlet.posted, std::vector{GatewayService::error(pelnax::kErrorBackendLost, u"The modem was removed", 0)});
  EXPECT_FALSE(service.started());
  // The first argument of the error event is its code, which shows that a send after the loss is
  // treated like one on a service never started.
  EXPECT_EQ(send(u"1", u"a").events->at(0).args.at(0), OleVariant(pelnax::kErrorServiceNotStarted));
  backend->lost(u"again");
  EXPECT_EQ(outlet.posted.size(), 1u) << "a stopped service has nothing more to lose";
}

TEST_F(ServiceOverBackend, ABackendLostWhileStartingFailsTheStartWithItsReason) {
  Finished& f = start();
  backend->lost(u"ModemManager left the bus");
  ASSERT_TRUE(f.answer);
  EXPECT_EQ(f.answer->error->description, u"ModemManager left the bus");
  // The waiting start already carries the reason, so an additional posted event would report the
  // same loss twice.
  EXPECT_TRUE(outlet.posted.empty());
}

class ServiceWithQuickRetries : public ServiceOverBackend {
 protected:
  ServiceWithQuickRetries() : ServiceOverBackend(pelnax::kDefaultStartTimeout, {}, quickRetries()) {}
  // Static because it runs while the base class's constructor arguments are evaluated, before this
  // object's own part exists.
  static pelnax::SendPolicy quickRetries() {
    pelnax::SendPolicy policy;
    // The test's 100 ms wait has to fall between these two values: past the first retry at 20 ms,
    // yet well before the validity ends at 400 ms.
    policy.firstRetry = std::chrono::milliseconds(20);
    policy.validity = std::chrono::milliseconds(400);
    return policy;
  }
};

TEST_F(ServiceWithQuickRetries, AMessageWhoseRetryComesDueWhileStoppedGoesAtTheNextStartOrFailsAtItsValidity) {
  startReady();
  send(u"+4930", u"waits");
  send(u"+4931", u"waits too long");
  backend->deferred(1, u"No network.");
  backend->deferred(2, u"No network.");
  stop();
  // qWait keeps the event loop running, so the retry timers can fire; a plain sleep would hold
  // them back.
  QTest::qWait(100);  // both retries come due while stopped
  start();
  // Cleared between start() and ready(), so the list below shows that the waiting messages go out
  // on ready(), in id order, and not on the start request.
  backend->calls.clear();
  backend->ready();
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"send 1 +4930 waits", "send 2 +4931 waits too long"}));
  backend->sent(1);
  EXPECT_EQ(service.store().outgoing(1)->state, pelnax::MessageState::Sent);

  // Waiting again and stopped until its validity is over: it fails then, not at the next start.
  backend->deferred(2, u"No network.");
  stop();
  // Up to 2 seconds leaves a wide margin over the 400 ms validity. The service stays stopped
  // throughout, so the message fails without any report from the backend.
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return service.store().outgoing(2)->state == pelnax::MessageState::Failed; }, std::chrono::seconds(2)));
  start();
  backend->calls.clear();
  backend->ready();
  // Message 1 is Sent and message 2 is Failed, so this start has nothing left to hand over.
  EXPECT_TRUE(backend->calls.empty()) << ::testing::PrintToString(backend->calls);
}
