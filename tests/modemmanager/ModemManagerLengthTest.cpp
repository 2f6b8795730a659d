// SPDX-License-Identifier: MIT
// Long texts through the real ModemManager to the simulated modem: each reaches the modem whole,
// in the parts counted, split where ModemManager splits it; and sending a long text on a slow
// network is given time for every part.
#include <gtest/gtest.h>

#include <QTest>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ModemManagerBackend.h"
#include "ModemManagerRig.h"
#include "ModemManagerSuite.h"
#include "RecordingListener.h"
#include "SmsLength.h"

namespace {

using smspdu::Alphabet;
using testing_support::RecordingListener;

constexpr int kWaitMs = 100000;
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

std::vector<BoundaryText> boundaryTexts() {
  const std::u16string x = u"x";
  const std::u16string zhe = u"ж";
  return {
      {"FullSingleGsm", times(x, 160), {160}},
      // Every character of the default alphabet (but the escape) and of its extension table.
      {"WholeAlphabet",
       u"@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?¡ABCDEFGHIJKLMNOPQRSTUVWXYZ"
       u"ÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà^{}\\[~]|€\f",
       {137}},
      {"OnePastASingleGsm", times(x, 161), {153, 8}},
      {"FullSingleOfEuros", times(u"€", 80), {80}},
      {"EuroStraddlingThePartEnd", times(x, 152) + u"€" + times(x, 152), {152, 152, 1}},
      {"BraceStraddlingThePartEnd", times(x, 152) + u"{" + times(x, 152), {152, 152, 1}},
      {"EuroAfterAFullPart", times(x, 153) + u"€" + times(x, 151), {153, 152}},
      {"TenFullGsmParts", times(x, 1530), repeatedLength(153, 10)},
      {"TenPartsOfEuros", times(u"€", 760), repeatedLength(76, 10)},
      {"FullSingleUcs2", times(zhe, 70), {70}},
      {"OnePastASingleUcs2", times(zhe, 71), {67, 4}},
      {"EmojiStraddlingThePartEnd", times(zhe, 66) + kEmoji + times(zhe, 66), {66, 67, 1}},
      {"TenFullUcs2Parts", times(zhe, 670), repeatedLength(67, 10)},
      {"TenPartsOfEmoji", times(kEmoji, 330), repeatedLength(66, 10)},
      {"EmojiStraddlingAndTenParts", times(zhe, 66) + kEmoji + times(zhe, 601), joined({66}, repeatedLength(67, 9))},
      // The longest text a client may hand over, far past any cap: 150 parts.
      {"TenThousandUcs2Units", times(zhe, 10000), joined(repeatedLength(67, 149), {17})},
  };
}

class ModemManagerLengthTest : public modemsim::ModemManagerSuite {
 protected:
  void SetUp() override {
    ModemManagerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs));
  }

  bool startBackend(pelnax::ModemManagerTimings timings = {}) {
    backend_ = std::make_unique<pelnax::ModemManagerBackend>(
        pelnax::ModemManagerSettings{QString(), rig_->busAddress(), QString()}, timings);
    backend_->setListener(&listener_);
    backend_->start();
    return QTest::qWaitFor([&] { return listener_.ready > 0 || !listener_.startFailures.empty(); }, kWaitMs) &&
           listener_.ready == 1;
  }

  bool sendSettled(std::int32_t id, const std::u16string& text) {
    backend_->send(id, u"+15550100123", text);
    return QTest::qWaitFor([&] { return !listener_.sent.empty() || !listener_.failed.empty(); }, kWaitMs);
  }

  std::string failure() const {
    return listener_.failed.empty() ? std::string()
                                    : QString::fromStdU16String(listener_.failed[0].second).toStdString();
  }

  RecordingListener listener_;
  std::unique_ptr<pelnax::ModemManagerBackend> backend_;
};

class ModemManagerBoundaryText : public ModemManagerLengthTest, public ::testing::WithParamInterface<BoundaryText> {};

TEST_P(ModemManagerBoundaryText, ReachesTheModemWholeInThePartsCounted) {
  const BoundaryText& c = GetParam();
  const pelnax::SmsLength length = pelnax::smsLength(c.text);
  ASSERT_EQ(length.parts, c.parts.size());
  ASSERT_TRUE(startBackend());
  ASSERT_TRUE(sendSettled(61, c.text));
  ASSERT_EQ(listener_.sent, std::vector<std::int32_t>{61}) << failure();

  const auto messages = rig_->modem().sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, QString::fromStdU16String(c.text));
  std::vector<int> lengths;
  const Alphabet alphabet = length.encoding == pelnax::SmsEncoding::Gsm7 ? Alphabet::Gsm7 : Alphabet::Ucs2;
  for (const auto& part : messages[0].parts) {
    lengths.push_back(static_cast<int>(part.text.size()));
    EXPECT_EQ(part.alphabet, alphabet);
  }
  EXPECT_EQ(shown(lengths), shown(c.parts));
  EXPECT_TRUE(rig_->modem().refusedPdus().empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, ModemManagerBoundaryText, ::testing::ValuesIn(boundaryTexts()),
                         [](const auto& info) { return std::string(info.param.name); });

// ModemManager sends the parts one by one, each when the modem has answered for the one before.
// With a limit for one part only, this text would fail while the modem still sends.
TEST_F(ModemManagerLengthTest, ALongTextOnASlowNetworkHasTimeForEveryPart) {
  using std::chrono::milliseconds;
  const std::u16string text = times(u"ж", 12 * 67);  // 12 parts
  pelnax::ModemManagerTimings timings;
  // One part's limit (2.5 s) is less than the modem's 3.6 s; twelve parts' is ample even on a
  // loaded machine.
  timings.sendMs = 1000;
  timings.sendPerPartMs = 1500;
  ASSERT_TRUE(startBackend(timings));
  rig_->modem().setSendTime(milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sendSettled(62, text));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(listener_.sent, std::vector<std::int32_t>{62}) << failure();
  EXPECT_GT(took, milliseconds(12 * 300 - 100));  // the modem did take its time
  const auto messages = rig_->modem().sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, QString::fromStdU16String(text));
  EXPECT_EQ(messages[0].parts.size(), 12u);
}

}  // namespace
