// SPDX-License-Identifier: MIT
#include "MessageStore.h"

#include "Checkpointer.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace pelnax {

using store::Statement;

namespace {

// The schema, one step per version: a store made by an older daemon is brought up to date
// step by step, in one transaction. Never change a step that has been released: add one.
constexpr std::array<std::string_view, 1> kMigrations = {
    // 1: the first release.
    R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE outgoing(
  id INTEGER PRIMARY KEY,
  recipient TEXT NOT NULL,
  text TEXT NOT NULL,
  parts INTEGER NOT NULL,
  state INTEGER NOT NULL,
  accepted_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0,
  handle TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  told_waiting INTEGER NOT NULL DEFAULT 0);
CREATE INDEX outgoing_unsettled ON outgoing(id) WHERE state IN (0, 1, 2);
CREATE TABLE incoming(
  id INTEGER PRIMARY KEY,
  sender TEXT NOT NULL,
  text TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  taken_at INTEGER NOT NULL DEFAULT 0);
CREATE INDEX incoming_waiting ON incoming(id) WHERE taken_at = 0;
)sql",
};

// Spliced into SQL as text. It has to name the same states as isSettled() and the WHERE clause of
// outgoing_unsettled: SQLite uses a partial index only when the query's condition implies the
// index's own, and the counters assume that SQL and C++ agree.
constexpr char kUnsettled[] = "(0, 1, 2)";

// Compares primary result codes. An extended code such as SQLITE_IOERR_FSYNC (SQLITE_IOERR with
// more bits above the low eight) would reach the default, which is why open() masks its code with
// 0xff before throwing.
std::string advice(int code) {
  switch (code) {
    case SQLITE_FULL:
      return "the disk is full: free some space";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
      return "check that the file and its folder exist and that you may write them, or choose another "
             "folder with --state-dir";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "another pelnaxd uses it: end that one (pelnaxd quit on its bus), or give this one another "
             "folder with --state-dir";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "the file is damaged or no message store: move it away (it is not replaced or repaired by "
             "pelnaxd) and start again with an empty store, or restore it from a backup";
    case SQLITE_IOERR:
      return "the disk reported an error: check it";
    default:
      return "see the text above";
  }
}

// Sixty-four random bits as exactly 16 hex digits: the padding keeps leading zeros, so 0xabc
// becomes 0000000000000abc. migrate() stores one when it sets up a new file.
std::string randomIdentity() {
  const quint64 bits = QRandomGenerator::system()->generate64();
  return QString::number(bits, 16).rightJustified(16, QLatin1Char('0')).toStdString();
}

}  // namespace

std::u16string_view stateName(MessageState state) {
  switch (state) {
    case MessageState::Accepted:
      return u"accepted";
    case MessageState::HandedOver:
      return u"handed over";
    case MessageState::Waiting:
      return u"waiting to be retried";
    case MessageState::Sent:
      return u"sent";
    case MessageState::Failed:
      return u"failed";
    case MessageState::Uncertain:
      return u"uncertain";
    case MessageState::Delivered:
      return u"delivered";
    case MessageState::NotDelivered:
      return u"not delivered";
  }
  // list() casts the integer of a row to the enum unchecked, so a value outside the enumerators
  // ends up here.
  return u"unknown";
}

// Defined by exclusion: a state added to the enum counts as settled, and so may be pruned, until
// it is named here, in kUnsettled and in the partial index.
bool isSettled(MessageState state) {
  return state != MessageState::Accepted && state != MessageState::HandedOver && state != MessageState::Waiting;
}

// The order matters: migrate() needs the connection, and prepare() compiles statements against
// tables that migrate() may have just created. The three throw short texts, which are turned into
// one full sentence here.
MessageStore::MessageStore(StoreOptions options) : options_(std::move(options)) {
  try {
    open();
    migrate();
    prepare();
  } catch (const StoreError& e) {
    rethrow("cannot be opened", e);
  }
}

// Keeps the code of the original error, so a caller can still tell a busy store from a full disk
// after the text has been wrapped.
void MessageStore::rethrow(const char* doing, const StoreError& e) const {
  throw StoreError("The message store " + options_.path + " " + doing + ": " + e.what() + "; " + advice(e.code()) + ".",
                   e.code());
}

// Runs the callable and passes its result through. A StoreError comes out again with the store's
// path, what was being done and some advice; other exceptions pass unchanged. An error that is
// already a full sentence should be thrown outside it, as accept() does, or it is wrapped twice.
template <typename F>
auto MessageStore::guarded(const char* doing, F&& what) const -> decltype(what()) {
  try {
    return what();
  } catch (const StoreError& e) {
    rethrow(doing, e);
  }
}

