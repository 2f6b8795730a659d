// SPDX-License-Identifier: MIT
// End to end: a client on a private session bus drives the real pelnaxd, which runs its
// ModemManager backend against the real ModemManager with the simulated modem attached.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>

#include <memory>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "ModemManagerRig.h"
#include "ModemManagerSuite.h"
#include "PrivateBus.h"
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
                                QStringLiteral("--modem-bus"), rig_->busAddress()}),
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

TEST_F(ModemManagerDaemon, AModemErrorGivesEvent4WithTheReasonAndTheMessageId) {
  a_.client->StartServer();
  rig_->modem().setSendError(331);
  OleVariant to(u"+15550100123"), text(u"hello");
  EXPECT_EQ(a_.client->SendSms(to, text), OleVariant(std::int32_t{1}));
  ASSERT_TRUE(a_.waitForEvents(2, kWait));
  // +CMS ERROR: 331 is ModemManager's "No network"; code 2: a message that was not sent.
  EXPECT_EQ(a_.lines, (std::vector<std::string>{
                          "started", "error i2 'The modem could not send the message: No network' i1"}));
}

TEST_F(ModemManagerDaemon, AnIncomingMessageGivesEvent3AndLeavesTheModemOnlyOnceTaken) {
  a_.client->StartServer();
  ASSERT_TRUE(a_.waitForEvents(1, kWait));
  std::vector<int> indices;
  bool heldWhileHandled = false;
  a_.client->OnMessageReceived = [&](TObject*, OleVariant& from, OleVariant& text) {
    heldWhileHandled = !indices.empty() && rig_->modem().holds(indices[0]);
    a_.lines.push_back("received " + testing_support::describe(from) + " " + testing_support::describe(text));
  };
  indices = rig_->modem().receive(QStringLiteral("+15550100777"), QString::fromUtf8("Grüße \xF0\x9F\x98\x80"));
  ASSERT_TRUE(a_.waitForEvents(2, kWait));
  EXPECT_EQ(a_.lines[1], "received '+15550100777' 'Grüße \xF0\x9F\x98\x80'");
  EXPECT_TRUE(heldWhileHandled) << "deleted before the subscriber had it";
  EXPECT_TRUE(waitUntil([&] { return !holdsAny(rig_->modem(), indices); }, kWait));
}

TEST_F(ModemManagerDaemon, WithNobodySubscribedAMessageWaitsOnTheModemForTheNextSubscriber) {
  ASSERT_TRUE(startWithoutSubscriber());
  const std::vector<int> indices = rig_->modem().receive(QStringLiteral("+15550100777"), QStringLiteral("later"));
  ASSERT_TRUE(waitUntil([&] { return backendState().contains(QLatin1String("waiting for a subscriber")); }, kWait))
      << backendState().toStdString();
  EXPECT_TRUE(rig_->modem().holds(indices[0]));

  a_.client->Connect();
  ASSERT_TRUE(a_.waitForEvents(1, kWait));
  EXPECT_EQ(a_.lines, std::vector<std::string>{"received '+15550100777' 'later'"});
  EXPECT_TRUE(waitUntil([&] { return !holdsAny(rig_->modem(), indices); }, kWait));
}

TEST_F(ModemManagerDaemon, AModemDisabledByAnotherProgramShowsInStatusAndTheServiceStaysStarted) {
  ASSERT_TRUE(startWithoutSubscriber());
  ASSERT_TRUE(rig_->setModemEnabled(false));  // another program: mmcli -m 0 -d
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
