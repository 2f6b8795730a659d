// SPDX-License-Identifier: MIT
// The Kannel backend against a real bearerbox and smsbox, with the SMS centres simulated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>
#include <memory>
#include <ostream>

#include "Centres.h"
#include "KannelBackend.h"
#include "KannelSuite.h"
#include "RecordingListener.h"
#include "SmsLength.h"
#include "TestKannel.h"

using kannel_testing::CentreMessage;
using kannel_testing::FakeCentre;
using kannel_testing::HttpCentre;
using kannel_testing::TestKannel;
using kannel_testing::toQString;
using pelnax::KannelBackend;
using pelnax::KannelSettings;
using pelnax::KannelTimings;
using testing_support::RecordingListener;

namespace {

// Upper bound in milliseconds for each wait on the backend or Kannel. QTest::qWaitFor returns as
// soon as its condition holds and keeps this process's event loop running meanwhile. The backend
// under test lives in this process and needs that loop, so a blocking sleep in its place would
// stall the very thing being waited for.
constexpr int kWaitMs = 10000;

// Writes each UTF-16 code unit high byte first, whatever the byte order of the machine. ж (U+0436)
// becomes 04 36; 😀 is two units, D83D DE00, and so becomes the four bytes D8 3D DE 00.
QByteArray utf16be(const std::u16string& text) {
  QByteArray bytes;
  for (const char16_t c : text) {
    bytes.append(static_cast<char>(c >> 8));
    bytes.append(static_cast<char>(c & 0xFF));
  }
  return bytes;
}

// What a centre should get for `text`: UTF-8 when GSM 7-bit (Kannel keeps those texts as
// UTF-8), UTF-16 big-endian when sent as UCS-2.
QByteArray expectedPayload(const std::u16string& text) {
  return pelnax::fitsGsm7(text) ? toQString(text).toUtf8() : utf16be(text);
}

}  // namespace

// Fixture for one backend per test on top of the suite's Kannel and centres. The usual path is
// settings(), startBackend(), an action, then a wait on what listener_ recorded. Tests that expect
// a failed start build a local backend instead and leave backend_ empty. The simulated centres may
// already hold messages from earlier tests, so tests note received().size() before they send.
class KannelBackendTest : public kannel_testing::KannelSuite {
 protected:
  // backend_ is null here when a test made only its own local backend, hence the check.
  void TearDown() override {
    // Let messages still waiting go back to Kannel before the endpoint closes.
    if (backend_) backend_->stop();
    backend_.reset();
  }

  // Settings for a backend about to be made: the callback port is freed for it.
  KannelSettings settings() {
    // Must come before start(): while the reservation holds the port, the backend could not listen
    // on it.
    callbackReservation_.release();
    KannelSettings settings;
    settings.sendsmsUrl = kannel_->sendsmsUrl();
    settings.username = kannel_->secrets().username;
    settings.password = kannel_->secrets().password;
    settings.callbackHost = QStringLiteral("127.0.0.1");
    settings.callbackPort = callbackPort_;
    settings.callbackToken = kannel_->secrets().callbackToken;
    return settings;
  }

  // A backend made with `settings`, started, ready.
  KannelBackend& startBackend(KannelSettings settings, KannelTimings timings = {}) {
    backend_ = std::make_unique<KannelBackend>(std::move(settings), timings);
    // The listener is set before start(), so that neither readiness nor a start failure can pass
    // unrecorded.
    backend_->setListener(&listener_);
    listener_.backend = backend_.get();
    backend_->start();
    // Waits for either outcome, so a refused start ends the wait at once instead of using up the
    // whole ten seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return listener_.ready > 0 || !listener_.startFailures.empty(); }, kWaitMs));
    // Exactly one ready call is expected. Otherwise the output shows the first start failure, or
    // "no answer" when neither outcome came in time. EXPECT is used and not ASSERT because an
    // ASSERT returns without a value, which this function cannot do.
    EXPECT_EQ(listener_.ready, 1) << (listener_.startFailures.empty()
                                          ? std::string("no answer")
                                          : toQString(listener_.startFailures[0]).toStdString());
    return *backend_;
  }
  KannelBackend& startBackend() { return startBackend(settings()); }

  // Waits until the fake centre has `count` more messages than `before`.
  static bool centreGets(std::size_t count) {
    // `count` is compared with the whole list, earlier messages included. Callers therefore note
    // the size before sending and pass that plus one: with 3 messages already there, they wait for
    // 4.
    return QTest::qWaitFor([&] { return fakeCentre_->received().size() >= count; }, kWaitMs);
  }

  QString endpointUrl(const QString& pathAndQuery) const {
    // `pathAndQuery` has to begin with a slash. It is put in last on purpose: a further arg()
    // after it would take an escape such as %2B in the query for a place marker.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(callbackPort_).arg(pathAndQuery);
  }

