// SPDX-License-Identifier: MIT
// The Kannel backend's parts that need no Kannel: query encoding, and what it says when Kannel is
// not there or does not answer.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTest>
#include <vector>

#include "FormQuery.h"
#include "KannelBackend.h"
#include "RecordingListener.h"
#include "TestKannel.h"

using kannel_testing::toQString;
using pelnax::KannelBackend;
using pelnax::KannelSettings;
using pelnax::KannelTimings;
using pelnax::kannel::decodeQuery;
using pelnax::kannel::encodeQuery;
using testing_support::RecordingListener;

namespace {

// Checks the query functions by calling them directly, and KannelBackend by starting it or sending
// with it where no Kannel answers. settingsFor() supplies the backend tests with settings that
// point at a loopback port of the caller's choice, plus a fresh callback port and a token of 20
// characters; a test that wants bad settings spoils one field of them. The backend tests attach a
// RecordingListener before the first start() or send(). Failures reach it from the event loop, so
// each test has to run that loop with qWaitFor() before it reads them.
KannelSettings settingsFor(std::uint16_t kannelPort) {
  KannelSettings settings;
  settings.sendsmsUrl = QUrl(QStringLiteral("http://127.0.0.1:%1/cgi-bin/sendsms").arg(kannelPort));
  settings.username = QStringLiteral("pelnax");
  settings.password = QStringLiteral("s3cret-pw");
  settings.callbackPort = kannel_testing::freePort();
  settings.callbackToken = QStringLiteral("T0kenT0kenT0kenT0ken");
  return settings;
}

}  // namespace

// Round trip: each value goes through encodeQuery() and back through decodeQuery(). The values
// hold the characters that would break a query if left bare: "+" would come back as a space, "&"
// and "=" would split the pair, "%" would start an escape.
TEST(KannelQuery, EveryValueIsFullyPercentEncodedAndDecodesBackUnchanged) {
  const std::vector<QString> values{QStringLiteral("a+b"),
                                    QStringLiteral("x&y=z"),
                                    QStringLiteral("100%"),
                                    QStringLiteral("a b"),
                                    QStringLiteral("Grüße 😀"),
                                    QStringLiteral("#?/"),
                                    QString()};
  for (const QString& value : values) {
    const QByteArray encoded = encodeQuery({{QStringLiteral("text"), value}});
    // Nothing but unreserved characters and escapes.
    for (const char c : encoded.mid(5))
      EXPECT_TRUE(QByteArrayView("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%").contains(c))
          << encoded.toStdString();
    const auto decoded = decodeQuery(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded.toStdString();
    // Decoded values are raw bytes; they must be read as UTF-8 to compare equal to the original
    // text.
    EXPECT_EQ(QString::fromUtf8(decoded->at(QStringLiteral("text"))), value);
  }
}

// Guards against QUrl undoing or doubling the escapes: "+" must stay %2B, "&" must stay %26 and
// "%" must stay %25 when the finished URL is encoded for the wire.
TEST(KannelQuery, AQueryAsAUrlKeepsItsEscapes) {
  const QUrl url = pelnax::kannel::withQuery(QUrl(QStringLiteral("http://127.0.0.1:13013/cgi-bin/sendsms")),
                                             {{QStringLiteral("text"), QStringLiteral("a+b&c%")}});
  EXPECT_EQ(url.toEncoded(), QByteArrayLiteral("http://127.0.0.1:13013/cgi-bin/sendsms?text=a%2Bb%26c%25"));
}

// The configured to=999 is replaced, not followed by a second "to", while smsc=provider%201 keeps
// its place and its escape.
TEST(KannelQuery, AQueryOfTheConfiguredUrlStaysButOursWins) {
  const QUrl url =
      pelnax::kannel::withQuery(QUrl(QStringLiteral("http://127.0.0.1:13013/cgi-bin/sendsms?smsc=provider%201&to=999")),
                                {{QStringLiteral("to"), QStringLiteral("+49 1")}});
  EXPECT_EQ(url.toEncoded(),
            QByteArrayLiteral("http://127.0.0.1:13013/cgi-bin/sendsms?smsc=provider%201&to=%2B49%201"));
}

TEST(KannelQuery, DecodingReadsPlusAsSpaceAndRefusesWhatIsAmbiguousOrBroken) {
  // A bare "+" is a space and only %2B is a plus, so a+b%2Bc reads as "a b+c".
  EXPECT_EQ(decodeQuery("text=a+b%2Bc")->at(QStringLiteral("text")), QByteArrayLiteral("a b+c"));
  // A name without "=" counts as present with an empty value; it is not an error.
  EXPECT_EQ(decodeQuery("flag&x=")->at(QStringLiteral("flag")), QByteArray());
  // In order: an escape with no digits, one with a single digit, one with digits that are not
  // hexadecimal, and a name given twice, where either value could be meant.
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "a=1&a=2"}) EXPECT_FALSE(decodeQuery(bad).has_value()) << bad;
}

