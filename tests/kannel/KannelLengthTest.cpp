// SPDX-License-Identifier: MIT
// Long texts through the real Kannel: every text within the cap reaches the centre whole, in no
// more parts than counted and split where smsbox splits it; one over the cap is refused before
// smsbox would cut it short.
#include <gtest/gtest.h>

#include <QTest>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Centres.h"
#include "KannelBackend.h"
#include "KannelSuite.h"
#include "RecordingListener.h"
#include "SmsLength.h"
#include "TestKannel.h"

using kannel_testing::CentreMessage;
using kannel_testing::toQString;
using testing_support::RecordingListener;

namespace {

constexpr int kWaitMs = 10000;
constexpr char16_t kEmoji[] = u"\U0001F600";  // 😀, a surrogate pair

std::u16string times(std::u16string_view piece, std::size_t count) {
  std::u16string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

std::vector<int> repeatedLength(int length, int count) { return std::vector<int>(count, length); }

std::vector<int> joined(std::vector<int> first, const std::vector<int>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

QByteArray utf16be(const std::u16string& text) {
  QByteArray bytes;
  for (const char16_t c : text) bytes.append(static_cast<char>(c >> 8)).append(static_cast<char>(c & 0xFF));
  return bytes;
}

// The text a centre got, decoded: UTF-8 for GSM 7-bit texts (Kannel hands those on so),
// UTF-16BE for UCS-2.
std::u16string decoded(const QByteArray& payload, bool gsm) {
  if (gsm) return QString::fromUtf8(payload).toStdU16String();
  std::u16string text;
  for (qsizetype i = 0; i + 1 < payload.size(); i += 2)
    text.push_back(static_cast<char16_t>((static_cast<unsigned char>(payload[i]) << 8) |
                                         static_cast<unsigned char>(payload[i + 1])));
  return text;
}

// Each part's length as the centre got it: characters for GSM 7-bit, UTF-16 units for UCS-2.
std::vector<int> partLengths(const CentreMessage& message, bool gsm) {
  std::vector<int> lengths;
  for (const QByteArray& part : message.partPayloads) lengths.push_back(static_cast<int>(decoded(part, gsm).size()));
  return lengths;
}

std::string shown(const std::vector<int>& lengths) {
  std::string text;
  for (const int length : lengths) text += (text.empty() ? "" : " ") + std::to_string(length);
  return text;
}

struct BoundaryText {
  const char* name;
  std::u16string text;
  std::vector<int> parts;  // each part's characters (GSM 7-bit) or UTF-16 units (UCS-2)
  friend void PrintTo(const BoundaryText& c, std::ostream* os) { *os << c.name; }
};

struct TooLongText {
  const char* name;
  std::u16string text;
  std::u16string error;
  friend void PrintTo(const TooLongText& c, std::ostream* os) { *os << c.name; }
};

// How smsbox splits them: a GSM 7-bit part ends at 152 septets where an extension character
// would straddle the 153rd; a UCS-2 part always at 67 units, even between the halves of a
// surrogate pair (the centre gets the text whole all the same, and such a text is counted as
// one more part than smsbox needs).
std::vector<BoundaryText> withinTheCap() {
  const std::u16string x = u"x";
  const std::u16string zhe = u"ж";
  return {
      {"FullSingleGsm", times(x, 160), {160}},
      {"OnePastASingleGsm", times(x, 161), {153, 8}},
      {"FullSingleOfEuros", times(u"€", 80), {80}},
      {"EuroStraddlingThePartEnd", times(x, 152) + u"€" + times(x, 152), {152, 152, 1}},
      {"BracketStraddlingThePartEnd", times(x, 152) + u"[" + times(x, 152), {152, 152, 1}},
      {"EuroAfterAFullPart", times(x, 153) + u"€" + times(x, 151), {153, 152}},
      {"TenFullGsmParts", times(x, 1530), repeatedLength(153, 10)},
      {"TenPartsOfEuros", times(u"€", 760), repeatedLength(76, 10)},
      {"FullSingleUcs2", times(zhe, 70), {70}},
      {"OnePastASingleUcs2", times(zhe, 71), {67, 4}},
      {"EmojiStraddlingThePartEnd", times(zhe, 66) + kEmoji + times(zhe, 66), {67, 67}},
      {"TenFullUcs2Parts", times(zhe, 670), repeatedLength(67, 10)},
      {"TenPartsOfEmoji", times(kEmoji, 330), joined(repeatedLength(67, 9), {57})},
      {"EmojiStraddlingAndTenParts", times(zhe, 66) + kEmoji + times(zhe, 601), joined(repeatedLength(67, 9), {66})},
  };
}

// Past ten parts smsbox (max-messages = 10) sends the first ten and reports 8: 1531 x arrive as
// 1530, 765 euro signs as 760.
std::vector<TooLongText> overTheCap() {
  const std::u16string by = u"The message text needs 11 SMS parts; at most 10 are allowed. Shorten it by ";
  return {
      {"OnePastTenGsmParts", times(u"x", 1531), by + u"1 character."},
      {"EurosFilling1530Septets", times(u"€", 765), by + u"5 characters."},
      {"EmojiStraddlingIn670Units", times(u"ж", 66) + kEmoji + times(u"ж", 602), by + u"1 character."},
      {"EmojiFilling670Units", times(kEmoji, 335), by + u"5 characters."},
  };
}

class KannelLengthTest : public kannel_testing::KannelSuite {
 protected:
  void TearDown() override {
    if (backend_) backend_->stop();
    backend_.reset();
  }

  pelnax::KannelBackend& startBackend() {
    callbackReservation_.release();
    pelnax::KannelSettings settings;
    settings.sendsmsUrl = kannel_->sendsmsUrl();
    settings.username = kannel_->secrets().username;
    settings.password = kannel_->secrets().password;
    settings.callbackHost = QStringLiteral("127.0.0.1");
    settings.callbackPort = callbackPort_;
    settings.callbackToken = kannel_->secrets().callbackToken;
    backend_ = std::make_unique<pelnax::KannelBackend>(std::move(settings));
    backend_->setListener(&listener_);
    backend_->start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return listener_.ready > 0 || !listener_.startFailures.empty(); }, kWaitMs));
    EXPECT_EQ(listener_.ready, 1) << (listener_.startFailures.empty()
                                          ? std::string("no answer")
                                          : QString::fromStdU16String(listener_.startFailures.front()).toStdString());
    return *backend_;
  }

