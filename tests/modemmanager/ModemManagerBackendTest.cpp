// SPDX-License-Identifier: MIT
// The ModemManager backend against the real ModemManager (test mode, private buses) with the
// simulated modem attached: finding and enabling the modem, sending as the right PDUs, the
// modem's errors, receiving, and keeping received messages until they are acknowledged.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <unistd.h>

#include <memory>

#include "ModemManagerBackend.h"
#include "ModemManagerErrors.h"
#include "ModemManagerRig.h"
#include "ModemManagerSuite.h"
#include "RecordingListener.h"

#include <ModemManager.h>

// Drives the ModemManager backend through its public calls and judges it by three things: what its
// listener records, which SMS objects ModemManager holds, and what the simulated modem was given
// or still stores. Most tests share one rig through the suite and so restore any modem setting
// they change that would outlast them. Tests that stop ModemManager, refuse calls or need a
// special modem build a rig of their own. The backend reports from the event loop, so a test acts,
// runs the loop until a result shows, and then checks it. The last group checks only the wording
// and classification of errors, without a bus.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

using modemsim::ModemManagerRig;
using smspdu::Alphabet;
using testing_support::RecordingListener;

// Beyond the backend's own limits (60 s to enable, 90 s to send), so that a slow modem shows the
// backend's error rather than a bare timeout here.
constexpr int kWaitMs = 100000;

// Texts from the backend are UTF-16 std::u16string; as QString they can be searched and printed.
QString q(const std::u16string& text) { return QString::fromStdU16String(text); }
// Upper case, to match the way the expected user data is written in the cases below.
QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex().toUpper()); }
QString repeated(const char* utf8, int times) { return QString::fromUtf8(utf8).repeated(times); }

// One ModemManager with one simulated modem for the whole suite; each test gets a new backend
// and an empty modem.
class ModemManagerBackendTest : public modemsim::ModemManagerSuite {
 protected:
  // A fatal failure or skip in the suite's SetUp() returns only from that function, so it has to
  // be checked here before rig_ is used. The wait lets SMS objects of the test before disappear;
  // otherwise the new backend could report them or the object counts would be off.
  void SetUp() override {
    ModemManagerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs));
    backend_ = makeBackend({});
  }

  // Makes a backend on the rig's bus that reports to listener_, but does not start it, so a test
  // can act before start(). An empty modem leaves the choice to the backend. Tests assign the
  // result to backend_ to replace the one from SetUp().
  std::unique_ptr<pelnax::ModemManagerBackend> makeBackend(const QString& modem, const QString& recordFile = {},
                                                           pelnax::ModemManagerTimings timings = {}) {
    auto backend = std::make_unique<pelnax::ModemManagerBackend>(
        pelnax::ModemManagerSettings{modem, rig_->busAddress(), recordFile}, timings);
    backend->setListener(&listener_);
    return backend;
  }

  // Also stops waiting on a start failure, so a failed start shows at once with its reason in
  // listener_ rather than after kWaitMs.
  bool startBackend() {
    backend_->start();
    return QTest::qWaitFor([&] { return listener_.ready > 0 || !listener_.startFailures.empty(); }, kWaitMs) &&
           listener_.ready == 1;
  }

  // Returns as soon as at least count messages have come in. A test that allows no more than that
  // has to check the size itself.
  bool waitForReceived(std::size_t count) {
    return QTest::qWaitFor([&] { return listener_.received.size() >= count; }, kWaitMs);
  }

  // The check for a finished deletion: a message in three parts is gone only when none of its
  // three indices is held. Negating modemHoldsAll() would be satisfied after the first part.
  bool modemHoldsAny(const std::vector<int>& indices) {
    for (int index : indices)
      if (rig_->modem().holds(index)) return true;
    return false;
  }

  // The check that nothing was deleted: losing a single part of a long message already makes it
  // false.
  bool modemHoldsAll(const std::vector<int>& indices) {
    for (int index : indices)
      if (!rig_->modem().holds(index)) return false;
    return true;
  }

  // Declared before backend_, so it is destroyed after it and the backend does not outlive its
  // listener.
  RecordingListener listener_;
  std::unique_ptr<pelnax::ModemManagerBackend> backend_;
};

// The modem is disabled first, so that reaching ready shows that start() enables it and does not
// merely find it enabled.
TEST_F(ModemManagerBackendTest, StartEnablesADisabledModemAndDescribesIt) {
  ASSERT_TRUE(rig_->setModemEnabled(false));
  // Starting before the modem has settled as disabled could let the backend find it still enabled.
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->modemState() == 3; }, kWaitMs));
  ASSERT_TRUE(startBackend()) << (listener_.startFailures.empty() ? "" : q(listener_.startFailures[0]).toStdString());
  EXPECT_GE(rig_->modemState(), 6);
  // The operator's name may come in after ready, so it is waited for. The rest of the description
  // is read once afterwards.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const QString state = q(backend_->describeState());
        return state.contains(QLatin1String("operator Telvra Mobile"));
      },
      kWaitMs))
      << q(backend_->describeState()).toStdString();
  const QString state = q(backend_->describeState());
  EXPECT_TRUE(state.contains(rig_->modemPath())) << state.toStdString();
  EXPECT_TRUE(state.contains(modemsim::SimulatedModem::imei())) << state.toStdString();
  EXPECT_TRUE(state.contains(QLatin1String("SimModem 1"))) << state.toStdString();
  EXPECT_TRUE(state.contains(QLatin1String("registered on its home network"))) << state.toStdString();
  // ModemManager reads the signal again some time after enabling: 0% until then.
  EXPECT_TRUE(state.contains(QRegularExpression(QStringLiteral("signal [0-9]+%")))) << state.toStdString();
}

// A caller that starts a running backend still gets its answer: ready is counted a second time
// rather than the call being ignored.
TEST_F(ModemManagerBackendTest, StartAgainWhileStartedReportsReadyAgain) {
  ASSERT_TRUE(startBackend());
  backend_->start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return listener_.ready == 2; }, kWaitMs));
}

// Neither stop() nor destroying the backend may switch the modem off, since other programs may be
// using it.
TEST_F(ModemManagerBackendTest, StopLeavesTheModemEnabled) {
  ASSERT_TRUE(startBackend());
  backend_->stop();
  backend_.reset();
  EXPECT_GE(rig_->modemState(), 6);
}

// One value of the modem setting and whether the backend should find a modem with it.
struct ModemChoice {
  const char* name;
  QString setting;  // "<path>" and "<imei>" stand for the simulated modem's
  bool found;
};

class ModemManagerBackendModemChoice : public ModemManagerBackendTest,
                                       public ::testing::WithParamInterface<ModemChoice> {};

