// SPDX-License-Identifier: MIT
#include "Outbox.h"

#include <algorithm>
#include <utility>

namespace pelnax {

namespace {

std::size_t unitsOf(const OutboxEntry& entry) { return entry.recipient.size() + entry.text.size(); }

}  // namespace

void Outbox::add(OutboxEntry entry) {
  const std::size_t units = unitsOf(entry);
  // Forgotten records are the oldest: they make room first, and are no eviction.
  while (retiredRecords_ > 0 && (entries_.size() + retiredRecords_ >= limits_.records ||
                                 units_ + retiredUnits_ + units > limits_.textUnits))
    releaseOldest();
  while (!entries_.empty() && entries_.size() >= limits_.records) dropOldest(evictedForRecords_);
  while (!entries_.empty() && units_ + units > limits_.textUnits) dropOldest(evictedForText_);
  // A record larger than the whole text cap is still kept: it is the newest, and alone.
  units_ += units;
  entries_.push_back(std::move(entry));
}

void Outbox::dropOldest(std::uint64_t& counter) {
  units_ -= unitsOf(entries_.front());
  entries_.pop_front();
  ++counter;
}

void Outbox::clear() {
  if (entries_.empty()) return;
  retiredRecords_ += entries_.size();
  retiredUnits_ += units_;
  // Moving a deque moves its blocks, not the records.
  retired_.push_back(std::exchange(entries_, {}));
  units_ = 0;
}

void Outbox::releaseOldest() {
  std::deque<OutboxEntry>& oldest = retired_.front();
  retiredUnits_ -= unitsOf(oldest.front());
  --retiredRecords_;
  oldest.pop_front();
  if (oldest.empty()) retired_.pop_front();
}

bool Outbox::releaseSome(std::size_t count) {
  for (; count > 0 && retiredRecords_ > 0; --count) releaseOldest();
  return retiredRecords_ > 0;
}

OutboxPage Outbox::page(std::int32_t fromId, std::size_t maxCount, std::size_t maxUnits) const {
  OutboxPage page;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), fromId,
                             [](const OutboxEntry& e, std::int32_t id) { return e.id < id; });
  std::size_t units = 0;
  for (; it != entries_.end() && page.entries.size() < maxCount; ++it) {
    units += unitsOf(*it);
    if (!page.entries.empty() && units > maxUnits) break;
    page.entries.push_back(*it);
  }
  if (it != entries_.end()) page.nextId = it->id;
  return page;
}

}  // namespace pelnax
