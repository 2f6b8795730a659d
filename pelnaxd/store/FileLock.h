// SPDX-License-Identifier: MIT
// An exclusive lock on a file of its own, held while the owner lives: the kernel drops it when
// the process ends, however it ends.
#pragma once

#include <string>

namespace pelnax::store {

class FileLock {
 public:
  FileLock() = default;
  // Takes the lock on `path` (made, mode 0600, if missing) or throws StoreError: SQLITE_BUSY
  // when another process holds it, SQLITE_CANTOPEN when the file cannot be opened.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace pelnax::store
