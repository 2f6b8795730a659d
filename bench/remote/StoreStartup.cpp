// SPDX-License-Identifier: MIT
// The daemon's start-up with a full message store beside the same with an empty one: pelnaxd
// started on a private bus until it owns its name, alternately on each store, and the file's
// size per stored message.
//
//   pelnax_store_startup [--messages N] [--rounds R]     (defaults: 1000000 messages, 9 rounds)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "PrivateBus.h"
#include "store/MessageStore.h"

namespace {

// A store of `count` settled messages (and one still under way, which a start takes up),
// written in one transaction.
bool fill(const QString& folder, long count) {
  pelnax::StoreOptions options;
  options.path = (folder + QStringLiteral("/messages.sqlite")).toStdString();
  try {
    {
      pelnax::MessageStore made(options);  // the schema
    }
    sqlite3* raw = nullptr;
    if (sqlite3_open(options.path.c_str(), &raw) != SQLITE_OK) return false;
    pelnax::store::Database db(raw);
    pelnax::store::execute(db.get(),
                           "BEGIN;"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               std::to_string(count) +
                               ") INSERT INTO outgoing(id, recipient, text, parts, state, accepted_at, updated_at, "
                               "attempts) SELECT i, '+4930123456', printf('message number %d, forty characters', i), "
                               "1, 3, 1700000000000 + i, 1700000000000 + i, 1 FROM n;"
                               "UPDATE outgoing SET state = 2 WHERE id = " +
                               std::to_string(count) + "; COMMIT;");
    return true;
  } catch (const pelnax::StoreError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
}

// Milliseconds from starting pelnaxd on `folder` until it owns its bus name; -1 on failure.
double startOnce(const QString& folder) {
  testing_support::PrivateBus bus;
  QElapsedTimer timer;
  timer.start();
  const qint64 pid = bus.startDaemon({QStringLiteral("--state-dir"), folder});
  const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  return pid == 0 ? -1 : ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  long messages = 1000000;
  int rounds = 9;
  const QStringList args = QCoreApplication::arguments();
  for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--messages")) messages = args[i + 1].toLong();
    if (args[i] == QLatin1String("--rounds")) rounds = args[i + 1].toInt();
  }
  QTemporaryDir empty, full;
  if (!fill(full.path(), messages)) return 1;
  {
    // The empty store is made by the daemon's first start, which is not timed.
    startOnce(empty.path());
  }
  pelnax::StoreOptions options;
  options.path = (full.path() + QStringLiteral("/messages.sqlite")).toStdString();
  const double bytes = static_cast<double>(pelnax::MessageStore(options).fileBytes());
  std::vector<double> onEmpty, onFull, ratios;
  for (int r = 0; r < rounds; ++r) {
    const double e = startOnce(empty.path());
    const double f = startOnce(full.path());
    if (e <= 0 || f <= 0) {
      std::fprintf(stderr, "pelnaxd did not start\n");
      return 1;
    }
    onEmpty.push_back(e);
    onFull.push_back(f);
    ratios.push_back(f / e);
  }
  std::printf("daemon start-up to owning its bus name, median of %d alternated starts\n", rounds);
  std::printf("  empty store: %.1f ms\n  %ld stored messages: %.1f ms\n", median(onEmpty), messages, median(onFull));
  std::printf("  full / empty (goal <= 1.2): min %.2f, median %.2f, max %.2f\n",
              *std::min_element(ratios.begin(), ratios.end()), median(ratios),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("  file: %.1f MiB, %.0f bytes a message (40-character texts)\n", bytes / 1048576.0,
              bytes / static_cast<double>(messages));
  return 0;
}
