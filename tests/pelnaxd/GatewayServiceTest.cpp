// SPDX-License-Identifier: MIT
// The service logic over the simulator: state, ids, outbox, input checks, loopback.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <list>
#include <ostream>
#include <string>
#include <string_view>

#include "GatewayService.h"
#include "Sendsms_TLB.h"
#include "ServiceHarness.h"
#include "backends/SimulatorBackend.h"

using automation::OleVariant;
using pelnax::GatewayEvent;
using pelnax::GatewayService;
using pelnax::SimulatorBackend;
using testing_support::Finished;
using testing_support::recordInto;

namespace {

// Appends the whole piece each time, so a surrogate pair is never split. The result holds
// piece.size() * times UTF-16 units: U+1F600 takes two units, so 5001 repeats give 10002.
std::u16string repeated(std::u16string_view piece, std::size_t times) {
  std::u16string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The whole outbox, oldest first.
std::vector<pelnax::OutboxEntry> outboxOf(GatewayService& service) {
  std::vector<pelnax::OutboxEntry> all;
  // Follows the cursor from page to page: a page gives in nextId the id at which to go on, and 0
  // when nothing is left. Asking with 1 starts at the oldest possible id. The text limit of 1 <<
  // 30 units is far above what these tests store, so the count of 1000 is what ends a page.
  for (std::int32_t from = 1; from != 0;) {
    pelnax::OutboxPage page = service.store().page(from, 1000, std::size_t{1} << 30);
    for (auto& entry : page.entries) all.push_back(std::move(entry));
    from = page.nextId;
  }
  return all;
}

// The event expected for a successful send, with the message's id as its one argument. Tests
// compare it by equality, so an extra argument or another id fails them.
GatewayEvent sentEvent(std::int32_t id) { return GatewayEvent{pelnax_events::MessageSent, {OleVariant(id)}}; }

// The service over a simulator that reports at once, so that every operation has finished
// when it returns.
class SimulatedService : public ::testing::Test {
 protected:
  // start, stop and send go through run(), which supplies the callback and returns the record it
  // filled. A test can therefore read answer and events in the same expression as the call.
  const Finished& start() {
    return run([&](auto done) { service.startServer(std::move(done)); });
  }
  const Finished& stop() {
    return run([&](auto done) { service.stopServer(std::move(done)); });
  }
  const Finished& send(const OleVariant& to, const OleVariant& text) {
    return run([&](auto done) { service.sendSms(to, text, std::move(done)); });
  }

  // The service is given this outlet in its constructor, so it is declared first and destroyed
  // after the service. What no call is waiting for, such as incoming messages, is found in its
  // posted list and not in a Finished.
  testing_support::RecordingOutlet outlet;
  // With AtOnce the simulator reports inside the call. Tests can dereference answer and events
  // straight after it, without running the event loop.
  GatewayService service{std::make_unique<SimulatorBackend>(SimulatorBackend::Reporting::AtOnce), outlet};

 private:
  // Takes a lambda that gets the completion callback, hands it one that writes into a new record,
  // and checks that both the answer and the events have arrived before it returns. A test that
  // dereferences them relies on this check.
  template <class Operation>
  const Finished& run(Operation operation) {
    Finished& f = finished.emplace_back();
    operation(recordInto(f));
    EXPECT_TRUE(f.answer && f.events) << "the simulator's operations finish at once";
    EXPECT_FALSE(f.settledFirst);
    return f;
  }
  // A list and not a vector: adding an element never moves the others, so the references returned
  // by start, stop and send stay valid while a test makes further calls.
  std::list<Finished> finished;
};

}  // namespace

TEST_F(SimulatedService, StartAndStopCauseTheirEventEachTimeTheyAreCalled) {
  EXPECT_FALSE(service.started());
  for (int round = 0; round < 2; ++round) {
    // The second round starts a service that is already started and still expects one
    // ServerStarted. The event answers the call, not a change of state, and the same holds for
    // stopping below.
    EXPECT_EQ(*start().events, (std::vector{GatewayEvent{pelnax_events::ServerStarted, {}}}));
    EXPECT_TRUE(service.started());
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(*stop().events, (std::vector{GatewayEvent{pelnax_events::ServerStopped, {}}}));
    EXPECT_FALSE(service.started());
  }
}

TEST_F(SimulatedService, SendingWhileStartedAssignsIncreasingIdsAndRecordsTheOutbox) {
  // Without the start, each send would take the refusal path tested further down: no id, an error
  // event and nothing in the outbox.
  start();
  for (std::int32_t expected = 1; expected <= 3; ++expected) {
    const Finished& f = send(OleVariant(u"+4930123456"), OleVariant(u"hello"));
    ASSERT_EQ(f.answer->status, automation::S_OK);
    EXPECT_EQ(f.answer->result, OleVariant(expected));
    // The whole list is compared, so a second event for the same message would fail here too.
    EXPECT_EQ(*f.events, std::vector{sentEvent(expected)});
    EXPECT_FALSE(f.answer->error);
  }
  const auto listed = outboxOf(service);
  ASSERT_EQ(listed.size(), 3u);
  // The outbox is listed oldest first, so index 2 holds the message with id 3.
  EXPECT_EQ(listed[2], (pelnax::OutboxEntry{3, u"+4930123456", u"hello"}));
  // The simulator has already reported on all three messages, so none may still count as under
  // way.
  EXPECT_EQ(service.inFlight(), 0u);
}

TEST_F(SimulatedService, IdsKeepCountingAcrossRestartsAndAClearedOutbox) {
  start();
  send(OleVariant(u"123"), OleVariant(u"a"));
  stop();
  // Clears while stopped, between two starts. A counter kept per start, or taken from what the
  // outbox shows, would give the next message id 1 again instead of 2.
  service.clearOutbox();
  start();
  EXPECT_EQ(send(OleVariant(u"123"), OleVariant(u"b")).answer->result, OleVariant(2));
  const auto listed = outboxOf(service);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, 2);
}

