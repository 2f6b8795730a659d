// SPDX-License-Identifier: MIT
// pelnaxd's command line, which drives the running daemon over the bus.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "EventRecorder.h"
#include "GatewayOverSessionBus.h"
#include "PrivateBus.h"
#include "automation/Apartment.h"

using testing_support::EventRecorder;
using testing_support::PrivateBus;

namespace {

using CommandResult = PrivateBus::Run;

// The same program is both sides: with a command it acts as a client of the running daemon and
// ends, without one it becomes the daemon. A test that passes no command here counts on the
// settings being bad, so that the run ends.
CommandResult pelnaxd(PrivateBus& bus, const QStringList& args) { return bus.run(PrivateBus::daemonProgram(), args); }

// `gdbus call` of a gateway method, as a person tries the daemon from a terminal.
CommandResult gdbusCall(PrivateBus& bus, const QString& method, const QStringList& args) {
  // The method is given with its interface in front, and the method's own arguments come last,
  // written as GVariant text.
  return bus.run(QStringLiteral("gdbus"),
                 QStringList{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("-d"),
                             QStringLiteral("org.telvra.Pelnax"), QStringLiteral("-o"),
                             QStringLiteral("/org/telvra/Pelnax"), QStringLiteral("-m"), method} +
                     args);
}

}  // namespace

TEST(DaemonCommandLine, SaysClearlyWhenNoDaemonIsRunningAndHowToStartOne) {
  PrivateBus bus;
  struct Case {
    const char* command;
    bool saysHowToStart;
  };
  // Commands that only make sense with a daemon already there, quit and stop, must not suggest
  // starting one; status and outbox do.
  for (const Case& c : {Case{"status", true}, Case{"outbox", true}, Case{"quit", false}, Case{"stop", false}}) {
    const CommandResult run = pelnaxd(bus, {QString::fromUtf8(c.command)});
    // The tests tell the exit statuses apart: 0 for success, 1 when the daemon answered with a
    // failure, 2 for bad usage or settings, 3 when no daemon could be reached or started.
    EXPECT_EQ(run.status, 3) << c.command;
    EXPECT_TRUE(run.err.contains(QStringLiteral("no gateway daemon is running"))) << c.command;
    EXPECT_EQ(run.err.contains(QStringLiteral("'pelnaxd start' starts one")), c.saysHowToStart)
        << c.command << ": " << run.err.toStdString();
  }
  // Looked at after all four commands: a call that let the bus start the daemon on demand would
  // leave an owner behind.
  EXPECT_TRUE(bus.daemonOwner().isEmpty()) << "only start and send may start the daemon";
}

// As the window's first command does: the bus starts the daemon from its service file.
TEST(DaemonCommandLine, StartAndSendStartTheDaemonThroughTheBus) {
  struct Case {
    QStringList args;
    QString out;
  };
  // Both commands bring up the daemon, but only start also starts the SMS service. So send gets no
  // message id, says so on standard output and still exits with 0.
  const Case cases[] = {
      {{QStringLiteral("start")}, QString()},
      {{QStringLiteral("send"), QStringLiteral("+15550100123"), QStringLiteral("hi")},
       QStringLiteral("No message id: the SMS service is not started (subscribers got event 4)\n")},
  };
  for (const Case& c : cases) {
    // A new bus for each case, so that the second is not served by the daemon that the first one
    // started.
    PrivateBus bus;
    ASSERT_TRUE(bus.daemonOwner().isEmpty());
    const CommandResult run = pelnaxd(bus, c.args);
    EXPECT_EQ(run.status, 0) << c.args.join(u' ').toStdString() << ": " << run.err.toStdString();
    EXPECT_EQ(run.out, c.out);
    EXPECT_FALSE(bus.daemonOwner().isEmpty()) << "no daemon was started";
    const CommandResult status = pelnaxd(bus, {QStringLiteral("status")});
    // The state tells the two apart: after start the service runs, after send the daemon is there
    // with its service still stopped.
    EXPECT_TRUE(status.out.contains(c.args[0] == QStringLiteral("start") ? QStringLiteral("Service: started")
                                                                         : QStringLiteral("Service: stopped")))
        << status.out.toStdString();
  }
}