// A setting that matches nothing must fail the start even though a usable modem is attached: the
// backend may not fall back to another one.
TEST_P(ModemManagerBackendModemChoice, UsesTheConfiguredModemOrSaysItIsMissing) {
  QString setting = GetParam().setting;
  // The object path is known only once the rig runs, so the cases carry placeholders that are
  // filled in here.
  setting.replace(QLatin1String("<path>"), rig_->modemPath());
  setting.replace(QLatin1String("<imei>"), modemsim::SimulatedModem::imei());
  backend_ = makeBackend(setting);
  backend_->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener_.ready > 0 || !listener_.startFailures.empty(); }, kWaitMs));
  if (GetParam().found) {
    EXPECT_EQ(listener_.ready, 1);
    EXPECT_TRUE(q(backend_->describeState()).contains(rig_->modemPath()));
  } else {
    ASSERT_EQ(listener_.startFailures.size(), 1u);
    const QString reason = q(listener_.startFailures[0]);
    EXPECT_TRUE(reason.startsWith(QLatin1String("No modem with SMS support is available"))) << reason.toStdString();
    // The reason has to repeat the setting, so that a mistyped path or identifier can be
    // recognized.
    EXPECT_TRUE(reason.contains(setting)) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QLatin1String("mmcli -L"))) << reason.toStdString();
  }
}

// An empty setting takes the first modem that can do messaging. The two unknown values have the
// form of a valid path and identifier, so they test the lookup and not the syntax.
INSTANTIATE_TEST_SUITE_P(
    Settings, ModemManagerBackendModemChoice,
    ::testing::Values(ModemChoice{"FirstWithMessaging", QString(), true},
                      ModemChoice{"ByObjectPath", QStringLiteral("<path>"), true},
                      ModemChoice{"ByEquipmentIdentifier", QStringLiteral("<imei>"), true},
                      ModemChoice{"UnknownPath", QStringLiteral("/org/freedesktop/ModemManager1/Modem/77"), false},
                      ModemChoice{"UnknownIdentifier", QStringLiteral("356938035643809"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A text to send and the form in which it has to reach the modem.
struct Outgoing {
  const char* name;
  QString text;
  Alphabet alphabet;
  int parts;
  QString userData;  // the first part's TP-UD as hex, when checked exactly
};

class ModemManagerBackendSend : public ModemManagerBackendTest, public ::testing::WithParamInterface<Outgoing> {};

// Follows one message from send() to the PDUs the modem accepted. The modem's side is checked as
// well as the report, because a message sent in the wrong alphabet or number of parts would be
// reported as sent all the same.
TEST_P(ModemManagerBackendSend, ReachesTheModemAsTheRightPduAndReportsSent) {
  const Outgoing& c = GetParam();
  ASSERT_TRUE(startBackend());
  backend_->send(41, u"+15550100123", c.text.toStdU16String());
  // Waits for a failure too, so that a refused message shows its reason in the next check.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.sent.empty() || !listener_.failed.empty(); }, kWaitMs));
  ASSERT_EQ(listener_.sent, std::vector<std::int32_t>{41})
      << (listener_.failed.empty() ? "" : q(listener_.failed[0].second).toStdString());

  const auto messages = rig_->modem().sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipient, QStringLiteral("+15550100123"));
  EXPECT_EQ(messages[0].text, c.text);
  ASSERT_EQ(static_cast<int>(messages[0].parts.size()), c.parts);
  for (const auto& part : messages[0].parts) EXPECT_EQ(part.alphabet, c.alphabet);
  if (!c.userData.isEmpty()) {
    EXPECT_EQ(hexOf(messages[0].parts[0].userData), c.userData);
  }
  // A PDU that the modem refused before it took another would not show in sentMessages().
  EXPECT_TRUE(rig_->modem().refusedPdus().empty());
  // The SMS object was the backend's own: gone once sent.
  EXPECT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs));
}

// In seven-bit packing the h of hello (68) takes the lowest bit of e (65) as its top bit and
// becomes E8; 5 characters fill 35 bits, so 5 bytes. One emoji forces UCS-2 for the whole text,
// though ü and ß exist in the seven-bit alphabet. 200 seven-bit characters exceed the 160 of a
// single message and split into 153 + 47. The long emoji text has 20 times 6 = 120 UTF-16 units,
// over the limit of 70, and splits into 67 + 53.
INSTANTIATE_TEST_SUITE_P(
    Texts, ModemManagerBackendSend,
    ::testing::Values(
        Outgoing{"HelloInSevenBit", QStringLiteral("hello"), Alphabet::Gsm7, 1, QStringLiteral("E8329BFD06")},
        // G r ü ß e, space, U+1F600 as a surrogate pair.
        Outgoing{"EmojiInUcs2", QString::fromUtf8("Grüße \xF0\x9F\x98\x80"), Alphabet::Ucs2, 1,
                 QStringLiteral("00470072"
                                "00FC00DF"
                                "00650020"
                                "D83DDE00")},
        Outgoing{"ExtensionTableInSevenBit", QString::fromUtf8("5€ [x] {y}"), Alphabet::Gsm7, 1, QString()},
        Outgoing{"LongTextInTwoParts", repeated("0123456789", 20), Alphabet::Gsm7, 2, QString()},
        Outgoing{"LongEmojiTextInParts", repeated("ok \xF0\x9F\x98\x80 ", 20), Alphabet::Ucs2, 2, QString()}),
    [](const auto& info) { return std::string(info.param.name); });

// A passing cause must end as deferred, not failed: failed would tell the caller that the message
// is given up.
TEST_F(ModemManagerBackendTest, NoNetworkDefersTheMessageWithTheModemsReason) {
  ASSERT_TRUE(startBackend());
  rig_->modem().setSendError(331);  // no network service: it passes, the message goes later
  backend_->send(7, u"+15550100123", u"hello");
  // All three outcomes end the wait, so a wrong one shows at once in the checks below instead of
  // as a timeout.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !listener_.sent.empty() || !listener_.failed.empty() || !listener_.deferred.empty(); }, kWaitMs));
  EXPECT_TRUE(listener_.sent.empty());
  EXPECT_TRUE(listener_.failed.empty());
  ASSERT_EQ(listener_.deferred.size(), 1u);
  EXPECT_EQ(listener_.deferred[0].first, 7);
  const QString reason = q(listener_.deferred[0].second);
  EXPECT_TRUE(reason.startsWith(QLatin1String("The modem could not send the message: "))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QLatin1String("network"), Qt::CaseInsensitive)) << reason.toStdString();
  // A deferred message is sent anew later, so its SMS object must not stay behind in ModemManager.
  EXPECT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs));
}

