// SPDX-License-Identifier: MIT
// Delivery reports through the real ModemManager: the backend asks for one with each message,
// the simulated modem hands the network's SMS-STATUS-REPORT over as +CDS, and ModemManager
// makes a status-report object of it that the backend matches to the message, tells and
// deletes. Every TP-ST class, a multipart message, the setting turned off, another program's
// report, a report that comes too late, and reports across a restart of the backend.
#include <gtest/gtest.h>

#include <QTest>

#include <map>
#include <memory>
#include <string>

#include "ModemManagerBackend.h"
#include "ModemManagerRig.h"
#include "ModemManagerSuite.h"
#include "RecordingListener.h"

#include <ModemManager.h>

namespace {

using testing_support::RecordingListener;

constexpr int kWaitMs = 100000;
const std::u16string kTo = u"+15550100123";

QString q(const std::u16string& text) { return QString::fromStdU16String(text); }

// The backend's state as the message store keeps it, here in memory: it outlives a backend.
class MemoryState : public pelnax::BackendState {
 public:
  std::string value(const std::string& key) const override {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  bool setValue(const std::string& key, const std::string& value) override {
    values_[key] = value;
    return true;
  }

 private:
  std::map<std::string, std::string> values_;
};

class ModemManagerDelivery : public modemsim::ModemManagerSuite {
 protected:
  void SetUp() override {
    ModemManagerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs));
  }

  std::unique_ptr<pelnax::ModemManagerBackend> makeBackend(RecordingListener& listener, bool reports = true,
                                                           pelnax::ModemManagerTimings timings = {}) {
    pelnax::ModemManagerSettings settings{QString(), rig_->busAddress(), QString()};
    settings.deliveryReports = reports;
    auto backend = std::make_unique<pelnax::ModemManagerBackend>(settings, timings);
    backend->setListener(&listener);
    backend->setState(&state_);
    return backend;
  }

  bool start(pelnax::ModemManagerBackend& backend, RecordingListener& listener) {
    backend.start();
    return QTest::qWaitFor([&] { return listener.ready > 0 || !listener.startFailures.empty(); }, kWaitMs) &&
           listener.ready == 1;
  }

  // Sends `text` as message `id` and waits until it is sent; the reference of its last part,
  // which names its report, or -1.
  int sendAndWait(pelnax::ModemManagerBackend& backend, RecordingListener& listener, std::int32_t id,
                  const std::u16string& text = u"report on me") {
    backend.send(id, kTo, text);
    if (!QTest::qWaitFor([&] { return !listener.sent.empty() || !listener.failed.empty(); }, kWaitMs)) return -1;
    if (listener.sent != std::vector<std::int32_t>{id}) return -1;
    // Its SMS object goes once sent: what turns up afterwards is a report.
    if (!QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs)) return -1;
    const auto sent = rig_->modem().sentMessages();
    return sent.empty() ? -1 : sent.back().references.back();
  }

  bool anyReport(const RecordingListener& listener) {
    return !listener.delivered.empty() || !listener.notDelivered.empty();
  }

  MemoryState state_;
};

// --- what each report says ----------------------------------------------------------------------

enum class Told { Delivered, NotDelivered, Nothing };

struct ReportCase {
  const char* name;
  int status;  // TP-ST
  Told told;
  const char* words;  // in the reason of a "not delivered"
  bool stillWaits;    // a later "received" report still counts
  friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
};

class ModemManagerDeliveryStatus : public ModemManagerDelivery, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ModemManagerDeliveryStatus, IsToldAsTheNetworkSaysAndTheReportObjectGoes) {
  const ReportCase& c = GetParam();
  RecordingListener listener;
  auto backend = makeBackend(listener);
  ASSERT_TRUE(start(*backend, listener));
  const int reference = sendAndWait(*backend, listener, 12);
  ASSERT_GE(reference, 0);
  const auto sent = rig_->modem().sentMessages();
  EXPECT_TRUE(sent.back().parts.back().statusReportRequested) << "asked for a report";