  static bool centreGets(std::size_t count) {
    return QTest::qWaitFor([&] { return fakeCentre_->received().size() >= count; }, kWaitMs);
  }

  RecordingListener listener_;
  std::unique_ptr<pelnax::KannelBackend> backend_;
};

class KannelWithinTheCap : public KannelLengthTest, public ::testing::WithParamInterface<BoundaryText> {};

TEST_P(KannelWithinTheCap, ArrivesWholeInNoMorePartsThanCountedAndCountsAsSent) {
  const BoundaryText& c = GetParam();
  const pelnax::SmsLength length = pelnax::smsLength(c.text);
  // Never more parts than counted (so never more than the cap), and as many in GSM 7-bit.
  ASSERT_LE(c.parts.size(), length.parts);
  if (length.encoding == pelnax::SmsEncoding::Gsm7) {
    ASSERT_EQ(c.parts.size(), length.parts);
  }
  const bool gsm = length.encoding == pelnax::SmsEncoding::Gsm7;
  pelnax::KannelBackend& backend = startBackend();
  const std::size_t before = fakeCentre_->received().size();
  backend.send(51, u"+4930123456", c.text);

  ASSERT_TRUE(centreGets(before + 1));
  const CentreMessage& message = fakeCentre_->received().at(before);
  EXPECT_EQ(message.payload, gsm ? toQString(c.text).toUtf8() : utf16be(c.text));
  EXPECT_EQ(toQString(decoded(message.payload, gsm)), toQString(c.text));
  EXPECT_EQ(shown(partLengths(message, gsm)), shown(c.parts));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.sent.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.sent, std::vector<std::int32_t>{51});
  EXPECT_TRUE(listener_.failed.empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, KannelWithinTheCap, ::testing::ValuesIn(withinTheCap()),
                         [](const auto& info) { return std::string(info.param.name); });

class KannelOverTheCap : public KannelLengthTest, public ::testing::WithParamInterface<TooLongText> {};

TEST_P(KannelOverTheCap, FailsAtOnceWithWhatToCutAndNothingReachesKannel) {
  const TooLongText& c = GetParam();
  pelnax::KannelBackend& backend = startBackend();
  const std::size_t before = fakeCentre_->received().size();
  backend.send(52, u"+4930123456", c.text);
  EXPECT_EQ(backend.awaitingReports(), 0u);  // never handed to Kannel
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.failed.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.failed[0].first, 52);
  EXPECT_EQ(toQString(listener_.failed[0].second), toQString(c.error));
  EXPECT_TRUE(listener_.sent.empty());
  // A message Kannel had would be at the centre by now.
  QTest::qWait(200);
  EXPECT_EQ(fakeCentre_->received().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Texts, KannelOverTheCap, ::testing::ValuesIn(overTheCap()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