void MessageStore::open() {
  const bool inMemory = options_.path == ":memory:";
  if (!inMemory) {
    const QString folder = QFileInfo(QString::fromStdString(options_.path)).absolutePath();
    // Only this user's: the messages are private.
    if (!QDir().mkpath(folder))
      throw StoreError("its folder " + folder.toStdString() + " cannot be made", SQLITE_CANTOPEN);
    // Applied at each open, also to a folder that existed before, and ahead of the lock and
    // database files being made in it.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  // Taken before SQLite touches the file, so a second daemon on the same path stops here with
  // SQLITE_BUSY and neither migrates nor prunes a store in use. A memory store has no file to
  // share.
  if (!inMemory) lock_ = store::FileLock(options_.path + ".lock");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(options_.path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it must still be closed.
  // Giving it to db_ before the check covers the throw below, which also reads the error text from
  // it.
  db_.reset(raw);
  if (rc != SQLITE_OK) throw StoreError(store::describe(raw, rc), rc & 0xff);
  sqlite3_extended_result_codes(db_.get(), 1);
  // Texts are UTF-16 everywhere in the gateway: stored as they are, without conversion (only
  // takes effect on a new file).
  store::execute(db_.get(), "PRAGMA encoding = 'UTF-16le';");
  // Small pages: a commit writes each page it changed to the log whole, and a message's
  // changes touch two or three.
  store::execute(db_.get(), "PRAGMA page_size = 1024;");
  Statement mode(db_.get(), "PRAGMA journal_mode = WAL;");
  mode.step();
  const std::string journal = mode.utf8(0);
  mode.reset();
  if (!inMemory && journal != "wal")
    throw StoreError("it cannot use a write-ahead log (journal mode " + journal + ")", SQLITE_CANTOPEN);
  // With a write-ahead log, FULL syncs the log at each commit, while NORMAL leaves syncing to
  // checkpoints: a power cut may then lose the latest commits, though the file stays consistent.
  store::execute(db_.get(), options_.syncEveryCommit ? "PRAGMA synchronous = FULL;" : "PRAGMA synchronous = NORMAL;");
  // The page cache the daemon's memory figures count on: 512 KiB at most, which the pages that
  // change (the newest rows and their indexes) fit in; the rest is the kernel's file cache.
  store::execute(db_.get(), "PRAGMA cache_size = -512;");
  if (!inMemory) {
    // Checkpoints (which wait for the disk) run on a thread of their own, never in a call.
    store::execute(db_.get(), "PRAGMA wal_autocheckpoint = 0;");
    // The checkpointer holds commits off for a moment when it starts a long log anew; a commit
    // waits for it in short steps instead of failing.
    sqlite3_busy_handler(db_.get(), &MessageStore::onBusy, nullptr);
    // A log that starts anew is cut back to the most it grows to between two such starts.
    store::execute(db_.get(),
                   "PRAGMA journal_size_limit = " +
                       std::to_string(std::int64_t{store::Checkpointer::kRestartFrames + 2000} * (1024 + 24)) + ";");
    const QString file = QString::fromStdString(options_.path);
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Created before the hook is set, because onCommit() uses checkpointer_ without a check.
    checkpointer_ = std::make_unique<store::Checkpointer>(options_.path);
    // SQLite implements its automatic checkpoints with this same hook, so setting
    // wal_autocheckpoint after this line would silently replace onCommit(), and the checkpointer
    // would no longer be poked.
    sqlite3_wal_hook(db_.get(), &MessageStore::onCommit, this);
  }
}

// SQLite calls this on the committing thread after each commit to the log, with the log's present
// length in pages. It does no more than compare numbers and poke, so the commit is not held up by
// copying.
int MessageStore::onCommit(void* self, sqlite3*, const char*, int pages) {
  // Every 4 MiB of log (1000 pages) is worth copying into the file; the log starts again from
  // its beginning once a checkpoint has copied all of it.
  auto* store = static_cast<MessageStore*>(self);
  // Notices that the log has started again. After a poke at 2010 pages nextPoke_ is 3010; if the
  // next commit reports 3 pages, 3 is below 2010 and the mark returns to 1000. Without this the
  // new log would grow to 3010 pages before the next poke.
  if (pages < store->nextPoke_ - 1000) store->nextPoke_ = 1000;
  if (pages >= store->nextPoke_) {
    // Counted from the present length, so while a checkpoint lags behind there is one poke per
    // 1000 further pages and not one per commit.
    store->nextPoke_ = pages + 1000;
    store->checkpointer_->poke();
  }
  // Another value would make the statement report an error although its commit has already
  // happened.
  return SQLITE_OK;
}

// `tries` is how often SQLite has already called this for the same lock. Returning 0 gives up, and
// the waiting statement fails with SQLITE_BUSY; 1 makes SQLite try again.
int MessageStore::onBusy(void*, int tries) {
  // 50 us steps for up to about two seconds: the checkpointer's hold is one small copy and its
  // sync; past that, the store is failing and the call says so.
  if (tries >= 40000) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  return 1;
}

MessageStore::~MessageStore() {
  // The checkpointer's connection goes before ours; then SQLite checkpoints what is left.
  checkpointer_.reset();
}

// user_version is 0 in a new file and otherwise the number of steps applied, so it is also the
// index of the first step still to run: at 0 with one step known, step 0 runs and the version
// becomes 1. A higher version than this daemon knows is refused before anything in the tables is
// changed.
void MessageStore::migrate() {
  Statement version(db_.get(), "PRAGMA user_version;");
  version.step();
  const std::int64_t have = version.integer(0);
  version.reset();
  if (have > static_cast<std::int64_t>(kMigrations.size()))
    throw StoreError("it was made by a newer pelnaxd (store version " + std::to_string(have) + ", this one knows " +
                         std::to_string(kMigrations.size()) + ")",
                     SQLITE_CANTOPEN);
  if (have == static_cast<std::int64_t>(kMigrations.size())) return;
  // The version number is part of the same transaction as the tables, so a failure halfway leaves
  // the old version with the old schema and the next start begins again from there.
  store::execute(db_.get(), "BEGIN IMMEDIATE;");
  try {
    for (std::size_t step = static_cast<std::size_t>(have); step < kMigrations.size(); ++step)
      store::execute(db_.get(), kMigrations[step]);
    store::execute(db_.get(), "PRAGMA user_version = " + std::to_string(kMigrations.size()) + ";");
    // Written for a new store alone; one brought up from a later version keeps the identity it
    // has.
    if (have == 0) {
      Statement identity(db_.get(), "INSERT INTO meta(key, value) VALUES ('identity', ?);");
      identity.bindUtf8(1, randomIdentity()).run();
    }
    store::execute(db_.get(), "COMMIT;");
  } catch (...) {
    // Called directly with its result ignored: SQLite may have rolled back by itself already, and
    // a failure here must not hide the error being rethrown.
    sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

// Loads the counters that accept(), update(), receive() and prune() keep up to date in memory,
// then compiles the statements they reuse. It writes nothing. The ids and marks are read first
// because the later counts are derived from them.
void MessageStore::prepare() {
  sqlite3* db = db_.get();
  // The key is pasted into the SQL, so this is for the fixed names used below. A missing key reads
  // as an empty string, which atoll turns into 0, as in a store whose outbox was not cleared yet.
  auto meta = [db](const char* key) {
    Statement s(db, std::string("SELECT value FROM meta WHERE key = '") + key + "';");
    return s.step() ? s.utf8(0) : std::string();
  };
  identity_ = meta("identity");
  clearedThrough_ = std::atoll(meta("cleared_through").c_str());
  auto number = [db](const std::string& sql) {
    Statement s(db, sql);
    s.step();
    return s.integer(0);
  };
  // Rows are counted once, when some are deleted (counted_rows at counted_through); every row
  // since has a higher id. So a start never scans a large store.
  const std::int64_t maxOut = number("SELECT coalesce(max(id), 0) FROM outgoing;");
  // The highest row may have been pruned, so the table alone could give an old id out again. Such
  // an id might lie at or below clearedThrough_, and the new message would count as cleared.
  // prune() records the highest id given for this purpose.
  const std::int64_t lastOut = std::max<std::int64_t>(maxOut, std::atoll(meta("last_outgoing_id").c_str()));
  // 0 stands for "no ids left" and makes accept() refuse.
  nextId_ = lastOut >= std::numeric_limits<std::int32_t>::max() ? 0 : static_cast<std::int32_t>(lastOut + 1);
  const std::string outCounted = meta("outgoing_counted");
  outgoingRows_ = outCounted.empty() ? static_cast<std::size_t>(number("SELECT count(*) FROM outgoing;"))
                                     : static_cast<std::size_t>(std::atoll(outCounted.c_str()) + maxOut -
                                                                std::atoll(meta("outgoing_counted_through").c_str()));
  const std::int64_t maxIn = number("SELECT coalesce(max(id), 0) FROM incoming;");
  const std::string inCounted = meta("incoming_counted");
  // With 40 rows counted through id 100 and a highest id of 130 now, there are 40 + 130 - 100 =
  // 70. This holds because SQLite gives a new incoming row the highest id plus one, and prune(),
  // which deletes rows, rewrites both numbers in the same transaction.
  incomingRows_ = inCounted.empty() ? static_cast<std::size_t>(number("SELECT count(*) FROM incoming;"))
                                    : static_cast<std::size_t>(std::atoll(inCounted.c_str()) + maxIn -
                                                               std::atoll(meta("incoming_counted_through").c_str()));
  // These use their partial indexes, which hold only what is unsettled or waiting.
  {
    Statement s(db, std::string("SELECT id FROM outgoing WHERE state IN ") + kUnsettled + ";");
    while (s.step()) unsettledIds_.insert(static_cast<std::int32_t>(s.integer(0)));
  }
  unsettledRows_ = unsettledIds_.size();
  incomingWaiting_ = static_cast<std::size_t>(number("SELECT count(*) FROM incoming WHERE taken_at = 0;"));
  // cleared_rows counts the rows up to the mark, settled or not, and those still unsettled are
  // taken off here. With 10 rows and 3 unsettled, 7 can be deleted; if one more settles before the
  // next start, 10 - 2 = 8 comes out right without update() having to write the count. This needs
  // clearedThrough_ and unsettledIds_ loaded first.
  const std::string throughRows = meta("cleared_rows");
  const std::size_t unsettledThrough = unsettledThroughCleared();
  const auto rowsThrough = static_cast<std::size_t>(std::atoll(throughRows.c_str()));
  clearedRows_ = rowsThrough > unsettledThrough ? rowsThrough - unsettledThrough : 0;

  // readOutgoing() fetches these by position, 0 for id to 11 for told_waiting, so the order here
  // and the numbers there must change together.
  const std::string columns =
      "id, recipient, text, parts, state, accepted_at, updated_at, attempts, next_attempt_at, handle, reason, "
      "told_waiting";
  insertOutgoing_ = Statement(db,
                              "INSERT INTO outgoing(id, recipient, text, parts, state, accepted_at, updated_at, "
                              "attempts) VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
  updateOutgoing_ = Statement(db,
                              "UPDATE outgoing SET state = ?, updated_at = ?, attempts = ?, next_attempt_at = ?, "
                              "handle = ?, reason = ?, told_waiting = ? WHERE id = ?;");
  selectOutgoing_ = Statement(db, "SELECT " + columns + " FROM outgoing WHERE id = ?;");
  selectUnsettled_ =
      Statement(db, "SELECT " + columns + " FROM outgoing WHERE state IN " + kUnsettled + " ORDER BY id;");
  // A cleared message stays in the outbox while it is unsettled; above the mark, settled ones are
  // shown too.
  selectPage_ = Statement(db, std::string("SELECT id, recipient, text FROM outgoing WHERE id >= ? AND (id > ? OR "
                                          "state IN ") +
                                  kUnsettled + ") ORDER BY id LIMIT ?;");
  insertIncoming_ = Statement(db, "INSERT INTO incoming(sender, text, received_at) VALUES (?, ?, ?);");
  // The condition on taken_at keeps the first time a message was taken and makes a second attempt
  // change no row, which markTaken() relies on for its count.
  takeIncoming_ = Statement(db, "UPDATE incoming SET taken_at = ? WHERE id = ? AND taken_at = 0;");
  selectWaiting_ = Statement(db,
                             "SELECT id, sender, text, received_at FROM incoming WHERE taken_at = 0 AND id > ? "
                             "ORDER BY id LIMIT ?;");
  setMeta_ = Statement(db,
                       "INSERT INTO meta(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
                       "excluded.value;");
  getMeta_ = Statement(db, "SELECT value FROM meta WHERE key = ?;");
  // The limit sits in a subquery because plain SQLite builds accept no LIMIT on DELETE itself.
  pruneCleared_ = Statement(db, std::string("DELETE FROM outgoing WHERE id IN (SELECT id FROM outgoing WHERE id <= ? "
                                            "AND state NOT IN ") +
                                    kUnsettled + " ORDER BY id LIMIT ?);");
  // Ids grow with the time of acceptance: the oldest settled messages are the lowest ids.
  oldestSettled_ = Statement(db, std::string("SELECT accepted_at FROM outgoing WHERE id > ? AND state NOT IN ") +
                                     kUnsettled + " ORDER BY id LIMIT 1;");
  // The age test stands outside the subquery: the lowest ids are picked first, up to the limit,
  // and those among them that are old enough are deleted. The work is thus bounded by the limit,
  // where a test inside would go on searching for old rows through the whole table.
  pruneOldOutgoing_ = Statement(db, std::string("DELETE FROM outgoing WHERE id IN (SELECT id FROM outgoing WHERE "
                                                "id > ? AND state NOT IN ") +
                                        kUnsettled + " ORDER BY id LIMIT ?) AND accepted_at < ?;");
  pruneOutgoingBeyond_ = Statement(db, std::string("DELETE FROM outgoing WHERE id IN (SELECT id FROM outgoing WHERE "
                                                   "id > ? AND state NOT IN ") +
                                           kUnsettled + " ORDER BY id LIMIT ?);");
  oldestTaken_ = Statement(db, "SELECT received_at FROM incoming WHERE taken_at <> 0 ORDER BY id LIMIT 1;");
  pruneOldIncoming_ = Statement(db,
                                "DELETE FROM incoming WHERE id IN (SELECT id FROM incoming WHERE taken_at <> 0 "
                                "ORDER BY id LIMIT ?) AND received_at < ?;");
  pruneIncomingBeyond_ = Statement(db,
                                   "DELETE FROM incoming WHERE id IN (SELECT id FROM incoming WHERE taken_at <> 0 "
                                   "ORDER BY id LIMIT ?);");
}

// Walks the ids in memory, so its cost grows with the unsettled messages and not with the table.
// prepare() and prune() use it to convert between cleared_rows as stored and clearedRows_, which
// leaves the unsettled ones out.
std::size_t MessageStore::unsettledThroughCleared() const {
  return static_cast<std::size_t>(std::count_if(unsettledIds_.begin(), unsettledIds_.end(),
                                                [this](std::int32_t id) { return id <= clearedThrough_; }));
}

// Expects a statement standing on a row of the `columns` list. It neither steps nor resets it;
// that is left to the caller.
OutgoingMessage MessageStore::readOutgoing(const Statement& s) const {
  OutgoingMessage m;
  m.id = static_cast<std::int32_t>(s.integer(0));
  m.recipient = s.text(1);
  m.text = s.text(2);
  m.parts = static_cast<std::int32_t>(s.integer(3));
  m.state = static_cast<MessageState>(s.integer(4));
  m.acceptedAt = s.integer(5);
  m.updatedAt = s.integer(6);
  m.attempts = static_cast<std::int32_t>(s.integer(7));
  m.nextAttemptAt = s.integer(8);
  m.handle = s.utf8(9);
  m.reason = s.text(10);
  m.toldWaiting = s.integer(11) != 0;
  return m;
}

// Writes the row first and changes the counters afterwards, so a failed insert leaves nextId_ and
// the counts as they were and the next message gets the same id.
OutgoingMessage MessageStore::accept(std::u16string_view recipient, std::u16string_view text, std::int32_t parts,
                                     std::int64_t now, MessageState state) {
  if (nextId_ == 0)
    throw StoreError("The message store " + options_.path + " has used up its message ids.", SQLITE_RANGE);
  OutgoingMessage m;
  m.id = nextId_;
  m.recipient = recipient;
  m.text = text;
  m.parts = parts;
  m.acceptedAt = m.updatedAt = now;
  // Apart from HandedOver, whatever state is passed in is recorded as Accepted. A message that
  // starts out handed over is already on its first attempt, hence 1 below.
  m.state = state == MessageState::HandedOver ? state : MessageState::Accepted;
  m.attempts = m.state == MessageState::HandedOver ? 1 : 0;
  guarded("cannot record the message", [&] {
    insertOutgoing_.bind(1, m.id)
        .bind(2, recipient)
        .bind(3, text)
        .bind(4, parts)
        .bind(5, static_cast<std::int64_t>(m.state))
        .bind(6, now)
        .bind(7, now)
        .bind(8, m.attempts)
        .run();
  });
  // After 2147483647 another increment would overflow; 0 makes the next call refuse instead.
  nextId_ = m.id == std::numeric_limits<std::int32_t>::max() ? 0 : m.id + 1;
  ++outgoingRows_;
  ++unsettledRows_;
  unsettledIds_.insert(m.id);
  return m;
}

// Rewrites the columns that change during sending; recipient, text, parts and the time of
// acceptance stay as accept() wrote them. The counters then follow the change between unsettled
// and settled.
void MessageStore::update(const OutgoingMessage& m) {
  bool changed = false;
  guarded("cannot record the message's state", [&] {
    updateOutgoing_.bind(1, static_cast<std::int64_t>(m.state))
        .bind(2, m.updatedAt)
        .bind(3, m.attempts)
        .bind(4, m.nextAttemptAt)
        .bindUtf8(5, m.handle)
        .bind(6, m.reason)
        .bind(7, m.toldWaiting ? 1 : 0)
        .bind(8, m.id)
        .run();
    // SQLite counts a matched row as changed even when its values stay the same, so 0 means that
    // no row has this id.
    changed = sqlite3_changes(db_.get()) > 0;
  });
  if (!changed) return;  // no such message (deleted after its retention)
  // The previous state is taken from the set in memory, which saves reading the row before each
  // update.
  const bool wasSettled = !unsettledIds_.contains(m.id);
  if (!wasSettled && isSettled(m.state)) {
    unsettledIds_.erase(m.id);
    --unsettledRows_;
    // The message has now left the outbox and prune() may delete it. With the mark at 20, message
    // 15 going from handed over to sent lowers unsettledRows_ by one and raises clearedRows_ by
    // one, while outgoingRows_ stays.
    if (m.id <= clearedThrough_) ++clearedRows_;
  } else if (wasSettled && !isSettled(m.state)) {
    unsettledIds_.insert(m.id);
    ++unsettledRows_;
    // The test for zero keeps the unsigned count from wrapping round to a huge number.
    if (m.id <= clearedThrough_ && clearedRows_ > 0) --clearedRows_;
  }
}

std::optional<OutgoingMessage> MessageStore::outgoing(std::int32_t id) const {
  return guarded("cannot be read", [&]() -> std::optional<OutgoingMessage> {
    selectOutgoing_.bind(1, id);
    std::optional<OutgoingMessage> found;
    if (selectOutgoing_.step()) found = readOutgoing(selectOutgoing_);
    // A statement left on a row keeps its read snapshot open, and a checkpoint cannot start the
    // log again while a reader still uses it. The row is therefore copied out first and the
    // statement reset before returning.
    selectOutgoing_.reset();
    return found;
  });
}

// Returns them by rising id, the earliest accepted first. The cleared mark plays no part: clearing
// the outbox does not stop a message that is still to be sent.
std::vector<OutgoingMessage> MessageStore::unsettled() const {
  return guarded("cannot be read", [&] {
    std::vector<OutgoingMessage> found;
    while (selectUnsettled_.step()) found.push_back(readOutgoing(selectUnsettled_));
    selectUnsettled_.reset();
    return found;
  });
}

OutboxPage MessageStore::page(std::int32_t fromId, std::size_t maxCount, std::size_t maxUnits) const {
  return guarded("cannot be read", [&] {
    OutboxPage page;
    // One more than asked for tells where the next page starts.
    selectPage_.bind(1, fromId).bind(2, clearedThrough_).bind(3, static_cast<std::int64_t>(maxCount) + 1);
    std::size_t units = 0;
    while (selectPage_.step()) {
      OutboxEntry entry{static_cast<std::int32_t>(selectPage_.integer(0)), selectPage_.text(1), selectPage_.text(2)};
      units += entry.recipient.size() + entry.text.size();
      // Asked for 2 entries with ids 5, 6 and 7 present, it reads all three, returns 5 and 6 and
      // sets nextId to 7, which is the next call's fromId. The first entry is exempt from
      // maxUnits: one long text would otherwise give an empty page that points to itself, and the
      // caller would get no further.
      if (page.entries.size() == maxCount || (!page.entries.empty() && units > maxUnits)) {
        page.nextId = entry.id;
        break;
      }
      page.entries.push_back(std::move(entry));
    }
    selectPage_.reset();
    return page;
  });
}

// Backends' keys live in the meta table beside the store's own, apart by their prefix.
namespace {
std::string backendKey(std::string_view key) { return "backend:" + std::string(key); }
}  // namespace

// An unknown key and a stored empty value both come back as an empty string, so a caller cannot
// tell them apart.
std::string MessageStore::backendValue(std::string_view key) const {
  return guarded("cannot be read", [&] {
    getMeta_.bindUtf8(1, backendKey(key));
    std::string value = getMeta_.step() ? getMeta_.utf8(0) : std::string();
    getMeta_.reset();
    return value;
  });
}

void MessageStore::setBackendValue(std::string_view key, std::string_view value) {
  guarded("cannot record the backend's state", [&] { setMeta_.bindUtf8(1, backendKey(key)).bindUtf8(2, value).run(); });
}

// Deletes nothing itself, which keeps it quick on a large store: it moves the mark up to the last
// id given, page() hides the settled messages at or below it, and prune() deletes them slice by
// slice. Unsettled ones stay visible and are still sent.
void MessageStore::clearOutbox() {
  const std::int64_t through = nextId_ == 0 ? std::numeric_limits<std::int32_t>::max() : nextId_ - 1;
  guarded("cannot record the cleared outbox", [&] {
    // Both values go in together: a new mark with an old row count would give prepare() a wrong
    // clearedRows_ at the next start.
    store::execute(db_.get(), "BEGIN IMMEDIATE;");
    try {
      setMeta_.bindUtf8(1, "cleared_through").bindUtf8(2, std::to_string(through)).run();
      setMeta_.bindUtf8(1, "cleared_rows").bindUtf8(2, std::to_string(outgoingRows_)).run();
      store::execute(db_.get(), "COMMIT;");
    } catch (...) {
      sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
      throw;
    }
  });
  // Set once the commit has succeeded, so after a failure memory still matches the file. With 12
  // rows of which 3 are unsettled, 9 are now due for deletion.
  clearedThrough_ = through;
  clearedRows_ = outgoingRows_ - unsettledRows_;
}

IncomingMessage MessageStore::receive(std::u16string_view sender, std::u16string_view text, std::int64_t now) {
  IncomingMessage m{0, std::u16string(sender), std::u16string(text), now, 0};
  guarded("cannot record the incoming message", [&] {
    insertIncoming_.bind(1, sender).bind(2, text).bind(3, now).run();
    // This is the id of the connection's latest insert, so no other insert may come between the
    // two lines.
    m.id = sqlite3_last_insert_rowid(db_.get());
  });
  ++incomingRows_;
  ++incomingWaiting_;
  return m;
}

void MessageStore::markTaken(std::int64_t id, std::int64_t now) {
  guarded("cannot record the taken message", [&] {
    // 0 means "not taken": a clock at the epoch still marks it.
    takeIncoming_.bind(1, std::max<std::int64_t>(now, 1)).bind(2, id).run();
    // An unknown id or a message taken before changes no row, and the count of waiting messages
    // stays right.
    if (sqlite3_changes(db_.get()) > 0) --incomingWaiting_;
  });
}

// `afterId` is exclusive: passing the last id of one batch fetches the next, and 0 starts with the
// oldest waiting message. Reading does not mark a message as taken; that is for markTaken().
std::vector<IncomingMessage> MessageStore::waitingIncoming(std::int64_t afterId, std::size_t limit) const {
  return guarded("cannot be read", [&] {
    std::vector<IncomingMessage> found;
    selectWaiting_.bind(1, afterId).bind(2, static_cast<std::int64_t>(limit));
    while (selectWaiting_.step())
      found.push_back(
          {selectWaiting_.integer(0), selectWaiting_.text(1), selectWaiting_.text(2), selectWaiting_.integer(3), 0});
    selectWaiting_.reset();
    return found;
  });
}

std::vector<ListedMessage> MessageStore::list(std::size_t offset, std::size_t count) const {
  return guarded("cannot be read", [&] {
    // Newest first by the time each was accepted or received: both tables are in that order by
    // id already, so the two newest-first runs are merged.
    const auto wanted = static_cast<std::int64_t>(offset + count);
    Statement out(db_.get(),
                  "SELECT id, recipient, text, state, accepted_at, updated_at, reason FROM outgoing ORDER BY id "
                  "DESC LIMIT ?;");
    Statement in(db_.get(), "SELECT id, sender, text, taken_at, received_at FROM incoming ORDER BY id DESC LIMIT ?;");
    // Each table may have to supply the whole result by itself, so both are read to offset +
    // count: for offset 2 and count 3, up to 5 rows each.
    out.bind(1, wanted);
    in.bind(1, wanted);
    bool haveOut = out.step(), haveIn = in.step();
    std::vector<ListedMessage> listed;
    std::size_t skipped = 0;
    while ((haveOut || haveIn) && listed.size() < count) {
      // At the same millisecond the incoming one is the newer (a loopback answer follows its message).
      const bool takeOut = haveOut && (!haveIn || out.integer(4) > in.integer(4));
      ListedMessage m;
      // The merge goes by the time of acceptance or receipt, but the entry carries the time of its
      // latest change, so the times in the result need not fall steadily.
      if (takeOut) {
        m = {true,
             out.integer(0),
             out.text(1),
             out.text(2),
             std::u16string(stateName(static_cast<MessageState>(out.integer(3)))),
             out.integer(5),
             out.text(6)};
        // Stepping replaces the current row, so it has to wait until the entry has been filled
        // from it.
        haveOut = out.step();
      } else {
        const std::int64_t taken = in.integer(3);
        m = {false,
             in.integer(0),
             in.text(1),
             in.text(2),
             taken ? u"taken by a window" : u"waiting for a window",
             taken ? taken : in.integer(4),
             {}};
        haveIn = in.step();
      }
      // The offset counts places in the merged order. It cannot be given to either query, since
      // how many of the skipped entries come from which table is known only while merging.
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      listed.push_back(std::move(m));
    }
    return listed;
  });
}

// Deletes up to `slice` outgoing and up to `slice` incoming rows in one transaction, and returns
// true when there may be more, so that the caller can spread a long clean-up over several short
// calls. Unsettled and waiting messages are not touched, however old.
bool MessageStore::prune(std::int64_t now, std::size_t slice) {
  return guarded("cannot delete old messages", [&] {
    const auto limit = static_cast<std::int64_t>(slice);
    const std::int64_t cutoff =
        now - std::chrono::duration_cast<std::chrono::milliseconds>(options_.retention.age).count();
    auto deleted = [this] { return static_cast<std::size_t>(sqlite3_changes(db_.get())); };
    // Binds its arguments to parameters 1, 2 and so on, and resets the statement before the
    // transaction begins. An empty result means that there is no candidate, and the age tests are
    // skipped.
    auto oldest = [](Statement& s, auto... binds) {
      int i = 1;
      ((s.bind(i++, binds)), ...);
      const std::optional<std::int64_t> at = s.step() ? std::optional<std::int64_t>(s.integer(0)) : std::nullopt;
      s.reset();
      return at;
    };
    // Settled messages still shown in the outbox: of 100 rows with 5 unsettled and 20 cleared, 75.
    // Cleared ones do not use up the number to be kept.
    const std::size_t settledShown = outgoingRows_ - unsettledRows_ - clearedRows_;
    const std::size_t taken = incomingRows_ - incomingWaiting_;
    const auto oldOut = oldest(oldestSettled_, clearedThrough_);
    const auto oldIn = oldest(oldestTaken_);
    const bool work = clearedRows_ > 0 || settledShown > options_.retention.messages ||
                      taken > options_.retention.messages || (oldOut && *oldOut < cutoff) || (oldIn && *oldIn < cutoff);
    // Leaves before a transaction is opened, so a call with nothing to do writes nothing to the
    // log.
    if (!work) return false;

    std::size_t goneOut = 0, goneIn = 0, goneCleared = 0;
    store::execute(db_.get(), "BEGIN IMMEDIATE;");
    try {
      if (clearedRows_ > 0) {
        pruneCleared_.bind(1, clearedThrough_).bind(2, limit).run();
        goneCleared = deleted();
      }
      // The outgoing deletions share one slice: with a slice of 100 and 30 cleared rows gone, at
      // most 70 old ones follow.
      if (goneCleared < slice && oldOut && *oldOut < cutoff) {
        pruneOldOutgoing_.bind(1, clearedThrough_)
            .bind(2, limit - static_cast<std::int64_t>(goneCleared))
            .bind(3, cutoff)
            .run();
        goneOut += deleted();
      }
      // Rows that went by age no longer count towards the number to be kept. With 75 shown, 10
      // gone and 50 kept, 65 are left and 15 are in excess. Without this step 25 would go, and too
      // few would remain.
      const std::size_t left = settledShown - std::min(settledShown, goneOut);
      if (goneCleared + goneOut < slice && left > options_.retention.messages) {
        const std::size_t excess = std::min(left - options_.retention.messages, slice - goneCleared - goneOut);
        pruneOutgoingBeyond_.bind(1, clearedThrough_).bind(2, static_cast<std::int64_t>(excess)).run();
        goneOut += deleted();
      }
      // Incoming messages have a slice of their own, so a large cleared outbox does not hold up
      // their deletion.
      if (oldIn && *oldIn < cutoff) {
        pruneOldIncoming_.bind(1, limit).bind(2, cutoff).run();
        goneIn += deleted();
      }
      const std::size_t takenLeft = taken - std::min(taken, goneIn);
      if (goneIn < slice && takenLeft > options_.retention.messages) {
        const std::size_t excess = std::min(takenLeft - options_.retention.messages, slice - goneIn);
        pruneIncomingBeyond_.bind(1, static_cast<std::int64_t>(excess)).run();
        goneIn += deleted();
      }
      // The counts as they are now, and the ids they count up to, so that a start need not scan;
      // and the highest id ever given, which a deleted row no longer shows.
      const std::size_t outRows = outgoingRows_ - goneCleared - goneOut;
      const std::size_t inRows = incomingRows_ - goneIn;
      setMeta_.bindUtf8(1, "last_outgoing_id")
          .bindUtf8(2, std::to_string(nextId_ == 0 ? std::numeric_limits<std::int32_t>::max() : nextId_ - 1))
          .run();
      setMeta_.bindUtf8(1, "outgoing_counted").bindUtf8(2, std::to_string(outRows)).run();
      Statement maxOut(db_.get(), "SELECT coalesce(max(id), 0) FROM outgoing;");
      maxOut.step();
      setMeta_.bindUtf8(1, "outgoing_counted_through").bindUtf8(2, std::to_string(maxOut.integer(0))).run();
      setMeta_.bindUtf8(1, "incoming_counted").bindUtf8(2, std::to_string(inRows)).run();
      Statement maxIn(db_.get(), "SELECT coalesce(max(id), 0) FROM incoming;");
      maxIn.step();
      setMeta_.bindUtf8(1, "incoming_counted_through").bindUtf8(2, std::to_string(maxIn.integer(0))).run();
      // Stored with the unsettled rows added back, the form prepare() expects. With 20 cleared, 15
      // gone and 3 unsettled below the mark, 5 + 3 = 8 is written, and the next start gets 8 - 3 =
      // 5.
      const std::size_t rowsThrough = clearedRows_ - std::min(clearedRows_, goneCleared);
      setMeta_.bindUtf8(1, "cleared_rows").bindUtf8(2, std::to_string(rowsThrough + unsettledThroughCleared())).run();
      store::execute(db_.get(), "COMMIT;");
    } catch (...) {
      sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
      throw;
    }
    // Fewer cleared rows than asked for were there: none remain, whatever was counted.
    clearedRows_ = goneCleared < slice ? 0 : clearedRows_ - std::min(clearedRows_, goneCleared);
    outgoingRows_ -= goneCleared + goneOut;
    incomingRows_ -= goneIn;
    const std::size_t gone = goneCleared + goneOut + goneIn;
    pruned_ += gone;
    // A full slice suggests that more is left. When the rows ran out exactly there, the caller
    // makes one further call, which finds no work and returns false.
    return gone >= slice;
  });
}

// Counts the log beside the file, since recent commits may be there alone until a checkpoint
// copies them. QFileInfo gives 0 for a missing file, so an absent log adds nothing.
std::uint64_t MessageStore::fileBytes() const {
  if (options_.path == ":memory:") return 0;
  const QString file = QString::fromStdString(options_.path);
  return static_cast<std::uint64_t>(QFileInfo(file).size() + QFileInfo(file + QStringLiteral("-wal")).size());
}

}  // namespace pelnax
