// SPDX-License-Identifier: MIT
// The simulated gateway's service logic: state, ids, outbox, input checks, loopback.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "GatewayService.h"
#include "Sendsms_TLB.h"

using automation::OleVariant;
using pelnax::GatewayEvent;
using pelnax::GatewayService;

namespace {

std::u16string repeated(std::u16string_view piece, std::size_t times) {
  std::u16string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

GatewayEvent sentEvent(std::int32_t id) {
  return GatewayEvent{pelnax_events::MessageSent, {OleVariant(id)}};
}

}  // namespace

TEST(GatewayService, StartAndStopCauseTheirEventEachTimeTheyAreCalled) {
  GatewayService service;
  EXPECT_FALSE(service.started());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(service.startServer(), (std::vector{GatewayEvent{pelnax_events::ServerStarted, {}}}));
    EXPECT_TRUE(service.started());
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(service.stopServer(), (std::vector{GatewayEvent{pelnax_events::ServerStopped, {}}}));
    EXPECT_FALSE(service.started());
  }
}

TEST(GatewayService, SendingWhileStartedAssignsIncreasingIdsAndRecordsTheOutbox) {
  GatewayService service;
  service.startServer();
  for (std::int32_t expected = 1; expected <= 3; ++expected) {
    auto outcome = service.sendSms(OleVariant(u"+4930123456"), OleVariant(u"hello"));
    ASSERT_EQ(outcome.status, automation::S_OK);
    EXPECT_EQ(outcome.result, OleVariant(expected));
    EXPECT_EQ(outcome.events, std::vector{sentEvent(expected)});
    EXPECT_FALSE(outcome.error);
  }
  ASSERT_EQ(service.outbox().size(), 3u);
  EXPECT_EQ(service.outbox()[2], (pelnax::OutboxEntry{3, u"+4930123456", u"hello"}));
}

TEST(GatewayService, IdsKeepCountingAcrossRestartsAndAClearedOutbox) {
  GatewayService service;
  service.startServer();
  service.sendSms(OleVariant(u"123"), OleVariant(u"a"));
  service.stopServer();
  service.clearOutbox();
  service.startServer();
  EXPECT_EQ(service.sendSms(OleVariant(u"123"), OleVariant(u"b")).result, OleVariant(2));
  ASSERT_EQ(service.outbox().size(), 1u);
  EXPECT_EQ(service.outbox()[0].id, 2);
}

TEST(GatewayService, SendingWhileStoppedReturnsNormallyAndCausesTheErrorEvent) {
  GatewayService service;
  auto outcome = service.sendSms(OleVariant(u"+4930123456"), OleVariant(u"hello"));
  EXPECT_EQ(outcome.status, automation::S_OK);
  EXPECT_TRUE(outcome.result.isEmpty());
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.events,
            std::vector{GatewayService::error(pelnax::kErrorServiceNotStarted,
                                              u"The SMS service is not started", 0)});
  EXPECT_TRUE(service.outbox().empty());
  EXPECT_EQ(service.nextId(), 1) << "a refused message must not use up an id";
}

TEST(GatewayService, LoopbackMessageIsSentAndThenDeliveredBackUnchanged) {
  GatewayService service;
  service.startServer();
  const std::u16string text = u"Gr\u00FC\u00DFe \U0001F600\r\nline two";
  auto outcome = service.sendSms(OleVariant(pelnax::kLoopbackNumber), OleVariant(text));
  ASSERT_EQ(outcome.status, automation::S_OK);
  EXPECT_EQ(outcome.events,
            (std::vector{sentEvent(1), GatewayService::incoming(u"+15550100123", text)}));
  EXPECT_EQ(service.outbox()[0].text, text);
}

TEST(GatewayService, NonTextMessageTextsAreSentAsTheirTextForm) {
  GatewayService service;
  service.startServer();
  ASSERT_EQ(service.sendSms(OleVariant(u"1"), OleVariant(std::int32_t{42})).status,
            automation::S_OK);
  ASSERT_EQ(service.sendSms(OleVariant(u"1"), OleVariant()).status, automation::S_OK);
  EXPECT_EQ(service.outbox()[0].text, u"42");
  EXPECT_EQ(service.outbox()[1].text, u"");
}

