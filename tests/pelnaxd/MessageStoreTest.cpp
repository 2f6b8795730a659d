// SPDX-License-Identifier: MIT
// The message store on a real file: what it keeps across reopening, ids, the outbox's pages,
// retention, and the stores it refuses to open.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "store/Checkpointer.h"
#include "store/MessageStore.h"

using pelnax::MessageState;
using pelnax::MessageStore;
using pelnax::OutboxEntry;
using pelnax::StoreError;
using pelnax::StoreOptions;

namespace {

// One day in milliseconds, 86400000, the unit of the store's time arguments. The LL suffix makes
// the calculation 64-bit from the start.
constexpr std::int64_t kDay = 24LL * 3600 * 1000;

std::vector<std::int32_t> idsOf(const std::vector<OutboxEntry>& entries) {
  std::vector<std::int32_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

class StoreFile : public ::testing::Test {
 protected:
  // Each call opens the same file, so a store opened earlier must be destroyed first. Tests do
  // that with an inner block or reset().
  std::unique_ptr<MessageStore> open(pelnax::Retention retention = {}) {
    StoreOptions options;
    options.path = path();
    options.retention = retention;
    return std::make_unique<MessageStore>(options);
  }
  // The "state" directory is not created by the fixture, so opening a store in a fresh directory
  // also has to create it.
  std::string path() const { return dir.filePath(QStringLiteral("state/messages.sqlite")).toStdString(); }
  // What opening the store says, or "" when it opens.
  std::string refusal() {
    // The store returned by open() is a temporary and closes at once, so a successful try leaves
    // the file free. Exceptions other than StoreError are not caught and fail the test.
    try {
      open();
      return {};
    } catch (const StoreError& e) {
      return e.what();
    }
  }

  QTemporaryDir dir;
};

// Reads the whole record, changes state and time, and writes it back, so attempts and handle keep
// their values. A failed ASSERT_TRUE leaves just this helper, and the test goes on with its own
// checks.
void settle(MessageStore& store, std::int32_t id, MessageState state, std::int64_t at) {
  auto m = store.outgoing(id);
  ASSERT_TRUE(m);
  m->state = state;
  m->updatedAt = at;
  store.update(*m);
}

}  // namespace

TEST_F(StoreFile, KeepsMessagesTheirStatesAndItsIdentityAcrossReopening) {
  std::string identity;
  {
    auto store = open();
    identity = store->identity();
    EXPECT_EQ(identity.size(), 16u);
    EXPECT_EQ(store->accept(u"+4930", u"first \U0001F600", 1, 1000).id, 1);
    EXPECT_EQ(store->accept(u"+4931", u"second", 1, 1001).id, 2);
    auto second = store->outgoing(2);
    // Left handed over on purpose: after reopening it must be the one message in unsettled(),
    // complete with the handle, while message 1, now sent, must not appear there.
    second->state = MessageState::HandedOver;
    second->attempts = 1;
    second->handle = "/org/freedesktop/ModemManager1/SMS/7";
    store->update(*second);
    settle(*store, 1, MessageState::Sent, 1002);
    store->receive(u"+4932", u"incoming\nline", 1003);
  }
  auto store = open();
  EXPECT_EQ(store->identity(), identity);
  // Ids 1 and 2 were given out before the file was closed, so counting goes on at 3.
  EXPECT_EQ(store->nextId(), 3);
  const auto unsettled = store->unsettled();
  ASSERT_EQ(unsettled.size(), 1u);
  EXPECT_EQ(unsettled[0].id, 2);
  EXPECT_EQ(unsettled[0].state, MessageState::HandedOver);
  EXPECT_EQ(unsettled[0].handle, "/org/freedesktop/ModemManager1/SMS/7");
  EXPECT_EQ(store->outgoing(1)->text, u"first \U0001F600");
  EXPECT_EQ(store->outgoing(1)->state, MessageState::Sent);
  const auto waiting = store->waitingIncoming(0, 10);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].text, u"incoming\nline");
  store->markTaken(waiting[0].id, 1004);
  EXPECT_EQ(store->incomingWaiting(), 0u);
  EXPECT_TRUE(store->waitingIncoming(0, 10).empty());
}