  // Declared before backend_ and so destroyed after it: the backend holds a plain pointer to this
  // listener, which must stay valid for as long as the backend exists.
  RecordingListener listener_;
  std::unique_ptr<KannelBackend> backend_;
};

// --- sending -----------------------------------------------------------------------------------

struct TextCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its list.
  const char* name;
  std::u16string text;
  int parts;
  // Makes GoogleTest print the case's name instead of the raw content of the struct.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class KannelSendingTest : public KannelBackendTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(KannelSendingTest, ATextArrivesAtTheCentreIntactAndCountsAsSentAfterReport8) {
  KannelBackend& backend = startBackend();
  // Taken before send(), as it is also the index at which the new message will appear in the
  // centre's list.
  const std::size_t before = fakeCentre_->received().size();
  const TextCase& testCase = GetParam();
  backend.send(41, u"+4930123456", testCase.text);

  ASSERT_TRUE(centreGets(before + 1));
  const CentreMessage& message = fakeCentre_->received().at(before);
  EXPECT_EQ(message.to, QStringLiteral("+4930123456"));
  EXPECT_EQ(message.payload, expectedPayload(testCase.text)) << message.payload.toHex().toStdString();
  EXPECT_EQ(message.parts, testCase.parts);
  // The type is compared only for a text in a single part; for longer ones the payload and the
  // number of parts above carry the check.
  if (testCase.parts == 1) {
    EXPECT_EQ(message.type, pelnax::fitsGsm7(testCase.text) ? u"text" : u"ucs2");
  }

  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.sent.empty(); }, kWaitMs));
  // Compares the whole list, so a second report of the same message as sent, or a wrong id, fails
  // too.
  EXPECT_EQ(listener_.sent, std::vector<std::int32_t>{41});
  EXPECT_TRUE(listener_.failed.empty());
  // A settled message must also leave the backend's own list of those waiting for a report.
  EXPECT_EQ(backend.awaitingReports(), 0u);
}

// The part counts follow the SMS limits: 160 GSM characters in a single SMS but 153 in each part
// of a longer text, and 70 or 67 units for UCS-2. So 200 x need 2 parts, 1530 y are exactly 10
// times 153, and 50 + 2 + 50 = 102 units, the emoji counting as two, need 2. QueryCharacters holds
// signs that would split or alter a URL's query if they were sent unescaped, with a literal %20
// that must not turn into a blank.
INSTANTIATE_TEST_SUITE_P(
    Texts, KannelSendingTest,
    ::testing::Values(TextCase{"Gsm", u"Hello from Telvra", 1}, TextCase{"QueryCharacters", u"a+b&c=d%20e%f ?#/", 1},
                      TextCase{"GsmExtensionAndGreek", u"[1€] {Δ} ^~|\\", 1},
                      TextCase{"EmojiAsUcs2", u"Grüße 😀 Ελληνικά ✓", 1},
                      TextCase{"LongGsmAsMultipart", std::u16string(200, u'x'), 2},
                      TextCase{"TenPartsArriveWhole", std::u16string(1530, u'y'), 10},
                      TextCase{"LongUcs2AsMultipart", std::u16string(50, u'ж') + u"😀" + std::u16string(50, u'ж'), 2}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST_F(KannelBackendTest, AMessageIsNotSentWhileKannelOnlyQueuedItButOnceTheCentreAcceptsIt) {
  KannelBackend& backend = startBackend();
  // Set before sending: the centre then takes the message but withholds its acceptance until
  // acceptHeld(), which keeps the state between queued and sent open long enough to look at.
  httpCentre_->setAnswer(HttpCentre::Answer::Hold);
  const std::size_t before = httpCentre_->received().size();
  backend.send(7, u"+999100", u"held by the centre");

  // Kannel has taken the message and the centre has it, but has not accepted it yet.
  ASSERT_TRUE(QTest::qWaitFor([&] { return httpCentre_->received().size() > before; }, kWaitMs));
  // The backend learns that Kannel took the message from its own request, separately from the
  // centre's receipt above, so this state has to be waited for as well.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return toQString(backend.describeState()).contains(QLatin1String("1 message(s) handed to Kannel")); },
      kWaitMs));
  // Meaningful only after both waits: by now Kannel and the centre have the message, and still it
  // must not count as sent.
  EXPECT_TRUE(listener_.sent.empty());
  EXPECT_EQ(httpCentre_->received().back().to, QStringLiteral("+999100"));

  httpCentre_->acceptHeld();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.sent.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.sent, std::vector<std::int32_t>{7});
}

