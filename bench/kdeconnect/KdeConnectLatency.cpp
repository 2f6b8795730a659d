// SPDX-License-Identifier: MIT
// kdeconnect_latency: pelnaxd with --backend kdeconnect on a private bus with the real kdeconnectd
// and the simulated phone (which reports a send back at once). Prints min / median / max of 20 of
// each: SendSms called until its event 8 arrived; the phone's incoming SMS until event 3. Then
// what came while the phone was away: from its reconnection until the last of the missed
// messages is event 3, for 3 messages in one conversation and 3 in each of 3 (10 of each).
#include <QCoreApplication>
#include <QDateTime>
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
constexpr int kReconnections = 10;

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
  // The phone away, messages meanwhile, the phone back: until the last of them is shown.
  auto missed = [&](int conversations, std::vector<double>& out) -> bool {
    for (int round = 0; round < kReconnections; ++round) {
      if (!rig.disconnectPhone()) return false;
      std::vector<std::string> lines;
      const qint64 t = QDateTime::currentMSecsSinceEpoch();
      for (int c = 0; c < conversations; ++c) {
        const QString sender = QStringLiteral("+155501006%1%2").arg(conversations).arg(c);
        for (int i = 1; i <= 3; ++i) {
          const QString body = QStringLiteral("missed %1.%2").arg(round).arg(i);
          rig.phone().receive(sender, body, t + c * 10 + i);
          lines.push_back("received '" + sender.toStdString() + "' '" + body.toStdString() + "'");
        }
      }
      QElapsedTimer timer;
      timer.start();
      if (!rig.connectPhone()) return false;
      if (!waitFor(
              [&] { return std::all_of(lines.begin(), lines.end(), [&](const auto& l) { return has(recorder, l); }); },
              30000))
        return false;
      out.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    return true;
  };
  std::vector<double> oneConversation, threeConversations;
  if (!missed(1, oneConversation) || !missed(3, threeConversations)) {
    std::fprintf(stderr, "kdeconnect_latency: what came while the phone was away was not all shown\n");
    return 1;
  }
  report("SendSms -> event 8", sends);
  report("phone's incoming SMS -> event 3", incoming);
  report("back -> 3 missed (1 conversation)", oneConversation);
  report("back -> 9 missed (3 conversations)", threeConversations);
  return 0;
}