// SetUp() makes the backend without starting it, so this send has no modem to go to. It must still
// be answered, and nothing may reach the modem.
TEST_F(ModemManagerBackendTest, SendingBeforeStartDefersTheMessageWithAReason) {
  backend_->send(3, u"+15550100123", u"hello");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.deferred.empty(); }, kWaitMs));
  EXPECT_EQ(listener_.deferred[0].first, 3);
  EXPECT_TRUE(rig_->modem().submittedParts().empty());
}

// A message the modem receives and the number of parts it arrives in.
struct IncomingCase {
  const char* name;
  QString sender;
  QString text;
  Alphabet alphabet;
  int parts;
};

class ModemManagerBackendReceive : public ModemManagerBackendTest,
                                   public ::testing::WithParamInterface<IncomingCase> {};

// Until acknowledge() the modem's copy may be the only one, so the backend may not delete it
// merely because it was reported.
TEST_P(ModemManagerBackendReceive, ReportsTheWholeMessageAndDeletesItOnlyWhenAcknowledged) {
  const IncomingCase& c = GetParam();
  ASSERT_TRUE(startBackend());
  // Returns one storage index for each part, which is why its size is compared with the expected
  // number of parts.
  const std::vector<int> indices = rig_->modem().receive(c.sender, c.text, c.alphabet);
  ASSERT_EQ(static_cast<int>(indices.size()), c.parts);
  ASSERT_TRUE(waitForReceived(1)) << rig_->log().right(8000).toStdString();
  ASSERT_EQ(listener_.received.size(), 1u);
  EXPECT_EQ(q(listener_.received[0].sender), c.sender);
  EXPECT_EQ(q(listener_.received[0].text), c.text);
  EXPECT_TRUE(modemHoldsAll(indices));
  // The parts share one SMS object: three stored parts still count as one here.
  EXPECT_EQ(rig_->smsPaths().size(), 1);

  // The token from the report names the message. Acknowledging it must remove all of its parts
  // from the modem and the object from ModemManager.
  backend_->acknowledge(listener_.received[0].token);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !modemHoldsAny(indices); }, kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs));
}

// The seven-bit long text has 16 times 20 = 320 characters, which makes parts of 153, 153 and 14.
// The UCS-2 one has 40 times 3 = 120 UTF-16 units, as the emoji takes two, which makes 67 and 53.
// {, }, [, ] and € take two seven-bit places each.
INSTANTIATE_TEST_SUITE_P(Messages, ModemManagerBackendReceive,
                         ::testing::Values(IncomingCase{"SevenBit", QStringLiteral("+15550100777"),
                                                        QStringLiteral("hi there"), Alphabet::Gsm7, 1},
                                           IncomingCase{"ExtensionTable", QStringLiteral("+15550100777"),
                                                        QString::fromUtf8("{5€} [ok]"), Alphabet::Gsm7, 1},
                                           IncomingCase{"Ucs2WithEmoji", QStringLiteral("+15550100777"),
                                                        QString::fromUtf8("Grüße \xF0\x9F\x98\x80"), Alphabet::Ucs2, 1},
                                           IncomingCase{"NationalSender", QStringLiteral("5550100"),
                                                        QStringLiteral("short number"), Alphabet::Gsm7, 1},
                                           IncomingCase{"MultipartSevenBit", QStringLiteral("+15550100777"),
                                                        repeated("part of a long text ", 16), Alphabet::Gsm7, 3},
                                           IncomingCase{"MultipartUcs2", QStringLiteral("+15550100777"),
                                                        repeated("ж\xF0\x9F\x98\x80", 40), Alphabet::Ucs2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// release() gives a message back without deleting it; offerPending() then has it reported anew
// under a new token.
TEST_F(ModemManagerBackendTest, AReleasedMessageStaysOnTheModemAndIsOfferedAgain) {
  ASSERT_TRUE(startBackend());
  const std::vector<int> indices = rig_->modem().receive(QStringLiteral("+15550100777"), QStringLiteral("keep me"));
  ASSERT_TRUE(waitForReceived(1));
  backend_->release(listener_.received[0].token);

  backend_->offerPending();
  // Checked before the event loop runs again. A report from inside the call would reach a caller
  // that is not yet done with its own step.
  EXPECT_EQ(listener_.received.size(), 1u) << "reported from inside offerPending()";
  ASSERT_TRUE(waitForReceived(2));
  EXPECT_EQ(listener_.received.size(), 2u);
  EXPECT_EQ(q(listener_.received[1].text), QStringLiteral("keep me"));
  // With the old token used again, a late acknowledge() from the first receiver would delete a
  // message that now belongs to the second.
  EXPECT_NE(listener_.received[1].token, listener_.received[0].token);
  EXPECT_TRUE(modemHoldsAll(indices));

  // The first token was given up: acknowledging it deletes nothing.
  backend_->acknowledge(listener_.received[0].token);
  backend_->acknowledge(listener_.received[1].token);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !modemHoldsAny(indices); }, kWaitMs));
  // Each index was deleted exactly once, so the stale token caused no second deletion.
  EXPECT_EQ(rig_->modem().deletedIndices(), indices);
}

// The same as with offerPending(), but through stop() and start(): a restart offers what was
// released.
TEST_F(ModemManagerBackendTest, AReleasedMessageIsOfferedAgainWhenForwardingStartsAgain) {
  ASSERT_TRUE(startBackend());
  const std::vector<int> indices = rig_->modem().receive(QStringLiteral("+15550100777"), QStringLiteral("again"));
  ASSERT_TRUE(waitForReceived(1));
  backend_->release(listener_.received[0].token);
  backend_->stop();
  backend_->start();
  ASSERT_TRUE(waitForReceived(2));
  EXPECT_EQ(q(listener_.received[1].text), QStringLiteral("again"));
  // The order matters as much as the counts: the second report may come only after the second
  // ready.
  EXPECT_EQ(listener_.order, (std::vector<std::string>{"ready", "received", "ready", "received"}));
  EXPECT_TRUE(modemHoldsAll(indices));
}

TEST_F(ModemManagerBackendTest, AMessageThatArrivedBeforeStartIsReportedAtStart) {
  const std::vector<int> indices = rig_->modem().receive(QStringLiteral("+15550100777"), QStringLiteral("early"));
  // The SMS object has to exist before the backend starts. The backend then gets no signal of its
  // arrival and must find it by listing what is there.
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().size() == 1; }, kWaitMs));
  ASSERT_TRUE(startBackend());
  ASSERT_TRUE(waitForReceived(1));
  EXPECT_EQ(q(listener_.received[0].text), QStringLiteral("early"));
  EXPECT_TRUE(modemHoldsAll(indices));
}

