// SPDX-License-Identifier: MIT
#include "Checkpointer.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "Sqlite.h"

namespace pelnax::store {

Checkpointer::Checkpointer(const std::string& path) : thread_([this, path] { run(path); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::poke() {
  {
    std::lock_guard lock(mutex_);
    if (poked_) return;
    poked_ = true;
  }
  wake_.notify_one();
}

void Checkpointer::run(std::string path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "pelnaxd: the message store's log cannot be checkpointed: %s\n", describe(raw, rc).c_str());
    return;
  }
  // The writer never waits for this connection; it waits a little for the writer.
  sqlite3_busy_timeout(db.get(), 100);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(5), [this] { return poked_ || stopping_; });
    if (stopping_) break;
    poked_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs, and never blocks the writer.
    sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
}

}  // namespace pelnax::store