TEST_F(KannelBackendTest, ATextTooLongForKannelFailsAtOnceRatherThanArriveCutShort) {
  KannelBackend& backend = startBackend();
  // One character over the limit: 10 parts of 153 characters hold 1530, so 1531 need an 11th. That
  // is also why the expected reason asks to shorten the text by 1.
  backend.send(15, u"+4930123456", std::u16string(1531, u'z'));
  // Read directly after send(), before the event loop runs again, so a message that was handed
  // over and withdrawn later would be noticed.
  EXPECT_EQ(backend.awaitingReports(), 0u);  // never handed to Kannel
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.failed.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.failed[0].first, 15);
  EXPECT_EQ(toQString(listener_.failed[0].second),
            QStringLiteral("The message text needs 11 SMS parts; at most 10 are allowed. "
                           "Shorten it by 1 character."));
}

TEST_F(KannelBackendTest, ARejectingCentreFailsTheMessageWithItsReason) {
  KannelBackend& backend = startBackend();
  // With this answer Kannel still accepts the message, and the failure comes only afterwards from
  // the centre. The reason must therefore carry the centre's own words, "no credit", all the way
  // to the listener.
  httpCentre_->setAnswer(HttpCentre::Answer::Reject);
  backend.send(9, u"+999200", u"no credit left");

  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.failed.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.failed[0].first, 9);
  const QString reason = toQString(listener_.failed[0].second);
  EXPECT_TRUE(reason.contains(QLatin1String("rejected"))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QLatin1String("Rejected: no credit"))) << reason.toStdString();
  EXPECT_TRUE(listener_.sent.empty());
}

TEST_F(KannelBackendTest, KannelRefusingTheMessageFailsItWithKannelsAnswer) {
  KannelBackend& backend = startBackend();
  // Kannel turns this number down in its answer to the request itself, unlike the rejecting centre
  // in the test above, so the failure does not depend on a delivery report.
  backend.send(3, u"+888123", u"to a denied number");

  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.failed.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.failed[0].first, 3);
  const QString reason = toQString(listener_.failed[0].second);
  EXPECT_TRUE(reason.startsWith(QLatin1String("Kannel refused the message: "))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QLatin1String("denied"))) << reason.toStdString();
}

// --- starting ----------------------------------------------------------------------------------

TEST_F(KannelBackendTest, AWrongPasswordIsAStartFailureThatSaysSo) {
  KannelSettings wrong = settings();
  wrong.password = QStringLiteral("not-the-password");
  // A local backend, since startBackend() expects readiness. It is destroyed at the end of the
  // test, before listener_.
  KannelBackend backend(wrong);
  backend.setListener(&listener_);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.startFailures.empty(); }, kWaitMs));
  const QString reason = toQString(listener_.startFailures[0]);
  // The reason names the user, so the wrong setting can be found, but the next check makes sure
  // that it does not repeat the password.
  EXPECT_TRUE(reason.contains(QLatin1String("refused the sendsms user \"pelnax\""))) << reason.toStdString();
  EXPECT_FALSE(reason.contains(QLatin1String("not-the-password")));
  EXPECT_EQ(listener_.ready, 0);
}

TEST_F(KannelBackendTest, ACallbackPortInUseIsAStartFailureThatNamesIt) {
  QTcpServer squatter;
  // Port 0 lets the system pick a free port. The server stays alive to the end of the test, so the
  // port is certain to be taken when the backend tries it.
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
  KannelSettings taken = settings();
  taken.callbackPort = squatter.serverPort();
  KannelBackend backend(taken);
  backend.setListener(&listener_);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.startFailures.empty(); }, kWaitMs));
  const QString reason = toQString(listener_.startFailures[0]);
  EXPECT_TRUE(reason.contains(QStringLiteral("127.0.0.1:%1").arg(squatter.serverPort()))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QLatin1String("in use"))) << reason.toStdString();
}

TEST_F(KannelBackendTest, SmsboxGoingAwayWhileStartedIsReportedAsLost) {
  // A Kannel of this test's own, as this one stops its smsbox.
  TestKannel own(httpCentre_->port(), kannel_testing::freePort());
  ASSERT_TRUE(own.problem().isEmpty()) << own.problem().toStdString();
  KannelSettings ownSettings = settings();
  // The URL and the password have to be those of this test's own Kannel; the other values stay as
  // the fixture gives them.
  ownSettings.sendsmsUrl = own.sendsmsUrl();
  ownSettings.password = own.secrets().password;
  KannelTimings timings;
  // Loss is noticed by the periodic check, so a short interval brings it well within the waiting
  // time.
  timings.healthCheck = std::chrono::milliseconds(100);
  KannelBackend& backend = startBackend(ownSettings, timings);

  own.stopSmsbox();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.lost.empty(); }, kWaitMs));
  const QString reason = toQString(listener_.lost[0]);
  EXPECT_TRUE(reason.startsWith(QStringLiteral("Kannel does not answer at %1: ").arg(own.sendsmsUrl().toString())))
      << reason.toStdString();
  const QString state = toQString(backend.describeState());
  EXPECT_TRUE(state.contains(QLatin1String("not reachable"))) << state.toStdString();
  // Losing Kannel also closes the callback endpoint, not just the sending side.
  EXPECT_TRUE(state.contains(QLatin1String("callback endpoint not listening"))) << state.toStdString();
  // One outage is to be told once, not again at each failing check.
  EXPECT_EQ(listener_.lost.size(), 1u);
}