// User info, query and fragment all go, since a password can sit in the first two; scheme, host,
// port and path stay, enough to recognise the address.
TEST(KannelQuery, AUrlIsShownWithoutItsCredentials) {
  EXPECT_EQ(pelnax::kannel::withoutCredentials(
                QUrl(QStringLiteral("http://user:pw@127.0.0.1:13013/cgi-bin/sendsms?username=u&password=p#x"))),
            QStringLiteral("http://127.0.0.1:13013/cgi-bin/sendsms"));
}

TEST(KannelBackendWithoutKannel, NoKannelListeningIsAStartFailureThatSaysWhatToDo) {
  // Kept in a variable because the expected message has to name the same port as the settings.
  const std::uint16_t nobody = kannel_testing::freePort();
  KannelBackend backend(settingsFor(nobody));
  RecordingListener listener;
  backend.setListener(&listener);
  backend.start();
  EXPECT_TRUE(listener.startFailures.empty());  // reported later, from the event loop
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, 10000));
  EXPECT_EQ(toQString(listener.startFailures[0]),
            QStringLiteral("Kannel does not answer at http://127.0.0.1:%1/cgi-bin/sendsms: connection refused. "
                           "Start smsbox or check [kannel] sendsms-url.")
                .arg(nobody));
  EXPECT_EQ(listener.ready, 0);
  // After the failed start the state names both sides: Kannel was not reached, and the callback
  // endpoint is not left listening.
  EXPECT_TRUE(toQString(backend.describeState()).contains(QLatin1String("not reachable")));
  EXPECT_TRUE(toQString(backend.describeState()).contains(QLatin1String("callback endpoint not listening")));
}

TEST(KannelBackendWithoutKannel, AKannelThatNeverAnswersFailsTheStartInBoundedTime) {
  QTcpServer silent;  // takes connections, never answers
  // Port 0 lets the system choose; serverPort() then tells the backend where to connect. The
  // connection succeeds, so only the request's time limit can end the start.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  KannelTimings timings;
  // Far below the 10 s the test waits. The failure text quotes this value, so the two have to
  // change together.
  timings.request = std::chrono::milliseconds(300);
  KannelBackend backend(settingsFor(silent.serverPort()), timings);
  RecordingListener listener;
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, 10000));
  EXPECT_TRUE(toQString(listener.startFailures[0]).contains(QLatin1String("no answer within 300 ms")))
      << toQString(listener.startFailures[0]).toStdString();
}

// Both starts run into the same 200 ms limit. The first began earlier, so if stop() did not
// silence it, its report would be in the list by the time the second one's is, and the count would
// be 2.
TEST(KannelBackendWithoutKannel, AStartThatIsStoppedReportsNothingOfItsOwn) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  KannelTimings timings;
  timings.request = std::chrono::milliseconds(200);
  KannelBackend backend(settingsFor(silent.serverPort()), timings);
  RecordingListener listener;
  backend.setListener(&listener);
  backend.start();
  backend.stop();
  // A second start fails after the same time: a report of the first would have come before.
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, 10000));
  // Lets the event loop handle what is already pending, so that a report queued right behind the
  // first is counted too.
  QTest::qWait(0);
  EXPECT_EQ(listener.startFailures.size(), 1u);
  EXPECT_EQ(listener.ready, 0);
}

// Each case takes working settings, spoils a single field and looks for the text in `says` within
// the failure.
TEST(KannelBackendWithoutKannel, BadSettingsAreStartFailuresThatNameTheSetting) {
  struct Case {
    const char* name;
    std::function<void(KannelSettings&)> spoil;
    const char* says;
  };
  const std::vector<Case> cases{
      {"ftp", [](KannelSettings& s) { s.sendsmsUrl = QUrl(QStringLiteral("ftp://127.0.0.1/x")); },
       "[kannel] sendsms-url"},
      {"host", [](KannelSettings& s) { s.callbackHost = QStringLiteral("example.org"); }, "[kannel] callback-listen"},
      {"token", [](KannelSettings& s) { s.callbackToken = QStringLiteral("short"); }, "callback token"},
      {"token chars", [](KannelSettings& s) { s.callbackToken = QStringLiteral("%d%d%d%d%d%d%d%d%d%d"); },
       "callback token"},
  };
  for (const Case& c : cases) {
    KannelSettings settings = settingsFor(kannel_testing::freePort());
    c.spoil(settings);
    KannelBackend backend(settings);
    // A new backend and listener for each case, so startFailures[0] belongs to the case at hand.
    RecordingListener listener;
    backend.setListener(&listener);
    backend.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, 10000)) << c.name;
    EXPECT_TRUE(toQString(listener.startFailures[0]).contains(QLatin1String(c.says)))
        << c.name << ": " << toQString(listener.startFailures[0]).toStdString();
  }
}

// send() returns before the failure is reported, so the list is still empty right after it. The
// failure arrives once the event loop runs and carries the caller's id, here 5.
TEST(KannelBackendWithoutKannel, SendingWhileNotStartedFailsTheMessageLater) {
  KannelBackend backend(settingsFor(kannel_testing::freePort()));
  RecordingListener listener;
  backend.setListener(&listener);
  backend.send(5, u"+491701", u"too early");
  EXPECT_TRUE(listener.failed.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.failed.empty(); }, 10000));
  EXPECT_EQ(listener.failed[0].first, 5);
}