TEST_F(SimulatedService, ClearingTheOutboxHidesItAtOnceAndDeletesFromTheEventLoopInSlices) {
  start();
  // Enough rows that one slice of the deletion cannot take them all. With a handful, the check for
  // rows left after a single round could not hold.
  for (int n = 0; n < 5000; ++n) send(OleVariant(u"123"), OleVariant(u"a"));
  // Lets work queued by the sends run before the clearing, so that the single round further down
  // measures the deletion that clearOutbox() starts.
  QCoreApplication::processEvents();
  service.clearOutbox();
  // What the outbox shows and what the store holds are checked apart: the listing is empty at once
  // while all 5000 rows are still there.
  EXPECT_TRUE(outboxOf(service).empty());
  EXPECT_EQ(service.store().outgoingRows(), 5000u) << "clearing deletes nothing while its caller waits";
  QCoreApplication::processEvents();
  EXPECT_GT(service.store().outgoingRows(), 0u) << "one round of the event loop deletes one slice";
  EXPECT_LT(service.store().outgoingRows(), 5000u);
  // qWaitFor keeps running the event loop, which the remaining slices need. A plain sleep would
  // never let them run.
  EXPECT_TRUE(QTest::qWaitFor([&] { return service.store().outgoingRows() == 0; }, 5000));
  // The row with id 5000 is gone by now, so 5001 shows that the next id does not come from the
  // highest row still stored.
  EXPECT_EQ(send(OleVariant(u"123"), OleVariant(u"b")).answer->result, OleVariant(5001));
}