TEST_F(KannelBackendTest, AServerErrorOnTheWayToSmsboxIsNeverTakenForHealth) {
  kannel_testing::FrontProxy proxy(kannel_->sendsmsPort());
  KannelSettings viaProxy = settings();
  // Only the port changes, so requests pass through the proxy, which can answer 502 in place of
  // smsbox.
  viaProxy.sendsmsUrl.setPort(proxy.port());
  const QString expected = QStringLiteral("Kannel at %1 answered with a server error (HTTP 502: upstream unavailable).")
                               .arg(viaProxy.sendsmsUrl.toString());

  // At start.
  proxy.setUpstreamDown(true);
  {
    // Lives in a scope of its own, so that it has given up the callback port before startBackend()
    // below needs it.
    KannelBackend backend(viaProxy);
    // A separate listener, because a start failure recorded in listener_ would end the wait in
    // startBackend() before the second backend was ready.
    RecordingListener listener;
    backend.setListener(&listener);
    backend.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, kWaitMs));
    EXPECT_TRUE(toQString(listener.startFailures[0]).startsWith(expected))
        << toQString(listener.startFailures[0]).toStdString();
    EXPECT_EQ(listener.ready, 0);
  }

  // While started: the health check's answer turns into a 502.
  proxy.setUpstreamDown(false);
  KannelTimings timings;
  timings.healthCheck = std::chrono::milliseconds(100);
  startBackend(viaProxy, timings);
  // Switched only after startBackend() has seen readiness, so the next health check, not the
  // start, meets the 502.
  proxy.setUpstreamDown(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.lost.empty(); }, kWaitMs));
  EXPECT_TRUE(toQString(listener_.lost[0]).startsWith(expected)) << toQString(listener_.lost[0]).toStdString();
}

namespace {

// Holds every file descriptor this process can still open, until it goes.
class AllDescriptors {
 public:
  AllDescriptors() {
    // Opens until open() fails, normally because the process has reached its descriptor limit.
    // From then on everything in this process that needs a new descriptor fails, sockets included.
    // O_CLOEXEC keeps the descriptors from passing to programs started meanwhile.
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
      taken_.push_back(fd);
  }
  ~AllDescriptors() { release(); }
  // A copy would close the same descriptor numbers a second time, and by then they might belong to
  // something else.
  AllDescriptors(const AllDescriptors&) = delete;
  AllDescriptors& operator=(const AllDescriptors&) = delete;
  void release() {
    for (const int fd : taken_) ::close(fd);
    // Clearing the list makes release() repeatable: the destructor then finds nothing left to
    // close after an earlier call.
    taken_.clear();
  }

 private:
  std::vector<int> taken_;
};

}  // namespace

// Qt says only "network error 99" when it cannot make a socket; Kannel is not to blame then.
TEST_F(KannelBackendTest, ASendWithoutDescriptorsSaysSoAndKannelIsNotCalledLost) {
  KannelTimings timings;
  // At 50 ms, several checks fall due within the 300 ms pause below, while no descriptor is free.
  timings.healthCheck = std::chrono::milliseconds(50);
  KannelBackend& backend = startBackend(settings(), timings);
  {
    // Taken only after the backend is ready, since its start needs descriptors of its own. The end
    // of this scope gives them back.
    AllDescriptors none;
    // Several messages at once, because a connection still open from earlier could carry some of
    // them without a new descriptor. That is why only one failure is required here and the rest
    // may be sent.
    for (std::int32_t id = 1; id <= 6; ++id) backend.send(id, u"+4930123456", u"no descriptors");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.failed.empty(); }, kWaitMs));
    QTest::qWait(300);  // health checks run meanwhile
  }
  // With descriptors available again, each of the six must end as either failed or sent; none may
  // stay undecided.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.failed.size() + listener_.sent.size() == 6; }, kWaitMs));
  for (const auto& [id, reason] : listener_.failed) {
    EXPECT_TRUE(toQString(reason).startsWith(QLatin1String("pelnaxd has no file descriptors left")))
        << id << ": " << toQString(reason).toStdString();
  }
  // The text after << is evaluated only when the check fails, so at(0) is not reached on an empty
  // list.
  EXPECT_TRUE(listener_.lost.empty()) << toQString(listener_.lost.at(0)).toStdString();
}

