// SPDX-License-Identifier: MIT
// The daemon's message store against the real Kannel: pelnaxd killed (SIGKILL) at each step of
// a send and of a receive and started again on the same store, retries while smsbox is away,
// a validity that runs out, a report that never comes, and "not delivered" after "sent".
// Messages are counted where they leave: at the simulated SMS centres.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "Centres.h"
#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "KannelSuite.h"
#include "PrivateBus.h"
#include "SimulationTypes.h"
#include "SmallDisk.h"
#include "TestKannel.h"
#include "automation/Apartment.h"
#include "automation/Errors.h"

using automation::OleVariant;
using kannel_testing::CentreMessage;
using kannel_testing::HttpCentre;
using testing_support::DaemonControl;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::SmallDisk;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

// Recipients: through the fake centre, and (999...) through the HTTP centre, which can hold its
// answer and send reports of its own.
const std::u16string kFakeRoute = u"+4930555111";
const std::u16string kWebRoute = u"+999555111";

int countText(const std::vector<CentreMessage>& received, const QString& text) {
  return static_cast<int>(std::count_if(received.begin(), received.end(),
                                        [&](const CentreMessage& m) { return QString::fromUtf8(m.payload) == text; }));
}

struct Listed {
  bool outgoing = false;
  qlonglong id = 0;
  QString peer, text, state;
};

}  // namespace

class KannelStoreTest : public kannel_testing::KannelSuite {
 protected:
  void SetUp() override {
    KannelSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(bus.address().isEmpty()) << "no private bus";
    ASSERT_TRUE(state.isValid());
    ASSERT_TRUE(kannel_->writeDaemonSettings(bus.configHome(), kannel_->sendsmsUrl(), callbackPort_));
    callbackReservation_.release();
  }

  void TearDown() override {
    // The suite's Kannel serves the next test: smsbox runs again, nothing is held.
    kannel_->pauseSmsbox(false);
    kannel_->startSmsbox();
    httpCentre_->setAnswer(HttpCentre::Answer::Accept);
    httpCentre_->acceptHeld();
  }

  // Starts pelnaxd on this test's store with `args` added; false when it did not come up.
  bool startDaemon(const QStringList& args = {}) {
    pid = bus.startDaemon(QStringList{QStringLiteral("--state-dir"), state.path()} + args + extraArgs);
    return pid != 0;
  }

