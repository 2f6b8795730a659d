// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace pelnax {

namespace {

// Turns the argument list into one Invocation and carries nothing out itself. Parsing goes through
// fixed stages, and the first that applies returns: a parse error, the help, the version, a
// command with its arguments, and last the daemon's own settings. The options live in one struct
// whose daemonOnly() list serves twice, to register them with the parser and to reject them in
// front of a command. A setting left out stays an empty optional, so that the caller can tell it
// from one given as empty text.
const char kCommands[] =
    "Commands (drive the running daemon; start and send start one when none runs):\n"
    "  status                         backend and its state, service state, next id, outbox\n"
    "                                 size, subscribers, limits\n"
    "  outbox                         the messages the outbox keeps (id, recipient, text)\n"
    "  clear-outbox                   forget the messages sent so far\n"
    "  messages [COUNT [FROM]]        the newest COUNT (20) messages of both directions in the\n"
    "                                 message store, from the FROM-th newest on: time, id,\n"
    "                                 recipient or sender, state and reason, text\n"
    "  deliver SENDER TEXT            simulator only: simulate an incoming SMS (event 3)\n"
    "  raise-error CODE TEXT [PARAM]  simulator only: simulate a gateway error (event 4)\n"
    "  start | stop                   start or stop the SMS service\n"
    "  send RECIPIENT TEXT            send an SMS\n"
    "  quit                           end the daemon\n"
    "\n"
    "Without a command, pelnaxd runs the gateway daemon on the session bus\n"
    "(org.telvra.Pelnax). By default it runs the simulator: no message leaves the\n"
    "computer. Settings (read when the daemon starts; [gateway] backend= chooses\n"
    "modemmanager or kannel for real SMS): pelnaxd.conf in the settings folder; the\n"
    "options above override it, and the Kannel password is read only from the file.\n"
    "\n"
    "Exit status: 0 success; 1 the daemon refused or failed the request; 2 bad usage or\n"
    "a bad setting (the message names the setting); 3 no daemon is running on the\n"
    "session bus, or none could be started.\n";

// One object lives through a whole parse, because the parser is asked about the same options it
// was given. An option with a third text takes a value; help, version and eventsBeforeReply have
// none and are plain switches. A new daemon option also has to enter daemonOnly(), or the parser
// will not know it.
struct Options {
  QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")};
  QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                             QStringLiteral("Show the version (pelnaxd X.Y.Z) and exit.")};
  QCommandLineOption configDir{
      QStringLiteral("config-dir"),
      QStringLiteral("Settings folder (default: $XDG_CONFIG_HOME/pelnaxd, i.e. ~/.config/pelnaxd)."),
      QStringLiteral("DIR")};
  QCommandLineOption backend{QStringLiteral("backend"),
                             QStringLiteral("SMS backend: simulator | modemmanager | kannel | kdeconnect."),
                             QStringLiteral("NAME")};
  QCommandLineOption modem{QStringLiteral("modem"),
                           QStringLiteral("ModemManager modem: equipment identifier or object path."),
                           QStringLiteral("ID")};
  QCommandLineOption modemBus{QStringLiteral("modem-bus"),
                              QStringLiteral("D-Bus address of ModemManager's bus (default: the system bus)."),
                              QStringLiteral("ADDRESS")};
  QCommandLineOption kannelUrl{QStringLiteral("kannel-url"), QStringLiteral("smsbox's sendsms URL."),
                               QStringLiteral("URL")};
  QCommandLineOption kannelUser{QStringLiteral("kannel-user"),
                                QStringLiteral("sendsms user name (the password is read only from the settings file)."),
                                QStringLiteral("NAME")};
  QCommandLineOption callbackListen{
      QStringLiteral("callback-listen"),
      QStringLiteral("Where the daemon listens for Kannel's callbacks (default 127.0.0.1:13080)."),
      QStringLiteral("HOST:PORT")};
  QCommandLineOption stateDir{
      QStringLiteral("state-dir"),
      QStringLiteral("Message store folder (default: $XDG_STATE_HOME/pelnaxd, i.e. ~/.local/state/pelnaxd)."),
      QStringLiteral("DIR")};
  QCommandLineOption sync{QStringLiteral("sync"),
                          QStringLiteral("normal | full: full writes every change to the disk at once "
                                         "(slower; survives a power loss without losing the last changes)."),
                          QStringLiteral("MODE")};
  QCommandLineOption validity{QStringLiteral("validity"),
                              QStringLiteral("How long a message may wait for a passing trouble before "
                                             "it fails (default 24h; units s, m, h, d)."),
                              QStringLiteral("SPAN")};
  QCommandLineOption reportDeadline{
      QStringLiteral("report-deadline"),
      QStringLiteral("How long a message handed over may go without a report before its fate counts as "
                     "unknown (default 10m, plus 1m per SMS part beyond the first)."),
      QStringLiteral("SPAN")};
  QCommandLineOption firstRetry{QStringLiteral("first-retry"),
                                QStringLiteral("The first wait before a message is tried again (default 30s; "
                                               "doubled each time up to 15m)."),
                                QStringLiteral("SPAN")};
  QCommandLineOption maxParts{QStringLiteral("max-parts"),
                              QStringLiteral("The most SMS parts a text may need (default 10)."), QStringLiteral("N")};
  QCommandLineOption eventsBeforeReply{QStringLiteral("events-before-reply"),
                                       QStringLiteral("(testing) Fire an operation's events before answering it.")};
  QCommandLineOption callbackTimeout{QStringLiteral("callback-timeout"),
                                     QStringLiteral("(testing) How long an incoming message's event call waits for a "
                                                    "subscriber's answer (no other event waits for one)."),
                                     QStringLiteral("MS")};

