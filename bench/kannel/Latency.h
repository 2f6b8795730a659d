// SPDX-License-Identifier: MIT
// Helpers of the Kannel latency programs: a precise wait and the summary line.
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace kannel_bench {

// Runs the event loop until `done` holds, checking whenever the loop is idle (QTest::qWaitFor
// sleeps 10 ms between checks, which would hide the figures measured here).
template <typename Condition>
inline bool spinUntil(Condition done, int timeoutMs = 10000) {
  QEventLoop loop;
  QTimer check;
  check.setInterval(0);
  bool met = false;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) {
      met = true;
      loop.quit();
    }
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  check.start();
  loop.exec();
  return met;
}

// Prints min, median, 90th percentile and max of `ms`.
inline void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("%-34s n=%zu  min %.2f  median %.2f  p90 %.2f  max %.2f ms\n", what, ms.size(), ms.front(), at(0.5),
              at(0.9), ms.back());
}

}  // namespace kannel_bench