TEST(DaemonCommandLine, StartWithoutAnActivatableDaemonSaysItIsNotInstalled) {
  // The directory stays empty, so the bus finds no service file for the name. It is declared
  // before the bus and so removed only after the bus is gone.
  QTemporaryDir noServices;
  PrivateBus bus(PrivateBus::writeConfig(noServices.path()));
  const CommandResult run = pelnaxd(bus, {QStringLiteral("start")});
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(
      run.err.startsWith(QStringLiteral("pelnaxd: the gateway daemon is not installed for this session "
                                        "bus: no D-Bus service file provides org.telvra.Pelnax")))
      << run.err.toStdString();
}

// A daemon that cannot run is started the same way, and then says why to whoever asks.
TEST(DaemonCommandLine, StartWithAServiceThatFailsSaysWhereToLook) {
  QTemporaryDir services;
  QFile service(services.filePath(QStringLiteral("org.telvra.Pelnax.service")));
  ASSERT_TRUE(service.open(QIODevice::WriteOnly));
  // /bin/false exits at once without taking the name, so the bus has a service to start but the
  // start fails. That gives another message than having no service file at all.
  service.write("[D-BUS Service]\nName=org.telvra.Pelnax\nExec=/bin/false\n");
  service.close();
  // Made after the file is written and closed, so the bus finds the complete service file when it
  // starts.
  PrivateBus bus(PrivateBus::writeConfig(services.path()));
  const CommandResult run = pelnaxd(bus, {QStringLiteral("send"), QStringLiteral("+1555"), QStringLiteral("x")});
  EXPECT_EQ(run.status, 3);
  // Only the beginning is compared, because the reason that follows it is left open here.
  EXPECT_TRUE(run.err.startsWith(QStringLiteral("pelnaxd: the gateway daemon could not be started: ")))
      << run.err.toStdString();
  EXPECT_TRUE(run.err.contains(QStringLiteral("journalctl --user -u pelnaxd"))) << run.err.toStdString();
}

