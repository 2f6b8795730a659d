// SPDX-License-Identifier: MIT
// modemmanager_latency: how long the ModemManager backend takes, against the real ModemManager
// in its test mode with the simulated modem, from handing a message over to "sent" and from the
// modem's +CMTI to "received": the backend alone, and through pelnaxd and a TPelnax client
// (SendSms to event 8, +CMTI to event 3). The backend's send is measured with and without
// delivery reports (the ratio of the medians beside them), and a report from the modem's +CDS
// to "delivered". Prints min, median, 90th percentile and max.
//   modemmanager_latency [ROUNDS]   (default 30)
#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "Backend.h"
#include "GatewayOverSessionBus.h"
#include "ModemManagerBackend.h"
#include "ModemManagerRig.h"
#include "PrivateBus.h"
#include "Sendsms_TLB.h"
#include "automation/Apartment.h"

namespace {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0.0 : ms[(ms.size() - 1) / 2];  // as report() picks it
}

void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("%-44s n=%3zu  min %7.2f  median %7.2f  p90 %7.2f  max %7.2f ms\n", what, ms.size(), ms.front(), at(0.5),
              at(0.9), ms.back());
}

// Records when each report arrives.
class TimingListener : public pelnax::BackendListener {
 public:
  void backendReady() override { ready = true; }
  void backendStartFailed(pelnax::BackendFailure failure) override {
    std::fprintf(stderr, "start failed: %s\n", QString::fromStdU16String(failure.reason).toUtf8().constData());
    failedStart = true;
  }
  void messageSent(std::int32_t) override { sentAt = Clock::now(); }
  void messageFailed(std::int32_t, pelnax::BackendFailure) override { failedSend = true; }
  void messageDeferred(std::int32_t, pelnax::BackendFailure) override { failedSend = true; }
  void messageUncertain(std::int32_t, pelnax::BackendFailure) override { failedSend = true; }
  void messageHandle(std::int32_t, std::string) override {}
  void messageDelivered(std::int32_t) override { deliveredAt = Clock::now(); }
  void messageNotDelivered(std::int32_t, pelnax::BackendFailure) override {}
  void messageReceived(pelnax::IncomingSms sms) override {
    receivedAt = Clock::now();
    token = sms.token;
  }
  void backendLost(pelnax::BackendFailure) override {}

  bool ready = false;
  bool failedStart = false;
  bool failedSend = false;
  std::optional<Instant> sentAt;
  std::optional<Instant> deliveredAt;
  std::optional<Instant> receivedAt;
  std::uint64_t token = 0;
};