// Listening on every address says nothing about where Kannel (perhaps on another host) reaches
// the daemon: that takes the callback URL, which each dlr-url then carries.
TEST_F(KannelBackendTest, ListeningOnEveryAddressTheReportsComeByTheCallbackUrl) {
  KannelSettings everywhere = settings();
  everywhere.callbackHost = QStringLiteral("0.0.0.0");
  {
    KannelBackend backend(everywhere);
    RecordingListener listener;
    backend.setListener(&listener);
    backend.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, kWaitMs));
    EXPECT_TRUE(toQString(listener.startFailures[0])
                    .contains(QLatin1String("listens on every address, so it does not say where "
                                            "Kannel reaches the daemon: set [kannel] callback-url")))
        << toQString(listener.startFailures[0]).toStdString();
  }
  // Another loopback address than the one a listening address would have given.
  everywhere.callbackUrl = QUrl(QStringLiteral("http://127.0.0.2:%1").arg(callbackPort_));
  KannelBackend& backend = startBackend(everywhere);
  EXPECT_TRUE(backend.reportUrl(5).startsWith(QStringLiteral("http://127.0.0.2:%1/report?token=").arg(callbackPort_)))
      << backend.reportUrl(5).toStdString();
  backend.send(5, u"+4930123456", u"report by the callback URL");
  // A message counts as sent only after its report, so this also proves that the report came in by
  // way of 127.0.0.2.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.sent.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.sent, std::vector<std::int32_t>{5});
  EXPECT_TRUE(toQString(backend.describeState())
                  .contains(QStringLiteral("(Kannel calls http://127.0.0.2:%1)").arg(callbackPort_)))
      << toQString(backend.describeState()).toStdString();
}

TEST_F(KannelBackendTest, StoppingLeavesKannelRunningAndStartingAgainWorks) {
  KannelBackend& backend = startBackend();
  backend.stop();
  // The search text matches only a listening endpoint: "endpoint not listening" does not contain
  // it.
  EXPECT_FALSE(toQString(backend.describeState()).contains(QLatin1String("endpoint listening")));
  EXPECT_TRUE(kannel_->running());
  EXPECT_TRUE(kannel_->status().contains(QLatin1String("Status: running")));
  backend.start();
  // The listener keeps counting across starts: 1 from startBackend(), 2 after this one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.ready == 2; }, kWaitMs));
  EXPECT_TRUE(toQString(backend.describeState()).contains(QLatin1String("endpoint listening on 127.0.0.1:")));
}

// --- incoming ----------------------------------------------------------------------------------

struct IncomingCase {
  const char* name;
  std::u16string text;
  friend void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }
};

class KannelIncomingTest : public KannelBackendTest, public ::testing::WithParamInterface<IncomingCase> {};

TEST_P(KannelIncomingTest, AMessageFromTheCentreArrivesWithSenderAndTextAndWaitsForItsAcknowledgement) {
  KannelBackend& backend = startBackend();
  // Set before the message is delivered, so that it stays unanswered and the waiting state below
  // can be seen.
  listener_.onIncoming = RecordingListener::Incoming::Keep;
  const std::u16string text = GetParam().text;
  fakeCentre_->deliver(QStringLiteral("+4917012345"), QStringLiteral("5550100"), toQString(text));

  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(text) == 1; }, kWaitMs));
  // Searches by text, as other messages may have arrived too. The wait above guarantees a match,
  // so the iterator may be used without a check.
  const auto it = std::find_if(listener_.received.begin(), listener_.received.end(),
                               [&](const auto& sms) { return sms.text == text; });
  EXPECT_EQ(it->sender, u"+4917012345");
  // smsbox's request waits for our answer until the message is taken.
  EXPECT_TRUE(toQString(backend.describeState()).contains(QLatin1String("1 incoming message(s) waiting")));
  backend.acknowledge(it->token);
  // Checked without running the event loop in between: acknowledge() itself must take the message
  // off the waiting list.
  EXPECT_FALSE(toQString(backend.describeState()).contains(QLatin1String("incoming message(s) waiting")));
}

