// SPDX-License-Identifier: MIT
// End to end: a client on a private session bus drives the real pelnaxd, which runs its
// ModemManager backend against the real ModemManager with the simulated modem attached.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

#include <optional>

#include <QTest>
#include <algorithm>
#include <csignal>
#include <memory>
#include <ostream>
#include <vector>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "ModemManagerRig.h"
#include "ModemManagerSuite.h"
#include "PrivateBus.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"

namespace {

using automation::OleVariant;
using modemsim::ModemManagerRig;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::waitUntil;

// Beyond the backend's own limits (60 s to enable, 90 s to send): a slow modem shows as the
// backend's error rather than a bare timeout here.
constexpr std::chrono::seconds kWait{100};

bool holdsAny(modemsim::SimulatedModem& modem, const std::vector<int>& indices) {
  for (int index : indices)
    if (modem.holds(index)) return true;
  return false;
}

class ModemManagerDaemon : public modemsim::ModemManagerSuite {
 protected:
  void SetUp() override {
    ModemManagerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(bus_.address().isEmpty());
    ASSERT_NE(
        bus_.startDaemon({QStringLiteral("--backend"), QStringLiteral("modemmanager"), QStringLiteral("--modem-bus"),
                          rig_->busAddress(), QStringLiteral("--first-retry"), QStringLiteral("1s")}),
        0);
  }

  // The backend's state as `pelnaxd status` shows it.
  QString backendState() {
    return testing_support::DaemonControl(bus_.control())
        .call(pelnax::daemonInterface(), QStringLiteral("Status"))
        .arguments()
        .value(7)
        .toString();
  }

  // The store's messages, newest first, a line each: "to|from PEER<tab>STATE<tab>TEXT".
  QString messagesListing() {
    const QDBusMessage answer = testing_support::DaemonControl(bus_.control())
                                    .call(pelnax::daemonInterface(), QStringLiteral("Messages"), {0u, 100u});
    pelnax::registerSimulationTypes();
    QList<pelnax::MessageItem> items;
    answer.arguments().value(0).value<QDBusArgument>() >> items;
    QString listing;
    for (const auto& m : items)
      listing += (m.outgoing ? QStringLiteral("to ") : QStringLiteral("from ")) + m.peer + u'\t' + m.state + u'\t' +
                 m.text + u'\n';
    return listing;
  }

  // A call to the daemon on the bus, as a client other than the window's makes it.
  QDBusMessage call(const QString& interface, const QString& member, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.telvra.Pelnax"),
                                                          QStringLiteral("/org/telvra/Pelnax"), interface, member);
    message.setArguments(args);
    return bus_.control().call(message, QDBus::Block, 100000);
  }
  // The message's state in the store, as `pelnaxd messages` shows it.
  QString fateOf(int id) {
    return call(pelnax::daemonInterface(), QStringLiteral("MessageState"), {id}).arguments().value(0).toString();
  }
  const QString gateway = QStringLiteral("org.telvra.Pelnax1");

  // Starts the service and sends message 1, waits until the modem holds it (`modemHoldsTheSend`)
  // or it is sent, then ends the daemon with SIGKILL. Call it with ASSERT_NO_FATAL_FAILURE.
  void sendThenKill(const QString& text, bool modemHoldsTheSend) {
    ASSERT_EQ(call(gateway, QStringLiteral("StartServer")).type(), QDBusMessage::ReplyMessage);
    if (modemHoldsTheSend) rig_->modem().holdSends(true);
    const QDBusMessage sent = call(
        gateway, QStringLiteral("SendSms"),
        {QVariant::fromValue(QDBusVariant(QStringLiteral("+15550100123"))), QVariant::fromValue(QDBusVariant(text))});
    ASSERT_EQ(sent.type(), QDBusMessage::ReplyMessage) << sent.errorMessage().toStdString();
    // What the daemon and ModemManager were at when the modem did not get the send.
    auto why = [&] {
      return "message 1: " + fateOf(1).toStdString() + "\nbackend:\n" + backendState().toStdString() +
             "\nModemManager's log (end):\n" + rig_->log().right(6000).toStdString();
    };
    if (modemHoldsTheSend)
      ASSERT_TRUE(waitUntil([&] { return rig_->modem().heldSends() == 1; }, kWait)) << why();
    else
      ASSERT_TRUE(waitUntil([&] { return fateOf(1) == QLatin1String("sent"); }, kWait)) << why();
    const qint64 pid = bus_.daemonPid();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return bus_.daemonPid() == 0; }, kWait));
  }

  // Starts the SMS service without subscribing, as `pelnaxd start` does.
  bool startWithoutSubscriber() {
    QProcess* start = bus_.startProcess(PrivateBus::daemonProgram(), {QStringLiteral("start")});
    return start && start->waitForFinished(20000) && start->exitCode() == 0;
  }

  automation::ApartmentScope apartment_;
  PrivateBus bus_;
  remote::GatewayOverSessionBus gateway_{bus_.address()};
  EventRecorder a_;
};