// Runs the event loop until `done`, waking for each event: QTest::qWaitFor looks only every
// 10 ms, too coarse for a ratio of sends that take a few ms more or less.
bool waitPromptly(const std::function<bool()>& done, int timeoutMs) {
  const Instant until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

double msSince(Instant start, Instant end) { return std::chrono::duration<double, std::milli>(end - start).count(); }

// Stores a message on the modem and waits until `arrived` holds; the time from its +CMTI.
std::optional<double> incomingLatency(modemsim::ModemManagerRig& rig, std::optional<Instant>& arrived,
                                      const std::function<void()>& taken) {
  arrived.reset();
  const std::vector<int> indices = rig.modem().receive(QStringLiteral("+15550100777"), QStringLiteral("hi"));
  if (!QTest::qWaitFor([&] { return arrived.has_value() && rig.modem().announcedAt(indices[0]); }, 20000))
    return std::nullopt;
  const double ms = msSince(*rig.modem().announcedAt(indices[0]), *arrived);
  taken();
  if (!QTest::qWaitFor([&] { return !rig.modem().holds(indices[0]); }, 20000)) return std::nullopt;
  return ms;
}

// One backend with delivery reports asked for or not.
struct Sender {
  explicit Sender(modemsim::ModemManagerRig& rig, bool reports)
      : backend([&] {
          pelnax::ModemManagerSettings settings{QString(), rig.busAddress(), QString()};
          settings.deliveryReports = reports;
          return settings;
        }()) {
    backend.setListener(&listener);
  }
  bool start() {
    backend.start();
    return QTest::qWaitFor([&] { return listener.ready || listener.failedStart; }, 20000) && listener.ready;
  }
  // send() to messageSent, or nothing.
  std::optional<double> send(std::int32_t id) {
    listener.sentAt.reset();
    const Instant start = Clock::now();
    backend.send(id, u"+15550100123", u"hello");
    if (!waitPromptly([&] { return listener.sentAt.has_value() || listener.failedSend; }, 20000) || listener.failedSend)
      return std::nullopt;
    const double ms = msSince(start, *listener.sentAt);
    QTest::qWait(20);  // the sent object's deletion is done
    return ms;
  }
  TimingListener listener;
  pelnax::ModemManagerBackend backend;
};

void backendAlone(modemsim::ModemManagerRig& rig, int rounds) {
  // Taken in turns, so that the machine's load weighs on both alike.
  Sender on(rig, true), off(rig, false);
  if (!on.start() || !off.start()) return;
  on.send(1'000'000);  // ModemManager's first send is slower: not measured
  std::vector<double> withReports, withoutReports, delivered;
  for (int i = 1; i <= rounds; ++i) {
    const auto a = on.send(i);
    const auto b = off.send(1000 + i);
    if (!a || !b) break;
    withReports.push_back(*a);
    withoutReports.push_back(*b);
    on.listener.deliveredAt.reset();
    const Instant reported = Clock::now();
    rig.modem().report(rig.modem().sentMessages()[rig.modem().sentMessages().size() - 2].references.back(), 0x00);
    if (!waitPromptly([&] { return on.listener.deliveredAt.has_value(); }, 20000)) break;
    delivered.push_back(msSince(reported, *on.listener.deliveredAt));
    QTest::qWait(20);  // the report object's deletion is done
  }
  rig.deleteAllSms();
  report("backend: send() to messageSent, reports on", withReports);
  report("backend: send() to messageSent, reports off", withoutReports);
  if (!withoutReports.empty())
    std::printf("%-44s %.2fx\n", "  with reports / without (medians)", median(withReports) / median(withoutReports));
  report("backend: report (+CDS) to messageDelivered", delivered);

  TimingListener listener;
  pelnax::ModemManagerBackend backend(pelnax::ModemManagerSettings{QString(), rig.busAddress(), QString()});
  backend.setListener(&listener);
  backend.start();
  if (!QTest::qWaitFor([&] { return listener.ready || listener.failedStart; }, 20000) || !listener.ready) return;
  std::vector<double> receive;
  for (int i = 1; i <= rounds; ++i) {
    const auto ms = incomingLatency(rig, listener.receivedAt, [&] { backend.acknowledge(listener.token); });
    if (!ms) break;
    receive.push_back(*ms);
  }
  report("backend: +CMTI to messageReceived", receive);
}

void throughDaemon(modemsim::ModemManagerRig& rig, int rounds) {
  testing_support::PrivateBus bus;
  if (bus.startDaemon({QStringLiteral("--backend"), QStringLiteral("modemmanager"), QStringLiteral("--modem-bus"),
                       rig.busAddress()}) == 0) {
    std::fprintf(stderr, "pelnaxd did not start\n");
    return;
  }
  automation::ApartmentScope apartment;
  remote::GatewayOverSessionBus gateway(bus.address());
  auto client = framework::TComponent::createUnowned<TPelnax>();
  std::optional<Instant> sentAt, receivedAt;
  client->OnMessageSent = [&](TObject*, OleVariant&) { sentAt = Clock::now(); };
  client->OnMessageReceived = [&](TObject*, OleVariant&, OleVariant&) { receivedAt = Clock::now(); };
  client->StartServer();

  std::vector<double> send, receive;
  for (int i = 1; i <= rounds; ++i) {
    sentAt.reset();
    OleVariant to(u"+15550100123"), text(u"hello");
    const Instant start = Clock::now();
    client->SendSms(to, text);
    if (!QTest::qWaitFor([&] { return sentAt.has_value(); }, 20000)) break;
    send.push_back(msSince(start, *sentAt));
  }
  for (int i = 1; i <= rounds; ++i) {
    const auto ms = incomingLatency(rig, receivedAt, [] {});  // the daemon acknowledges
    if (!ms) break;
    receive.push_back(*ms);
  }
  report("pelnaxd: SendSms to event 8", send);
  report("pelnaxd: +CMTI to event 3", receive);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (!modemsim::ModemManagerRig::installed()) {
    std::fprintf(stderr, "ModemManager is not installed (package modemmanager)\n");
    return 1;
  }
  modemsim::ModemManagerRig rig;
  if (!rig.attachModem() || !rig.setModemEnabled(true)) {
    std::fprintf(stderr, "%s\n", rig.failure().toUtf8().constData());
    return 1;
  }
  backendAlone(rig, rounds);
  rig.deleteAllSms();
  throughDaemon(rig, rounds);
  return 0;
}