TEST(CappedService, IdsAreNeverReusedWhenTheOldestMessagesLeaveTheStore) {
  testing_support::RecordingOutlet outlet;
  pelnax::StoreOptions kept;
  // At most two settled messages are to be kept, so rows leave the store during the sends as well
  // as through clearing.
  kept.retention.messages = 2;
  GatewayService service(std::make_unique<SimulatorBackend>(SimulatorBackend::Reporting::AtOnce), outlet,
                         pelnax::kDefaultStartTimeout, pelnax::ServiceLimits{100},
                         std::make_unique<pelnax::MessageStore>(kept));
  Finished started, first, second, third;
  service.startServer(recordInto(started));
  service.sendSms(OleVariant(u"1"), OleVariant(u"a"), recordInto(first));
  service.sendSms(OleVariant(u"1"), OleVariant(u"b"), recordInto(second));
  service.clearOutbox();
  service.sendSms(OleVariant(u"1"), OleVariant(u"c"), recordInto(third));
  for (std::int32_t id = 4; id <= 6; ++id) {
    // The record may live in the loop body because the simulator reports before sendSms() returns.
    // With a later report the callback would write into a destroyed object.
    Finished more;
    service.sendSms(OleVariant(u"1"), OleVariant(u"d"), recordInto(more));
    EXPECT_EQ(more.answer->result, OleVariant(id));
  }
  EXPECT_EQ(third.answer->result, OleVariant(3));
  service.clearOutbox();  // nothing more to hide; starts the deletion
  // Waits for an empty store, the hardest case for the ids: no row is left from which the last one
  // could be read, yet the next message must get 7 after 1 to 6.
  EXPECT_TRUE(QTest::qWaitFor([&] { return service.store().outgoingRows() == 0; }, 5000));
  Finished last;
  service.sendSms(OleVariant(u"1"), OleVariant(u"e"), recordInto(last));
  EXPECT_EQ(last.answer->result, OleVariant(7));
}

TEST(CappedService, SettledMessagesBeyondTheRetentionLeaveOldestFirst) {
  testing_support::RecordingOutlet outlet;
  pelnax::StoreOptions kept;
  // Nothing is cleared in this test, so rows disappear through retention alone. Of ids 1 to 6 the
  // newest two stay, 5 and 6, and the four before them count as pruned.
  kept.retention.messages = 2;
  GatewayService service(std::make_unique<SimulatorBackend>(SimulatorBackend::Reporting::AtOnce), outlet,
                         pelnax::kDefaultStartTimeout, pelnax::ServiceLimits{100},
                         std::make_unique<pelnax::MessageStore>(kept));
  Finished started;
  service.startServer(recordInto(started));
  for (int n = 0; n < 6; ++n) {
    Finished f;
    service.sendSms(OleVariant(u"1"), OleVariant(u"d"), recordInto(f));
  }
  // The surplus is deleted from the event loop, so the row count is waited for and not read right
  // after the last send.
  EXPECT_TRUE(QTest::qWaitFor([&] { return service.store().outgoingRows() == 2; }, 5000));
  const auto listed = outboxOf(service);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, 5);
  EXPECT_EQ(listed[1].id, 6);
  EXPECT_EQ(service.store().pruned(), 4u);
}

TEST_F(SimulatedService, SendingWhileStoppedReturnsNormallyAndCausesTheErrorEvent) {
  // The fixture does not start the service, so this send meets a stopped one. The call itself
  // succeeds with an empty result, and the trouble is told through the event alone.
  const Finished& f = send(OleVariant(u"+4930123456"), OleVariant(u"hello"));
  EXPECT_EQ(f.answer->status, automation::S_OK);
  EXPECT_TRUE(f.answer->result.isEmpty());
  EXPECT_FALSE(f.answer->error);
  // The last value is the place where other error events carry the message's id. It is 0 here
  // because no id was assigned.
  EXPECT_EQ(*f.events,
            std::vector{GatewayService::error(pelnax::kErrorServiceNotStarted, u"The SMS service is not started", 0)});
  EXPECT_TRUE(outboxOf(service).empty());
  EXPECT_EQ(service.nextId(), 1) << "a refused message must not use up an id";
}

TEST_F(SimulatedService, LoopbackMessageIsSentAndThenDeliveredBackUnchanged) {
  start();
  // Mixes characters outside ASCII, a surrogate pair and a CR LF. Narrowing the text, cutting the
  // pair or converting line ends would each change it and fail the comparisons below.
  const std::u16string text = u"Gr\u00FC\u00DFe \U0001F600\r\nline two";
  const Finished& f = send(OleVariant(pelnax::kLoopbackNumber), OleVariant(text));
  ASSERT_EQ(f.answer->status, automation::S_OK);
  EXPECT_EQ(*f.events, std::vector{sentEvent(1)});
  // The returning message belongs to no call, so it arrives through the outlet, while the sent
  // event is among the call's own events. Its sender is the loopback number itself.
  EXPECT_EQ(outlet.posted, std::vector{GatewayService::incoming(u"+15550100123", text)});
  EXPECT_EQ(outboxOf(service)[0].text, text);
}