  // kill -9 of the daemon; waits until its name is free.
  void crash() {
    ASSERT_NE(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return bus.daemonOwner().isEmpty(); }));
    pid = 0;
  }

  // A new window that has started the service.
  EventRecorder& openWindow() {
    windows.push_back(std::make_unique<EventRecorder>());
    try {
      windows.back()->client->StartServer();
    } catch (const automation::EOleException& e) {
      // What Kannel was at when the start failed.
      ADD_FAILURE() << "StartServer: " << e.what() << "\nbearerbox's status:\n"
                    << kannel_->status().toStdString() << "\nsmsbox's log (end):\n"
                    << kannel_->smsboxLog().right(4000).toStdString();
      throw;
    }
    EXPECT_TRUE(waitUntil([&] { return has("started"); })) << lines();
    return *windows.back();
  }

  std::int32_t send(const std::u16string& to, const std::u16string& text) {
    OleVariant r(to), t(text);
    const OleVariant id = windows.back()->client->SendSms(r, t);
    return id.int32If() ? *id.int32If() : 0;
  }
  // SendSms: the id, or 0 with the reason in `error`.
  std::int32_t trySend(const std::u16string& to, const std::u16string& text, std::string* error) {
    try {
      return send(to, text);
    } catch (const std::exception& e) {
      *error = e.what();
      return 0;
    }
  }

  // Every window's events so far, in one list.
  std::vector<std::string> allLines() const {
    std::vector<std::string> all;
    for (const auto& w : windows) all.insert(all.end(), w->lines.begin(), w->lines.end());
    return all;
  }
  std::string lines() const { return ::testing::PrintToString(allLines()); }
  bool has(const std::string& line) const { return countLines(line) > 0; }
  int countLines(const std::string& line) const {
    const auto all = allLines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  // Events 4 of `code` about message `id`.
  int errors(int code, std::int32_t id) const {
    const std::string prefix = "error i" + std::to_string(code) + " '";
    const std::string suffix = "' i" + std::to_string(id);
    const auto all = allLines();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix) && l.ends_with(suffix); }));
  }
  static std::string sent(std::int32_t id) { return "sent i" + std::to_string(id); }

  // MessageState's state of `id` ("" when the call fails).
  QString stateOf(std::int32_t id) {
    return DaemonControl(bus.control())
        .call(pelnax::daemonInterface(), QStringLiteral("MessageState"), {id})
        .arguments()
        .value(0)
        .toString();
  }

  std::vector<Listed> listed() {
    const QDBusMessage answer =
        DaemonControl(bus.control()).call(pelnax::daemonInterface(), QStringLiteral("Messages"), {0u, 1000u});
    std::vector<Listed> found;
    if (answer.type() != QDBusMessage::ReplyMessage) return found;
    pelnax::registerSimulationTypes();
    QList<pelnax::MessageItem> items;
    answer.arguments().at(0).value<QDBusArgument>() >> items;
    for (const auto& item : items) {
      Listed m;
      m.outgoing = item.outgoing;
      m.id = item.id;
      m.peer = item.peer;
      m.text = item.text;
      m.state = item.state;
      found.push_back(m);
    }
    return found;
  }
  // Listed messages with `text`.
  std::vector<Listed> listedWith(const QString& text) {
    std::vector<Listed> all = listed(), found;
    std::copy_if(all.begin(), all.end(), std::back_inserter(found), [&](const Listed& m) { return m.text == text; });
    return found;
  }

  QString status() { return bus.run(PrivateBus::daemonProgram(), {QStringLiteral("status")}).out; }

  automation::ApartmentScope apartment;
  // No bus activation: after a crash nothing but the test starts a daemon (on this store).
  PrivateBus bus{PrivateBus::writeConfig({})};
  remote::GatewayOverSessionBus gateway{bus.address(), remote::BusOptions{}};
  QTemporaryDir state;
  QStringList extraArgs;
  qint64 pid = 0;
  std::vector<std::unique_ptr<EventRecorder>> windows;
};

// --- crash matrix: sending ----------------------------------------------------------------------

enum class SendStep {
  IdAnswered,        // SendSms has answered the id
  SendsmsUnderWay,   // the sendsms request waits in a frozen smsbox
  AcceptedNoReport,  // Kannel took it, the centre holds its answer: no report 8 yet
  Reported,          // report 8 came: event 8
  Waiting,           // smsbox was away: the message waits for its retry
};

struct SendCrash {
  const char* name;
  SendStep step;
  bool web;  // through the HTTP centre
  // Whether the message must reach the centre; otherwise it may be missing there (killed before
  // the request left) and then ends uncertain.
  bool mustArrive;
};

void PrintTo(const SendCrash& c, std::ostream* os) { *os << c.name; }

class KannelSendCrash : public KannelStoreTest, public ::testing::WithParamInterface<SendCrash> {};