// Nothing may be reported between stop() and the next start(), yet the message must not be lost.
TEST_F(ModemManagerBackendTest, AMessageThatArrivesWhileStoppedWaitsForTheNextStart) {
  ASSERT_TRUE(startBackend());
  backend_->stop();
  rig_->modem().receive(QStringLiteral("+15550100777"), QStringLiteral("while stopped"));
  // Makes sure that ModemManager has taken in the message while the backend is still stopped.
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().size() == 1; }, kWaitMs));
  backend_->start();
  ASSERT_TRUE(waitForReceived(1));
  EXPECT_EQ(q(listener_.received[0].text), QStringLiteral("while stopped"));
  // Two readies in a row show that the message was held back until the second start.
  EXPECT_EQ(listener_.order, (std::vector<std::string>{"ready", "ready", "received"}));
}

// Tokens count only for the backend that gave them out. One kept from an earlier backend must not
// delete a message, even if the new backend should come to use the same number.
TEST_F(ModemManagerBackendTest, ANewBackendDeletesNothingItWasNotGiven) {
  ASSERT_TRUE(startBackend());
  const std::vector<int> indices = rig_->modem().receive(QStringLiteral("+15550100777"), QStringLiteral("stay"));
  ASSERT_TRUE(waitForReceived(1));
  const std::uint64_t token = listener_.received[0].token;
  backend_.reset();  // the daemon ended before anyone took it
  backend_ = makeBackend({});
  backend_->acknowledge(token);  // a stale token from the old backend
  ASSERT_TRUE(startBackend());
  // Both backends report to the same listener, so the new backend's report of the message is the
  // second.
  ASSERT_TRUE(waitForReceived(2));
  EXPECT_EQ(q(listener_.received[1].text), QStringLiteral("stay"));
  EXPECT_TRUE(modemHoldsAll(indices));
}

// --- the modem changing while started -----------------------------------------------------------

TEST_F(ModemManagerBackendTest, AModemDisabledByAnotherProgramIsReportedOnceAndTheBackendStaysStarted) {
  // The backend has to be started and the modem enabled, so that the disabling is a change it sees
  // from outside.
  ASSERT_TRUE(startBackend());
  ASSERT_TRUE(rig_->setModemEnabled(false));  // another program: mmcli -m 0 -d
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.problems.empty(); }, kWaitMs));
  // The wait gives a second report time to come; checking at once would miss it.
  QTest::qWait(1000);  // the registration ends with it: still one report
  ASSERT_EQ(listener_.problems.size(), 1u) << q(listener_.problems.back()).toStdString();
  const QString problem = q(listener_.problems[0]);
  EXPECT_TRUE(problem.startsWith(QStringLiteral("The modem %1 was disabled by another program").arg(rig_->modemPath())))
      << problem.toStdString();
  EXPECT_TRUE(problem.contains(QLatin1String("The SMS service stays started"))) << problem.toStdString();
  // lost stands for a modem or ModemManager that is gone. A disabled modem can come back, so it
  // may only be a problem.
  EXPECT_TRUE(listener_.lost.empty());
  const QString state = q(backend_->describeState());
  EXPECT_TRUE(state.contains(QLatin1String("forwarding SMS"))) << state.toStdString();
  // The problem has to be readable in the state as well, for someone who asks after the report was
  // made.
  EXPECT_TRUE(state.contains(problem)) << state.toStdString();
  EXPECT_TRUE(state.contains(QLatin1String("found, disabled"))) << state.toStdString();
  // The modem is shared by the whole suite, so it is enabled again for the tests that follow.
  ASSERT_TRUE(rig_->setModemEnabled(true));
}

TEST_F(ModemManagerBackendTest, LosingTheNetworkRegistrationIsReportedAndTheBackendStaysStarted) {
  ASSERT_TRUE(startBackend());
  // Ready can come before the registration. Only a modem that was registered can lose it, so this
  // has to be reached first.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return q(backend_->describeState()).contains(QLatin1String("registered on its home network")); }, kWaitMs));
  rig_->modem().setRegistered(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.problems.empty(); }, kWaitMs))
      << rig_->log().right(4000).toStdString();
  const QString problem = q(listener_.problems[0]);
  EXPECT_TRUE(problem.startsWith(
      QStringLiteral("The modem %1 lost its network registration (not registered)").arg(rig_->modemPath())))
      << problem.toStdString();
  EXPECT_TRUE(listener_.lost.empty());
  EXPECT_TRUE(q(backend_->describeState()).contains(QLatin1String("forwarding SMS")));
  // Restores the shared modem and, with the count below, shows that recovering makes no further
  // report.
  rig_->modem().setRegistered(true);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return q(backend_->describeState()).contains(QLatin1String("registered on its home network")); }, kWaitMs));
  EXPECT_EQ(listener_.problems.size(), 1u) << "registering again is no problem";
}

// --- sends that end without an answer -----------------------------------------------------------

TEST_F(ModemManagerBackendTest, ASendUnansweredInTimeMayHaveBeenSentAndItsObjectGoesOnceTheModemIsDone) {
  // The limit is sendMs plus an allowance for each part. With 2000 and 0 it is exactly the 2
  // seconds that the expected text names.
  pelnax::ModemManagerTimings timings;
  timings.sendMs = 2000;
  timings.sendPerPartMs = 0;
  backend_ = makeBackend({}, {}, timings);
  ASSERT_TRUE(startBackend());
  // The modem takes the message but holds back its answer, so the backend's own limit runs out
  // while the send is under way.
  rig_->modem().holdSends(true);
  backend_->send(9, u"+15550100123", u"slow network");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener_.uncertain.empty() || !listener_.sent.empty(); }, kWaitMs));
  // The modem already has the message, so failed would be wrong: it would invite a second sending
  // of something that may still go out.
  ASSERT_EQ(listener_.uncertain.size(), 1u);
  EXPECT_EQ(listener_.uncertain[0].first, 9);
  const QString reason = q(listener_.uncertain[0].second);
  EXPECT_TRUE(
      reason.startsWith(QLatin1String("The message may or may not have been sent: ModemManager did not "
                                      "answer within 2 seconds.")))
      << reason.toStdString();
  // The modem may still be at it: the object stays while its state can tell.
  ASSERT_EQ(rig_->modem().heldSends(), 1);
  // Deleting the object now would throw away the only way to learn how the send ended.
  EXPECT_EQ(rig_->smsPaths().size(), 1);
  // The modem now answers, and ModemManager's object changes its state long after the backend's
  // call has ended.
  rig_->modem().holdSends(false);
  EXPECT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs));
  // Its state told the rest: it went out after all, and that settles the uncertain message.
  EXPECT_EQ(listener_.sent, std::vector<std::int32_t>{9});
  EXPECT_TRUE(listener_.failed.empty());
}

// A Create that times out returns no object path, so the backend has to recognize the late object
// when it appears, and must not take another program's object with the same content for its own.
TEST_F(ModemManagerBackendTest, AnObjectACreateWithoutAnswerMadeIsDeletedWhenItTurnsUp) {
  pelnax::ModemManagerTimings timings;
  // Shortens the limit for ordinary calls such as Create, which gives the 2 seconds in the
  // expected text.
  timings.callMs = 2000;
  backend_ = makeBackend({}, {}, timings);
  ASSERT_TRUE(startBackend());
  // ModemManager hangs while the Create waits: it makes the object only after the call gave up.
  ASSERT_TRUE(rig_->pauseModemManager(true));
  backend_->send(21, u"+15550100123", u"made too late");
  // The result is kept instead of asserted here. A failed assertion would leave the test at once,
  // with the shared ModemManager still paused.
  const bool failed = QTest::qWaitFor([&] { return !listener_.failed.empty() || !listener_.sent.empty(); }, kWaitMs);
  ASSERT_TRUE(rig_->pauseModemManager(false));
  ASSERT_TRUE(failed);
  ASSERT_EQ(listener_.failed.size(), 1u);
  const QString reason = q(listener_.failed[0].second);
  // Here the text can say that the message was not sent: the object was never made in time, so no
  // send was asked for.
  EXPECT_EQ(reason,
            QStringLiteral("The modem could not take the message: ModemManager did not answer within 2 seconds. "
                           "It was not sent."));
  // The same number and text made by another program afterwards is not ours.
  const QString other = rig_->createSms(QStringLiteral("+15550100123"), QStringLiteral("made too late"));
  ASSERT_FALSE(other.isEmpty());
  // The list must shrink to the other program's object alone: the late one is gone and its twin in
  // number and text is kept.
  EXPECT_TRUE(QTest::qWaitFor([&] { return rig_->smsPaths() == QStringList{other}; }, kWaitMs))
      << rig_->smsPaths().join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(rig_->modem().submittedParts().empty()) << "never sent";
  // Time for a wrong deletion to happen before the list is read again.
  QTest::qWait(300);
  EXPECT_EQ(rig_->smsPaths(), QStringList{other});
}

// --- what a crash leaves behind -----------------------------------------------------------------

TEST_F(ModemManagerBackendTest, ObjectsACrashLeftAreDeletedAtTheNextStartAndNothingElseIs) {
  // The record file has to outlive the first backend, so it lies in a folder that belongs to the
  // test.
  QTemporaryDir scratch;
  const QString record = scratch.filePath(QStringLiteral("modemmanager-sms"));
  backend_ = makeBackend({}, record);
  ASSERT_TRUE(startBackend());
  // Holding the send keeps the SMS object in ModemManager when the backend ends; a finished send
  // would have deleted it.
  rig_->modem().holdSends(true);
  backend_->send(4, u"+15550100123", u"sent while the daemon crashed");
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->modem().heldSends() == 1; }, kWaitMs));
  // Exactly one object exists now, so its path is known to be the backend's own and can be told
  // from those made later.
  const QStringList ours = rig_->smsPaths();
  ASSERT_EQ(ours.size(), 1);
  // The note has to be on disk while the send is still under way, because after a crash nothing
  // can be written any more.
  EXPECT_TRUE(QFile::exists(record));
  backend_.reset();  // the daemon ends without a word
  rig_->modem().holdSends(false);
  // The held send ends without its backend. Waiting for this state lets the next backend find a
  // finished object that nobody owns.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return rig_->smsProperty(ours[0], QStringLiteral("State")).toUInt() == 5; }, kWaitMs));

  // What others made and what arrived stays: a draft, and a sent message with our very text.
  const QString draft = rig_->createSms(QStringLiteral("+15550100555"), QStringLiteral("someone else's draft"));
  const QString twin = rig_->createSms(QStringLiteral("+15550100123"), QStringLiteral("sent while the daemon crashed"));
  ASSERT_FALSE(draft.isEmpty());
  ASSERT_FALSE(twin.isEmpty());
  const std::vector<int> arrived = rig_->modem().receive(QStringLiteral("+15550100777"), QStringLiteral("unread"));
  // Four objects: the one left behind, the draft, the twin and the received message. Starting
  // earlier could let the cleanup run before the others exist.
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().size() == 4; }, kWaitMs));

  // A listener of its own starts from zero, so its one ready and one message belong to the second
  // backend alone. It has to be set before start().
  RecordingListener next;
  backend_ = makeBackend({}, record);
  backend_->setListener(&next);
  backend_->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return next.ready == 1 && next.received.size() == 1; }, kWaitMs));
  // The cleanup may go on after ready, so the deletion is waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !rig_->smsPaths().contains(ours[0]); }, kWaitMs));
  QTest::qWait(300);
  const QStringList left = rig_->smsPaths();
  EXPECT_EQ(left.size(), 3) << left.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(left.contains(draft));
  // The twin has the same number and text, so it survives only if the cleanup goes by more than
  // the content.
  EXPECT_TRUE(left.contains(twin));
  EXPECT_TRUE(modemHoldsAll(arrived));
  EXPECT_FALSE(QFile::exists(record)) << "nothing left to note";
}

// Stopping ModemManager would take it from every later test of the shared suite, so this test has
// a rig of its own.
TEST(ModemManagerBackendLosingModemManager, ModemManagerEndingIsReportedAsLostInWords) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  ModemManagerRig rig;
  ASSERT_TRUE(rig.attachModem()) << rig.failure().toStdString();
  RecordingListener listener;
  // Empty settings: no particular modem and no record file.
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), rig.busAddress(), QString()});
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.ready == 1; }, kWaitMs));
  // Takes away ModemManager itself and not just the modem, which must be reported as lost and not
  // as a problem.
  ASSERT_TRUE(rig.stopModemManager());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.lost.empty(); }, kWaitMs));
  const QString reason = q(listener.lost[0]);
  EXPECT_TRUE(reason.startsWith(QLatin1String("ModemManager has stopped"))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(rig.modemPath())) << reason.toStdString();
  // The reason stays in the description, so it can still be read after the report.
  EXPECT_TRUE(q(backend.describeState()).contains(reason));
  // Sending now waits at once, with a reason, instead of waiting for a modem that is gone.
  backend.send(5, u"+15550100123", u"hello");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.deferred.empty(); }, kWaitMs));
  EXPECT_EQ(listener.deferred[0].first, 5);
}

// A send in flight when its answerer goes has an open outcome, just as after a timeout, but the
// text has to name the real cause.
TEST(ModemManagerBackendLosingModemManager, ModemManagerLeavingDuringASendSaysTheMessageMayHaveBeenSent) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  ModemManagerRig rig;
  ASSERT_TRUE(rig.attachModem() && rig.setModemEnabled(true)) << rig.failure().toStdString();
  RecordingListener listener;
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), rig.busAddress(), QString()});
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.ready == 1; }, kWaitMs));
  rig.modem().holdSends(true);
  backend.send(12, u"+15550100123", u"in flight");
  // The modem must have the message before ModemManager is stopped. Stopping earlier would test a
  // send that never began.
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.modem().heldSends() == 1; }, kWaitMs));
  ASSERT_TRUE(rig.stopModemManager());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.uncertain.empty(); }, kWaitMs));
  EXPECT_EQ(listener.uncertain[0].first, 12);
  const QString reason = q(listener.uncertain[0].second);
  EXPECT_TRUE(
      reason.startsWith(QLatin1String("The message may or may not have been sent: ModemManager left the bus "
                                      "(it stopped or crashed) before it answered.")))
      << reason.toStdString();
  // D-Bus gives the same error, NoReply, for a time limit and for a callee that left, so mixing up
  // the two texts is the mistake to catch.
  EXPECT_FALSE(reason.contains(QLatin1String("did not answer within"))) << reason.toStdString();
  // Losing ModemManager is reported in addition to the message's own outcome; one does not replace
  // the other.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !listener.lost.empty(); }, kWaitMs));
}

// The bus itself refuses the whole messaging interface here, so the calls do not even reach
// ModemManager.
TEST(ModemManagerBackendRefused, ARefusalByTheSystemSaysSoAndWhatToDo) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  // This bus refuses everyone ModemManager's messaging calls, as a system's policy may.
  ModemManagerRig rig(
      QStringLiteral("<deny send_destination=\"org.freedesktop.ModemManager1\" "
                     "send_interface=\"org.freedesktop.ModemManager1.Modem.Messaging\"/>"));
  // The modem is already enabled, so the refusal of messaging is the only thing that can keep the
  // start from succeeding.
  ASSERT_TRUE(rig.attachModem() && rig.setModemEnabled(true)) << rig.failure().toStdString();
  RecordingListener listener;
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), rig.busAddress(), QString()});
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, kWaitMs));
  EXPECT_EQ(listener.ready, 0);
  const QString reason = q(listener.startFailures[0]);
  EXPECT_TRUE(reason.startsWith(QStringLiteral("The modem %1 cannot be used for SMS: the system refused this user "
                                               "access to ModemManager")
                                    .arg(rig.modemPath())))
      << reason.toStdString();
  EXPECT_TRUE(reason.contains(QLatin1String("Ask the administrator"))) << reason.toStdString();
  EXPECT_TRUE(rig.modem().submittedParts().empty());
}

// ModemManager asks polkit only for the calls that change messages: a refusal of those is found
// at start, not at the first send.
struct RefusedCall {
  const char* name;
  QString member;
};

class ModemManagerBackendRefusedCall : public ::testing::TestWithParam<RefusedCall> {};

// Refuses a single call and leaves the rest of messaging open. A start that only listed the
// messages would succeed and the refusal would show at the first send or deletion.
TEST_P(ModemManagerBackendRefusedCall, IsFoundAtStart) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  // The rule names one member, filled in from the case, so the bus refuses that call alone.
  ModemManagerRig rig(QStringLiteral("<deny send_destination=\"org.freedesktop.ModemManager1\" "
                                     "send_interface=\"org.freedesktop.ModemManager1.Modem.Messaging\" "
                                     "send_member=\"%1\"/>")
                          .arg(GetParam().member));
  ASSERT_TRUE(rig.attachModem() && rig.setModemEnabled(true)) << rig.failure().toStdString();
  RecordingListener listener;
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), rig.busAddress(), QString()});
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.ready > 0 || !listener.startFailures.empty(); }, kWaitMs));
  ASSERT_EQ(listener.startFailures.size(), 1u);
  const QString reason = q(listener.startFailures[0]);
  EXPECT_TRUE(reason.startsWith(QStringLiteral("The modem %1 cannot be used for SMS: the system refused this user "
                                               "access to ModemManager")
                                    .arg(rig.modemPath())))
      << reason.toStdString();
  // To find out whether Create and Delete are allowed, the start has to try them; no SMS object
  // may remain from that.
  EXPECT_TRUE(rig.smsPaths().isEmpty()) << "the check leaves nothing behind";
}

// Create is needed for sending and Delete for clearing up received messages, so lacking either one
// makes the modem unusable for SMS.
INSTANTIATE_TEST_SUITE_P(Calls, ModemManagerBackendRefusedCall,
                         ::testing::Values(RefusedCall{"Delete", QStringLiteral("Delete")},
                                           RefusedCall{"Create", QStringLiteral("Create")}),
                         [](const auto& info) { return std::string(info.param.name); });

// The start succeeds under an open policy and the refusal comes later, so the check at start
// cannot catch it. The messages must then neither be lost nor shown twice.
TEST(ModemManagerBackendRefused, ADeleteRefusedWhileStartedIsReportedAndTriedAgain) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  ModemManagerRig rig;
  ASSERT_TRUE(rig.attachModem() && rig.setModemEnabled(true)) << rig.failure().toStdString();
  RecordingListener listener;
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), rig.busAddress(), QString()});
  listener.backend = &backend;  // a window takes every message
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.ready == 1; }, kWaitMs));
  // The administrator's policy changes while the daemon runs.
  ASSERT_TRUE(
      rig.setBusRules(QStringLiteral("<deny send_destination=\"org.freedesktop.ModemManager1\" "
                                     "send_interface=\"org.freedesktop.ModemManager1.Modem.Messaging\" "
                                     "send_member=\"Delete\"/>")));
  const std::vector<int> first = rig.modem().receive(QStringLiteral("+15550100777"), QStringLiteral("one"));
  // Two messages make two refused deletions, so that reporting the refusal only once can be
  // tested.
  const std::vector<int> second = rig.modem().receive(QStringLiteral("+15550100777"), QStringLiteral("two"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.received.size() == 2; }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.problems.empty(); }, kWaitMs));
  QTest::qWait(300);
  ASSERT_EQ(listener.problems.size(), 1u) << "the same refusal is reported once";
  const QString problem = q(listener.problems[0]);
  EXPECT_TRUE(problem.startsWith(QStringLiteral("A received message that was shown could not be deleted from the modem "
                                                "%1: the system refused this user access to ModemManager")
                                     .arg(rig.modemPath())))
      << problem.toStdString();
  EXPECT_TRUE(problem.contains(QLatin1String("storage for received messages fills up"))) << problem.toStdString();
  EXPECT_TRUE(listener.lost.empty());
  // Both messages are still on the modem: the deletion was refused and not merely reported late.
  EXPECT_TRUE(rig.modem().holds(first[0]) && rig.modem().holds(second[0]));
  // The single report does not tell how many messages are affected; the description does.
  const QString state = q(backend.describeState());
  EXPECT_TRUE(state.contains(QLatin1String("2 received message(s) shown but not deleted from the modem")))
      << state.toStdString();

  // Put right: the next subscription deletes them, and nothing is offered twice.
  ASSERT_TRUE(rig.setBusRules({}));
  backend.offerPending();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !rig.modem().holds(first[0]) && !rig.modem().holds(second[0]); }, kWaitMs));
  // Still 2: the repeated deletion must not report again messages that were already taken.
  EXPECT_EQ(listener.received.size(), 2u);
  EXPECT_FALSE(q(backend.describeState()).contains(QLatin1String("not deleted")));
}