// The texts are compared exactly, so doubled, leading and trailing blanks, tabs and both kinds of
// line ending must come through unchanged. The first case has &, %, + and =, which carry meaning
// in the query that brings the message.
INSTANTIATE_TEST_SUITE_P(Texts, KannelIncomingTest,
                         ::testing::Values(IncomingCase{"Ascii", u"hello & 100% + more = done"},
                                           IncomingCase{"EmojiAndAccents", u"Grüße 😀 ✓ ok"},
                                           IncomingCase{"DoubledAndOuterBlanks", u"  two  blanks, then  two more  "},
                                           IncomingCase{"LineBreaksAndTabs", u"  first line\n second  line\tend "},
                                           IncomingCase{"CrLfAndBlankLines", u"Dear Sir,\r\n\r\n  yours\n\n"}),
                         [](const ::testing::TestParamInfo<IncomingCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(KannelBackendTest, AMessageInSeveralUcs2PartsArrivesJoined) {
  startBackend();
  // Much longer than one UCS-2 SMS: 26 + 60 + 15 = 101 UTF-16 units against 70. The Cyrillic
  // letters, the emoji and the tick rule out GSM 7-bit.
  const QString text =
      QStringLiteral("Grüße 😀 aus drei Teilen, ") + QString(60, u'ж') + QStringLiteral(" und ein Ende ✓");
  ASSERT_TRUE(HttpCentre::deliverInParts(kannel_->httpCentreMoPort(), QStringLiteral("+4917055555"),
                                         QStringLiteral("5550100"), text, 3));
  const std::u16string expected = text.toStdU16String();
  // Exactly one message with the full text must arrive; parts handed on singly would not match it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(expected) == 1; }, kWaitMs));
  EXPECT_EQ(listener_.received.back().sender, u"+4917055555");
}

TEST_F(KannelBackendTest, AReleasedMessageComesBackFromKannelLater) {
  startBackend();
  listener_.onIncoming = RecordingListener::Incoming::Release;
  const std::u16string text = u"nobody is subscribed yet";
  fakeCentre_->deliver(QStringLiteral("+4917099999"), QStringLiteral("5550100"), toQString(text));

  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(text) == 1; }, kWaitMs));
  // Changed as soon as the first copy is in, so that the second one is accepted and does not go
  // round again.
  listener_.onIncoming = RecordingListener::Incoming::Acknowledge;
  // smsbox retries after its http-queue-delay.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(text) == 2; }, kWaitMs));
  // Each offer gets a token of its own, so an answer to the first cannot settle the second.
  EXPECT_NE(listener_.received.front().token, listener_.received.back().token);
}

TEST_F(KannelBackendTest, AMessageNobodyAnswersInTimeGoesBackToKannelAndComesAgain) {
  KannelTimings timings;
  // Short enough for the first offer to run out, and for Kannel to come again, within the waiting
  // time.
  timings.holdIncoming = std::chrono::milliseconds(300);
  startBackend(settings(), timings);
  // Stays on Keep for both offers, so the second is still waiting when it is acknowledged below.
  listener_.onIncoming = RecordingListener::Incoming::Keep;
  const std::u16string text = u"the service never answers this one";
  fakeCentre_->deliver(QStringLiteral("+4917088888"), QStringLiteral("5550100"), toQString(text));

  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(text) == 2; }, kWaitMs));
  // The first token is void now: acknowledging it changes nothing.
  backend_->acknowledge(listener_.received.front().token);
  // This token belongs to the offer still open, so after it nothing may be left waiting.
  backend_->acknowledge(listener_.received.back().token);
  EXPECT_FALSE(toQString(backend_->describeState()).contains(QLatin1String("incoming message(s) waiting")))
      << toQString(backend_->describeState()).toStdString() << [&] {
           std::string all;
           for (const auto& sms : listener_.received) all += "\n" + toQString(sms.text).toStdString();
           return all;
         }();
}

// --- callbacks from others ---------------------------------------------------------------------

struct CallbackCase {
  const char* name;
  QString pathAndQuery;  // {token} stands for the right token
  int status;
  std::u16string delivered;    // the text handed on; empty: nothing is
  std::u16string sender = {};  // the sender handed on, when it matters
  friend void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }
};

class KannelCallbackTest : public KannelBackendTest, public ::testing::WithParamInterface<CallbackCase> {};

// Once the token is right the caller is Kannel, and a refusal would only make smsbox retry what
// can never succeed: a fault is taken (200), and either delivered marked or dropped.
TEST_P(KannelCallbackTest, ACallbackIsAnsweredAsItDeservesAndOnlyAGoodOneDelivers) {
  startBackend();
  QString pathAndQuery = GetParam().pathAndQuery;
  // Replaces each occurrence, which the case that gives the token twice relies on.
  pathAndQuery.replace(QStringLiteral("{token}"), kannel_->secrets().callbackToken);
  // As written: a URL class would mend the broken escapes.
  const auto answer =
      kannel_testing::rawHttp(callbackPort_, "GET " + pathAndQuery.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->first, GetParam().status) << answer->second.toStdString();
  // Lets events already queued run first. Without it, a message handed on just after the answer
  // would be missed, and the check that nothing was delivered would prove little.
  QTest::qWait(0);
  if (GetParam().delivered.empty()) {
    EXPECT_TRUE(listener_.received.empty());
  } else {
    ASSERT_EQ(listener_.received.size(), 1u);
    EXPECT_EQ(listener_.received[0].text, GetParam().delivered) << toQString(listener_.received[0].text).toStdString();
    if (!GetParam().sender.empty()) {
      EXPECT_EQ(listener_.received[0].sender, GetParam().sender);
    }
  }
}

