// SPDX-License-Identifier: MIT
// End to end: a client on a private session bus drives the real pelnaxd, which runs its
// ModemManager backend against the real ModemManager with the simulated modem attached.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <optional>

#include <memory>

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
    ASSERT_NE(bus_.startDaemon({QStringLiteral("--backend"), QStringLiteral("modemmanager"),
                                QStringLiteral("--modem-bus"), rig_->busAddress(), QStringLiteral("--first-retry"),
                                QStringLiteral("1s")}),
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
      << "the store held it while the window handled it:\n" << storedWhileHandled->toStdString();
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
  const bool shown = waitUntil(
      [&] { return backendState().contains(QLatin1String("problem while started: The modem")); }, kWait);
  const bool started = testing_support::DaemonControl(bus_.control()).started();
  const QString state = backendState();
  ASSERT_TRUE(rig_->setModemEnabled(true));
  ASSERT_TRUE(shown) << state.toStdString();
  EXPECT_TRUE(state.contains(QLatin1String("was disabled by another program"))) << state.toStdString();
  EXPECT_TRUE(state.contains(QLatin1String("forwarding SMS"))) << state.toStdString();
  EXPECT_TRUE(started);
}

TEST(ModemManagerDaemonWithoutModem, StartServerFailsWithAClearText) {
  if (!ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  ModemManagerRig rig;  // no modem attached
  ASSERT_TRUE(rig.failure().isEmpty()) << rig.failure().toStdString();
  automation::ApartmentScope apartment;
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon({QStringLiteral("--backend"), QStringLiteral("modemmanager"),
                             QStringLiteral("--modem-bus"), rig.busAddress()}),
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
