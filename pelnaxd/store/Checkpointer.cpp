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
  // A connection finds the store in WAL mode, and so has a log to checkpoint, only once it has
  // read the file: until then a checkpoint does nothing and says it did fine.
  sqlite3_exec(db.get(), "PRAGMA schema_version;", nullptr, nullptr, nullptr);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(5), [this] { return poked_ || stopping_; });
    if (stopping_) break;
    poked_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs, and never blocks the writer.
    int frames = 0;
    int copied = 0;
    sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (frames >= kRestartFrames) {
      // The log starts again from its beginning only once every frame in it was copied, which
      // a passive checkpoint never achieves while commits keep coming: under a steady stream of
      // sends it would grow without end. So past its limit, copy what came during the pass
      // above (little), then copy the rest with the writer held off. The writer waits for
      // that last small copy and its sync only, once per limit's worth of log.
      sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    }
    lock.lock();
  }
}

}  // namespace pelnax::store