TEST(DaemonCommandLine, DrivesAndInspectsTheRunningDaemon) {
  // Declared first and therefore destroyed last, after the recorder, the gateway and the bus.
  automation::ApartmentScope apartment;
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon(), 0);
  remote::GatewayOverSessionBus gateway(bus.address());
  EventRecorder a;
  // Connected before any command runs, so the recorder sees the events from the first one on. It
  // is also the one subscriber that status is expected to list further down.
  a.client->Connect();

  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("start")}).status, 0);
  // The text holds a real carriage return and line feed. Events must carry them unchanged, while
  // the listings must print them as escapes.
  const CommandResult sent =
      pelnaxd(bus, {QStringLiteral("send"), QStringLiteral("+15550100123"), QStringLiteral("hello\r\nthere")});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.out, QStringLiteral("Message id: 1\n"));
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("deliver"), QStringLiteral("+4930"), QStringLiteral("h\u00E9llo")}).status, 0);
  EXPECT_EQ(
      pelnaxd(bus, {QStringLiteral("raise-error"), QStringLiteral("5"), QStringLiteral("jam"), QStringLiteral("7")})
          .status,
      0);
  ASSERT_TRUE(a.waitForEvents(5));
  // Sending gives two events, the report that message 1 was sent and its return as an incoming
  // message. The é is written as its two UTF-8 bytes, C3 A9, because the recorder keeps plain byte
  // strings.
  EXPECT_EQ(a.lines, (std::vector<std::string>{"started", "sent i1", "received '+15550100123' 'hello\r\nthere'",
                                               "received '+4930' 'h\xC3\xA9llo'", "error i5 'jam' i7"}));

  // One line for each message with tabs between the fields. The line break inside the text is
  // shown as \\r\\n in letters, or the entry would spread over two lines.
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("outbox")}).out, QStringLiteral("1\t+15550100123\thello\\r\\nthere\n"));
  // Newest first: the two incoming messages (taken by the window), then the one sent.
  const QStringList listed = pelnaxd(bus, {QStringLiteral("messages")}).out.split(u'\n', Qt::SkipEmptyParts);
  // Asserted, not merely expected, because the checks below index the list up to 2.
  ASSERT_EQ(listed.size(), 3) << listed.join(u'\n').toStdString();
  // Matched from a tab on, so whatever stands in front of the direction is left open. Incoming and
  // outgoing messages are numbered separately: this is in 2, and the one sent is out 1.
  EXPECT_TRUE(listed[0].contains(QStringLiteral("\tin  2\tfrom +4930\ttaken by a window\th\u00E9llo")))
      << listed[0].toStdString();
  EXPECT_TRUE(listed[1].contains(QStringLiteral("\tin  1\tfrom +15550100123\ttaken by a window\thello\\r\\nthere")))
      << listed[1].toStdString();
  EXPECT_TRUE(listed[2].contains(QStringLiteral("\tout 1\tto +15550100123\tsent\thello\\r\\nthere")))
      << listed[2].toStdString();
  // With the arguments 1 and 2 the listing shrinks to a single line, the oldest of the three,
  // printed exactly as in the full listing.
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("messages"), QStringLiteral("1"), QStringLiteral("2")})
                .out.split(u'\n', Qt::SkipEmptyParts),
            QStringList{listed[2]});
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("messages"), QStringLiteral("many")}).status, 2);
  const CommandResult status = pelnaxd(bus, {QStringLiteral("status")});
  EXPECT_TRUE(status.out.contains(QStringLiteral("Service: started"))) << status.out.toStdString();
  EXPECT_TRUE(status.out.contains(QStringLiteral("Subscribers: 1"))) << status.out.toStdString();
  // The subscriber is named by its unique name on the bus, so a user can tell which connection it
  // is.
  EXPECT_TRUE(status.out.contains(gateway.uniqueName())) << status.out.toStdString();

  const CommandResult refused = pelnaxd(bus, {QStringLiteral("send"), QStringLiteral("abc"), QStringLiteral("x")});
  // The command line is well formed and the daemon turns the recipient down, hence 1. The two
  // commands below fail on their own arguments and give 2.
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.contains(QStringLiteral("not a phone number")));
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("raise-error"), QStringLiteral("x"), QStringLiteral("y")}).status, 2);
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("frobnicate")}).status, 2);

  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("quit")}).status, 0);
  // Polled, because the daemon may still be ending when the quit command returns.
  EXPECT_TRUE(testing_support::waitUntil([&] { return bus.daemonOwner().isEmpty(); }));
}

TEST(DaemonCommandLine, GenericToolsShowEachFailuresNameAndText) {
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon(), 0);
  // The angle brackets make each argument a variant in GVariant text, which is what SendSms takes.
  const CommandResult badRecipient = gdbusCall(bus, QStringLiteral("org.telvra.Pelnax1.SendSms"),
                                               {QStringLiteral("<'abc'>"), QStringLiteral("<'x'>")});
  EXPECT_NE(badRecipient.status, 0);
  // gdbus puts the D-Bus error name in front of the text, so this checks both: programs go by the
  // name, people read the text.
  EXPECT_TRUE(badRecipient.err.contains(
      QStringLiteral("GDBus.Error:org.telvra.Pelnax1.Error.InvalidArgument: The recipient is not a phone number")))
      << badRecipient.err.toStdString();
  // Each gdbus call is a process with a connection of its own, so this one cannot own any
  // subscription, whatever the number.
  const CommandResult unknownCookie =
      gdbusCall(bus, QStringLiteral("org.telvra.Pelnax1.Unadvise"), {QStringLiteral("12345")});
  EXPECT_TRUE(unknownCookie.err.contains(
      QStringLiteral("GDBus.Error:org.telvra.Pelnax1.Error.NoSubscription: This connection has no subscription "
                     "with cookie 12345.")))
      << unknownCookie.err.toStdString();
  const CommandResult sent = gdbusCall(bus, QStringLiteral("org.telvra.Pelnax1.StartServer"), {});
  EXPECT_EQ(sent.status, 0) << sent.err.toStdString();
}
namespace {

// Unusual enough that finding it in any output can only mean the settings were leaked there.
const QString kPassword = QStringLiteral("Pa55-w0rd_marker");

// Writes pelnaxd.conf for the daemons on `bus`, with `mode`.
void writeSettings(PrivateBus& bus, const QByteArray& content, QFileDevice::Permissions mode) {
  const QString dir = bus.configHome() + QStringLiteral("/pelnaxd");
  // A failed assertion leaves only this helper, not the test that called it; the test goes on with
  // its failure recorded.
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile file(dir + QStringLiteral("/pelnaxd.conf"));
  // Truncating lets a later call replace the settings of a daemon that is already running, as the
  // tests that correct a bad setting do.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(content);
  file.close();
  // Set outright, because the mode the file was created with depends on the umask.
  ASSERT_TRUE(file.setPermissions(mode));
}

// Mode 600 in the usual notation; kReadable below adds reading for group and others, which makes
// 644.
const QFileDevice::Permissions kPrivate = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions kReadable = kPrivate | QFileDevice::ReadGroup | QFileDevice::ReadOther;

}  // namespace