TEST_F(SimulatedService, NonTextMessageTextsAreSentAsTheirTextForm) {
  start();
  // The integer 42 becomes the text "42" and an empty variant becomes an empty text. A null
  // variant is different: it is refused, as the NullText case below shows.
  ASSERT_EQ(send(OleVariant(u"1"), OleVariant(std::int32_t{42})).answer->status, automation::S_OK);
  ASSERT_EQ(send(OleVariant(u"1"), OleVariant()).answer->status, automation::S_OK);
  const auto listed = outboxOf(service);
  EXPECT_EQ(listed[0].text, u"42");
  EXPECT_EQ(listed[1].text, u"");
}

TEST_F(SimulatedService, AnIncomingMessageNobodyTookIsOfferedAgainAtTheNextSubscription) {
  // The cast is valid because the fixture builds its service with a SimulatorBackend. The service
  // is not started here, and incoming messages are stored and offered all the same.
  auto& simulator = static_cast<SimulatorBackend&>(service.backend());
  simulator.deliver(u"+4930", u"first");
  simulator.deliver(u"+4931", u"second");
  ASSERT_EQ(outlet.takers.size(), 2u);
  EXPECT_EQ(simulator.waitingCount(), 0u) << "the store has them: the backend may forget them";
  // takers holds one callback for each offer, in the order of posted. Answering false means that
  // nobody took the message, so the first one stays waiting while the second is done.
  outlet.takers[0](false);
  outlet.takers[1](true);
  EXPECT_EQ(service.store().incomingWaiting(), 1u);
  // A new subscription offers what is still waiting. That is the first message alone, so posted
  // grows from 2 to 3 entries.
  service.subscribed();
  ASSERT_EQ(outlet.posted.size(), 3u);
  EXPECT_EQ(outlet.posted[2], GatewayService::incoming(u"+4930", u"first"));
  // The third offer has not been answered yet. Offering the message again now could bring it to a
  // subscriber twice.
  service.subscribed();
  EXPECT_EQ(outlet.posted.size(), 3u) << "a message on its way to a subscriber is not offered twice";
  outlet.takers[2](true);
  service.subscribed();
  EXPECT_EQ(outlet.posted.size(), 3u) << "a message taken is not offered again";
  EXPECT_EQ(service.store().incomingWaiting(), 0u);
}

// One input that must be refused, with the exact description expected. The name is also the test's
// suffix, so it must be unique and made of letters, digits or underscores.
struct RefusedInput {
  const char* name;
  OleVariant recipient;
  OleVariant text;
  std::u16string description;
  // GoogleTest finds this function by argument-dependent lookup and shows the name in its output
  // instead of the raw bytes of the struct.
  friend void PrintTo(const RefusedInput& c, std::ostream* os) { *os << c.name; }
};

class RefusedInputTest : public ::testing::TestWithParam<RefusedInput> {};

TEST_P(RefusedInputTest, FailsWithInvalidArgumentAndSaysWhy) {
  // Runs both ways to fix the order of the checks: bad input is refused before the service looks
  // at whether it is started. In the other order, the stopped pass would return S_OK with an error
  // event.
  for (bool started : {false, true}) {
    testing_support::RecordingOutlet outlet;
    GatewayService service(std::make_unique<SimulatorBackend>(SimulatorBackend::Reporting::AtOnce), outlet);
    Finished ignored, f;
    if (started) service.startServer(recordInto(ignored));
    service.sendSms(GetParam().recipient, GetParam().text, recordInto(f));
    // The events must have arrived and be empty, which is more than not having arrived: the call
    // is complete and no event will follow. The caller learns of the refusal from the answer
    // alone.
    ASSERT_TRUE(f.answer && f.events);
    EXPECT_EQ(f.answer->status, automation::E_INVALIDARG);
    ASSERT_TRUE(f.answer->error);
    EXPECT_EQ(f.answer->error->source, u"Pelnax.Gateway");
    EXPECT_EQ(f.answer->error->description, GetParam().description);
    EXPECT_TRUE(f.events->empty());
    EXPECT_TRUE(f.answer->result.isEmpty());
    EXPECT_TRUE(outboxOf(service).empty());
  }
}