TEST_P(KannelSendCrash, TheMessageEndsOnceAndReachesTheCentreAtMostOnce) {
  const SendCrash c = GetParam();
  // A report due after the restart, or none: the message's fate is known within the test.
  extraArgs = {QStringLiteral("--first-retry"), QStringLiteral("1s"), QStringLiteral("--report-deadline"),
               QStringLiteral("8s")};
  ASSERT_TRUE(startDaemon());
  openWindow();
  const QString text = QStringLiteral("crash at %1").arg(QString::fromUtf8(c.name));
  const auto& received = [&]() -> const std::vector<CentreMessage>& {
    return c.web ? httpCentre_->received() : fakeCentre_->received();
  };
  const auto atCentre = [&] { return countText(received(), text); };

  if (c.step == SendStep::SendsmsUnderWay) kannel_->pauseSmsbox(true);
  if (c.step == SendStep::AcceptedNoReport) httpCentre_->setAnswer(HttpCentre::Answer::Hold);
  if (c.step == SendStep::Waiting) kannel_->stopSmsbox();
  const std::int32_t id = send(c.web ? kWebRoute : kFakeRoute, text.toStdU16String());
  ASSERT_GT(id, 0) << lines();

  switch (c.step) {
    case SendStep::IdAnswered:
      break;
    case SendStep::SendsmsUnderWay:
      ASSERT_TRUE(waitUntil([&] { return status().contains(QLatin1String("1 message(s) being handed to Kannel")); }));
      break;
    case SendStep::AcceptedNoReport:
      ASSERT_TRUE(waitUntil([&] {
        return atCentre() == 1 && status().contains(QLatin1String("waiting for its delivery report"));
      })) << status().toStdString();
      break;
    case SendStep::Reported:
      ASSERT_TRUE(waitUntil([&] { return has(sent(id)); })) << lines();
      break;
    case SendStep::Waiting:
      ASSERT_TRUE(waitUntil([&] { return errors(pelnax::kErrorMessageWaiting, id) == 1; })) << lines();
      break;
  }
  crash();
  if (c.step == SendStep::SendsmsUnderWay) kannel_->pauseSmsbox(false);
  if (c.step == SendStep::Waiting) {
    ASSERT_TRUE(kannel_->startSmsbox());
  }
  // A retry that came due while no daemon ran, and one due before the service starts again.
  if (c.step == SendStep::Waiting) QTest::qWait(2500);

  ASSERT_TRUE(startDaemon());
  if (c.step == SendStep::Waiting) QTest::qWait(2500);
  openWindow();
  if (c.step == SendStep::AcceptedNoReport) httpCentre_->acceptHeld();

  const auto settled = [&] {
    const QString s = stateOf(id);
    return s == u"sent" || s == u"delivered" || s == u"uncertain" || s == u"failed";
  };
  ASSERT_TRUE(waitUntil(settled, 20s)) << "state " << stateOf(id).toStdString() << " " << lines();
  // A late report or a second hand-over would show now.
  QTest::qWait(1500);

  const int arrived = atCentre();
  const QString final = stateOf(id);
  RecordProperty("at_centre", arrived);
  RecordProperty("final_state", final.toStdString());
  EXPECT_LE(arrived, 1) << "the message reached the centre twice";
  if (c.mustArrive) {
    EXPECT_EQ(arrived, 1);
  }
  // Sent (the fake centre also reports it delivered) exactly when it arrived; otherwise
  // uncertain, never failed: it may have left.
  if (arrived == 1) {
    EXPECT_TRUE(final == u"sent" || final == u"delivered") << final.toStdString();
  } else {
    EXPECT_EQ(final, QStringLiteral("uncertain")) << lines();
  }
  // The windows heard its fate exactly once.
  const int told = countLines(sent(id)) + errors(pelnax::kErrorMessageUncertain, id);
  EXPECT_EQ(told, 1) << lines();
  if (arrived == 1) {
    EXPECT_EQ(countLines(sent(id)), 1) << lines();
  }
  EXPECT_EQ(listedWith(text).size(), 1u);
  // Ids go on after the restart.
  EXPECT_GT(send(kFakeRoute, u"after the restart"), id);
}

