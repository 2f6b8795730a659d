// SPDX-License-Identifier: MIT
// Copies the write-ahead log into the store's file on a thread of its own, with a connection of
// its own: a checkpoint waits for the disk (milliseconds), which no call of the daemon may.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pelnax::store {

class Checkpointer {
 public:
  // The log's size in frames past which the checkpointer makes it start again from its
  // beginning even while commits keep coming (see run()).
  static constexpr int kRestartFrames = 16000;

  // Opens its own connection to the store at `path`; checkpoints when poked, and every few
  // seconds besides.
  explicit Checkpointer(const std::string& path);
  // Stops the thread (a checkpoint under way finishes first).
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The log has grown: checkpoint soon. Cheap; never waits for a checkpoint.
  void poke();

 private:
  void run(std::string path);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool poked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelnax::store