// Here ModemManager gets the call and polkit decides by user. The backend's start therefore runs
// in child processes under two different users against the same rig.
TEST(ModemManagerBackendPolkit, AUserPolkitRefusesIsToldAtStart) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  if (!ModemManagerRig::polkitInstalled()) GTEST_SKIP() << "polkitd is not installed (package polkitd)";
  // polkitd changes to its own user, and the refused caller is another: both need root here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: polkitd and the unprivileged caller are started as other users";
  ModemManagerRig rig({}, ModemManagerRig::Authority::Polkit);
  ASSERT_TRUE(rig.failure().isEmpty()) << rig.failure().toStdString();
  ASSERT_TRUE(rig.attachModem() && rig.setModemEnabled(true)) << rig.failure().toStdString();

  // The backend's start as `user`, in a process of its own; its two lines of output.
  auto startAs = [&](uid_t user, gid_t group) {
    QProcess probe;
    // The child's error output goes to the test's own, so only standard output, with the result,
    // is collected.
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The changed user may have no access to the caller's home folder, so HOME points to one that
    // all can use.
    env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    probe.setProcessEnvironment(env);
    // Runs in the child between fork and exec. The groups go first, then the group id and last the
    // user id, because after setuid() the process may no longer change the others. If one step
    // fails the child ends with 127 rather than run the probe as the wrong user. _exit() skips the
    // exit handlers inherited from the test.
    probe.setChildProcessModifier([user, group] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) ::_exit(127);
    });
    probe.start(QStringLiteral(TELVRA_MM_START_PROBE), {rig.busAddress()});
    probe.waitForFinished(kWaitMs);
    // The first line is the result and the second its reason. The newline at the end adds an empty
    // last entry, so the sizes are checked with at least and not with equality.
    return QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'));
  };

  // nobody has no active session: polkit's defaults for Messaging refuse.
  const QStringList refused = startAs(65534, 65534);
  // Fatal, because both lines are indexed below: a probe that did not run gives a single empty
  // entry.
  ASSERT_GE(refused.size(), 2) << refused.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(refused[0], QStringLiteral("failed")) << refused.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(refused[1].startsWith(QStringLiteral("The modem %1 cannot be used for SMS: the system's authorization "
                                                   "service (polkit) refused this user access to the modem")
                                        .arg(rig.modemPath())))
      << refused[1].toStdString();
  // polkit's own answer, passed on by ModemManager.
  EXPECT_TRUE(refused[1].contains(QLatin1String("not authorized for 'org.freedesktop.ModemManager1.Messaging'")))
      << refused[1].toStdString();
  // The refused check must not leave an SMS object with ModemManager.
  EXPECT_TRUE(rig.smsPaths().isEmpty());

  // The same start by a user polkit allows (root) is ready: the check refuses only whom polkit does.
  const QStringList allowed = startAs(0, 0);
  ASSERT_GE(allowed.size(), 1);
  EXPECT_EQ(allowed[0], QStringLiteral("ready")) << allowed.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(rig.smsPaths().isEmpty()) << "the check made nothing";
}

// --- a modem ModemManager gave up ---------------------------------------------------------------

// The SIM's answers that make ModemManager fail the modem, and the reason it gives (its
// MMModemStateFailedReason) as the start must word it. A failed modem offers no messaging: the
// start must not say that it cannot send SMS but why. (With the generic plugin every +CME ERROR
// to +CPIN? that was tried, 10 and 13-16 and 262, gives SIM_MISSING.)
struct BrokenSim {
  const char* name;
  QString cpinAnswer;
  int reason;  // from ModemManager's header
  QString words;
};

class ModemManagerBackendBrokenSim : public ::testing::TestWithParam<BrokenSim> {};

// A failed modem lacks the messaging interface, so without a look at its failure it would seem to
// be a modem that cannot do SMS.
TEST_P(ModemManagerBackendBrokenSim, StartSaysWhyTheModemCannotBeUsed) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  const BrokenSim& c = GetParam();
  ModemManagerRig rig;
  ASSERT_TRUE(rig.attachModem(c.cpinAnswer)) << rig.failure().toStdString();
  // Confirms that the simulated SIM answer led ModemManager to the intended failure. Otherwise a
  // wrong text below could not be told from a wrong setup.
  ASSERT_EQ(rig.modemFailedReason(), c.reason);
  RecordingListener listener;
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), rig.busAddress(), QString()});
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.ready > 0 || !listener.startFailures.empty(); }, kWaitMs));
  ASSERT_EQ(listener.startFailures.size(), 1u);
  const QString reason = q(listener.startFailures[0]);
  // The whole text is compared, so no general advice may be added after the reason.
  EXPECT_EQ(reason, QStringLiteral("No modem with SMS support is available: the modem %1 cannot be used: %2.")
                        .arg(rig.modemPath(), c.words));
}