  rig_->modem().report(reference, c.status);
  if (c.told == Told::Nothing) {
    // The report object is ours all the same: gone once read (the report that follows shows
    // that it was read).
    QTest::qWait(1000);
    EXPECT_TRUE(rig_->smsPaths().isEmpty()) << rig_->smsPaths().join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(anyReport(listener));
  } else {
    ASSERT_TRUE(QTest::qWaitFor([&] { return anyReport(listener); }, kWaitMs));
    if (c.told == Told::Delivered) {
      EXPECT_EQ(listener.delivered, std::vector<std::int32_t>{12});
      EXPECT_TRUE(listener.notDelivered.empty());
    } else {
      ASSERT_EQ(listener.notDelivered.size(), 1u);
      EXPECT_EQ(listener.notDelivered[0].first, 12);
      const QString reason = q(listener.notDelivered[0].second);
      EXPECT_TRUE(reason.startsWith(QLatin1String("the network could not deliver it to the phone: ")))
          << reason.toStdString();
      EXPECT_TRUE(reason.contains(QLatin1String(c.words))) << reason.toStdString();
      EXPECT_TRUE(listener.delivered.empty());
    }
    EXPECT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs)) << "the report object is deleted";
  }

  // Whether it is still waited for: a "received" report now.
  const std::size_t before = listener.delivered.size();
  rig_->modem().report(reference, 0x00);
  if (c.stillWaits) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return listener.delivered.size() == before + 1; }, kWaitMs));
    EXPECT_EQ(listener.delivered.back(), 12);
  } else {
    // Not ours any more: ModemManager keeps it, as it does another program's.
    ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().size() == 1; }, kWaitMs));
    QTest::qWait(500);
    EXPECT_EQ(listener.delivered.size(), before);
    EXPECT_EQ(rig_->smsPaths().size(), 1);
  }
  EXPECT_EQ(listener.notDelivered.size(), c.told == Told::NotDelivered ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ModemManagerDeliveryStatus,
    ::testing::Values(
        ReportCase{"Received", 0x00, Told::Delivered, "", false},
        // Done, without a word on the phone: nothing more to wait for, nothing to tell.
        ReportCase{"ForwardedUnconfirmed", 0x01, Told::Nothing, "", false},
        ReportCase{"ReplacedByTheCentre", 0x02, Told::Nothing, "", false},
        // The centre still tries: the message waits for the next report.
        ReportCase{"CongestionStillTrying", 0x20, Told::Nothing, "", true},
        ReportCase{"RecipientBusyStillTrying", 0x21, Told::Nothing, "", true},
        ReportCase{"CentreSpecificStillTrying", 0x30, Told::Nothing, "", true},
        ReportCase{"IncompatibleDestination", 0x41, Told::NotDelivered,
                   "the recipient's phone cannot take it (delivery state error-incompatible-destination)", false},
        ReportCase{"NotObtainable", 0x43, Told::NotDelivered,
                   "the recipient cannot be reached (delivery state error-not-obtainable)", false},
        ReportCase{"NoInterworking", 0x45, Told::NotDelivered, "(delivery state error-no-interworking-available)",
                   false},
        ReportCase{"ValidityPeriodExpired", 0x46, Told::NotDelivered,
                   "its validity period ran out before the phone could be reached (delivery state "
                   "error-validity-period-expired)",
                   false},
        ReportCase{"CentreSpecificPermanent", 0x50, Told::NotDelivered, "a permanent error (delivery state 0x50)",
                   false},
        ReportCase{"CentreGaveUpNoResponse", 0x62, Told::NotDelivered,
                   "the recipient's phone did not answer, and the service centre stopped trying (delivery state "
                   "temporary-fatal-error-no-response-from-sme)",
                   false},
        // Reserved values: the network is done, and says nothing about the phone.
        ReportCase{"Reserved", 0x80, Told::Nothing, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- which report is whose ------------------------------------------------------------------------

TEST_F(ModemManagerDelivery, AMultipartMessageAsksOnItsLastPartAndThatReportCounts) {
  RecordingListener listener;
  auto backend = makeBackend(listener);
  ASSERT_TRUE(start(*backend, listener));
  const int reference =
      sendAndWait(*backend, listener, 5, QString::fromLatin1("0123456789").repeated(20).toStdU16String());
  ASSERT_GE(reference, 0);
  const auto sent = rig_->modem().sentMessages();
  ASSERT_EQ(sent.back().parts.size(), 2u);
  EXPECT_FALSE(sent.back().parts[0].statusReportRequested);
  EXPECT_TRUE(sent.back().parts[1].statusReportRequested);
  const QString waiting = QStringLiteral("waiting for the delivery report of 1 sent message(s)");
  EXPECT_TRUE(q(backend->describeState()).contains(waiting)) << q(backend->describeState()).toStdString();
  rig_->modem().report(reference, 0x00);
  ASSERT_TRUE(QTest::qWaitFor([&] { return anyReport(listener); }, kWaitMs));
  EXPECT_EQ(listener.delivered, std::vector<std::int32_t>{5});
  EXPECT_FALSE(q(backend->describeState()).contains(waiting)) << q(backend->describeState()).toStdString();
}

TEST_F(ModemManagerDelivery, TurnedOffNoReportIsAskedForAndNoneIsTaken) {
  RecordingListener listener;
  auto backend = makeBackend(listener, false);
  ASSERT_TRUE(start(*backend, listener));
  const int reference = sendAndWait(*backend, listener, 6);
  ASSERT_GE(reference, 0);
  EXPECT_FALSE(rig_->modem().sentMessages().back().parts.back().statusReportRequested);
  // A network that reports all the same: not asked for, not taken.
  rig_->modem().report(reference, 0x00);
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().size() == 1; }, kWaitMs));
  QTest::qWait(500);
  EXPECT_FALSE(anyReport(listener));
  EXPECT_EQ(rig_->smsPaths().size(), 1);
}

