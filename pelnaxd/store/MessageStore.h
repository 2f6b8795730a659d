// SPDX-License-Identifier: MIT
// Every message the gateway accepted or received, and its fate, in one SQLite file (WAL mode),
// so that a crash or a restart at any instant loses nothing accepted and sends nothing twice.
// Each call below is one committed transaction: when it returns, the change is in the file.
// Only one daemon uses a store at a time (the file stays locked while it is open).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "FileLock.h"
#include "Sqlite.h"

namespace pelnax {

namespace store {
class Checkpointer;
}
using store::StoreError;

// Where an outgoing message stands. Stored as these numbers: never renumber.
enum class MessageState : std::int64_t {
  Accepted = 0,      // recorded; not yet handed to the backend
  HandedOver = 1,    // the backend has it and may be sending it
  Waiting = 2,       // temporary trouble: handed over again at its next attempt
  Sent = 3,          // it left (the modem sent it, the provider's centre accepted it)
  Failed = 4,        // it was not sent, for certain
  Uncertain = 5,     // it may have been sent: never sent again on its own
  Delivered = 6,     // the network reported it delivered to the phone
  NotDelivered = 7,  // it left, and the network reported that it could not deliver it
};

// The state as `pelnaxd messages` and the bus show it ("accepted", "handed over", ...).
std::u16string_view stateName(MessageState state);
// Whether the state is the message's fate (nothing more happens to it unless a late report
// comes): every state but Accepted, HandedOver and Waiting.
bool isSettled(MessageState state);

struct OutgoingMessage {
  std::int32_t id = 0;
  std::u16string recipient;
  std::u16string text;
  std::int32_t parts = 1;
  MessageState state = MessageState::Accepted;
  std::int64_t acceptedAt = 0;  // milliseconds since the epoch
  std::int64_t updatedAt = 0;
  std::int32_t attempts = 0;       // hand-overs so far
  std::int64_t nextAttemptAt = 0;  // Waiting: when it is handed over again
  std::string handle;              // what the backend needs to find it again after a restart
  std::u16string reason;           // why it waits, failed or is uncertain; the network's reason
  bool toldWaiting = false;        // the window has heard that it waits
};

struct IncomingMessage {
  std::int64_t id = 0;
  std::u16string sender;
  std::u16string text;
  std::int64_t receivedAt = 0;
  std::int64_t takenAt = 0;  // 0 while no subscriber has taken it
};

// One line of `pelnaxd messages`: an outgoing or an incoming message.
struct ListedMessage {
  bool outgoing = true;
  std::int64_t id = 0;
  std::u16string peer;  // recipient, or sender
  std::u16string text;
  std::u16string state;  // stateName(), or "waiting for a window" / "taken"
  std::int64_t at = 0;   // the last change
  std::u16string reason;
};

// A record of the outbox listing: id, recipient, text.
struct OutboxEntry {
  std::int32_t id = 0;
  std::u16string recipient;
  std::u16string text;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// One page of the outbox: records with ids from the one asked for, and where the next begins.
struct OutboxPage {
  std::vector<OutboxEntry> entries;
  // The id the next page starts at; 0 when this page holds the newest record.
  std::int32_t nextId = 0;
};

// How much the store keeps of messages whose fate is settled (outgoing) or that a subscriber
// took (incoming); the others are kept until then, whatever their number or age.
struct Retention {
  std::size_t messages = 100000;  // of each direction
  std::chrono::hours age{24 * 30};
};

struct StoreOptions {
  // The SQLite file; ":memory:" keeps nothing across restarts (the in-process gateway, tests).
  std::string path = ":memory:";
  // Commit with an fsync each time (SQLite's synchronous=FULL). Off (NORMAL), a power loss can
  // cost the last commits before it, never the store's consistency; a crash of the daemon alone
  // costs nothing either way.
  bool syncEveryCommit = false;
  Retention retention;
};

class MessageStore {
 public:
  // Opens (or makes) the store. Throws StoreError naming the file and what to do when it cannot
  // be opened: held by another daemon, not a store, damaged, read-only, or of a newer version.
  explicit MessageStore(StoreOptions options = {});
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  const std::string& path() const { return options_.path; }
  const StoreOptions& options() const { return options_; }
  // A random name of this store, made with it: tells its messages from those of other stores
  // (a delivery report's reference names it).
  const std::string& identity() const { return identity_; }

