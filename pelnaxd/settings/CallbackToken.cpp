// SPDX-License-Identifier: MIT
#include "settings/CallbackToken.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings/DaemonSettings.h"

namespace pelnax {

namespace {

// Keeps the callback token in a private file and reads other private files that settings name.
// ensureCallbackToken makes the folder and token when they are missing, then always reads the
// token back through readToken, so a new file passes the same checks as an old one.
// readPrivateFile applies similar ownership and mode checks to a file of the user's choosing, with
// a size limit. Failures that stop the work leave as SettingsError, with text meant for the user.
[[noreturn]] void fail(const QString& what) { throw SettingsError(what.toStdString()); }

// Describes errno as it stands now, so no call that may change errno should come between the
// failure and this.
QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    // A failed open leaves a negative number here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it could belong to another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write() may take only part of the data: if it takes 40 of 65 bytes, the next round starts at
// byte 40 with 25 left. An interrupted call is repeated.
bool writeAll(int fd, const QByteArray& data) {
  qsizetype done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// The token in an existing file, after checking that only this user can read it.
QString readToken(const QString& path) {
  const Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail(path + QStringLiteral(" cannot be read: ") + systemError());
  struct stat info {};
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    fail(path + QStringLiteral(" is not a regular file; remove it to make a new token"));
  if (info.st_uid != ::geteuid())
    fail(path + QStringLiteral(" belongs to another user; remove it to make a new token"));
  // One bit for group or others is enough to refuse: 0640 leaves 0040, while 0600 leaves 0.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    fail(path + QStringLiteral(" can be read by other users, who could then deliver messages "
                               "to the daemon; remove it to make a new token"));
  // Larger than the longest token, so that an overlong one is seen as such and not cut to a valid
  // length.
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fail(path + QStringLiteral(" cannot be read: ") + systemError());
  // Trimming takes off the newline that createToken writes after the token.
  const QString token = QString::fromLatin1(buffer, n).trimmed();
  static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{32,256}$"));
  if (!form.match(token).hasMatch())
    fail(path + QStringLiteral(" does not hold a callback token (32 to 256 letters, digits, "
                               "\"-\" or \"_\"); remove it to make a new one"));
  return token;
}

// Eight 32-bit words from the system's random source make 32 bytes, or 64 hex digits, which fits
// the form readToken demands.
QByteArray newToken() {
  quint32 words[8];
  QRandomGenerator::system()->fillRange(words);
  return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

// Writes a new token beside `path` and links it into place; false when another process made
// the file first.
bool createToken(const QString& path) {
  // The scratch file sits in the same folder because a hard link cannot cross file systems.
  QByteArray scratch = QFile::encodeName(path + QStringLiteral(".XXXXXX"));
  // mkstemp makes the file with mode 0600 before anything is written to it.
  const Descriptor fd(::mkostemp(scratch.data(), O_CLOEXEC));
  if (fd.get() < 0) fail(path + QStringLiteral(" cannot be made: ") + systemError());
  // Removes the scratch name on every way out, exceptions included; after a successful link the
  // token lives on under `path`. It points into `scratch`, which must stay unchanged from here on.
  struct Unlink {
    const char* name;
    ~Unlink() { ::unlink(name); }
  } cleanup{scratch.constData()};
  // The data is synced before the link, so that the final name does not appear ahead of its
  // contents.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !writeAll(fd.get(), newToken() + '\n') || ::fsync(fd.get()) != 0)
    fail(path + QStringLiteral(" cannot be written: ") + systemError());
  // link() never replaces a file: whoever comes first makes the token.
  if (::link(scratch.constData(), QFile::encodeName(path).constData()) == 0) return true;
  if (errno == EEXIST) return false;
  fail(path + QStringLiteral(" cannot be made: ") + systemError());
}

}  // namespace

QByteArray readPrivateFile(const QString& path, qsizetype maxBytes, const QString& setting) {
  const QString named = setting + QStringLiteral(" ") + path;
  // O_NONBLOCK: a FIFO put there would otherwise hold the start until someone writes to it.
  const Descriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) fail(named + QStringLiteral(" is a symbolic link; name the file itself"));
    fail(named + QStringLiteral(" cannot be read: ") + systemError());
  }
  struct stat info {};
  // Also turns away the FIFO that O_NONBLOCK let open at once.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) fail(named + QStringLiteral(" is not a regular file"));
  if (info.st_uid != ::geteuid()) fail(named + QStringLiteral(" belongs to another user"));
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    fail(named +
         QStringLiteral(" can be read or changed by other users; make it private: "
                        "chmod 600 ") +
         path);
  if (info.st_size > maxBytes) fail(named + QStringLiteral(" is longer than %1 bytes").arg(maxBytes));
  QByteArray contents;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(named + QStringLiteral(" cannot be read: ") + systemError());
    if (n == 0) break;
    contents.append(buffer, n);
    // Checked again while reading, since the file may grow after fstat. Exactly maxBytes is still
    // accepted.
    if (contents.size() > maxBytes) fail(named + QStringLiteral(" is longer than %1 bytes").arg(maxBytes));
  }
  return contents;
}

// Only a folder made here gets mode 0700; one that exists keeps its mode.
QString ensureCallbackToken(const QString& configDir) {
  const QDir dir(configDir);
  if (!dir.exists()) {
    if (!QDir().mkpath(configDir))
      fail(QStringLiteral("the settings folder ") + configDir + QStringLiteral(" cannot be made"));
    ::chmod(QFile::encodeName(configDir).constData(), S_IRWXU);
  }
  const QString path = dir.filePath(QLatin1String(kCallbackTokenFileName));
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as present and is then refused by
  // readToken, which opens with O_NOFOLLOW.
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
    if (errno != ENOENT) fail(path + QStringLiteral(" cannot be read: ") + systemError());
    // The result does not matter: if another process was first, its token is the one read below,
    // and both end up with the same.
    createToken(path);
  }
  return readToken(path);
}

}  // namespace pelnax
