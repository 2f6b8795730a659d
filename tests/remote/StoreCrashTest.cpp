// SPDX-License-Identifier: MIT
// pelnaxd (simulator backend) killed at an arbitrary instant while a window sends as fast as
// it can, then started again on the same store: every id it answered is there and ends once,
// the message whose answer the crash took is not lost either, and ids are never reused.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QTemporaryDir>

#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "SimulationTypes.h"
#include "automation/Apartment.h"

using automation::OleVariant;
using testing_support::DaemonControl;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

struct StoredOutgoing {
  QString text;
  QString state;
};

// The outgoing messages the store lists, by id, page by page.
std::map<qlonglong, std::vector<StoredOutgoing>> storedOutgoing(PrivateBus& bus) {
  std::map<qlonglong, std::vector<StoredOutgoing>> found;
  for (uint offset = 0;;) {
    const QDBusMessage answer =
        DaemonControl(bus.control()).call(pelnax::daemonInterface(), QStringLiteral("Messages"), {offset, 1000u});
    if (answer.type() != QDBusMessage::ReplyMessage) return {};
    pelnax::registerSimulationTypes();
    QList<pelnax::MessageItem> items;
    answer.arguments().at(0).value<QDBusArgument>() >> items;
    const auto count = static_cast<uint>(items.size());
    for (const auto& m : items)
      if (m.outgoing) found[m.id].push_back({m.text, m.state});
    if (count < 1000) return found;
    offset += count;
  }
}

}  // namespace

class StoreCrashTest : public ::testing::TestWithParam<int> {
 protected:
  bool startDaemon() { return bus.startDaemon({QStringLiteral("--state-dir"), state.path()}) != 0; }

  automation::ApartmentScope apartment;
  PrivateBus bus{PrivateBus::writeConfig({})};
  remote::GatewayOverSessionBus gateway{bus.address(), remote::BusOptions{}};
  QTemporaryDir state;
};

TEST_P(StoreCrashTest, EveryMessageSentBeforeTheCrashEndsOnceAndIdsGoOn) {
  ASSERT_TRUE(state.isValid());
  ASSERT_TRUE(startDaemon());
  const qint64 pid = bus.daemonPid();
  std::map<std::int32_t, std::u16string> answered;
  int failedCalls = 0;
  {
    EventRecorder window;
    window.client->StartServer();
    // SIGKILL from another thread, whatever the daemon is doing at that instant, counted from the
    // first answer (a loaded machine may take longer than the delay for that one alone).
    std::optional<std::jthread> killer;
    for (int n = 0; n < 5000 && failedCalls == 0; ++n) {
      if (n == 1)
        killer.emplace([pid, delay = GetParam()] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          ::kill(static_cast<pid_t>(pid), SIGKILL);
        });
      const std::u16string text = u"burst " + QString::number(n).toStdU16String();
      OleVariant to(std::u16string(u"+4930777888")), t(text);
      try {
        const OleVariant id = window.client->SendSms(to, t);
        ASSERT_NE(id.int32If(), nullptr);
        ASSERT_TRUE(answered.emplace(*id.int32If(), text).second) << "id " << *id.int32If() << " answered twice";
      } catch (const std::exception&) {
        ++failedCalls;
      }
    }
  }
  ASSERT_EQ(failedCalls, 1) << "the daemon was not killed while sending";
  ASSERT_FALSE(answered.empty()) << "killed before the first message";
  ASSERT_TRUE(waitUntil([&] { return bus.daemonOwner().isEmpty(); }));

  ASSERT_TRUE(startDaemon());
  EventRecorder window;
  window.client->StartServer();
  const auto settled = [](const QString& s) { return s == u"sent" || s == u"uncertain"; };
  std::map<qlonglong, std::vector<StoredOutgoing>> stored;
  ASSERT_TRUE(waitUntil(
      [&] {
        stored = storedOutgoing(bus);
        return std::all_of(stored.begin(), stored.end(),
                           [&](const auto& m) { return settled(m.second.front().state); });
      },
      20s));
  // Each answered id is there once with its text; at most one more (the call the crash cut
  // off), right after the last answered one.
  for (const auto& [id, text] : answered) {
    ASSERT_EQ(stored.count(id), 1u) << "message " << id << " was lost";
    ASSERT_EQ(stored[id].size(), 1u);
    EXPECT_EQ(stored[id].front().text.toStdU16String(), text);
  }
  EXPECT_LE(stored.size(), answered.size() + 1);
  const std::int32_t last = answered.rbegin()->first;
  if (stored.size() > answered.size()) {
    EXPECT_EQ(stored.rbegin()->first, last + 1);
  }
  RecordProperty("answered", static_cast<int>(answered.size()));
  RecordProperty("stored", static_cast<int>(stored.size()));

  OleVariant to(std::u16string(u"+4930777888")), t(std::u16string(u"after the restart"));
  const OleVariant next = window.client->SendSms(to, t);
  ASSERT_NE(next.int32If(), nullptr);
  EXPECT_GT(*next.int32If(), stored.rbegin()->first) << "an id was used again";
}

// Milliseconds from the start of sending to the kill.
INSTANTIATE_TEST_SUITE_P(KilledAfter, StoreCrashTest, ::testing::Values(5, 40, 150, 400),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });
