// SPDX-License-Identifier: MIT
// pelnaxd's command line, which drives the running daemon over the bus.
#include <gtest/gtest.h>

#include <QProcess>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "automation/Apartment.h"

using testing_support::EventRecorder;
using testing_support::PrivateBus;

namespace {

struct CommandResult {
  int status = -1;
  QString out, err;
};

CommandResult run(PrivateBus& bus, const QString& program, const QStringList& args) {
  QProcess process;
  process.setProcessEnvironment(bus.environment());
  process.start(program, args);
  CommandResult result;
  if (!process.waitForFinished(15000)) {
    process.kill();
    process.waitForFinished();
    return result;
  }
  result.status = process.exitCode();
  result.out = QString::fromUtf8(process.readAllStandardOutput());
  result.err = QString::fromUtf8(process.readAllStandardError());
  return result;
}

CommandResult pelnaxd(PrivateBus& bus, const QStringList& args) {
  return run(bus, PrivateBus::daemonProgram(), args);
}

// `gdbus call` of a gateway method, as a person tries the daemon from a terminal.
CommandResult gdbusCall(PrivateBus& bus, const QString& method, const QStringList& args) {
  return run(bus, QStringLiteral("gdbus"),
             QStringList{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("-d"),
                         QStringLiteral("org.telvra.Pelnax"), QStringLiteral("-o"),
                         QStringLiteral("/org/telvra/Pelnax"), QStringLiteral("-m"), method} +
                 args);
}

}  // namespace

TEST(DaemonCommandLine, SaysClearlyWhenNoDaemonIsRunning) {
  PrivateBus bus;
  for (const char* command : {"status", "outbox", "quit", "start"}) {
    const CommandResult run = pelnaxd(bus, {QString::fromUtf8(command)});
    EXPECT_EQ(run.status, 3) << command;
    EXPECT_TRUE(run.err.contains(QStringLiteral("no gateway daemon is running"))) << command;
  }
  EXPECT_TRUE(bus.daemonOwner().isEmpty()) << "a command must not start the daemon";
}

TEST(DaemonCommandLine, DrivesAndInspectsTheRunningDaemon) {
  automation::ApartmentScope apartment;
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon(), 0);
  QDBusConnection connection = bus.connect(QStringLiteral("client"));
  remote::GatewayOverSessionBus gateway(connection);
  EventRecorder a;
  a.client->Connect();

  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("start")}).status, 0);
  const CommandResult sent = pelnaxd(bus, {QStringLiteral("send"), QStringLiteral("+15550100123"),
                                 QStringLiteral("hello\r\nthere")});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out, QStringLiteral("Message id: 1\n"));
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("deliver"), QStringLiteral("+4930"), QStringLiteral("h\u00E9llo")}).status, 0);
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("raise-error"), QStringLiteral("5"), QStringLiteral("jam"),
                          QStringLiteral("7")}).status, 0);
  ASSERT_TRUE(a.waitForEvents(5));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"started", "sent i1",
                                               "received '+15550100123' 'hello\r\nthere'",
                                               "received '+4930' 'h\xC3\xA9llo'", "error i5 'jam' i7"}));

  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("outbox")}).out,
            QStringLiteral("1\t+15550100123\thello\\r\\nthere\n"));
  const CommandResult status = pelnaxd(bus, {QStringLiteral("status")});
  EXPECT_TRUE(status.out.contains(QStringLiteral("Service: started"))) << status.out.toStdString();
  EXPECT_TRUE(status.out.contains(QStringLiteral("Subscribers: 1"))) << status.out.toStdString();
  EXPECT_TRUE(status.out.contains(connection.baseService())) << status.out.toStdString();

  const CommandResult refused = pelnaxd(bus, {QStringLiteral("send"), QStringLiteral("abc"), QStringLiteral("x")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.contains(QStringLiteral("not a phone number")));
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("raise-error"), QStringLiteral("x"), QStringLiteral("y")}).status, 2);
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("frobnicate")}).status, 2);

  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("quit")}).status, 0);
  EXPECT_TRUE(testing_support::waitUntil([&] { return bus.daemonOwner().isEmpty(); }));
}

TEST(DaemonCommandLine, GenericToolsShowEachFailuresNameAndText) {
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon(), 0);
  const CommandResult badRecipient = gdbusCall(
      bus, QStringLiteral("org.telvra.Pelnax1.SendSms"), {QStringLiteral("<'abc'>"), QStringLiteral("<'x'>")});
  EXPECT_NE(badRecipient.status, 0);
  EXPECT_TRUE(badRecipient.err.contains(QStringLiteral(
      "GDBus.Error:org.telvra.Pelnax1.Error.InvalidArgument: The recipient is not a phone number")))
      << badRecipient.err.toStdString();
  const CommandResult unknownCookie =
      gdbusCall(bus, QStringLiteral("org.telvra.Pelnax1.Unadvise"), {QStringLiteral("12345")});
  EXPECT_TRUE(unknownCookie.err.contains(QStringLiteral(
      "GDBus.Error:org.telvra.Pelnax1.Error.NoSubscription: This connection has no subscription "
      "with cookie 12345.")))
      << unknownCookie.err.toStdString();
  const CommandResult sent = gdbusCall(bus, QStringLiteral("org.telvra.Pelnax1.StartServer"), {});
  EXPECT_EQ(sent.status, 0) << sent.err.toStdString();
}