TEST(DaemonCommandLine, HelpAndVersionPrintAndSucceed) {
  PrivateBus bus;
  const CommandResult help = pelnaxd(bus, {QStringLiteral("--help")});
  EXPECT_EQ(help.status, 0);
  // A sample from each section: the usage line, options with their placeholders, commands with
  // required and optional arguments, and the exit statuses.
  for (const char* part : {"Usage: pelnaxd [OPTIONS] [COMMAND [ARGS...]]\n", "--config-dir <DIR>", "--backend <NAME>",
                           "--kannel-user <NAME>", "--callback-listen <HOST:PORT>", "raise-error CODE TEXT [PARAM]",
                           "send RECIPIENT TEXT", "Exit status: 0 success"})
    EXPECT_TRUE(help.out.contains(QString::fromUtf8(part))) << part;
  // Help that was asked for belongs on standard output; the error stream stays empty so that the
  // text can be piped.
  EXPECT_TRUE(help.err.isEmpty());
  for (const char* flag : {"--version", "-v"}) {
    const CommandResult version = pelnaxd(bus, {QString::fromUtf8(flag)});
    EXPECT_EQ(version.status, 0) << flag;
    EXPECT_EQ(version.out, QStringLiteral("pelnaxd " TELVRA_VERSION "\n")) << flag;
  }
  EXPECT_TRUE(bus.daemonOwner().isEmpty()) << "--help and --version start no daemon";
}

TEST(DaemonCommandLine, TheManualDescribesEveryOptionAndCommandTheHelpNames) {
  PrivateBus bus;
  const CommandResult help = pelnaxd(bus, {QStringLiteral("--help")});
  ASSERT_EQ(help.status, 0);
  // The manual's path is compiled in, so the test reads the source text and needs no installed
  // manual.
  QFile source(QStringLiteral(TELVRA_PELNAXD_MANUAL));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << TELVRA_PELNAXD_MANUAL;
  const QString manual = QString::fromUtf8(source.readAll());
  QStringList named;
  // Options: "  -v, --version ..." or "  --backend <NAME> ..."; wrapped lines start deeper.
  const QRegularExpression option(QStringLiteral("^ +(?:-\\w, )?(--[a-z-]+)"), QRegularExpression::MultilineOption);
  // Only the long name is captured: \"  -v, --version\" gives --version.
  for (auto it = option.globalMatch(help.out); it.hasNext();) named << it.next().captured(1);
  // Commands: the lines of their section that start two columns in ("start | stop" names two).
  const qsizetype commands = help.out.indexOf(QStringLiteral("\nCommands"));
  // Without the heading the position would be -1 and the section below would be cut from the start
  // of the help, so the test stops here.
  ASSERT_GE(commands, 0) << help.out.toStdString();
  // Skips the line break in front of the heading and keeps the text up to the first blank line, so
  // that the lines of later sections are not taken for commands.
  const QString section = help.out.mid(commands + 1).section(QStringLiteral("\n\n"), 0, 0);
  const QRegularExpression command(QStringLiteral("^  ([a-z][a-z-]*)(?: \\| ([a-z-]+))?"),
                                   QRegularExpression::MultilineOption);
  int commandCount = 0;
  for (auto it = command.globalMatch(section); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    // The second name is there only for a pair: \"start | stop\" adds start and stop, while a
    // single command leaves group 2 empty and is skipped.
    for (int i = 1; i <= 2; ++i) {
      if (m.captured(i).isEmpty()) continue;
      named << m.captured(i);
      ++commandCount;
    }
  }
  // Lower limits on what was found: if the help's layout changed so that a pattern matched
  // nothing, the loop below would have nothing to check and would pass.
  EXPECT_GE(named.size() - commandCount, 11) << "options found in --help";
  EXPECT_GE(commandCount, 9) << "commands found in --help";
  // The name is looked for between asterisks, as the manual marks it up, so that \"start\" is not
  // satisfied by \"started\" somewhere in the prose.
  for (const QString& name : named)
    EXPECT_TRUE(manual.contains(QLatin1Char('*') + name + QLatin1Char('*')))
        << name.toStdString() << " is missing from the manual";
}