// Shared by the cases in which some character is neither an ASCII digit nor a single leading plus.
// Arabic-Indic digits fall under it too, so a Unicode-aware digit test would be too generous.
const std::u16string kNotDigits =
    u"The recipient is not a phone number: use digits only, optionally after a leading \"+\".";

// The cases sit just outside the limits: 16 digits where 15 are allowed, and 10001 units where
// 10000 are. The two long texts also check the wording, "1 character" against "2 characters". An
// empty string and an empty variant get different descriptions, since only the first is text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInputTest,
    ::testing::Values(
        RefusedInput{"Empty", OleVariant(u""), OleVariant(u"x"),
                     u"The recipient is empty: enter a phone number such as +15550100123."},
        RefusedInput{"PlusOnly", OleVariant(u"+"), OleVariant(u"x"), u"The recipient \"+\" has no digits."},
        RefusedInput{"Letters", OleVariant(u"abc"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"Blank", OleVariant(u"+1 555"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"TwoPlus", OleVariant(u"++1"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"InnerPlus", OleVariant(u"1+2"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"ArabicIndicDigits", OleVariant(u"\u0661\u0662"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"SixteenDigits", OleVariant(u"+1234567890123456"), OleVariant(u"x"),
                     u"The recipient is not a phone number: it has more than 15 digits."},
        RefusedInput{"IntegerRecipient", OleVariant(std::int32_t{5550100}), OleVariant(u"x"),
                     u"The recipient must be a phone number given as text."},
        RefusedInput{"EmptyRecipient", OleVariant(), OleVariant(u"x"),
                     u"The recipient must be a phone number given as text."},
        RefusedInput{"NullRecipient", OleVariant::null(), OleVariant(u"x"),
                     u"The recipient must be a phone number given as text."},
        RefusedInput{"NullText", OleVariant(u"123"), OleVariant::null(), u"The message text is missing (null)."},
        RefusedInput{"TooLongText", OleVariant(u"123"), OleVariant(std::u16string(pelnax::kMaxTextLength + 1, u'a')),
                     u"The message text is too long: it counts as 10001 characters and at most "
                     u"10000 are allowed (most emoji count as two or more). Shorten it by 1 character."},
        // 5,001 emoji are 10,002 units: the text says so, rather than "longer than 10000".
        RefusedInput{"TooManyEmoji", OleVariant(u"123"), OleVariant(repeated(u"\U0001F600", 5001)),
                     u"The message text is too long: it counts as 10002 characters and at most "
                     u"10000 are allowed (most emoji count as two or more). Shorten it by 2 characters."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedService, AcceptsTheLongestAllowedTextAndNumbers) {
  start();
  // Ten SMS parts of 153 septets.
  EXPECT_EQ(send(OleVariant(u"+123456789012345"), OleVariant(std::u16string(1530, u'a'))).answer->status,
            automation::S_OK);
  // 1531 units is far below the general limit of 10000, so the limit on parts is what refuses it:
  // at 153 to a part, the last character would need an eleventh.
  const Finished& refused = send(OleVariant(u"1"), OleVariant(std::u16string(1531, u'a')));
  EXPECT_EQ(refused.answer->status, automation::E_INVALIDARG);
  EXPECT_EQ(service.nextId(), 2) << "a refused text uses no id";
  // The other end of the range: a single digit is a valid number, and an empty text is a text and
  // not a missing one.
  EXPECT_EQ(send(OleVariant(u"0"), OleVariant(u"")).answer->status, automation::S_OK);
}
