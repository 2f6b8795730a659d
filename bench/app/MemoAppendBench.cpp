// SPDX-License-Identifier: MIT
// Cost of one received message in Memo2 as the list grows: the window's own handler on a shown
// window, with the event loop run after each message as it is in the program. The figure that
// matters is the ratio of the cost per line at 100,000 lines to that at 1,000 lines.
#include <QApplication>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "RatioReporter.h"
#include "Unit1.h"
#include "automation/Apartment.h"

namespace {

// Memo2 of a shown window, filled with `lines` lines (the first one "Memo2").
void fill(TForm1& form, int lines) {
  QString initial;
  initial.reserve(lines * 32);
  initial += QStringLiteral("Memo2\n");
  for (int i = 1; i < lines; ++i) initial += QStringLiteral("+15550100123 message %1\n").arg(i);
  form.Memo2->setPlainText(initial);
  form.show();
  QCoreApplication::processEvents();
}

void BM_Memo2Append(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  automation::ApartmentScope apartment;
  TForm1 form;
  fill(form, lines);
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
BENCHMARK(BM_Memo2Append)->Arg(1000)->Arg(100000)->Iterations(1000)->Repetitions(5)->Unit(benchmark::kMicrosecond);

// The handler alone (the append rule and the insertion), without the repaint that follows.
void BM_Memo2AppendHandlerOnly(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  automation::ApartmentScope apartment;
  TForm1 form;
  fill(form, lines);
  OleVariant sender(u"+15550100123");
  OleVariant text(u"An incoming message of ordinary length");
  for (auto _ : state) form.Pelnax1MessageReceived(form.Pelnax1, sender, text);
}
BENCHMARK(BM_Memo2AppendHandlerOnly)
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(1000)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* name : {"BM_Memo2Append", "BM_Memo2AppendHandlerOnly"}) {
    const std::string base(name);
    // Medians of the repetitions: the machine may be busy with other work meanwhile.
    const auto small = reporter.figures.find(base + "/1000/iterations:1000/repeats:5_median");
    const auto large = reporter.figures.find(base + "/100000/iterations:1000/repeats:5_median");
    if (small == reporter.figures.end() || large == reporter.figures.end() || small->second.realTimeNs <= 0) continue;
    std::printf(
        "%s: cost per appended line %.1f us at 1,000 lines, %.1f us at 100,000 lines: ratio %.2f (goal <= 1.5)\n", name,
        small->second.realTimeNs / 1e3, large->second.realTimeNs / 1e3,
        large->second.realTimeNs / small->second.realTimeNs);
  }
  benchmark::Shutdown();
  return 0;
}
