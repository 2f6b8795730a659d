// SPDX-License-Identifier: MIT
// Cost of one received message in Memo2 as the list grows: the window's own handler on a shown
// window, with the event loop run after each message as it is in the program. The figure that
// matters is the ratio of the cost per line at 100,000 lines to that at 1,000 lines.
#include <QApplication>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <cstdio>

#include "RatioReporter.h"
#include "Unit1.h"
#include "automation/Apartment.h"

namespace {

void BM_Memo2Append(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  automation::ApartmentScope apartment;
  TForm1 form;
  QString initial;
  initial.reserve(lines * 32);
  initial += QStringLiteral("Memo2\n");
  for (int i = 1; i < lines; ++i) initial += QStringLiteral("+15550100123 message %1\n").arg(i);
  form.Memo2->setPlainText(initial);
  form.show();
  QCoreApplication::processEvents();

  OleVariant sender(u"+15550100123");
  OleVariant text(u"An incoming message of ordinary length");
  for (auto _ : state) {
    form.Pelnax1MessageReceived(form.Pelnax1, sender, text);
    QCoreApplication::processEvents();
  }
  state.counters["lines_at_start"] = lines;
  state.counters["blocks_at_end"] = form.Memo2->document()->blockCount();
}
// A fixed number of appends, so the list grows by the same amount at both sizes.
BENCHMARK(BM_Memo2Append)->Arg(1000)->Arg(100000)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto small = reporter.figures.find("BM_Memo2Append/1000/iterations:1000");
  const auto large = reporter.figures.find("BM_Memo2Append/100000/iterations:1000");
  if (small != reporter.figures.end() && large != reporter.figures.end() && small->second.realTimeNs > 0) {
    std::printf("\nCost per appended line: %.1f us at 1,000 lines, %.1f us at 100,000 lines: ratio %.2f (goal <= 1.5)\n",
                small->second.realTimeNs / 1e3, large->second.realTimeNs / 1e3,
                large->second.realTimeNs / small->second.realTimeNs);
  }
  benchmark::Shutdown();
  return 0;
}