INSTANTIATE_TEST_SUITE_P(Steps, KannelSendCrash,
                         ::testing::Values(SendCrash{"IdAnswered", SendStep::IdAnswered, false, false},
                                           SendCrash{"SendsmsUnderWay", SendStep::SendsmsUnderWay, false, false},
                                           SendCrash{"AcceptedBeforeReport8", SendStep::AcceptedNoReport, true, true},
                                           SendCrash{"AfterReport8", SendStep::Reported, false, true},
                                           SendCrash{"WaitingForARetry", SendStep::Waiting, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- crash matrix: receiving --------------------------------------------------------------------

enum class ReceiveStep {
  Arriving,            // smsbox's request waits in a frozen daemon: nothing committed yet
  StoredNoWindow,      // committed and answered to Kannel; no window subscribed
  WindowTookIt,        // a window took it and the daemon marked it taken
  WindowTookItUnheard  // the window's handler ran, the daemon died before its answer came
};

struct ReceiveCrash {
  const char* name;
  ReceiveStep step;
  int timesShown;  // across both daemons
};

void PrintTo(const ReceiveCrash& c, std::ostream* os) { *os << c.name; }

class KannelReceiveCrash : public KannelStoreTest, public ::testing::WithParamInterface<ReceiveCrash> {};

TEST_P(KannelReceiveCrash, TheIncomingMessageReachesAWindowAndIsNotLost) {
  const ReceiveCrash c = GetParam();
  ASSERT_TRUE(startDaemon());
  openWindow();
  const QString sender = QStringLiteral("+4917055%1").arg(static_cast<int>(c.step));
  const QString text = QStringLiteral("incoming at %1").arg(QString::fromUtf8(c.name));
  const std::string line = "received '" + sender.toStdString() + "' '" + text.toStdString() + "'";
  // smsbox's request for this message, as its log shows it.
  const QString request = QString::fromLatin1(QUrl::toPercentEncoding(sender));

  switch (c.step) {
    case ReceiveStep::Arriving:
      ::kill(static_cast<pid_t>(pid), SIGSTOP);
      fakeCentre_->deliver(sender, QStringLiteral("5550100"), text);
      ASSERT_TRUE(waitUntil([&] { return kannel_->smsboxLog().contains(request); }));
      QTest::qWait(300);
      break;
    case ReceiveStep::StoredNoWindow:
      windows.clear();  // the service stays started
      fakeCentre_->deliver(sender, QStringLiteral("5550100"), text);
      ASSERT_TRUE(waitUntil([&] {
        const auto found = listedWith(text);
        return found.size() == 1 && found[0].state == u"waiting for a window";
      }));
      break;
    case ReceiveStep::WindowTookIt:
      fakeCentre_->deliver(sender, QStringLiteral("5550100"), text);
      ASSERT_TRUE(waitUntil([&] {
        const auto found = listedWith(text);
        return has(line) && found.size() == 1 && found[0].state == u"taken by a window";
      })) << lines();
      break;
    case ReceiveStep::WindowTookItUnheard: {
      EventRecorder& window = *windows.back();
      auto record = window.client->OnMessageReceived;
      const qint64 daemon = pid;
      window.client->OnMessageReceived = [record, daemon](TObject* sender, OleVariant& from, OleVariant& text) {
        ::kill(static_cast<pid_t>(daemon), SIGKILL);
        record(sender, from, text);
      };
      fakeCentre_->deliver(sender, QStringLiteral("5550100"), text);
      ASSERT_TRUE(waitUntil([&] { return has(line); })) << lines();
      break;
    }
  }
  crash();
  ASSERT_TRUE(startDaemon());
  openWindow();
  ASSERT_TRUE(waitUntil([&] { return has(line); }, 20s)) << lines();
  ASSERT_TRUE(waitUntil([&] {
    const auto found = listedWith(text);
    return found.size() == 1 && found[0].state == u"taken by a window";
  })) << "in the store: "
      << listedWith(text).size();
  // Anything offered again would come now.
  QTest::qWait(2000);
  EXPECT_EQ(countLines(line), c.timesShown) << lines();
  EXPECT_EQ(listedWith(text).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Steps, KannelReceiveCrash,
                         ::testing::Values(ReceiveCrash{"ArrivingBeforeTheCommit", ReceiveStep::Arriving, 1},
                                           ReceiveCrash{"StoredBeforeAWindowTookIt", ReceiveStep::StoredNoWindow, 1},
                                           ReceiveCrash{"TakenByTheWindow", ReceiveStep::WindowTookIt, 1},
                                           // The one place a message is shown twice: the daemon never heard that the
                                           // window took it, so it offers it again rather than risk losing it.
                                           ReceiveCrash{"TakenButTheAnswerWasLost", ReceiveStep::WindowTookItUnheard,
                                                        2}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- retries, validity, deadlines, late reports -------------------------------------------------

TEST_F(KannelStoreTest, AMessageSentWhileSmsboxIsAwayWaitsAndGoesOnceItIsBack) {
  ASSERT_TRUE(startDaemon({QStringLiteral("--first-retry"), QStringLiteral("1s")}));
  openWindow();
  kannel_->stopSmsbox();
  const QString text = QStringLiteral("while smsbox is away");
  const std::int32_t id = send(kFakeRoute, text.toStdU16String());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitUntil([&] { return errors(pelnax::kErrorMessageWaiting, id) == 1; })) << lines();
  EXPECT_EQ(stateOf(id), QStringLiteral("waiting to be retried"));
  // It is tried again meanwhile, and told once.
  QTest::qWait(3500);
  ASSERT_TRUE(kannel_->startSmsbox());
  ASSERT_TRUE(waitUntil([&] { return has(sent(id)); }, 30s)) << lines();
  QTest::qWait(1000);
  EXPECT_EQ(countText(fakeCentre_->received(), text), 1);
  EXPECT_EQ(errors(pelnax::kErrorMessageWaiting, id), 1) << lines();
  EXPECT_EQ(countLines(sent(id)), 1);
  // The fake centre reports it delivered, too.
  EXPECT_TRUE(waitUntil([&] { return stateOf(id) == u"delivered"; })) << stateOf(id).toStdString();
}

TEST_F(KannelStoreTest, AMessageThatCannotGoWithinItsValidityFails) {
  ASSERT_TRUE(startDaemon(
      {QStringLiteral("--first-retry"), QStringLiteral("1s"), QStringLiteral("--validity"), QStringLiteral("4s")}));
  openWindow();
  kannel_->stopSmsbox();
  const QString text = QStringLiteral("never within its validity");
  const std::int32_t id = send(kFakeRoute, text.toStdU16String());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitUntil([&] { return errors(pelnax::kErrorMessageNotSent, id) == 1; }, 15s)) << lines();
  EXPECT_EQ(errors(pelnax::kErrorMessageWaiting, id), 1) << lines();
  EXPECT_EQ(stateOf(id), QStringLiteral("failed"));
  ASSERT_TRUE(kannel_->startSmsbox());
  QTest::qWait(3000);
  EXPECT_EQ(countText(fakeCentre_->received(), text), 0) << "a failed message left after all";
  EXPECT_FALSE(has(sent(id)));
}

TEST_F(KannelStoreTest, AReportThatNeverComesMakesTheMessageUncertainAtTheDeadlineAndALateOneSettlesIt) {
  ASSERT_TRUE(startDaemon({QStringLiteral("--report-deadline"), QStringLiteral("3s")}));
  openWindow();
  httpCentre_->setAnswer(HttpCentre::Answer::Hold);
  const QString text = QStringLiteral("no report for this one");
  const std::int32_t id = send(kWebRoute, text.toStdU16String());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitUntil([&] { return errors(pelnax::kErrorMessageUncertain, id) == 1; }, 15s)) << lines();
  EXPECT_FALSE(has(sent(id)));
  EXPECT_EQ(stateOf(id), QStringLiteral("uncertain"));
  // The centre answers after all: Kannel's report 8 settles it.
  httpCentre_->acceptHeld();
  ASSERT_TRUE(waitUntil([&] { return has(sent(id)); }, 15s)) << lines();
  EXPECT_EQ(stateOf(id), QStringLiteral("sent"));
  EXPECT_EQ(countText(httpCentre_->received(), text), 1);
}

TEST_F(KannelStoreTest, NotDeliveredAfterSentReachesTheWindowAsEvent4Code4WithTheId) {
  ASSERT_TRUE(startDaemon());
  openWindow();
  const QString text = QStringLiteral("sent but never delivered");
  const std::int32_t id = send(kWebRoute, text.toStdU16String());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitUntil([&] { return has(sent(id)); }, 15s)) << lines();
  ASSERT_EQ(countText(httpCentre_->received(), text), 1);
  const CentreMessage message =
      *std::find_if(httpCentre_->received().begin(), httpCentre_->received().end(),
                    [&](const CentreMessage& m) { return QString::fromUtf8(m.payload) == text; });
  ASSERT_TRUE(HttpCentre::report(message, 2)) << message.query.toStdString();
  ASSERT_TRUE(waitUntil([&] { return errors(pelnax::kErrorMessageNotDelivered, id) == 1; }, 15s)) << lines();
  const auto all = allLines();
  const auto told =
      std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("error i4 '"); });
  EXPECT_NE(told->find("(id:" + std::to_string(id) + ")"), std::string::npos) << *told;
  EXPECT_NE(told->find("not delivered"), std::string::npos) << *told;
  EXPECT_EQ(stateOf(id), QStringLiteral("not delivered"));
}

TEST_F(KannelStoreTest, AReportThatComesWhileTheDiskIsFullIsRecordedAndToldOnceThereIsRoom) {
  QTemporaryDir small;
  ASSERT_TRUE(small.isValid());
  SmallDisk disk(bus, small.path(), 1024);
  if (!disk.problem().isEmpty()) GTEST_SKIP() << disk.problem().toStdString();
  ASSERT_TRUE(disk.startDaemon({QStringLiteral("--state-dir"), small.path()}));
  pid = bus.daemonPid();
  openWindow();
  httpCentre_->setAnswer(HttpCentre::Answer::Hold);
  const QString text = QStringLiteral("reported while the disk is full");
  const std::int32_t id = send(kWebRoute, text.toStdU16String());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitUntil([&] {
    return countText(httpCentre_->received(), text) == 1 &&
           status().contains(QLatin1String("waiting for its delivery report"));
  }));

  ASSERT_TRUE(disk.fill());
  // Whatever room the write-ahead log still has is used up by messages the store then refuses.
  std::string refusal;
  for (int i = 0; i < 200 && refusal.empty(); ++i) trySend(kWebRoute, u"filling up", &refusal);
  ASSERT_NE(refusal.find("the disk is full"), std::string::npos) << refusal;
  httpCentre_->acceptHeld();
  // Kannel's report 8 has come (the backend no longer waits for it), and the store could not
  // take it: nothing told yet.
  ASSERT_TRUE(waitUntil([&] { return !status().contains(QLatin1String("waiting for its delivery report")); }, 15s));
  EXPECT_EQ(stateOf(id), QStringLiteral("handed over"));
  EXPECT_FALSE(has(sent(id)));

  ASSERT_TRUE(disk.freeSpace());
  ASSERT_TRUE(waitUntil([&] { return has(sent(id)); }, 10s)) << lines();
  EXPECT_EQ(stateOf(id), QStringLiteral("sent"));
  EXPECT_EQ(countLines(sent(id)), 1);
  EXPECT_EQ(countText(httpCentre_->received(), text), 1);
}