// Sends without a pause between them never leave the log fully copied, the moment at which it
// would start again by itself: it must still stay bounded, and everything must be in the file.
TEST_F(StoreFile, TheLogStaysBoundedUnderCommitsWithoutAPause) {
  // The log size in bytes at which a restart is due: a frame in SQLite's write-ahead log is a
  // 24-byte header and one page, here of 1024 bytes.
  constexpr std::int64_t kLimit = std::int64_t{pelnax::store::Checkpointer::kRestartFrames} * (1024 + 24);
  constexpr int kMessages = 25000;  // about six limits' worth of log
  // SQLite names the log after the database file with "-wal" added.
  const QString log = QString::fromStdString(path() + "-wal");
  std::int64_t largest = 0;
  {
    auto store = open();
    for (int n = 0; n < kMessages; ++n) {
      // Accepting and settling are two separate writes for each message, which makes the log grow
      // quickly.
      settle(*store, store->accept(u"+4930", u"a text of about forty characters, as most", 1, n).id, MessageState::Sent,
             n);
      // Looks at the size at every 200th message, so that the checks themselves put hardly any
      // pause between the commits.
      if (n % 200 == 0) largest = std::max<std::int64_t>(largest, QFileInfo(log).size());
    }
  }
  EXPECT_GT(largest, kLimit / 4) << "the log never grew: the test wrote too little";
  // Allows up to three times the limit, since the log may grow on until a restart succeeds. A log
  // that never restarted would reach about six times.
  EXPECT_LT(largest, 3 * kLimit);
  // Opens the file anew to show that all messages are in it and not just in the memory of the
  // store that wrote them.
  auto store = open();
  EXPECT_EQ(store->outgoingRows(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(store->outgoing(kMessages)->state, MessageState::Sent);
}

TEST_F(StoreFile, ABackendsValuesAreKeptAcrossReopeningApartFromTheStoresOwn) {
  std::string identity;
  {
    auto store = open();
    identity = store->identity();
    // A key that was never set reads as an empty string and is no error.
    EXPECT_EQ(store->backendValue("kdeconnect/phone/thread/7"), "");
    store->setBackendValue("kdeconnect/phone/thread/7", "1797662401665 100");
    // The second write to the same key replaces the first, so the later value is the one found
    // after reopening.
    store->setBackendValue("kdeconnect/phone/thread/7", "1797662402198 101 102");
    // A backend's key named like one of the store's own changes nothing of the store.
    store->setBackendValue("identity", "not the store's");
  }
  auto store = open();
  EXPECT_EQ(store->backendValue("kdeconnect/phone/thread/7"), "1797662402198 101 102");
  EXPECT_EQ(store->backendValue("identity"), "not the store's");
  EXPECT_EQ(store->identity(), identity);
}

TEST_F(StoreFile, TextsComeBackExactlyAsGivenEvenWhenTheyAreNotValidUtf16) {
  const std::u16string odd = std::u16string(u"lone ") + char16_t(0xD800) + u" surrogate" + char16_t(0) + u"nul";
  {
    auto store = open();
    store->accept(u"1", odd, 1, 0);
  }
  EXPECT_EQ(open()->outgoing(1)->text, odd);
}

TEST_F(StoreFile, IdsAreNeverReusedAfterTheirMessagesAreDeleted) {
  {
    auto store = open(pelnax::Retention{1, std::chrono::hours(24)});
    for (int n = 0; n < 5; ++n) settle(*store, store->accept(u"1", u"x", 1, 0).id, MessageState::Sent, 0);
    store->clearOutbox();
    // Each call deletes at most two rows and returns true while there may be more, so the loop
    // runs until nothing is left to delete.
    while (store->prune(kDay, 2)) {
    }
    EXPECT_EQ(store->outgoingRows(), 0u);
  }
  auto store = open();
  // Five ids were used and no row remains. Getting 6 shows that the last id is stored apart from
  // the messages.
  EXPECT_EQ(store->accept(u"1", u"y", 1, 0).id, 6);
}

TEST_F(StoreFile, ClearingHidesSettledMessagesAtOnceAndKeepsThoseStillUnderWay) {
  auto store = open();
  for (int n = 0; n < 4; ++n) store->accept(u"1", u"x", 1, 0);
  settle(*store, 1, MessageState::Sent, 0);
  // Failed counts as settled just like Sent, so clearing hides both. Messages 3 and 4 are still
  // merely accepted and stay visible.
  settle(*store, 2, MessageState::Failed, 0);
  store->clearOutbox();
  EXPECT_EQ(idsOf(store->page(1, 100, 1000).entries), (std::vector{3, 4}));
  EXPECT_EQ(store->outboxSize(), 2u);
  // Clearing affects what was there at the time: a message accepted afterwards is listed as usual.
  store->accept(u"1", u"x", 1, 0);
  EXPECT_EQ(idsOf(store->page(1, 100, 1000).entries), (std::vector{3, 4, 5}));
  // The limit of 100 is more than the two hidden rows, so one call deletes them and returns false.
  // Of five rows, three remain.
  EXPECT_FALSE(store->prune(0, 100));
  EXPECT_EQ(store->outgoingRows(), 3u);
}

TEST_F(StoreFile, RetentionDeletesSettledMessagesByAgeAndCountButNeverUnsettledOnes) {
  // Keeps at most two settled messages, none older than 24 hours. At 2 * kDay, messages 1 and 2 go
  // by age and 4 goes by count, while 5 and 6 are the newest two. Message 3 is as old as the first
  // two but unsettled, so it stays and takes no place from the others.
  auto store = open(pelnax::Retention{2, std::chrono::hours(24)});
  // 1, 2: old and settled; 3: old and still waiting; 4..6: new and settled.
  for (int n = 0; n < 3; ++n) store->accept(u"1", u"old", 1, 0);
  settle(*store, 1, MessageState::Sent, 0);
  // Uncertain counts as settled for retention, so this message is deleted by age like the sent
  // one.
  settle(*store, 2, MessageState::Uncertain, 0);
  for (int n = 0; n < 3; ++n) settle(*store, store->accept(u"1", u"new", 1, 2 * kDay).id, MessageState::Sent, 2 * kDay);
  store->receive(u"2", u"taken, old", 0);
  store->receive(u"2", u"waiting, old", 0);
  // Incoming messages have their own ids, so this is the first one received. Once taken it may be
  // deleted, while the second, equally old, must stay because nobody has taken it.
  store->markTaken(1, 1);
  while (store->prune(2 * kDay, 1)) {
  }
  EXPECT_EQ(idsOf(store->page(1, 100, 1000).entries), (std::vector{3, 5, 6}));
  ASSERT_EQ(store->waitingIncoming(0, 10).size(), 1u);
  EXPECT_EQ(store->incomingRows(), 1u);
  // Three outgoing messages, 1, 2 and 4, and one incoming message make the four.
  EXPECT_EQ(store->pruned(), 4u);
}

// A request for a page and what it must return. nextId is where the next page begins, or 0 when
// there is none.
struct PageCase {
  const char* name;
  std::int32_t from;
  std::size_t maxCount, maxUnits;
  std::vector<std::int32_t> ids;
  std::int32_t nextId;
  friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }
};

// StoreFile already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in Test a second time.
class OutboxPages : public StoreFile, public ::testing::WithParamInterface<PageCase> {};

TEST_P(OutboxPages, HoldRecordsFromTheIdAskedForWithinTheirCountAndText) {
  const PageCase& c = GetParam();
  auto store = open();
  for (int n = 0; n < 5; ++n) store->accept(u"1", u"xy", 1, 0);  // 3 units each
  const auto page = store->page(c.from, c.maxCount, c.maxUnits);
  EXPECT_EQ(idsOf(page.entries), c.ids);
  EXPECT_EQ(page.nextId, c.nextId);
}

// The number and the text both count towards the limit, 1 + 2 units. With 7 units, two records
// make 6 and a third would make 9, so the page ends and goes on at 3. With 1 unit the first record
// is returned all the same, as a caller following nextId would otherwise never get past it.
INSTANTIATE_TEST_SUITE_P(Store, OutboxPages,
                         ::testing::Values(PageCase{"all", 1, 100, 1000, {1, 2, 3, 4, 5}, 0},
                                           PageCase{"by count", 2, 2, 1000, {2, 3}, 4},
                                           PageCase{"by text", 1, 100, 7, {1, 2}, 3},
                                           PageCase{"one record even beyond the text", 3, 100, 1, {3}, 4},
                                           PageCase{"past the newest", 6, 100, 1000, {}, 0}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, so "by count" becomes "by_count". The cast to unsigned char is
                           // needed because isalnum is undefined for negative values.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(StoreFile, ListsBothDirectionsNewestFirst) {
  auto store = open();
  store->accept(u"+1", u"out one", 1, 10);
  store->receive(u"+2", u"in one", 20);
  store->accept(u"+3", u"out two", 1, 30);
  // The times 10, 20 and 30 alternate between the two directions, so listing one direction after
  // the other would give a different order.
  const auto listed = store->list(0, 10);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].text, u"out two");
  EXPECT_EQ(listed[1].text, u"in one");
  EXPECT_FALSE(listed[1].outgoing);
  EXPECT_EQ(listed[1].state, u"waiting for a window");
  EXPECT_EQ(listed[2].state, u"accepted");
  // Skips the newest entry and takes one, which must be the same "in one" as at index 1 of the
  // full list.
  const auto second = store->list(1, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, u"in one");
}