// With the right token even a faulty request gets 200; a missing or wrong one gets 403, and a
// broken escape without a token, or a right token beside a wrong one, gets 400. %00i%00n is "in"
// in UTF-16BE, and %E9 is é read as one byte. %C3 opens a two-byte UTF-8 sequence that the e after
// it does not complete, and %FF never occurs in UTF-8, so each yields one U+FFFD. {token}X has the
// right token as its beginning, which must not be enough.
INSTANTIATE_TEST_SUITE_P(
    Requests, KannelCallbackTest,
    ::testing::Values(
        CallbackCase{"WithTheTokenDelivers", QStringLiteral("/incoming?token={token}&from=%2B49170&text=injected"), 200,
                     u"injected"},
        CallbackCase{"InUtf16WithItsCharsetDelivers",
                     QStringLiteral("/incoming?token={token}&from=1&charset=UTF-16BE&text="
                                    "%00i%00n%00j%00e%00c%00t%00e%00d"),
                     200, u"injected"},
        CallbackCase{"AsEightBitDataDeliversByteForByte",
                     QStringLiteral("/incoming?token={token}&from=1&charset=8-BIT&text=inj%E9"), 200, u"injé"},
        CallbackCase{"InAnUnknownCharsetDeliversReadAsUtf8",
                     QStringLiteral("/incoming?token={token}&from=1&charset=NOPE-9&text=injected"), 200, u"injected"},
        CallbackCase{"WithBrokenUtf8DeliversTheFaultMarked",
                     QStringLiteral("/incoming?token={token}&from=1&text=inj%C3ected%FF"), 200, u"inj�ected�"},
        CallbackCase{"WithAControlCharacterInTheSenderDeliversItMarked",
                     QStringLiteral("/incoming?token={token}&from=1%0A2&text=injected"), 200, u"injected", u"1\ufffd2"},
        CallbackCase{"WithASenderNotInUtf8DeliversItMarked",
                     QStringLiteral("/incoming?token={token}&from=%2B49%FF1&text=injected"), 200, u"injected",
                     u"+49\ufffd1"},
        CallbackCase{"WithoutASenderIsDropped", QStringLiteral("/incoming?token={token}&text=injected"), 200, u""},
        CallbackCase{"WithoutATextIsDropped", QStringLiteral("/incoming?token={token}&from=1"), 200, u""},
        CallbackCase{"WithATextLongerThanAnySmsIsDropped",
                     QStringLiteral("/incoming?token={token}&from=1&text=") + QString(70000, u'x'), 200, u""},
        CallbackCase{"WithTheTokenTwiceIsDropped",
                     QStringLiteral("/incoming?token={token}&token={token}&from=1&text=injected"), 200, u""},
        CallbackCase{"WithTheTokenAndABrokenEscapeIsDropped",
                     QStringLiteral("/incoming?token={token}&from=1&text=injected%G1"), 200, u""},
        CallbackCase{"WithABrokenEscapeAndNoTokenIsMalformed", QStringLiteral("/incoming?from=1&text=injected%G1"), 400,
                     u""},
        CallbackCase{"WithTheRightAndAWrongTokenIsMalformed",
                     QStringLiteral("/incoming?token={token}&token=guess&from=1&text=injected"), 400, u""},
        CallbackCase{"WithoutATokenIsForbidden", QStringLiteral("/incoming?from=%2B49170&text=injected"), 403, u""},
        CallbackCase{"WithAWrongTokenIsForbidden", QStringLiteral("/incoming?token=guess&from=%2B49170&text=injected"),
                     403, u""},
        CallbackCase{"WithATokenOneLetterShortIsForbidden",
                     QStringLiteral("/incoming?token={token}X&from=1&text=injected"), 403, u""},
        CallbackCase{"AReportWithoutATokenIsForbidden", QStringLiteral("/report?ref=x-1&type=8"), 403, u""},
        CallbackCase{"AReportWithoutATypeIsDropped", QStringLiteral("/report?token={token}&ref=x-1"), 200, u""},
        CallbackCase{"AnUnknownPathIsNotFound", QStringLiteral("/other?token={token}"), 404, u""}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return std::string(info.param.name); });

TEST_F(KannelBackendTest, AReportWithAWrongTokenDoesNotSettleAMessage) {
  KannelBackend& backend = startBackend();
  // While the centre holds the message no genuine report can come, so if it were settled, the
  // forged one would have done it.
  httpCentre_->setAnswer(HttpCentre::Answer::Hold);
  const std::size_t before = httpCentre_->received().size();
  backend.send(12, u"+999300", u"waiting for its report");
  ASSERT_TRUE(QTest::qWaitFor([&] { return httpCentre_->received().size() > before; }, kWaitMs));

  // A forged report with the right reference but not the token.
  QUrlQuery forged(QUrl(backend.reportUrl(12)).query());
  // Taken from the backend's own report URL, so the token is all that is wrong with the request.
  const QString reference = forged.queryItemValue(QStringLiteral("ref"));
  const auto answer =
      kannel_testing::httpGet(QUrl(endpointUrl(QStringLiteral("/report?token=wrong&ref=%1&type=8").arg(reference))));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->first, 403);
  QTest::qWait(0);
  EXPECT_TRUE(listener_.sent.empty());
  // The message must still be waiting: a refused report may neither settle it nor drop it.
  EXPECT_EQ(backend.awaitingReports(), 1u);
  httpCentre_->acceptHeld();
  // The genuine report still works after the forged one, so the reference was not used up.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.sent == std::vector<std::int32_t>{12}; }, kWaitMs));
}