TEST_F(ModemManagerDaemon, SendSmsReachesTheModemAndGivesEvent8) {
  a_.client->StartServer();
  ASSERT_TRUE(a_.waitForEvents(1, kWait));
  OleVariant to(u"+15550100123"), text(u"hello \U0001F600");
  EXPECT_EQ(a_.client->SendSms(to, text), OleVariant(std::int32_t{1}));
  ASSERT_TRUE(a_.waitForEvents(2, kWait));
  EXPECT_EQ(a_.lines, (std::vector<std::string>{"started", "sent i1"}));
  const auto sent = rig_->modem().sentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, QStringLiteral("+15550100123"));
  EXPECT_EQ(sent[0].text, QString::fromUtf8("hello \xF0\x9F\x98\x80"));
}

TEST_F(ModemManagerDaemon, NoNetworkKeepsTheMessageWhichGoesOnceTheNetworkIsBack) {
  a_.client->StartServer();
  rig_->modem().setSendError(331);
  OleVariant to(u"+15550100123"), text(u"hello");
  EXPECT_EQ(a_.client->SendSms(to, text), OleVariant(std::int32_t{1}));
  ASSERT_TRUE(a_.waitForEvents(2, kWait));
  // +CMS ERROR: 331 is ModemManager's "No network": passing trouble, code 5, told once.
  ASSERT_EQ(a_.lines.size(), 2u);
  EXPECT_EQ(a_.lines[1].rfind("error i5 'The modem could not send the message: No network The message (id:1) "
                              "waits and will be sent again",
                              0),
            0u)
      << a_.lines[1];
  rig_->modem().setSendError(std::nullopt);
  ASSERT_TRUE(a_.waitForEvents(3, kWait));
  EXPECT_EQ(a_.lines[2], "sent i1");
  EXPECT_EQ(rig_->modem().sentMessages().size(), 1u) << "sent once, after the failed tries";
}

TEST_F(ModemManagerDaemon, AModemErrorThatDoesNotPassGivesEvent4Code2WithTheReasonAndTheMessageId) {
  a_.client->StartServer();
  rig_->modem().setSendError(500);  // +CMS ERROR: 500, "unknown error"
  OleVariant to(u"+15550100123"), text(u"hello");
  EXPECT_EQ(a_.client->SendSms(to, text), OleVariant(std::int32_t{1}));
  ASSERT_TRUE(a_.waitForEvents(2, kWait));
  ASSERT_EQ(a_.lines.size(), 2u);
  EXPECT_EQ(a_.lines[1].rfind("error i2 'The modem could not send the message", 0), 0u) << a_.lines[1];
  EXPECT_NE(a_.lines[1].find("' i1"), std::string::npos) << a_.lines[1];
}

TEST_F(ModemManagerDaemon, AnIncomingMessageGivesEvent3AndLeavesTheModemOnlyOnceStored) {
  a_.client->StartServer();
  ASSERT_TRUE(a_.waitForEvents(1, kWait));
  std::optional<QString> storedWhileHandled;
  a_.client->OnMessageReceived = [&](TObject*, OleVariant& from, OleVariant& text) {
    storedWhileHandled = messagesListing();
    a_.lines.push_back("received " + testing_support::describe(from) + " " + testing_support::describe(text));
  };
  const std::vector<int> indices =
      rig_->modem().receive(QStringLiteral("+15550100777"), QString::fromUtf8("Grüße \xF0\x9F\x98\x80"));
  ASSERT_TRUE(a_.waitForEvents(2, kWait));
  EXPECT_EQ(a_.lines[1], "received '+15550100777' 'Grüße \xF0\x9F\x98\x80'");
  ASSERT_TRUE(storedWhileHandled);
  EXPECT_TRUE(storedWhileHandled->contains(QString::fromUtf8("from +15550100777\twaiting for a window\tGrüße")))
      << "the store held it while the window handled it:\n"
      << storedWhileHandled->toStdString();
  EXPECT_TRUE(waitUntil([&] { return !holdsAny(rig_->modem(), indices); }, kWait));
  EXPECT_TRUE(waitUntil([&] { return messagesListing().contains(QStringLiteral("taken by a window")); }, kWait));
}

