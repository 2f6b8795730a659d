// SPDX-License-Identifier: MIT
#include "FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Sqlite.h"

namespace pelnax::store {

// Opens, then tries flock without waiting, so a second holder gets SQLITE_BUSY at once instead of
// hanging. O_CLOEXEC keeps the descriptor, and so the lock, out of programs started later.
FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0)
    throw StoreError("its lock file " + path + " cannot be opened (" + std::strerror(errno) + ")", SQLITE_CANTOPEN);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close() may overwrite errno; a throwing constructor runs no destructor,
    // so the descriptor is closed here.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) throw StoreError("it is in use", SQLITE_BUSY);
    throw StoreError("its lock file " + path + " cannot be locked (" + std::strerror(error) + ")", SQLITE_CANTOPEN);
  }
}

FileLock::~FileLock() {
  // Closing releases the lock; -1 marks a moved-from object.
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

}  // namespace pelnax::store