TEST_F(KannelBackendTest, NeitherThePasswordNorTheTokenIsLoggedOrShown) {
  // Static because a message handler is a plain function pointer: the lambda may not capture, but
  // it can use a static variable.
  static QStringList logged;
  // The list outlives the test body, so a repeated run in the same process would otherwise start
  // with old lines.
  logged.clear();
  // Every message but the simulated SMS centre's (its HTTP server's).
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& message) {
        // 13 is the length of "qt.httpserver", so this compares the beginning and leaves out its
        // subcategories as well. The null check comes first because a message may have no
        // category.
        if (context.category == nullptr || qstrncmp(context.category, "qt.httpserver", 13) != 0) logged << message;
      });
  // Turns on debug output in every category, as a secret in a debug line would count as logged
  // too.
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));

  KannelBackend& backend = startBackend();
  httpCentre_->setAnswer(HttpCentre::Answer::Reject);
  backend.send(21, u"+999400", u"rejected");
  // The two messages fail in different ways, 21 by the centre's rejection and 22 by Kannel's
  // refusal, so both kinds of reason are searched for secrets.
  backend.send(22, u"+888400", u"refused");
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.failed.size() == 2; }, kWaitMs));
  KannelSettings wrong = settings();
  wrong.password = QStringLiteral("wrong+&%pw");
  KannelBackend refused(wrong);
  RecordingListener refusedListener;
  refused.setListener(&refusedListener);
  refused.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !refusedListener.startFailures.empty(); }, kWaitMs));

  QLoggingCategory::setFilterRules(QString());
  qInstallMessageHandler(previous);
  // What the user can see is searched along with the log: both state descriptions, the start
  // failure and the reasons of the failed messages.
  QStringList shown = logged;
  shown << toQString(backend.describeState()) << toQString(refused.describeState())
        << toQString(refusedListener.startFailures[0]);
  for (const auto& failure : listener_.failed) shown << toQString(failure.second);
  for (const QString& secret : {kannel_->secrets().password, wrong.password, kannel_->secrets().callbackToken}) {
    for (const QString& line : shown) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
  }
}

TEST_F(KannelBackendTest, APeerThatHangsUpWhileItsMessageWaitsLeavesNothingBehind) {
  KannelBackend& backend = startBackend();
  listener_.onIncoming = RecordingListener::Incoming::Keep;
  // A bare socket, so that the test itself decides when the connection breaks.
  QTcpSocket peer;
  peer.connectToHost(QHostAddress::LocalHost, callbackPort_);
  ASSERT_TRUE(peer.waitForConnected(kWaitMs));
  peer.write(QStringLiteral("GET /incoming?token=%1&from=123&text=hangs+up HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                 .arg(kannel_->secrets().callbackToken)
                 .toLatin1());
  // The + in the query stands for a blank, hence "hangs up".
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(u"hangs up") == 1; }, kWaitMs));
  // Drops the connection at once, while the backend still owes it an answer.
  peer.abort();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !toQString(backend.describeState()).contains(QLatin1String("incoming message(s) waiting")); },
      kWaitMs));
  // The service's late answer finds nothing to answer.
  backend.acknowledge(listener_.received.back().token);
  // Both kinds of late answer are tried on the same dead token; each must simply do nothing.
  backend.release(listener_.received.back().token);
}

TEST_F(KannelBackendTest, StoppingGivesWaitingMessagesBackToKannelWhichOffersThemAfterTheNextStart) {
  KannelBackend& backend = startBackend();
  listener_.onIncoming = RecordingListener::Incoming::Keep;
  const std::u16string text = u"arrives while the window closes";
  fakeCentre_->deliver(QStringLiteral("+4917077777"), QStringLiteral("5550100"), toQString(text));
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(text) == 1; }, kWaitMs));

  // The message is still unanswered here, so stop() has to give it back for Kannel to keep it and
  // offer it again.
  backend.stop();
  EXPECT_FALSE(toQString(backend.describeState()).contains(QLatin1String("incoming message(s) waiting")));
  // Set before start(), so that the renewed offer is accepted whenever it comes.
  listener_.onIncoming = RecordingListener::Incoming::Acknowledge;
  backend.start();
  // The count includes the first arrival: 2 means that Kannel has brought the same text once more.
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.receivedWithText(text) == 2; }, kWaitMs));
}