TEST_F(ModemManagerDaemon, WithNobodySubscribedAMessageLeavesTheModemOnceStoredAndReachesTheNextSubscriber) {
  ASSERT_TRUE(startWithoutSubscriber());
  const std::vector<int> indices = rig_->modem().receive(QStringLiteral("+15550100777"), QStringLiteral("later"));
  EXPECT_TRUE(waitUntil([&] { return !holdsAny(rig_->modem(), indices); }, kWait))
      << "the message store holds it: the modem's storage is freed";

  a_.client->Connect();
  ASSERT_TRUE(a_.waitForEvents(1, kWait));
  EXPECT_EQ(a_.lines, std::vector<std::string>{"received '+15550100777' 'later'"});
}

TEST_F(ModemManagerDaemon, AModemDisabledByAnotherProgramShowsInStatusAndTheServiceStaysStarted) {
  a_.client->StartServer();
  ASSERT_TRUE(a_.waitForEvents(1, kWait));
  ASSERT_TRUE(rig_->setModemEnabled(false));  // another program: mmcli -m 0 -d
  // The window hears of it once, as event 4 code 7.
  EXPECT_TRUE(a_.waitForEvents(2, kWait));
  EXPECT_EQ(a_.lines.size() > 1 ? a_.lines[1].rfind("error i7 'The modem", 0) : std::string::npos, 0u)
      << ::testing::PrintToString(a_.lines);
  const bool shown =
      waitUntil([&] { return backendState().contains(QLatin1String("problem while started: The modem")); }, kWait);
  const bool started = testing_support::DaemonControl(bus_.control()).started();
  const QString state = backendState();
  ASSERT_TRUE(rig_->setModemEnabled(true));
  ASSERT_TRUE(shown) << state.toStdString();
  EXPECT_TRUE(state.contains(QLatin1String("was disabled by another program"))) << state.toStdString();
  EXPECT_TRUE(state.contains(QLatin1String("forwarding SMS"))) << state.toStdString();
  EXPECT_TRUE(started);
}

// --- a crash of the daemon while the modem sends ------------------------------------------------

struct MmCrash {
  const char* name;
  bool modemHoldsTheSend;      // killed while the modem is still sending
  bool sendEndsAfterRestart;   // ModemManager still sends it when the new daemon looks
  std::vector<QString> fates;  // what the message may end as after the restart
  friend void PrintTo(const MmCrash& c, std::ostream* os) { *os << c.name; }
};

class ModemManagerCrash : public ModemManagerDaemon, public ::testing::WithParamInterface<MmCrash> {};

TEST_P(ModemManagerCrash, TheMessageReachesTheModemOnceAndItsFateIsTakenUpAfterTheRestart) {
  const MmCrash& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(sendThenKill(QStringLiteral("across a crash"), c.modemHoldsTheSend));
  // ModemManager goes on with what it had: the modem finishes the send.
  auto sendEnds = [&] {
    if (c.modemHoldsTheSend) rig_->modem().holdSends(false);
    ASSERT_TRUE(waitUntil([&] { return rig_->modem().sentMessages().size() == 1; }, kWait));
  };
  if (!c.sendEndsAfterRestart) sendEnds();

  ASSERT_NE(bus_.startDaemon({QStringLiteral("--backend"), QStringLiteral("modemmanager"),
                              QStringLiteral("--modem-bus"), rig_->busAddress()}),
            0);
  ASSERT_EQ(call(gateway, QStringLiteral("StartServer")).type(), QDBusMessage::ReplyMessage);
  if (c.sendEndsAfterRestart) {
    // The new daemon has found the object still under way by now, and neither gave up on it
    // nor cleaned it away as a leftover.
    QTest::qWait(1000);
    EXPECT_EQ(fateOf(1), QStringLiteral("handed over"));
    sendEnds();
  }
  QString fate;
  EXPECT_TRUE(waitUntil(
      [&] {
        fate = fateOf(1);
        return std::find(c.fates.begin(), c.fates.end(), fate) != c.fates.end();
      },
      kWait))
      << "ended as " << fate.toStdString();
  RecordProperty("fate", fate.toStdString());
  QTest::qWait(1000);
  EXPECT_EQ(rig_->modem().sentMessages().size(), 1u) << "never sent twice";
  // Ids go on from the store.
  const QDBusMessage next = call(gateway, QStringLiteral("SendSms"),
                                 {QVariant::fromValue(QDBusVariant(QStringLiteral("+15550100123"))),
                                  QVariant::fromValue(QDBusVariant(QStringLiteral("after it")))});
  EXPECT_EQ(next.arguments().value(0).value<QDBusVariant>().variant().toInt(), 2);
}