TEST_F(StoreFile, ASecondDaemonOnTheSameStoreIsRefusedWithWhatToDo) {
  auto first = open();
  const std::string why = refusal();
  // The message must name the file as well as the cause, so that whoever reads it knows which
  // store is meant.
  EXPECT_NE(why.find(path()), std::string::npos) << why;
  EXPECT_NE(why.find("another pelnaxd uses it"), std::string::npos) << why;
  // The file is held for as long as the first store lives, so it must be destroyed before the
  // second try can succeed.
  first.reset();
  EXPECT_EQ(refusal(), "") << "free again once the first has gone";
}

TEST_F(StoreFile, AFileThatIsNoStoreIsRefusedAndLeftAsItIs) {
  // No store has been opened in this test, so the directory has to be made before the file can be
  // written.
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("state"))));
  const QByteArray garbage(8192, 'x');
  {
    // The inner block closes the file and so writes out its contents before the store tries to
    // open it.
    QFile file(QString::fromStdString(path()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(garbage);
  }
  const std::string why = refusal();
  EXPECT_NE(why.find(path()), std::string::npos) << why;
  EXPECT_NE(why.find("move it away"), std::string::npos) << why;
  QFile file(QString::fromStdString(path()));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), garbage) << "never replaced";
}

TEST_F(StoreFile, AStoreOfANewerVersionIsRefused) {
  {
    // Makes a valid store first, so that the version number is the only thing wrong with the file
    // when it is opened again.
    auto store = open();
    store->accept(u"1", u"x", 1, 0);
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
    // Takes over the raw connection and closes it at the end of the block, before refusal() opens
    // the file.
    pelnax::store::Database db(raw);
    // user_version is a number that SQLite keeps in the file's header for the application's own
    // use. 99 stands for a layout later than the one this store knows.
    pelnax::store::execute(db.get(), "PRAGMA user_version = 99;");
  }
  const std::string why = refusal();
  EXPECT_NE(why.find("newer pelnaxd"), std::string::npos) << why;
}
