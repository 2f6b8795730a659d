// SPDX-License-Identifier: MIT
// kdeconnect_latency: pelnaxd with --backend kdeconnect on a private bus with the real kdeconnectd
// and the simulated phone (which reports a send back at once). Prints min / median / max of 20 of
// each: SendSms called until its event 8 arrived; the phone's incoming SMS until event 3.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "KdeConnectRig.h"
#include "automation/Apartment.h"

using automation::OleVariant;
using kdeconnectsim::KdeConnectRig;
using testing_support::EventRecorder;
using testing_support::waitUntil;

namespace {

constexpr int kRounds = 20;

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-36s n=%zu  min %.2f ms  median %.2f ms  max %.2f ms\n", what, ms.size(), ms.front(), ms[ms.size() / 2],
              ms.back());
}

// Waits without the test helpers' 10 ms polling steps: each event is handled as it comes.
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

bool has(const EventRecorder& recorder, const std::string& line) {
  return std::find(recorder.lines.begin(), recorder.lines.end(), line) != recorder.lines.end();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (const QString why = KdeConnectRig::unavailable(); !why.isEmpty()) {
    std::fprintf(stderr, "kdeconnect_latency: %s\n", why.toUtf8().constData());
    return 77;
  }
  KdeConnectRig rig;
  if (!rig.failure().isEmpty() || !rig.connectPhone()) {
    std::fprintf(stderr, "kdeconnect_latency: %s\n", rig.failure().toUtf8().constData());
    return 1;
  }
  rig.phone().setSendDelayMs(0);
  if (rig.bus().startDaemon({QStringLiteral("--backend"), QStringLiteral("kdeconnect")}) == 0) {
    std::fprintf(stderr, "kdeconnect_latency: pelnaxd did not start\n");
    return 1;
  }
  automation::ApartmentScope apartment;
  remote::GatewayOverSessionBus gateway(rig.busAddress(), remote::BusOptions{});
  EventRecorder recorder;
  recorder.client->StartServer();
  if (!waitUntil([&] { return has(recorder, "started"); })) {
    std::fprintf(stderr, "kdeconnect_latency: StartServer did not finish\n");
    return 1;
  }
  std::vector<double> sends, incoming;
  for (int i = 0; i < kRounds; ++i) {
    OleVariant to(std::u16string(u"+15550100301")), text(u"latency " + QString::number(i).toStdU16String());
    QElapsedTimer timer;
    timer.start();
    const OleVariant id = recorder.client->SendSms(to, text);
    if (!id.int32If() || !waitFor([&] { return has(recorder, "sent i" + std::to_string(*id.int32If())); })) {
      std::fprintf(stderr, "kdeconnect_latency: no event 8 for send %d\n", i);
      return 1;
    }
    sends.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  for (int i = 0; i < kRounds; ++i) {
    const QString body = QStringLiteral("incoming %1").arg(i);
    QElapsedTimer timer;
    timer.start();
    rig.phone().receive(QStringLiteral("+15550100402"), body);
    if (!waitFor([&] { return has(recorder, "received '+15550100402' '" + body.toStdString() + "'"); })) {
      std::fprintf(stderr, "kdeconnect_latency: no event 3 for incoming %d\n", i);
      return 1;
    }
    incoming.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  report("SendSms -> event 8", sends);
  report("phone's incoming SMS -> event 3", incoming);
  return 0;
}