INSTANTIATE_TEST_SUITE_P(Steps, ModemManagerCrash,
                         ::testing::Values(
                             // Its SMS object tells the new daemon that it went out.
                             MmCrash{"WhileTheModemSends", true, false, {QStringLiteral("sent")}},
                             MmCrash{"WhileTheModemSendsUntilAfterTheRestart", true, true, {QStringLiteral("sent")}},
                             MmCrash{"AfterItWasSent", false, false, {QStringLiteral("sent")}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- delivery reports -------------------------------------------------------------------------------

class ModemManagerDelivery : public ModemManagerDaemon {
 protected:
  // Sends one message through the window's client and waits for its event 8; the reference of
  // its last part at the modem, which its report names.
  int sendAndWaitUntilSent(const std::u16string& text = u"report on me") {
    a_.client->StartServer();
    if (!a_.waitForEvents(1, kWait)) return -1;
    OleVariant to(u"+15550100123"), body(text);
    if (a_.client->SendSms(to, body) != OleVariant(std::int32_t{1}) || !a_.waitForEvents(2, kWait) ||
        a_.lines[1] != "sent i1")
      return -1;
    const auto sent = rig_->modem().sentMessages();
    return sent.size() == 1 ? sent[0].references.back() : -1;
  }

  // Ends the daemon with SIGKILL and starts another with `extra` options.
  bool restartDaemon(const QStringList& extra = {}) {
    const qint64 pid = bus_.daemonPid();
    if (pid <= 0) return false;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (!waitUntil([&] { return bus_.daemonPid() == 0; }, kWait)) return false;
    return bus_.startDaemon(QStringList{QStringLiteral("--backend"), QStringLiteral("modemmanager"),
                                        QStringLiteral("--modem-bus"), rig_->busAddress()} +
                            extra) != 0;
  }
};

struct MmReport {
  const char* name;
  int status;         // TP-ST
  const char* state;  // the message's state afterwards
  std::string event;  // the event the window gets, if any
  friend void PrintTo(const MmReport& c, std::ostream* os) { *os << c.name; }
};

class ModemManagerDeliveryReport : public ModemManagerDelivery, public ::testing::WithParamInterface<MmReport> {};

TEST_P(ModemManagerDeliveryReport, SettlesTheSentMessageAndANotDeliveredOneReachesTheWindowWithItsReason) {
  const MmReport& c = GetParam();
  const int reference = sendAndWaitUntilSent();
  ASSERT_GE(reference, 0) << ::testing::PrintToString(a_.lines);
  rig_->modem().report(reference, c.status);
  EXPECT_TRUE(waitUntil([&] { return fateOf(1) == QLatin1String(c.state); }, kWait)) << fateOf(1).toStdString();
  if (c.event.empty()) {
    QTest::qWait(500);
    EXPECT_EQ(a_.lines, (std::vector<std::string>{"started", "sent i1"}));
  } else {
    ASSERT_TRUE(a_.waitForEvents(3, kWait));
    EXPECT_EQ(a_.lines[2], c.event);
  }
  EXPECT_TRUE(waitUntil([] { return rig_->smsPaths().isEmpty(); }, kWait)) << "ModemManager keeps nothing of it";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ModemManagerDeliveryReport,
    ::testing::Values(
        MmReport{"Received", 0x00, "delivered", ""},
        MmReport{"ValidityPeriodExpired", 0x46, "not delivered",
                 "error i4 'The message (id:1) was sent but not delivered: the network could not deliver it to the "
                 "phone: its validity period ran out before the phone could be reached (delivery state "
                 "error-validity-period-expired)' i1"},
        MmReport{"RecipientNotObtainable", 0x43, "not delivered",
                 "error i4 'The message (id:1) was sent but not delivered: the network could not deliver it to the "
                 "phone: the recipient cannot be reached (delivery state error-not-obtainable)' i1"},
        // The centre still tries: nothing to tell yet.
        MmReport{"StillTrying", 0x21, "sent", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct MmReportCrash {
  const char* name;
  bool modemHoldsTheSend;    // killed while the modem is still sending
  bool reportBeforeRestart;  // the report comes while no daemon runs
  friend void PrintTo(const MmReportCrash& c, std::ostream* os) { *os << c.name; }
};

class ModemManagerDeliveryCrash : public ModemManagerDelivery, public ::testing::WithParamInterface<MmReportCrash> {};

TEST_P(ModemManagerDeliveryCrash, AReportAfterAKillAndARestartStillSettlesTheMessage) {
  const MmReportCrash& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(sendThenKill(QStringLiteral("reported after a crash"), c.modemHoldsTheSend));
  if (c.modemHoldsTheSend) rig_->modem().holdSends(false);
  ASSERT_TRUE(waitUntil([&] { return rig_->modem().sentMessages().size() == 1; }, kWait));
  const int reference = rig_->modem().sentMessages()[0].references.back();
  if (c.reportBeforeRestart) rig_->modem().report(reference, 0x00);

  ASSERT_NE(bus_.startDaemon({QStringLiteral("--backend"), QStringLiteral("modemmanager"),
                              QStringLiteral("--modem-bus"), rig_->busAddress()}),
            0);
  ASSERT_EQ(call(gateway, QStringLiteral("StartServer")).type(), QDBusMessage::ReplyMessage);
  if (!c.reportBeforeRestart) {
    // Once the new daemon knows it sent (its SMS object told it), the report comes.
    ASSERT_TRUE(waitUntil([&] { return fateOf(1) == QLatin1String("sent"); }, kWait)) << fateOf(1).toStdString();
    rig_->modem().report(reference, 0x00);
  }
  EXPECT_TRUE(waitUntil([&] { return fateOf(1) == QLatin1String("delivered"); }, kWait)) << fateOf(1).toStdString();
  EXPECT_EQ(rig_->modem().sentMessages().size(), 1u) << "never sent twice";
  EXPECT_TRUE(waitUntil([] { return rig_->smsPaths().isEmpty(); }, kWait)) << "ModemManager keeps nothing of it";
}

INSTANTIATE_TEST_SUITE_P(Steps, ModemManagerDeliveryCrash,
                         ::testing::Values(MmReportCrash{"AfterItWasSentReportAfterTheRestart", false, false},
                                           MmReportCrash{"AfterItWasSentReportWhileNoDaemonRuns", false, true},
                                           MmReportCrash{"WhileTheModemSendsReportAfterTheRestart", true, false},
                                           MmReportCrash{"WhileTheModemSendsReportWhileNoDaemonRuns", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemManagerDelivery,
       AModemThatNeverReportsLeavesTheMessageSentPastTheDeadlineAndAnUnansweredSendStillEndsUncertain) {
  ASSERT_TRUE(restartDaemon({QStringLiteral("--report-deadline"), QStringLiteral("3s")}));
  const int reference = sendAndWaitUntilSent();
  ASSERT_GE(reference, 0) << ::testing::PrintToString(a_.lines);
  // A send that gets no answer from the modem: the deadline makes it uncertain, as without
  // delivery reports.
  rig_->modem().holdSends(true);
  OleVariant to(u"+15550100123"), text(u"never answered");
  EXPECT_EQ(a_.client->SendSms(to, text), OleVariant(std::int32_t{2}));
  ASSERT_TRUE(a_.waitForEvents(3, kWait));
  EXPECT_EQ(a_.lines[2].rfind("error i6 'The modemmanager backend reported nothing about the message (id:2) within", 0),
            0u)
      << a_.lines[2];
  EXPECT_EQ(fateOf(2), QStringLiteral("uncertain"));
  // Message 1 got no report all that time: it stays sent, and nothing was said about it.
  EXPECT_EQ(fateOf(1), QStringLiteral("sent"));
  EXPECT_EQ(a_.lines.size(), 3u) << ::testing::PrintToString(a_.lines);
  rig_->modem().holdSends(false);
}

TEST(ModemManagerDaemonWithoutModem, StartServerFailsWithAClearText) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  ModemManagerRig rig;  // no modem attached
  ASSERT_TRUE(rig.failure().isEmpty()) << rig.failure().toStdString();
  automation::ApartmentScope apartment;
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon({QStringLiteral("--backend"), QStringLiteral("modemmanager"), QStringLiteral("--modem-bus"),
                             rig.busAddress()}),
            0);
  remote::GatewayOverSessionBus gateway{bus.address()};
  EventRecorder a;
  std::string text;
  automation::HRESULT status = automation::S_OK;
  try {
    a.client->StartServer();
  } catch (const automation::EOleException& e) {
    status = e.errorCode();
    text = e.what();
  }
  EXPECT_EQ(status, automation::E_FAIL);
  EXPECT_EQ(text.rfind("No modem with SMS support is available", 0), 0u) << text;
  EXPECT_NE(text.find("mmcli -L"), std::string::npos) << text;
  EXPECT_TRUE(a.lines.empty());
}

}  // namespace