  // Options that only mean something to the daemon itself.
  std::vector<const QCommandLineOption*> daemonOnly() const {
    // The pointers lead into this object and are good only while it lives. Help and version are
    // left out, since they may stand before a command.
    return {&configDir,      &backend,           &modem,          &modemBus, &kannelUrl,      &kannelUser,
            &callbackListen, &stateDir,          &sync,           &validity, &reportDeadline, &firstRetry,
            &maxParts,       &eventsBeforeReply, &callbackTimeout};
  }
};

// Starts from a fresh Invocation, so nothing parsed before the error reaches the caller.
Invocation badUsage(const QString& what) {
  Invocation invocation;
  invocation.action = Invocation::Action::BadUsage;
  invocation.text = what + QStringLiteral("\nTry 'pelnaxd --help'.");
  return invocation;
}

}  // namespace

Invocation parseCommandLine(const QStringList& arguments) {
  const Options o;
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("The Pelnax SMS gateway daemon, and the commands "
                     "that drive a running one."));
  // Everything after the command is the command's: "raise-error -5 text" is no option.
  parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
  // The help text lists options in the order they are added, so help and version come first.
  for (const auto* option : {&o.help, &o.version}) parser.addOption(*option);
  for (const auto* option : o.daemonOnly()) parser.addOption(*option);
  parser.addPositionalArgument(QStringLiteral("COMMAND"),
                               QStringLiteral("A command for the running daemon (see below)."),
                               QStringLiteral("[COMMAND [ARGS...]]"));

  // parse() only reports an error, where process() would print it and end the program; the caller
  // keeps control of output and exit status.
  if (!parser.parse(arguments)) return badUsage(QStringLiteral("pelnaxd: ") + parser.errorText());

  Invocation invocation;
  // Tested before the version and before any command, so `--help --backend kannel status` shows
  // the help instead of complaining about --backend.
  if (parser.isSet(o.help)) {
    invocation.action = Invocation::Action::Help;
    // The first line is Qt's usage line, and its length is the position of the first newline, so
    // the swap leaves that newline and the text below it alone.
    QString help = parser.helpText();
    // The program's name, not the path it was started by.
    help.replace(0, help.indexOf(QLatin1Char('\n')), QStringLiteral("Usage: pelnaxd [OPTIONS] [COMMAND [ARGS...]]"));
    invocation.text = (help + QLatin1Char('\n') + QString::fromLatin1(kCommands)).trimmed();
    return invocation;
  }
  if (parser.isSet(o.version)) {
    invocation.action = Invocation::Action::Version;
    invocation.text = QStringLiteral("pelnaxd ") + QCoreApplication::applicationVersion();
    return invocation;
  }
  QStringList positional = parser.positionalArguments();
  // Parsing stopped looking for options at the command, so `send 123 -x` arrives here as the
  // command send with the arguments 123 and -x. Whether the number of arguments fits is not judged
  // here.
  if (!positional.isEmpty()) {
    invocation.action = Invocation::Action::Command;
    invocation.command = positional.takeFirst();
    invocation.args = positional;
    // Only options before the command can be set here: `--backend kannel status` is refused,
    // naming --backend, while `status --backend kannel` passes both words on as arguments.
    for (const auto* option : o.daemonOnly())
      if (parser.isSet(*option))
        return badUsage(QStringLiteral("pelnaxd: --%1 applies to the daemon itself, not to the %2 "
                                       "command")
                            .arg(option->names().constLast(), invocation.command));
    return invocation;
  }

  // parser.value() returns empty text for an absent option too, so isSet() is asked first: no
  // --modem gives nothing, `--modem=` gives an empty text. For an option given twice the last one
  // counts.
  auto value = [&](const QCommandLineOption& option) -> std::optional<QString> {
    if (!parser.isSet(option)) return std::nullopt;
    return parser.value(option);
  };
  // Filled by position, and the initializers all have the same type, so the order must follow the
  // fields of SettingsOverrides; the compiler is unlikely to notice two swapped entries. The two
  // testing options go to `options` instead.
  invocation.overrides = SettingsOverrides{
      value(o.configDir),      value(o.backend),        value(o.modem),    value(o.modemBus), value(o.kannelUrl),
      value(o.kannelUser),     value(o.callbackListen), value(o.stateDir), value(o.sync),     value(o.validity),
      value(o.reportDeadline), value(o.firstRetry),     value(o.maxParts)};
  invocation.options.eventsBeforeReply = parser.isSet(o.eventsBeforeReply);
  // toInt() clears `ok` for text that is no number and for a number beyond int, and the second
  // test drops zero and less: 5000 passes, while 5s, 0 and -1 are bad usage. Without the option
  // the default of DaemonOptions stays.
  if (auto ms = value(o.callbackTimeout)) {
    bool ok = false;
    invocation.options.callbackTimeoutMs = ms->toInt(&ok);
    if (!ok || invocation.options.callbackTimeoutMs <= 0)
      return badUsage(
          QStringLiteral("pelnaxd: --callback-timeout needs a positive number of "
                         "milliseconds"));
  }
  // The action is still Serve, its initial value, since no stage above returned.
  return invocation;
}

}  // namespace pelnax