INSTANTIATE_TEST_SUITE_P(Sims, ModemManagerBackendBrokenSim,
                         ::testing::Values(BrokenSim{"NotInserted", QStringLiteral("+CME ERROR: 10"),
                                                     MM_MODEM_STATE_FAILED_REASON_SIM_MISSING,
                                                     QStringLiteral("no SIM card is inserted")}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- without a modem ----------------------------------------------------------------------------

TEST(ModemManagerBackendWithoutModem, StartFailsWithAClearTextWhenModemManagerHasNoModem) {
  // ModemManager runs here but has nothing attached, unlike the next test, where it does not run
  // at all. The two must be told apart in the text.
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  ModemManagerRig rig;
  ASSERT_TRUE(rig.failure().isEmpty()) << rig.failure().toStdString();
  RecordingListener listener;
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), rig.busAddress(), QString()});
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, kWaitMs));
  const QString reason = q(listener.startFailures[0]);
  EXPECT_TRUE(reason.startsWith(QLatin1String("No modem with SMS support is available"))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QLatin1String("mmcli -L"))) << reason.toStdString();
  EXPECT_EQ(listener.ready, 0);
  // A failed start leaves its reason in the description too.
  EXPECT_TRUE(q(backend.describeState()).contains(reason));
}

TEST(ModemManagerBackendWithoutModem, StartFailsWithAClearTextWhenModemManagerIsNotRunning) {
  // A bus with nobody on it who owns or can start ModemManager's name.
  testing_support::PrivateBus bus(testing_support::PrivateBus::writeConfig({}));
  ASSERT_FALSE(bus.address().isEmpty());
  RecordingListener listener;
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), bus.address(), QString()});
  backend.setListener(&listener);
  backend.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, kWaitMs));
  const QString reason = q(listener.startFailures[0]);
  EXPECT_TRUE(reason.startsWith(QLatin1String("No modem with SMS support is available"))) << reason.toStdString();
  EXPECT_TRUE(reason.contains(QLatin1String("ModemManager is not running"))) << reason.toStdString();
  // The way to put it right belongs to the message: starting the service, and not looking for a
  // modem.
  EXPECT_TRUE(reason.contains(QLatin1String("systemctl start ModemManager"))) << reason.toStdString();
}

// The connection to the bus fails here, one step before ModemManager could be asked for. The
// address has to appear in the reason, since it is what needs correcting.
TEST(ModemManagerBackendWithoutModem, StartFailsWhenTheBusCannotBeReached) {
  RecordingListener listener;
  pelnax::ModemManagerBackend backend(
      pelnax::ModemManagerSettings{QString(), QStringLiteral("unix:path=/nonexistent/telvra-bus"), QString()});
  backend.setListener(&listener);
  backend.start();
  EXPECT_TRUE(listener.startFailures.empty());  // reported from the event loop, not from inside start()
  ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.startFailures.empty(); }, kWaitMs));
  EXPECT_TRUE(q(listener.startFailures[0]).contains(QLatin1String("unix:path=/nonexistent/telvra-bus")));
}

// --- error texts --------------------------------------------------------------------------------

struct ErrorCase {
  // The two flags hold what the error name alone does not tell: whether the time limit had passed
  // and whether ModemManager had left the bus.
  const char* name;
  QString errorName;
  bool timeLimitReached;
  bool modemManagerLeft;
  QString mustContain;
  bool outcomeUnknown;  // whether what was asked may have happened anyway
};

class ModemManagerErrorText : public ::testing::TestWithParam<ErrorCase> {};

// Checks the text and the class of each error together. The class decides whether a send ends as
// uncertain, so it must agree with what the text says.
TEST_P(ModemManagerErrorText, SaysWhatHappenedAndWhatToDo) {
  const ErrorCase& c = GetParam();
  const pelnax::modemmanager::CallError error{c.errorName, QStringLiteral("details"), c.timeLimitReached,
                                              c.modemManagerLeft};
  // The first argument is the opening of the sentence, and 90 is the limit in seconds that a text
  // about a timeout has to name.
  const QString text =
      pelnax::modemmanager::explainError(QStringLiteral("The modem could not send the message"), error, 90);
  EXPECT_TRUE(text.startsWith(QLatin1String("The modem could not send the message: "))) << text.toStdString();
  EXPECT_TRUE(text.contains(c.mustContain)) << text.toStdString();
  EXPECT_EQ(pelnax::modemmanager::outcomeUnknown(pelnax::modemmanager::classify(error)), c.outcomeUnknown)
      << text.toStdString();
}

// Shared by four cases that differ only in their two flags.
const QString kNoReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");

// With NoReply the flags decide: only the time limit set gives the timeout text, ModemManager
// having left wins over it when both are set, and neither set means the connection was lost. The
// outcome is unknown wherever the call may have arrived before the answer was lost. A refusal, a
// missing service or the modem's own reason is a definite answer, so there it is known.
INSTANTIATE_TEST_SUITE_P(
    Errors, ModemManagerErrorText,
    ::testing::Values(
        ErrorCase{"BusPolicyRefusal", QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), false, false,
                  QStringLiteral("the system refused this user access to ModemManager (details)"), false},
        ErrorCase{"PolkitNotAuthorized", QStringLiteral("org.freedesktop.PolicyKit1.Error.NotAuthorized"), false, false,
                  QStringLiteral("authorization service (polkit) refused this user access to the modem (details)"),
                  false},
        ErrorCase{"PolkitRefusal", QStringLiteral("org.freedesktop.ModemManager1.Error.Core.Unauthorized"), false,
                  false, QStringLiteral("polkit rule that allows org.freedesktop.ModemManager1.Messaging"), false},
        ErrorCase{"NotRunning", QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"), false, false,
                  QStringLiteral("ModemManager is not running"), false},
        // The bus says NoReply both for a call that ran out of time and for a callee that left.
        ErrorCase{"NoAnswerInTime", kNoReply, true, false, QStringLiteral("did not answer within 90 seconds"), true},
        ErrorCase{"ModemManagerLeftTheBus", kNoReply, false, true,
                  QStringLiteral("ModemManager left the bus (it stopped or crashed) before it answered"), true},
        ErrorCase{"ModemManagerLeftAfterTheTimeLimit", kNoReply, true, true,
                  QStringLiteral("ModemManager left the bus"), true},
        ErrorCase{"CallDroppedByTheBus", kNoReply, false, false,
                  QStringLiteral("the connection to ModemManager's bus is lost (details)"), true},
        ErrorCase{"OwnConnectionLost", QStringLiteral("org.freedesktop.DBus.Error.Disconnected"), false, false,
                  QStringLiteral("the connection to ModemManager's bus is lost"), true},
        ErrorCase{"ModemDidNotAnswerModemManager",
                  QStringLiteral("org.freedesktop.ModemManager1.Error.Serial.ResponseTimeout"), false, false,
                  QStringLiteral("the modem did not answer ModemManager in time (details)"), true},
        ErrorCase{"ModemsOwnReason", QStringLiteral("org.freedesktop.ModemManager1.Error.MessageError.NoNetwork"),
                  false, false, QStringLiteral("details"), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