struct RefusedInput {
  const char* name;
  OleVariant recipient;
  OleVariant text;
  std::u16string description;
  friend void PrintTo(const RefusedInput& c, std::ostream* os) { *os << c.name; }
};

class RefusedInputTest : public ::testing::TestWithParam<RefusedInput> {};

TEST_P(RefusedInputTest, FailsWithInvalidArgumentAndSaysWhy) {
  for (bool started : {false, true}) {
    GatewayService service;
    if (started) service.startServer();
    auto outcome = service.sendSms(GetParam().recipient, GetParam().text);
    EXPECT_EQ(outcome.status, automation::E_INVALIDARG);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->source, u"Pelnax.Gateway");
    EXPECT_EQ(outcome.error->description, GetParam().description);
    EXPECT_TRUE(outcome.events.empty());
    EXPECT_TRUE(outcome.result.isEmpty());
    EXPECT_TRUE(service.outbox().empty());
  }
}

const std::u16string kNotDigits =
    u"The recipient is not a phone number: use digits only, optionally after a leading \"+\".";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInputTest,
    ::testing::Values(
        RefusedInput{"Empty", OleVariant(u""), OleVariant(u"x"),
                     u"The recipient is empty: enter a phone number such as +15550100123."},
        RefusedInput{"PlusOnly", OleVariant(u"+"), OleVariant(u"x"),
                     u"The recipient \"+\" has no digits."},
        RefusedInput{"Letters", OleVariant(u"abc"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"Blank", OleVariant(u"+1 555"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"TwoPlus", OleVariant(u"++1"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"InnerPlus", OleVariant(u"1+2"), OleVariant(u"x"), kNotDigits},
        RefusedInput{"ArabicIndicDigits", OleVariant(u"\u0661\u0662"), OleVariant(u"x"),
                     kNotDigits},
        RefusedInput{"SixteenDigits", OleVariant(u"+1234567890123456"), OleVariant(u"x"),
                     u"The recipient is not a phone number: it has more than 15 digits."},
        RefusedInput{"IntegerRecipient", OleVariant(std::int32_t{5550100}), OleVariant(u"x"),
                     u"The recipient must be a phone number given as text."},
        RefusedInput{"EmptyRecipient", OleVariant(), OleVariant(u"x"),
                     u"The recipient must be a phone number given as text."},
        RefusedInput{"NullRecipient", OleVariant::null(), OleVariant(u"x"),
                     u"The recipient must be a phone number given as text."},
        RefusedInput{"NullText", OleVariant(u"123"), OleVariant::null(),
                     u"The message text is missing (null)."},
        RefusedInput{"TooLongText", OleVariant(u"123"),
                     OleVariant(std::u16string(pelnax::kMaxTextLength + 1, u'a')),
                     u"The message text is too long: it counts as 10001 characters and at most "
                     u"10000 are allowed (most emoji count as two or more). Shorten it by 1 character."},
        // 5,001 emoji are 10,002 units: the text says so, rather than "longer than 10000".
        RefusedInput{"TooManyEmoji", OleVariant(u"123"), OleVariant(repeated(u"\U0001F600", 5001)),
                     u"The message text is too long: it counts as 10002 characters and at most "
                     u"10000 are allowed (most emoji count as two or more). Shorten it by 2 characters."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GatewayService, AcceptsTheLongestAllowedTextAndNumbers) {
  GatewayService service;
  service.startServer();
  EXPECT_EQ(service.sendSms(OleVariant(u"+123456789012345"),
                            OleVariant(std::u16string(pelnax::kMaxTextLength, u'a')))
                .status,
            automation::S_OK);
  EXPECT_EQ(service.sendSms(OleVariant(u"0"), OleVariant(u"")).status, automation::S_OK);
}
