// SPDX-License-Identifier: MIT
// The outbox's caps (oldest records leave first) and its pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "Outbox.h"

using pelnax::Outbox;
using pelnax::OutboxEntry;
using pelnax::OutboxLimits;

namespace {

// Fills outboxes with ascending ids and compares what remains, the text-unit total, the eviction
// counters and the pages with values worked out by hand. Clearing is tested as two stages: records
// vanish from all() and page() at once, while their storage stays counted in unreleased() until
// releaseSome() or the room needed by new records gives it back. The parameterized suites run one
// test body over a table of named cases. Comparing lists of ids instead of whole entries keeps the
// expectations short.
std::vector<std::int32_t> idsOf(const std::vector<OutboxEntry>& entries) {
  std::vector<std::int32_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// An outbox holding ids `first`..`last`, each with a recipient and text of one unit each.
Outbox filled(std::int32_t first, std::int32_t last, OutboxLimits limits = {}) {
  Outbox outbox(limits);
  // Recipient and text are one unit each, so a record counts 2 units and ids 1 to 5 make 10.
  // Nothing is added when `last` is below `first`.
  for (std::int32_t id = first; id <= last; ++id) outbox.add({id, u"1", u"x"});
  return outbox;
}

}  // namespace

TEST(OutboxCaps, TheOldestRecordsLeaveFirstAtTheRecordCap) {
  // Adding 4 pushes out 1 and adding 5 pushes out 2, which leaves 3 records of 2 units, 6 in all.
  // The text cap of 1000 is far off, so the text counter must stay at 0.
  const Outbox outbox = filled(1, 5, OutboxLimits{3, 1000});
  EXPECT_EQ(idsOf(outbox.all()), (std::vector{3, 4, 5}));
  EXPECT_EQ(outbox.evictedForRecords(), 2u);
  EXPECT_EQ(outbox.evictedForText(), 0u);
  EXPECT_EQ(outbox.textUnits(), 6u);
}

TEST(OutboxCaps, TheOldestRecordsLeaveFirstAtTheTextCapAndALargeRecordIsKeptAlone) {
  Outbox outbox(OutboxLimits{100, 10});
  outbox.add({1, u"12", u"abc"});   // 5 units
  outbox.add({2, u"12", u"abc"});   // 10
  outbox.add({3, u"1", u"a"});      // 12 > 10: record 1 leaves
  EXPECT_EQ(idsOf(outbox.all()), (std::vector{2, 3}));
  EXPECT_EQ(outbox.textUnits(), 7u);
  // This record has 21 units, more than the cap of 10 by itself, so 2 and 3 both leave. Together
  // with record 1 that makes 3 evictions for text.
  outbox.add({4, u"1", std::u16string(20, u'z')});
  EXPECT_EQ(idsOf(outbox.all()), (std::vector{4})) << "the newest stays even beyond the cap";
  EXPECT_EQ(outbox.evictedForText(), 3u);
  EXPECT_EQ(outbox.evictedForRecords(), 0u);
}

TEST(OutboxCaps, ClearingForgetsEveryRecordAtOnceAndGivesTheirStorageBackInSlices) {
  Outbox outbox = filled(1, 10);
  outbox.clear();
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(outbox.textUnits(), 0u);
  EXPECT_TRUE(outbox.page(1, 100, 1000).entries.empty());
  EXPECT_EQ(outbox.unreleased(), 10u) << "nothing is freed while the caller waits";
  // The result says whether storage is still waiting: 4 of 10 leaves 6, so true. Asking for 100
  // frees the remaining 6 and gives false, as does a call with nothing left.
  EXPECT_TRUE(outbox.releaseSome(4));
  EXPECT_EQ(outbox.unreleased(), 6u);
  EXPECT_FALSE(outbox.releaseSome(100));
  EXPECT_EQ(outbox.unreleased(), 0u);
  EXPECT_FALSE(outbox.releaseSome(1));
}

struct ClearCase {
  const char* name;
  OutboxLimits limits;
  std::int32_t cleared;            // records 1..cleared are added, then cleared
  std::vector<OutboxEntry> added;  // then these are added
  // Cleared records whose storage is still held once `added` is in.
  std::size_t unreleased;
  std::vector<std::int32_t> ids;
  std::uint64_t evicted;           // for either cap
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
  // struct's bytes.
  friend void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }
};

class ClearedRecords : public ::testing::TestWithParam<ClearCase> {};

TEST_P(ClearedRecords, CountAgainstTheCapsUntilTheirStorageIsGivenBack) {
  const ClearCase& c = GetParam();
  Outbox outbox = filled(1, c.cleared, c.limits);
  outbox.clear();
  for (const auto& entry : c.added) outbox.add(entry);
  EXPECT_EQ(outbox.unreleased(), c.unreleased);
  EXPECT_EQ(idsOf(outbox.all()), c.ids);
  // The two counters are summed because a case does not say which cap was at work. Cleared records
  // given back to make room are not evictions and must not show up here.
  EXPECT_EQ(outbox.evictedForRecords() + outbox.evictedForText(), c.evicted);
  // Live and cleared records share the record cap. The lower bound of 1 allows for a cap of 0,
  // since the newest record is kept.
  EXPECT_LE(outbox.size() + outbox.unreleased(), std::max<std::size_t>(c.limits.records, 1));
}