TEST(DaemonCommandLine, BadUsageExitsWithStatus2BeforeLookingForADaemon) {
  // No daemon is started on this bus: a command that looked for one first would end with 3, so 2
  // shows that the arguments are checked before that.
  PrivateBus bus;
  // The fourth case has a valid option with a valid value; it is refused because it configures the
  // daemon and a command was given as well.
  const std::vector<std::pair<QStringList, QString>> cases{
      {{QStringLiteral("--bogus")}, QStringLiteral("pelnaxd: Unknown option 'bogus'.")},
      {{QStringLiteral("--callback-timeout"), QStringLiteral("soon")},
       QStringLiteral("pelnaxd: --callback-timeout needs a positive number of milliseconds")},
      {{QStringLiteral("--backend")}, QStringLiteral("pelnaxd: Missing value after '--backend'.")},
      {{QStringLiteral("--backend"), QStringLiteral("kannel"), QStringLiteral("status")},
       QStringLiteral("pelnaxd: --backend applies to the daemon itself, not to the status command")},
      {{QStringLiteral("frobnicate")}, QStringLiteral("pelnaxd: unknown command frobnicate")},
      {{QStringLiteral("status"), QStringLiteral("now")},
       QStringLiteral("pelnaxd: wrong number of arguments for status")},
      {{QStringLiteral("raise-error"), QStringLiteral("x"), QStringLiteral("y")},
       QStringLiteral("pelnaxd: CODE and PARAM must be 32-bit integers")},
  };
  for (const auto& [args, message] : cases) {
    const CommandResult run = pelnaxd(bus, args);
    EXPECT_EQ(run.status, 2) << args.join(QLatin1Char(' ')).toStdString();
    // The whole error output is compared, so one line with the reason and one with the hint is all
    // that may appear.
    EXPECT_EQ(run.err, message + QStringLiteral("\nTry 'pelnaxd --help'.\n"))
        << args.join(QLatin1Char(' ')).toStdString();
  }
}

TEST(DaemonCommandLine, ArgumentsAfterTheCommandAreTheCommandsEvenWhenTheyLookLikeOptions) {
  PrivateBus bus;
  ASSERT_NE(bus.startDaemon(), 0);
  testing_support::DaemonControl control(bus.control());
  ASSERT_EQ(pelnaxd(bus, {QStringLiteral("start")}).status, 0);
  // Here --version is the text to send. Taken as an option it would print the version, exit with 0
  // too and send nothing, so the outbox is checked as well.
  const CommandResult sent =
      pelnaxd(bus, {QStringLiteral("send"), QStringLiteral("+4930"), QStringLiteral("--version")});
  EXPECT_EQ(sent.status, 0) << sent.err.toStdString();
  EXPECT_EQ(control.outbox(), (std::vector{pelnax::OutboxEntry{1, u"+4930", u"--version"}}));
  // The same holds for a negative number: -5 is the code and not an unknown option.
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("raise-error"), QStringLiteral("-5"), QStringLiteral("x")}).status, 0);
}

