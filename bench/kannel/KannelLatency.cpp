// SPDX-License-Identifier: MIT
// kannel_latency: how long the Kannel backend takes against a real bearerbox and smsbox on
// loopback with the fake SMS centre: from send() to messageSent() (Kannel's report 8), and from
// the centre's incoming message to messageReceived(). Prints min, median, 90th percentile, max.
//   kannel_latency [--rounds N]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "Centres.h"
#include "KannelBackend.h"
#include "Latency.h"
#include "RecordingListener.h"
#include "TestKannel.h"

using kannel_bench::report;
using kannel_bench::spinUntil;
using testing_support::RecordingListener;

// Runs the backend inside this process, with no daemon or bus: the listener records what the
// backend reports, and the loop waits for its lists to grow.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rounds = 30;
  const QStringList args = app.arguments();
  // "--rounds 0" or text that is no number gives 1 round; without a value the default of 30 stays.
  if (const qsizetype i = args.indexOf(QStringLiteral("--rounds")); i >= 0 && i + 1 < args.size())
    rounds = std::max(1, args.at(i + 1).toInt());
  if (!kannel_testing::TestKannel::installed()) {
    std::fprintf(stderr, "kannel_latency: bearerbox and smsbox are not installed\n");
    return 1;
  }

  kannel_testing::HttpCentre httpCentre;
  // The same port goes to Kannel here and into the backend's settings below; the two must agree
  // for Kannel's callbacks to arrive.
  const std::uint16_t callbackPort = kannel_testing::freePort();
  kannel_testing::TestKannel kannel(httpCentre.port(), callbackPort);
  if (!kannel.problem().isEmpty()) {
    std::fprintf(stderr, "kannel_latency: %s\n", qPrintable(kannel.problem()));
    return 1;
  }
  kannel_testing::FakeCentre centre(kannel.fakeCentrePort());
  if (!kannel.waitForCentreOnline(QStringLiteral("fake"))) {
    std::fprintf(stderr, "kannel_latency: the fake SMS centre did not come online\n");
    return 1;
  }

  pelnax::KannelSettings settings;
  settings.sendsmsUrl = kannel.sendsmsUrl();
  settings.username = kannel.secrets().username;
  settings.password = kannel.secrets().password;
  settings.callbackPort = callbackPort;
  settings.callbackToken = kannel.secrets().callbackToken;
  pelnax::KannelBackend backend(settings);
  RecordingListener listener;
  // The listener is connected before start(), so that neither readiness nor a start failure can be
  // missed.
  listener.backend = &backend;
  backend.setListener(&listener);
  backend.start();
  // Waiting for either outcome ends a failed start at once instead of after the full 10 seconds;
  // the second test then tells failure and timeout from success.
  if (!QTest::qWaitFor([&] { return listener.ready > 0 || !listener.startFailures.empty(); }, 10000) ||
      listener.ready == 0) {
    std::fprintf(stderr, "kannel_latency: the backend did not start\n");
    return 1;
  }

  std::vector<double> toCentre;
  std::vector<double> toSent;
  std::vector<double> toReceived;
  QElapsedTimer clock;
  for (int round = 0; round < rounds; ++round) {
    // Both sizes are taken before send(), as the waits below look for growth and not for a
    // particular id.
    const std::size_t sentBefore = listener.sent.size();
    const std::size_t atCentreBefore = centre.received().size();
    clock.start();
    backend.send(round + 1, u"+4930123456", u"latency probe");
    if (!spinUntil([&] { return centre.received().size() > atCentreBefore; }, 10000)) break;
    toCentre.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    // The clock is not restarted, so this figure includes the way to the centre: 12 ms there and 5
    // ms more for the report give 17 ms.
    if (!spinUntil([&] { return listener.sent.size() > sentBefore; }, 10000)) break;
    toSent.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);

    const std::size_t receivedBefore = listener.received.size();
    clock.start();
    centre.deliver(QStringLiteral("+4917012345"), QStringLiteral("5550100"), QStringLiteral("incoming %1").arg(round));
    if (!spinUntil([&] { return listener.received.size() > receivedBefore; }, 10000)) break;
    toReceived.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  report("send() to the centre", toCentre);
  report("send() to messageSent (report 8)", toSent);
  report("centre's SMS to messageReceived", toReceived);
  // The listener is declared after the backend and so is destroyed first; stopping here happens
  // while it still exists.
  backend.stop();
  // toCentre needs no check of its own: it is filled before toSent in each round, so it is never
  // shorter.
  return static_cast<int>(toSent.size()) == rounds && static_cast<int>(toReceived.size()) == rounds ? 0 : 1;
}
