// SPDX-License-Identifier: MIT
// The daemon's message store on a disk that fills up (a small tmpfs of its own), and stores
// the daemon cannot open: it stops with a message naming the file, and never replaces it.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <set>
#include <string>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "SimulationTypes.h"
#include "SmallDisk.h"
#include "automation/Apartment.h"
#include "settings/DaemonSettings.h"

using automation::OleVariant;
using testing_support::DaemonControl;
using testing_support::EventRecorder;
using testing_support::PrivateBus;
using testing_support::SmallDisk;
using testing_support::waitUntil;
using namespace std::chrono_literals;

namespace {

QString stateOf(PrivateBus& bus, std::int32_t id) {
  return DaemonControl(bus.control())
      .call(pelnax::daemonInterface(), QStringLiteral("MessageState"), {id})
      .arguments()
      .value(0)
      .toString();
}

}  // namespace

// --- disk full ----------------------------------------------------------------------------------

// pelnaxd with its store on a 1 MiB disk of its own.
class StoreDiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    if (!disk.problem().isEmpty()) GTEST_SKIP() << disk.problem().toStdString();
  }

  bool startDaemon() {
    return disk.startDaemon(
        {QStringLiteral("--state-dir"), folder.path(), QStringLiteral("--first-retry"), QStringLiteral("1s")});
  }

  // SendSms: the id, or 0 with `error` set.
  std::int32_t send(EventRecorder& window, const std::u16string& text, std::string* error) {
    OleVariant to(std::u16string(u"+4930111222")), t(text);
    try {
      const OleVariant id = window.client->SendSms(to, t);
      return id.int32If() ? *id.int32If() : 0;
    } catch (const std::exception& e) {
      *error = e.what();
      return 0;
    }
  }

  automation::ApartmentScope apartment;
  PrivateBus bus{PrivateBus::writeConfig({})};
  remote::GatewayOverSessionBus gateway{bus.address(), remote::BusOptions{}};
  QTemporaryDir folder;
  SmallDisk disk{bus, folder.path(), 1024};
};

TEST_F(StoreDiskFullTest, SendSmsFailsClearlyWhileTheDiskIsFullAndNothingAcceptedIsLost) {
  ASSERT_TRUE(startDaemon());
  std::set<std::int32_t> accepted;
  {
    EventRecorder window;
    window.client->StartServer();
    std::string error;
    for (int i = 0; i < 5; ++i) {
      const std::int32_t id = send(window, u"before the disk filled " + std::u16string(1, u'0' + i), &error);
      ASSERT_GT(id, 0) << error;
      accepted.insert(id);
    }
    ASSERT_TRUE(waitUntil([&] { return window.lines.size() >= 6; })) << ::testing::PrintToString(window.lines);

    ASSERT_TRUE(disk.fill());
    // The write-ahead log may still hold room for a few commits: send until the store refuses.
    std::string refusal;
    for (int i = 0; i < 500 && refusal.empty(); ++i) {
      const std::int32_t id = send(window, u"while the disk is full", &refusal);
      if (id > 0) accepted.insert(id);
    }
    ASSERT_FALSE(refusal.empty()) << "SendSms never failed on a full disk";
    EXPECT_NE(refusal.find("messages.sqlite"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("the disk is full: free some space"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("not accepted"), std::string::npos) << refusal;

    // Space again: sending works at once, with the next id.
    ASSERT_TRUE(disk.freeSpace());
    const std::int32_t after = send(window, u"after space was freed", &error);
    ASSERT_GT(after, *accepted.rbegin()) << error;
    accepted.insert(after);
    // Messages whose hand-over could not be recorded go now.
    EXPECT_TRUE(waitUntil(
        [&] {
          return std::all_of(accepted.begin(), accepted.end(), [&](std::int32_t id) {
            const QString s = stateOf(bus, id);
            return s == u"sent" || s == u"uncertain";
          });
        },
        15s));
  }
  ASSERT_TRUE(bus.killDaemon());

  // A crash after all that, and a restart on the same disk: every accepted message is there,
  // and each ends sent or, if its report could not be recorded, uncertain.
  ASSERT_TRUE(startDaemon());
  EventRecorder window;
  window.client->StartServer();
  for (std::int32_t id : accepted) {
    EXPECT_TRUE(waitUntil([&] {
      const QString s = stateOf(bus, id);
      return s == u"sent" || s == u"uncertain";
    })) << "message "
        << id << ": " << stateOf(bus, id).toStdString();
  }
  std::string error;
  EXPECT_GT(send(window, u"after the restart", &error), *accepted.rbegin()) << error;
}

// --- stores that cannot be opened ---------------------------------------------------------------

struct Unopenable {
  const char* name;
  // Prepares `folder` (and may start a daemon on `other`); the --state-dir to give.
  std::function<QString(const QString& folder, PrivateBus& other)> prepare;
  const char* advice;  // what the message must say to do
};

void PrintTo(const Unopenable& c, std::ostream* os) { *os << c.name; }

class UnopenableStore : public ::testing::TestWithParam<Unopenable> {};

TEST_P(UnopenableStore, StopsTheDaemonWithAMessageNamingTheFileAndLeavesTheFileAlone) {
  const Unopenable c = GetParam();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  PrivateBus bus{PrivateBus::writeConfig({})};
  PrivateBus other{PrivateBus::writeConfig({})};
  const QString stateDir = c.prepare(folder.path(), other);
  ASSERT_FALSE(stateDir.isEmpty());
  const QString file = stateDir + QLatin1Char('/') + QLatin1String(pelnax::kStoreFileName);
  QFile before(file);
  const QByteArray contents = before.open(QIODevice::ReadOnly) ? before.readAll() : QByteArray();
  before.close();

  const PrivateBus::Run run = bus.run(PrivateBus::daemonProgram(), {QStringLiteral("--state-dir"), stateDir}, 20000);
  EXPECT_NE(run.status, 0) << run.err.toStdString();
  EXPECT_NE(run.status, -1) << "pelnaxd kept running";
  EXPECT_TRUE(run.err.contains(file)) << run.err.toStdString();
  EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.advice))) << run.err.toStdString();
  EXPECT_TRUE(bus.daemonOwner().isEmpty());
  QFile after(file);
  if (!contents.isEmpty()) {
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), contents) << "the store file was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnopenableStore,
    ::testing::Values(Unopenable{"NoStoreButAnotherFile",
                                 [](const QString& folder, PrivateBus&) {
                                   QFile garbage(folder + QLatin1Char('/') + QLatin1String(pelnax::kStoreFileName));
                                   if (!garbage.open(QIODevice::WriteOnly)) return QString();
                                   for (int i = 0; i < 200; ++i)
                                     garbage.write("these are not the messages you are looking for\n");
                                   return folder;
                                 },
                                 "move it away"},
                      Unopenable{
                          "UsedByADaemonOnAnotherBus",
                          [](const QString& folder, PrivateBus& other) {
                            return other.startDaemon({QStringLiteral("--state-dir"), folder}) != 0 ? folder : QString();
                          },
                          "another pelnaxd uses it"},
                      Unopenable{"FolderCannotBeMade",
                                 [](const QString& folder, PrivateBus&) {
                                   // A file where a folder of the path should be (root may write anywhere).
                                   QFile blocker(folder + QStringLiteral("/blocker"));
                                   if (!blocker.open(QIODevice::WriteOnly)) return QString();
                                   return folder + QStringLiteral("/blocker/state");
                                 },
                                 "cannot be made"}),
    [](const auto& info) { return std::string(info.param.name); });