TEST_F(KannelStoreTest, AnIncomingMessageWhileTheDiskIsFullStaysWithKannelAndComesOnceThereIsRoom) {
  QTemporaryDir small;
  ASSERT_TRUE(small.isValid());
  SmallDisk disk(bus, small.path(), 1024);
  if (!disk.problem().isEmpty()) GTEST_SKIP() << disk.problem().toStdString();
  ASSERT_TRUE(disk.startDaemon({QStringLiteral("--state-dir"), small.path()}));
  pid = bus.daemonPid();
  openWindow();
  ASSERT_TRUE(disk.fill());
  std::string refusal;
  for (int i = 0; i < 200 && refusal.empty(); ++i) trySend(kWebRoute, u"filling up", &refusal);
  ASSERT_NE(refusal.find("the disk is full"), std::string::npos) << refusal;

  const QString sender = QStringLiteral("+4917099001");
  const QString text = QStringLiteral("arrives on a full disk");
  const std::string line = "received '" + sender.toStdString() + "' '" + text.toStdString() + "'";
  fakeCentre_->deliver(sender, QStringLiteral("5550100"), text);
  // The daemon cannot store it, so smsbox keeps it and tries again.
  ASSERT_TRUE(waitUntil(
      [&] { return kannel_->smsboxLog().count(QString::fromLatin1(QUrl::toPercentEncoding(sender))) >= 2; }, 15s));
  EXPECT_FALSE(has(line));

  ASSERT_TRUE(disk.freeSpace());
  ASSERT_TRUE(waitUntil([&] { return has(line); }, 15s)) << lines();
  QTest::qWait(2000);
  EXPECT_EQ(countLines(line), 1) << lines();
}
