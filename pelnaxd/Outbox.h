// SPDX-License-Identifier: MIT
// The messages the gateway has accepted, oldest first, within a cap on records and on text:
// the oldest leave first when a new one would not fit. Adding is constant time (a deque grows
// by fixed-size blocks, never by copying what it holds), and a page is found by binary search.
// Clearing is constant time too: the cleared records' storage is given back a slice at a time
// (freeing 100,000 records at once holds the caller for 5-10 ms), and until then it counts
// against the caps as the oldest records, so the outbox never holds more than its caps allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace pelnax {

// A message the gateway has accepted for sending.
struct OutboxEntry {
  std::int32_t id = 0;
  std::u16string recipient;
  std::u16string text;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// How much the outbox keeps.
struct OutboxLimits {
  // Records kept at most.
  std::size_t records = 100000;
  // UTF-16 code units of recipients and texts kept at most (32 MiB).
  std::size_t textUnits = std::size_t{16} * 1024 * 1024;
};

// One page of the outbox: records with ids from the one asked for, and where the next begins.
struct OutboxPage {
  std::vector<OutboxEntry> entries;
  // The id the next page starts at; 0 when this page holds the newest record.
  std::int32_t nextId = 0;
};

class Outbox {
 public:
  explicit Outbox(OutboxLimits limits = {}) : limits_(limits) {}

  // Records `entry`, whose id is higher than every id recorded before, and lets the oldest
  // records leave until both caps hold.
  void add(OutboxEntry entry);
  // Forgets every record at once; their storage is given back by releaseSome(), or as new
  // records need the room.
  void clear();
  // Gives back the storage of up to `count` forgotten records, oldest first; true while more
  // remain.
  bool releaseSome(std::size_t count);
  // Forgotten records whose storage has not been given back yet, and their UTF-16 code units.
  std::size_t unreleased() const { return retiredRecords_; }
  std::size_t unreleasedTextUnits() const { return retiredUnits_; }
  // Up to `maxCount` records (at least one, if any is there) with ids from `fromId` on, and
  // together no more than `maxUnits` UTF-16 code units beyond the first record.
  OutboxPage page(std::int32_t fromId, std::size_t maxCount, std::size_t maxUnits) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const OutboxEntry& operator[](std::size_t i) const { return entries_[i]; }
  // Every record, oldest first (a copy).
  std::vector<OutboxEntry> all() const { return {entries_.begin(), entries_.end()}; }
  // UTF-16 code units of the recipients and texts held.
  std::size_t textUnits() const { return units_; }
  // Records that left early because the record cap, or the text cap, was reached.
  std::uint64_t evictedForRecords() const { return evictedForRecords_; }
  std::uint64_t evictedForText() const { return evictedForText_; }
  const OutboxLimits& limits() const { return limits_; }

 private:
  void dropOldest(std::uint64_t& counter);
  void releaseOldest();

  OutboxLimits limits_;
  std::deque<OutboxEntry> entries_;
  std::size_t units_ = 0;
  // What clear() forgot, by clear, oldest first, and how much of the caps it still takes.
  std::deque<std::deque<OutboxEntry>> retired_;
  std::size_t retiredRecords_ = 0;
  std::size_t retiredUnits_ = 0;
  std::uint64_t evictedForRecords_ = 0;
  std::uint64_t evictedForText_ = 0;
};

}  // namespace pelnax