  // --- outgoing
  // The id the next accepted message gets; 0 once every positive 32-bit id has been used.
  // Ids are never reused for the life of the store.
  std::int32_t nextId() const { return nextId_; }
  // Records a message as Accepted under the next id. Throws StoreError (disk full, ...): then
  // nothing was recorded and the id is not used up.
  // `state` is Accepted, or HandedOver (with one attempt) for a message handed over at once:
  // one commit then records both.
  OutgoingMessage accept(std::u16string_view recipient, std::u16string_view text, std::int32_t parts, std::int64_t now,
                         MessageState state = MessageState::Accepted);
  // Writes the message's state and its fields that change (not recipient, text, times of
  // acceptance). Throws StoreError: then the stored message is as before.
  void update(const OutgoingMessage& message);
  std::optional<OutgoingMessage> outgoing(std::int32_t id) const;
  // Messages not settled yet (Accepted, HandedOver, Waiting), oldest first.
  std::vector<OutgoingMessage> unsettled() const;
  // The outbox: every message since the last clearOutbox(), and those not settled yet.
  OutboxPage page(std::int32_t fromId, std::size_t maxCount, std::size_t maxUnits) const;
  // Messages not settled yet.
  std::size_t unsettledCount() const { return unsettledRows_; }
  // Messages the outbox lists now.
  std::size_t outboxSize() const { return outgoingRows_ - clearedRows_; }
  // Leaves settled messages out of the outbox at once; prune() deletes them.
  void clearOutbox();

  // --- incoming
  // Records an incoming message, waiting for a subscriber. Throws StoreError.
  IncomingMessage receive(std::u16string_view sender, std::u16string_view text, std::int64_t now);
  // A subscriber has taken it.
  void markTaken(std::int64_t id, std::int64_t now);
  // Incoming messages no subscriber has taken yet, oldest first, at most `limit`, with ids
  // above `afterId`.
  std::vector<IncomingMessage> waitingIncoming(std::int64_t afterId, std::size_t limit) const;
  std::size_t incomingWaiting() const { return incomingWaiting_; }

  // --- what a backend keeps across restarts (the newest message taken from a phone's thread)
  // The value under the backend's `key`, or empty. Throws StoreError.
  std::string backendValue(std::string_view key) const;
  // Keeps `value` under the backend's `key`, committed. Throws StoreError: then the old value stays.
  void setBackendValue(std::string_view key, std::string_view value);

  // --- both
  // Messages of both directions, newest change first, from `offset` on.
  std::vector<ListedMessage> list(std::size_t offset, std::size_t count) const;
  // Deletes up to `slice` messages beyond the retention (by count or age) or cleared from the
  // outbox; true while more remain. Cheap when there is nothing to delete.
  bool prune(std::int64_t now, std::size_t slice);
  // Rows in the store, and those deleted by prune() so far.
  std::size_t outgoingRows() const { return outgoingRows_; }
  std::size_t incomingRows() const { return incomingRows_; }
  std::uint64_t pruned() const { return pruned_; }
  // The file's size on disk (with its write-ahead log), in bytes.
  std::uint64_t fileBytes() const;

 private:
  void open();
  void migrate();
  void prepare();
  // Runs `what`; a StoreError out of it gets the file's name and what to do.
  template <typename F>
  auto guarded(const char* doing, F&& what) const -> decltype(what());
  [[noreturn]] void rethrow(const char* doing, const StoreError& e) const;
  OutgoingMessage readOutgoing(const store::Statement& s) const;
  // Messages not settled yet whose ids are at or below clearOutbox()'s mark.
  std::size_t unsettledThroughCleared() const;
  // SQLite's word after each commit: the log's size in pages.
  static int onCommit(void* self, sqlite3* db, const char* name, int pages);
  static int onBusy(void* unused, int tries);

  StoreOptions options_;
  // Held while the store is open: a second daemon on the same store is refused at once.
  store::FileLock lock_;
  store::Database db_;
  std::unique_ptr<store::Checkpointer> checkpointer_;
  int nextPoke_ = 1000;  // the log's size in pages at which the checkpointer is told next
  // The messages not settled yet (at most the service's limit on them).
  std::unordered_set<std::int32_t> unsettledIds_;
  std::string identity_;
  std::int32_t nextId_ = 1;
  std::int64_t clearedThrough_ = 0;  // clearOutbox(): settled messages up to this id are hidden
  std::size_t outgoingRows_ = 0;
  std::size_t unsettledRows_ = 0;
  std::size_t clearedRows_ = 0;  // settled rows at or below clearedThrough_ not yet deleted
  std::size_t incomingRows_ = 0;
  std::size_t incomingWaiting_ = 0;
  std::uint64_t pruned_ = 0;

  // Statements are reset after each use: reading through them changes nothing one can see.
  mutable store::Statement insertOutgoing_, updateOutgoing_, selectOutgoing_, selectUnsettled_, selectPage_;
  mutable store::Statement insertIncoming_, takeIncoming_, selectWaiting_, selectList_;
  mutable store::Statement setMeta_, getMeta_;
  mutable store::Statement pruneCleared_, pruneOldOutgoing_, pruneOldIncoming_, pruneOutgoingBeyond_,
      pruneIncomingBeyond_, oldestSettled_, oldestTaken_;
};

}  // namespace pelnax