// With a cap of 3 and 3 cleared, adding 4 and 5 gives back two cleared records and leaves 1.
// Adding 6 uses up the last, so 7 has to evict 4. In the text case 2 cleared records of 2 units
// plus the new 6 come to exactly 10. The case names become test names, so they must be unique and
// hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClearedRecords,
    ::testing::Values(
        ClearCase{"RoomBelowTheCapsKeepsThemForLater", {10, 1000}, 3, {{4, u"1", u"x"}}, 3, {4}, 0},
        ClearCase{"TheRecordCapGivesThemBackFirst", {3, 1000}, 3, {{4, u"1", u"x"}, {5, u"1", u"x"}}, 1, {4, 5}, 0},
        ClearCase{"OnlyThenDoRecordsLeave",
                  {3, 1000},
                  3,
                  {{4, u"1", u"x"}, {5, u"1", u"x"}, {6, u"1", u"x"}, {7, u"1", u"x"}},
                  0,
                  {5, 6, 7},
                  1},
        // Records of 2 units: 5 fill the text cap; one of 6 units needs the room of 3.
        ClearCase{"TheTextCapGivesThemBackFirst", {100, 10}, 5, {{6, u"1", u"abcde"}}, 2, {6}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutboxCaps, ClearingTwiceKeepsTheStorageOfBothForLater) {
  Outbox outbox = filled(1, 3);
  outbox.clear();
  outbox.add({4, u"1", u"x"});
  outbox.add({5, u"1", u"x"});
  // The second clear adds its 2 records to the 3 still unreleased, giving 5; it must not replace
  // them.
  outbox.clear();
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(outbox.unreleased(), 5u);
  EXPECT_TRUE(outbox.releaseSome(4));
  EXPECT_FALSE(outbox.releaseSome(1));
  outbox.add({6, u"1", u"x"});
  EXPECT_EQ(idsOf(outbox.all()), (std::vector{6}));
}

struct PageCase {
  const char* name;
  std::int32_t fromId;
  std::size_t maxCount, maxUnits;
  std::vector<std::int32_t> ids;
  // The id to ask for next, or 0 when no record follows the page.
  std::int32_t nextId;
  friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
};

class OutboxPages : public ::testing::TestWithParam<PageCase> {};

// Records 11..20 (1..10 have left), 2 units each.
TEST_P(OutboxPages, HoldTheRecordsFromTheIdAskedForAndSayWhereTheNextBegins) {
  const Outbox outbox = filled(1, 20, OutboxLimits{10, 1000});
  const PageCase& c = GetParam();
  const pelnax::OutboxPage page = outbox.page(c.fromId, c.maxCount, c.maxUnits);
  EXPECT_EQ(idsOf(page.entries), c.ids);
  EXPECT_EQ(page.nextId, c.nextId);
}

// With 5 units allowed, 11 and 12 take 4 and 13 would make 6, so the page ends and names 13. A
// limit of 0 units still yields one record, so a walk always moves on; a count of 0 yields none
// and hands back the id asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutboxPages,
    ::testing::Values(PageCase{"FromAnIdThatHasLeft", 1, 3, 1000, {11, 12, 13}, 14},
                      PageCase{"FromTheMiddle", 15, 3, 1000, {15, 16, 17}, 18},
                      PageCase{"TheLastPage", 18, 5, 1000, {18, 19, 20}, 0},
                      PageCase{"BeyondTheNewest", 21, 5, 1000, {}, 0},
                      PageCase{"TextLimitEndsThePage", 11, 10, 5, {11, 12}, 13},
                      PageCase{"OneRecordEvenAboveTheTextLimit", 11, 10, 0, {11}, 12},
                      PageCase{"NoRecordsAsked", 12, 0, 1000, {}, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutboxPages, WalkingThePagesListsEveryRecordOnce) {
  // Ids 1 to 500 have left, so 2000 records remain: six pages of 300 and a last one of 200. Their
  // 4000 units stay far below both text limits, so the count alone ends a page.
  const Outbox outbox = filled(1, 2500, OutboxLimits{2000, 100000});
  std::vector<std::int32_t> seen;
  std::int32_t from = 1;
  do {
    const auto page = outbox.page(from, 300, 100000);
    for (const auto& e : page.entries) seen.push_back(e.id);
    from = page.nextId;
  } while (from != 0);
  // This has to stop the test on a mismatch, because front() and back() are undefined on an empty
  // vector.
  ASSERT_EQ(seen.size(), 2000u);
  EXPECT_EQ(seen.front(), 501);
  EXPECT_EQ(seen.back(), 2500);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}