TEST_F(ModemManagerDelivery, AReportOnAnotherRecipientIsLeftAloneAndTheMessagesOwnStillCounts) {
  RecordingListener listener;
  auto backend = makeBackend(listener);
  ASSERT_TRUE(start(*backend, listener));
  const int reference = sendAndWait(*backend, listener, 8);
  ASSERT_GE(reference, 0);
  // Another program's message that the modem happened to number alike.
  rig_->modem().report(reference, 0x46, QStringLiteral("+15550100999"));
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().size() == 1; }, kWaitMs));
  const QString others = rig_->smsPaths().value(0);
  QTest::qWait(500);
  EXPECT_FALSE(anyReport(listener));
  // The network may give the number in its national form: the same phone.
  rig_->modem().report(reference, 0x00, QStringLiteral("05550100123"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return anyReport(listener); }, kWaitMs));
  EXPECT_EQ(listener.delivered, std::vector<std::int32_t>{8});
  EXPECT_TRUE(QTest::qWaitFor([&] { return rig_->smsPaths() == QStringList{others}; }, kWaitMs))
      << rig_->smsPaths().join(QLatin1Char(' ')).toStdString();
}

TEST_F(ModemManagerDelivery, AReportAfterTheWaitIsOverIsNotTaken) {
  pelnax::ModemManagerTimings timings;
  timings.reportWaitMs = 200;
  RecordingListener listener;
  auto backend = makeBackend(listener, true, timings);
  ASSERT_TRUE(start(*backend, listener));
  const int reference = sendAndWait(*backend, listener, 9);
  ASSERT_GE(reference, 0);
  QTest::qWait(400);
  rig_->modem().report(reference, 0x00);
  ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().size() == 1; }, kWaitMs));
  QTest::qWait(500);
  EXPECT_FALSE(anyReport(listener));
}

// --- across a restart of the backend ------------------------------------------------------------

struct RestartCase {
  const char* name;
  bool reportWhileNoBackend;  // the report comes before the next backend starts
  friend void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }
};

class ModemManagerDeliveryRestart : public ModemManagerDelivery, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ModemManagerDeliveryRestart, TheReportFindsItsMessageThroughTheKeptState) {
  int reference = -1;
  {
    RecordingListener first;
    auto backend = makeBackend(first);
    ASSERT_TRUE(start(*backend, first));
    reference = sendAndWait(*backend, first, 31);
    ASSERT_GE(reference, 0);
  }  // the backend ends without a word
  if (GetParam().reportWhileNoBackend) {
    rig_->modem().report(reference, 0x41);
    ASSERT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().size() == 1; }, kWaitMs));
  }
  RecordingListener next;
  auto backend = makeBackend(next);
  ASSERT_TRUE(start(*backend, next));
  if (!GetParam().reportWhileNoBackend) rig_->modem().report(reference, 0x41);
  ASSERT_TRUE(QTest::qWaitFor([&] { return anyReport(next); }, kWaitMs));
  ASSERT_EQ(next.notDelivered.size(), 1u);
  EXPECT_EQ(next.notDelivered[0].first, 31);
  EXPECT_TRUE(QTest::qWaitFor([] { return rig_->smsPaths().isEmpty(); }, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(When, ModemManagerDeliveryRestart,
                         ::testing::Values(RestartCase{"ReportWhileNoBackendRuns", true},
                                           RestartCase{"ReportAfterTheNextStart", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemManagerDelivery, TheModemGoingAwayAndBackLosesNoAwaitedReport) {
  RecordingListener listener;
  auto backend = makeBackend(listener);
  ASSERT_TRUE(start(*backend, listener));
  const int reference = sendAndWait(*backend, listener, 14);
  ASSERT_GE(reference, 0);
  // Another program disables and enables the modem; ModemManager drops what it held in memory.
  ASSERT_TRUE(rig_->setModemEnabled(false));
  ASSERT_TRUE(rig_->setModemEnabled(true));
  rig_->modem().report(reference, 0x00);
  ASSERT_TRUE(QTest::qWaitFor([&] { return anyReport(listener); }, kWaitMs));
  EXPECT_EQ(listener.delivered, std::vector<std::int32_t>{14});
}

}  // namespace