TEST(DaemonCommandLine, ABadSettingStopsTheDaemonWithStatus2AndAMessageNamingIt) {
  PrivateBus bus;
  writeSettings(bus, "[gateway]\nbackend=fax\n", kPrivate);
  // No command, so this is the daemon itself started by hand. It returns only because the bad
  // setting stops it.
  const CommandResult run = pelnaxd(bus, {});
  EXPECT_EQ(run.status, 2);
  // The message names the section, the key, the value and every value that would be accepted.
  EXPECT_EQ(run.err, QStringLiteral("pelnaxd: [gateway] backend \"fax\" is not one of simulator, "
                                    "modemmanager, kannel, kdeconnect\n"));
  // A value from the command line is reported by its option and not by a settings key. It is
  // checked even though the simulator is the chosen backend.
  const CommandResult option = pelnaxd(
      bus, {QStringLiteral("--backend"), QStringLiteral("simulator"), QStringLiteral("--modem"), QStringLiteral("/x")});
  EXPECT_EQ(option.status, 2);
  EXPECT_TRUE(option.err.startsWith(QStringLiteral("pelnaxd: --modem \"/x\" is not a modem's object path")))
      << option.err.toStdString();
  EXPECT_TRUE(bus.daemonOwner().isEmpty());
}

// Started by the bus, nobody would read the message on its error output: the daemon takes its
// name all the same and tells every caller the reason and the file, until the file changes or
// it is told to quit.
TEST(DaemonCommandLine, ADaemonTheBusStartsWithABadSettingTellsEveryCallerTheReasonAndTheFile) {
  // Unlike the test above, nothing runs the daemon directly here: the start command makes the bus
  // do it, and that decides whether the daemon exits or stays to explain.
  PrivateBus bus;
  writeSettings(bus, "[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=ftp://x\n", kPrivate);
  const QString file = bus.configHome() + QStringLiteral("/pelnaxd/pelnaxd.conf");
  const QString reason = QStringLiteral(
                             "The SMS gateway daemon cannot run with its settings: [kannel] sendsms-url \"ftp://x\" is "
                             "not an http:// or https:// URL (settings file: %1).")
                             .arg(file);

  const CommandResult start = pelnaxd(bus, {QStringLiteral("start")});
  // 1 and not 3, because a daemon was started and answered; what it answered is the failure.
  EXPECT_EQ(start.status, 1);
  EXPECT_TRUE(start.err.startsWith(QStringLiteral("pelnaxd: start failed: ") + reason)) << start.err.toStdString();
  ASSERT_FALSE(bus.daemonOwner().isEmpty()) << "the daemon did not take its name";
  // Kept to show that the commands below are answered by this same process, and that a different
  // one runs after the correction.
  const qint64 pid = bus.daemonPid();
  // Even commands that only read, such as status and outbox, get the reason instead of a partial
  // answer.
  for (const QStringList& args : {QStringList{QStringLiteral("status")},
                                  QStringList{QStringLiteral("send"), QStringLiteral("+1555"), QStringLiteral("x")},
                                  QStringList{QStringLiteral("stop")}, QStringList{QStringLiteral("outbox")}}) {
    const CommandResult run = pelnaxd(bus, args);
    EXPECT_EQ(run.status, 1) << args.front().toStdString();
    EXPECT_TRUE(run.err.contains(reason)) << args.front().toStdString() << ": " << run.err.toStdString();
  }
  // What a generic tool, and the window's client, read: the gateway's failure with that text.
  const CommandResult generic = gdbusCall(bus, QStringLiteral("org.telvra.Pelnax1.StartServer"), {});
  EXPECT_NE(generic.status, 0);
  EXPECT_TRUE(generic.err.contains(reason)) << generic.err.toStdString();
  EXPECT_EQ(bus.daemonPid(), pid) << "one daemon answers them all";

  // Corrected: that daemon ends, and the next start runs one with the new settings.
  writeSettings(bus, "[gateway]\nbackend=simulator\n", kPrivate);
  // Nobody tells the daemon to quit here; the changed file alone must make it let go of the name.
  EXPECT_TRUE(testing_support::waitUntil([&] { return bus.daemonOwner().isEmpty(); }))
      << "the daemon with the bad setting outlived the correction";
  const CommandResult again = pelnaxd(bus, {QStringLiteral("start")});
  EXPECT_EQ(again.status, 0) << again.err.toStdString();
  // A new process id shows that the old daemon did not carry on with the new settings.
  EXPECT_NE(bus.daemonPid(), pid);

  // Quit ends such a daemon too.
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("quit")}).status, 0);
  // Waited for before the settings change again, so that the next start gets a new daemon that
  // reads them and not the one that is ending.
  ASSERT_TRUE(testing_support::waitUntil([&] { return bus.daemonOwner().isEmpty(); }));
  writeSettings(bus, "[gateway]\nbackend=fax\n", kPrivate);
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("start")}).status, 1);
  ASSERT_FALSE(bus.daemonOwner().isEmpty());
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("quit")}).status, 0);
  EXPECT_TRUE(testing_support::waitUntil([&] { return bus.daemonOwner().isEmpty(); }));
}

TEST(DaemonCommandLine, APasswordOthersCanReadIsWarnedAboutAndNeverShown) {
  PrivateBus bus;
  // Two things are wrong on purpose. The file is readable by others, which only gives a warning,
  // and callback-listen is invalid, which makes the run end so that its whole output can be read.
  writeSettings(bus,
                "[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://127.0.0.1:1/cgi-bin/sendsms\n"
                "username=pelnax\npassword=" +
                    kPassword.toUtf8() + "\ncallback-listen=nowhere\n",
                kReadable);
  const CommandResult run = pelnaxd(bus, {});
  EXPECT_EQ(run.status, 2);
  const QString file = bus.configHome() + QStringLiteral("/pelnaxd/pelnaxd.conf");
  // The complete error output in its order: the warning with the command that cures it, then the
  // reason for stopping. Anything more, such as a printed setting, would fail the comparison.
  EXPECT_EQ(run.err, QStringLiteral("pelnaxd: warning: ") + file +
                         QStringLiteral(" holds the Kannel password and other users can read it; "
                                        "make it private: chmod 600 ") +
                         file +
                         QStringLiteral("\npelnaxd: [kannel] callback-listen \"nowhere\" is not "
                                        "HOST:PORT (such as 127.0.0.1:13080)\n"));
  EXPECT_FALSE(run.out.contains(kPassword) || run.err.contains(kPassword));
  EXPECT_FALSE(QFile::exists(bus.configHome() + QStringLiteral("/pelnaxd/callback-token")))
      << "no token is made for a daemon that does not start";
}

TEST(DaemonCommandLine, StatusSaysWhichBackendRunsAndItsStateButNeverThePassword) {
  PrivateBus bus;
  // The password is in the file although the simulator is chosen, so it must stay out of the
  // output even when its backend is not in use.
  writeSettings(bus, "[gateway]\nbackend=simulator\n[kannel]\nusername=pelnax\npassword=" + kPassword.toUtf8() + "\n",
                kPrivate);
  // Started directly and not through bus.run, because it has to keep running beside the commands
  // and its error output is read at the end.
  QProcess daemon;
  daemon.setProcessEnvironment(bus.environment());
  daemon.start(PrivateBus::daemonProgram(), {});
  // Owning the name is the sign that the daemon can be reached; a command sent earlier might find
  // none, or have the bus start another.
  ASSERT_TRUE(testing_support::waitUntil([&] { return !bus.daemonOwner().isEmpty(); }));
  const CommandResult status = pelnaxd(bus, {QStringLiteral("status")});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(status.out.contains(
      QStringLiteral("Backend: simulator\n  simulated SMS network: not forwarding (messages never leave this "
                     "computer)\n")))
      << status.out.toStdString();
  EXPECT_TRUE(status.out.contains(QStringLiteral("Service: stopped\n"))) << status.out.toStdString();
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("start")}).status, 0);
  // The status line follows the service: \"not forwarding\" before the start, \"forwarding\" after
  // it. The colon in the text keeps the first form from matching.
  EXPECT_TRUE(
      pelnaxd(bus, {QStringLiteral("status")}).out.contains(QStringLiteral("  simulated SMS network: forwarding")));
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("quit")}).status, 0);
  // It may have ended already, while the quit command ran.
  ASSERT_TRUE(testing_support::waitUntil([&] { return daemon.state() == QProcess::NotRunning; }));
  // Read after the process has ended, so the log is complete, including what was written while
  // quitting.
  const QString log = QString::fromUtf8(daemon.readAllStandardError());
  EXPECT_TRUE(log.contains(QStringLiteral("with the simulator backend"))) << log.toStdString();
  EXPECT_FALSE(log.contains(kPassword) || status.out.contains(kPassword));
}

#if !TELVRA_HAVE_MODEMMANAGER || !TELVRA_HAVE_KANNEL
// One missing backend is enough for the check; if both are missing, modemmanager is the one tried.
// The placeholder appears twice in the expected text, and arg() fills both places with the name.
TEST(DaemonCommandLine, ABackendThisBuildLacksIsABadSetting) {
  PrivateBus bus;
#if !TELVRA_HAVE_MODEMMANAGER
  const QString name = QStringLiteral("modemmanager");
#else
  const QString name = QStringLiteral("kannel");
#endif
  const CommandResult run = pelnaxd(bus, {QStringLiteral("--backend"), name});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, QStringLiteral("pelnaxd: --backend \"%1\": pelnaxd was built without the %1 "
                                    "backend\n")
                         .arg(name));
}
#endif

#if TELVRA_HAVE_KANNEL
// The callback port is derived from the test's process id so that parallel runs rarely meet: id
// 45123 gives 20000 + 5123 = 25123, and the result lies between 20000 and 39999.
TEST(DaemonCommandLine, TheKannelBackendsFirstStartMakesAPrivateTokenAndNoOutputShowsThePassword) {
  PrivateBus bus;
  // Nothing listens on port 1: starting the service must fail with a reason.
  writeSettings(bus,
                "[gateway]\nbackend=kannel\n[kannel]\nsendsms-url=http://127.0.0.1:1/cgi-bin/sendsms\n"
                "username=pelnax\npassword=" +
                    kPassword.toUtf8() + "\ncallback-listen=127.0.0.1:" +
                    QByteArray::number(20000 + QCoreApplication::applicationPid() % 20000) + "\n",
                kPrivate);
  QProcess daemon;
  daemon.setProcessEnvironment(bus.environment());
  daemon.start(PrivateBus::daemonProgram(), {});
  ASSERT_TRUE(testing_support::waitUntil([&] { return !bus.daemonOwner().isEmpty(); }))
      << daemon.readAllStandardError().toStdString();
  QFile token(bus.configHome() + QStringLiteral("/pelnaxd/callback-token"));
  ASSERT_TRUE(token.exists());
  // On Unix Qt reports the rights of the current user next to the owner's, so those two bits are
  // masked out. What remains must be exactly reading and writing by the owner.
  EXPECT_EQ(token.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), kPrivate);
  const CommandResult status = pelnaxd(bus, {QStringLiteral("status")});
  EXPECT_TRUE(status.out.contains(QStringLiteral("Backend: kannel\n"))) << status.out.toStdString();
  const CommandResult start = pelnaxd(bus, {QStringLiteral("start")});
  // The daemon runs and reports its backend, but the service cannot start as the SMS gateway's
  // address refuses the connection. The failure comes from the daemon, hence 1.
  EXPECT_EQ(start.status, 1);
  EXPECT_TRUE(start.err.startsWith(QStringLiteral("pelnaxd: start failed: "))) << start.err.toStdString();
  EXPECT_EQ(pelnaxd(bus, {QStringLiteral("quit")}).status, 0);
  // It may have ended already, while the quit command ran.
  ASSERT_TRUE(testing_support::waitUntil([&] { return daemon.state() == QProcess::NotRunning; }));
  const QString log = QString::fromUtf8(daemon.readAllStandardError());
  // The failed start is included because an error about the request could quote its address, which
  // may carry the login data.
  for (const QString& said : {status.out, status.err, start.out, start.err, log})
    EXPECT_FALSE(said.contains(kPassword)) << said.toStdString();
}
#endif
