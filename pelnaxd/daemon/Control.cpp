// SPDX-License-Identifier: MIT
#include "Control.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "SimulationTypes.h"
#include "sdbus/Codec.h"
#include "sdbus/Utf.h"

namespace pelnax {

namespace sdbus = remote::sdbus;

namespace {

// StartServer may wait for the backend as long as the daemon's start timeout (20 s).
constexpr std::chrono::milliseconds kStartCallTimeout{25000};
// Limit for the calls that name none of their own; a send also has to be answered within these 10
// s.
constexpr std::chrono::milliseconds kCallTimeout{10000};

// Shows a text on one line: control characters and backslashes escaped.
QString oneLine(const QString& text) {
  // The listings put one record on a line with tabs between the fields, so a text from outside
  // must not bring its own line ends, tabs or escape codes. Doubling the backslash keeps the
  // result unambiguous: a real newline shows as \n, a typed backslash and n as \\n. The escape
  // character 0x1b becomes \x1b, and the bell 0x07 becomes \x07 thanks to the two-digit padding.
  QString shown;
  for (QChar c : text) {
    if (c == QLatin1Char('\\'))
      shown += QStringLiteral("\\\\");
    else if (c == QLatin1Char('\n'))
      shown += QStringLiteral("\\n");
    else if (c == QLatin1Char('\r'))
      shown += QStringLiteral("\\r");
    else if (c == QLatin1Char('\t'))
      shown += QStringLiteral("\\t");
    else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    else
      shown += c;
  }
  return shown;
}

struct CommandShape {
  const char* name;
  qsizetype least, most;  // how many arguments it takes
};

// A name added here needs a branch in Commands::run() as well, because run() treats whatever it
// does not recognise as quit.
constexpr CommandShape kCommandShapes[] = {
    {"status", 0, 0}, {"outbox", 0, 0}, {"clear-outbox", 0, 0}, {"deliver", 2, 2}, {"raise-error", 2, 3},
    {"start", 0, 0},  {"stop", 0, 0},   {"send", 2, 2},         {"quit", 0, 0},    {"messages", 0, 2},
};

// What is wrong with the command line before anything is sent, or nothing.
std::optional<QString> usageProblem(const QString& command, const QStringList& args) {
  // The name is compared first, then the count, then the contents, so the later checks may index
  // `args`: raise-error has at least two by then. The values parsed here are thrown away and
  // parsed again in run(), which can then ignore conversion errors.
  for (const auto& shape : kCommandShapes) {
    if (command != QLatin1String(shape.name)) continue;
    if (args.size() < shape.least || args.size() > shape.most)
      return QStringLiteral("wrong number of arguments for ") + command;
    if (command == QLatin1String("raise-error")) {
      // paramOk starts true because PARAM may be left out. toInt() fails beyond 32 bits, so
      // 2147483647 is accepted and 2147483648 refused.
      bool codeOk = false, paramOk = true;
      args[0].toInt(&codeOk);
      if (args.size() > 2) args[2].toInt(&paramOk);
      if (!codeOk || !paramOk) return QStringLiteral("CODE and PARAM must be 32-bit integers");
    }
    if (command == QLatin1String("messages")) {
      // toUInt() also refuses negative numbers and values above 4294967295, the most the unsigned
      // page arguments can hold. With no arguments the loop does nothing and the defaults in run()
      // apply.
      for (const QString& arg : args) {
        bool ok = false;
        arg.toUInt(&ok);
        if (!ok) return QStringLiteral("COUNT and FROM must be whole numbers");
      }
    }
    return std::nullopt;
  }
  return QStringLiteral("unknown command ") + oneLine(command);
}

// A text of the daemon's answers (well-formed UTF-8, as sd-bus checks on receipt).
QString textOf(const char* utf8) { return utf8 ? QString::fromUtf8(utf8) : QString(); }

// The arguments of a call; may throw sdbus::Error or sdbus::TextRefused.
using Arguments = std::function<void(sd_bus_message*)>;

// Carries out one checked command and returns its exit status: results go to `out`, failures to
// `err`. It holds references to the bus and both streams, so these must outlive it; runCommand()
// uses it as a temporary.
class Commands {
 public:
  Commands(sdbus::Bus& bus, QTextStream& out, QTextStream& err) : bus_(bus), out_(out), err_(err) {}

  int run(const QString& command, const QStringList& args) {
    // Checked by usageProblem() before.
    args_ = args;
    command_ = command;
    const std::string sim = simulationInterface().toStdString();
    const std::string own = daemonInterface().toStdString();
    const char* gw = sdbus::kGatewayInterface;
    if (command == QLatin1String("status")) return status();
    if (command == QLatin1String("outbox")) return outbox();
    if (command == QLatin1String("clear-outbox")) return simple(own.c_str(), "ClearOutbox");
    if (command == QLatin1String("deliver"))
      return simple(sim.c_str(), "DeliverIncoming", [&](sd_bus_message* m) {
        sdbus::appendText(m, args[0]);
        sdbus::appendText(m, args[1]);
      });
    if (command == QLatin1String("raise-error"))
      return simple(sim.c_str(), "RaiseError", [&](sd_bus_message* m) {
        // Integers are appended by address, so they need variables. A missing PARAM goes out as 0,
        // since the message carries all three arguments: `raise-error -5 text` sends -5, text, 0.
        const std::int32_t code = args[0].toInt();
        const std::int32_t param = args.size() > 2 ? args[2].toInt() : 0;
        sdbus::check(sd_bus_message_append_basic(m, 'i', &code), "appending the code");
        sdbus::appendText(m, args[1]);
        sdbus::check(sd_bus_message_append_basic(m, 'i', &param), "appending the parameter");
      });
    if (command == QLatin1String("start")) return simple(gw, "StartServer", {}, kStartCallTimeout);
    if (command == QLatin1String("stop")) return simple(gw, "StopServer");
    if (command == QLatin1String("send")) return send();
    if (command == QLatin1String("messages"))
      return messages(args.value(0, QStringLiteral("20")).toUInt(), args.value(1, QStringLiteral("0")).toUInt());
    // Reached by quit alone, as long as each other name in kCommandShapes has a branch above.
    return simple(own.c_str(), "Quit");
  }

 private:
  // Calls the running daemon; prints the failure and returns nothing when the call fails.
  std::optional<sdbus::Message> call(const char* interface, const char* member, const Arguments& args = {},
                                     std::chrono::milliseconds timeout = kCallTimeout) {
    // Building and sending are split: an argument that cannot be encoded throws inside the try
    // block, and the command fails before the call is sent.
    sdbus::Message message;
    try {
      sdbus::check(sd_bus_message_new_method_call(bus_.get(), message.out(), sdbus::kBusName, sdbus::kObjectPath,
                                                  interface, member),
                   "making the call");
      // Stops the bus from starting a daemon for this call. Should the running one vanish after
      // runCommand() looked, status or quit fails instead of waking a new one.
      sd_bus_message_set_auto_start(message.get(), 0);
      if (args) args(message.get());
    } catch (const std::exception& e) {
      err_ << "pelnaxd: " << command_ << " failed: " << oneLine(QString::fromUtf8(e.what())) << "\n";
      return std::nullopt;
    }
    sdbus::BusError error;
    sdbus::Message answer;
    // sd_bus_call() counts in microseconds: the 10000 ms default becomes 10000000.
    const auto usec = static_cast<std::uint64_t>(std::chrono::microseconds(timeout).count());
    if (sd_bus_call(bus_.get(), message.get(), usec, error.get(), answer.out()) >= 0) return answer;
    err_ << "pelnaxd: " << command_ << " failed: " << oneLine(textOf(error.message() ? error.message() : error.name()))
         << "\n";
    return std::nullopt;
  }

  int simple(const char* interface, const char* member, const Arguments& args = {},
             std::chrono::milliseconds timeout = kCallTimeout) {
    return call(interface, member, args, timeout) ? kExitSuccess : kExitRefused;
  }

  // Says that the daemon's answer to the command was not what its interface promises.
  int badAnswer() {
    err_ << "pelnaxd: " << command_ << " failed: the daemon's answer does not match its interface\n";
    return kExitRefused;
  }

  // Reads the whole answer before it prints anything, so a mismatch halfway gives only the error
  // and no partial report. The reads must follow the order of the answer: biu, a(usou), tsssu,
  // a(sttt).
  int status() {
    const std::string own = daemonInterface().toStdString();
    auto answer = call(own.c_str(), "Status");
    if (!answer) return kExitRefused;
    sd_bus_message* m = answer->get();
    // sd-bus writes a D-Bus boolean through an int pointer; a C++ bool would be too small for it.
    int started = 0;
    std::int32_t nextId = 0;
    std::uint32_t outboxSize = 0, inFlight = 0;
    std::uint64_t heap = 0;
    struct Subscription {
      std::uint32_t cookie, waiting;
      QString owner, sink;
    };
    struct Limit {
      QString name;
      std::uint64_t inUse, limit, hits;
    };
    std::vector<Subscription> subs;
    std::vector<Limit> limits;
    const char *serviceState = nullptr, *backend = nullptr, *backendState = nullptr;
    if (sd_bus_message_read(m, "biu", &started, &nextId, &outboxSize) < 0 ||
        sd_bus_message_enter_container(m, 'a', "(usou)") < 0)
      return badAnswer();
    for (;;) {
      std::uint32_t cookie = 0, waiting = 0;
      const char *owner = nullptr, *sink = nullptr;
      // A positive result is one entry, 0 the end of the array, and a negative one an answer that
      // cannot be read as this type. The other listing loops rely on the same three cases.
      const int r = sd_bus_message_read(m, "(usou)", &cookie, &owner, &sink, &waiting);
      if (r < 0) return badAnswer();
      if (r == 0) break;
      subs.push_back({cookie, waiting, textOf(owner), textOf(sink)});
    }
    if (sd_bus_message_exit_container(m) < 0 ||
        sd_bus_message_read(m, "tsssu", &heap, &serviceState, &backend, &backendState, &inFlight) < 0)
      return badAnswer();
    // Copied before the limits are read: the texts point into the message.
    const QString service = textOf(serviceState), backendName = textOf(backend), state = textOf(backendState);
    if (sd_bus_message_enter_container(m, 'a', "(sttt)") < 0) return badAnswer();
    for (;;) {
      const char* name = nullptr;
      std::uint64_t inUse = 0, limit = 0, hits = 0;
      const int r = sd_bus_message_read(m, "(sttt)", &name, &inUse, &limit, &hits);
      if (r < 0) return badAnswer();
      if (r == 0) break;
      limits.push_back({textOf(name), inUse, limit, hits});
    }
    out_ << "Daemon: " << daemonOwner() << "\n"
         << "Backend: " << oneLine(backendName) << "\n";
    // The backend may describe its state in several lines; splitting before escaping gives each
    // its own indented line, where oneLine() on the whole text would show \n.
    for (const QString& line : state.split(QLatin1Char('\n'))) out_ << "  " << oneLine(line) << "\n";
    out_ << "Service: " << oneLine(service) << "\n"
         << "Next message id: " << nextId << "\n"
         << "Outbox: " << outboxSize << " message(s)\n"
         << "Being sent: " << inFlight << " message(s) handed to the backend, not yet reported sent or failed\n"
         << "Subscribers: " << subs.size() << "\n";
    for (const auto& s : subs)
      out_ << "  cookie " << s.cookie << ": " << s.owner << " " << s.sink << " (" << s.waiting
           << " incoming-message event call(s) awaiting an answer)\n";
    out_ << "Heap in use: " << static_cast<qulonglong>(heap) << " bytes\n"
         << "Limits (in use / limit; refused or dropped since the daemon started):\n";
    for (const auto& limit : limits)
      out_ << "  " << oneLine(limit.name) << ": " << static_cast<qulonglong>(limit.inUse) << " / "
           << static_cast<qulonglong>(limit.limit) << "; " << static_cast<qulonglong>(limit.hits) << "\n";
    return kExitSuccess;
  }

  // The unique name that owns the gateway's name now, or empty.
  QString daemonOwner() {
    sdbus::BusError error;
    sdbus::Message reply;
    const char* owner = nullptr;
    if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", error.get(), reply.out(), "s", sdbus::kBusName) < 0 ||
        sd_bus_message_read_basic(reply.get(), 's', &owner) <= 0)
      return {};
    return textOf(owner);
  }

  // Page by page, so that no answer grows with the outbox.
  int outbox() {
    const std::string own = daemonInterface().toStdString();
    // A page is requested by the id it starts from, and the first starts at 1; that leaves 0 free
    // as the sign to stop.
    std::uint32_t from = 1;
    bool any = false;
    do {
      auto answer = call(own.c_str(), "Outbox", [from](sd_bus_message* m) {
        sdbus::check(sd_bus_message_append(m, "uu", from, std::uint32_t{0}), "appending the page");
      });
      if (!answer) return kExitRefused;
      sd_bus_message* m = answer->get();
      if (sd_bus_message_enter_container(m, 'a', "(iss)") < 0) return badAnswer();
      for (;;) {
        std::int32_t id = 0;
        const char *recipient = nullptr, *text = nullptr;
        const int r = sd_bus_message_read(m, "(iss)", &id, &recipient, &text);
        if (r < 0) return badAnswer();
        if (r == 0) break;
        // Written while reading, so if a later page fails, the rows before it are already in the
        // output although the command returns kExitRefused.
        out_ << id << "\t" << oneLine(textOf(recipient)) << "\t" << oneLine(textOf(text)) << "\n";
        any = true;
      }
      // The daemon names the id for the next page. Asking from 1 and getting 51 leads to a request
      // from 51; getting 0, or 51 again, ends the loop, so a repeated answer cannot keep it
      // running.
      std::uint32_t next = 0;
      if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_read_basic(m, 'u', &next) <= 0) return badAnswer();
      // Ids only grow: a next page that does not lie beyond this one ends the listing.
      from = next > from ? next : 0;
    } while (from != 0);
    if (!any) out_ << "(the outbox is empty)\n";
    return kExitSuccess;
  }

  // The newest `count` messages from `offset` on (both directions), a page per call.
  int messages(std::uint32_t count, std::uint32_t offset) {
    const std::string own = daemonInterface().toStdString();
    std::uint32_t listed = 0;
    // Counts what has come rather than what was asked. With COUNT 2500 and full pages the requests
    // are for 1000, 1000 and 500; a page cut short at 400 is followed by one starting 400 further
    // on.
    while (listed < count) {
      const std::uint32_t asked = std::min<std::uint32_t>(count - listed, 1000);
      auto answer = call(own.c_str(), "Messages", [&](sd_bus_message* m) {
        sdbus::check(sd_bus_message_append(m, "uu", offset + listed, asked), "appending the page");
      });
      if (!answer) return kExitRefused;
      sd_bus_message* m = answer->get();
      if (sd_bus_message_enter_container(m, 'a', "(bxsssxs)") < 0) return badAnswer();
      std::uint32_t got = 0;
      for (;;) {
        int outgoing = 0;
        std::int64_t id = 0, at = 0;
        const char *peer = nullptr, *text = nullptr, *state = nullptr, *reason = nullptr;
        const int r = sd_bus_message_read(m, "(bxsssxs)", &outgoing, &id, &peer, &text, &state, &at, &reason);
        if (r < 0) return badAnswer();
        if (r == 0) break;
        ++got;
        const QString why = textOf(reason);
        // `at` is in milliseconds since the epoch and is shown in local time. The reason follows
        // the state after a colon only when there is one.
        out_ << QDateTime::fromMSecsSinceEpoch(at).toString(Qt::ISODate) << "\t" << (outgoing ? "out " : "in  ")
             << static_cast<qlonglong>(id) << "\t" << (outgoing ? "to " : "from ") << oneLine(textOf(peer)) << "\t"
             << oneLine(textOf(state)) << (why.isEmpty() ? QString() : QStringLiteral(": ") + oneLine(why)) << "\t"
             << oneLine(textOf(text)) << "\n";
      }
      // An empty page is taken as the end of the store. Without this the loop would never finish
      // when fewer messages exist than were wanted.
      if (got == 0) break;
      listed += got;
    }
    // A FROM past the last message lists nothing either, so the store is not called empty when the
    // listing began further on than the newest.
    if (listed == 0 && offset == 0) out_ << "(the message store is empty)\n";
    return kExitSuccess;
  }

  int send() {
    // Recipient and text travel as variants holding strings, unlike the plain strings that the
    // simulator's DeliverIncoming is given.
    auto answer = call(sdbus::kGatewayInterface, "SendSms", [&](sd_bus_message* m) {
      sdbus::appendVariant(m, automation::OleVariant(std::u16string(sdbus::viewOf(args_[0]))));
      sdbus::appendVariant(m, automation::OleVariant(std::u16string(sdbus::viewOf(args_[1]))));
    });
    if (!answer) return kExitRefused;
    // The signature is checked first, so an answer of another shape counts as having no id and is
    // not read as a variant.
    const auto result =
        sd_bus_message_has_signature(answer->get(), "v") > 0 ? sdbus::readVariant(answer->get()) : std::nullopt;
    if (result && result->int32If())
      out_ << "Message id: " << *result->int32If() << "\n";
    else
      out_ << "No message id: the SMS service is not started (subscribers got event 4)\n";
    return kExitSuccess;
  }

  sdbus::Bus& bus_;
  QTextStream& out_;
  QTextStream& err_;
  QString command_;
  QStringList args_;
};

// Whether the gateway's name has an owner; nothing when the bus does not say.
std::optional<bool> daemonRunning(sdbus::Bus& bus) {
  sdbus::BusError error;
  sdbus::Message reply;
  int has = 0;
  // NameHasOwner answers false for an unowned name, where GetNameOwner would return an error; this
  // keeps "not running" apart from "the bus failed".
  if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", error.get(), reply.out(), "s", sdbus::kBusName) < 0 ||
      sd_bus_message_read_basic(reply.get(), 'b', &has) <= 0)
    return std::nullopt;
  return has != 0;
}

// Asks the bus to start the daemon (D-Bus activation, as the window does); prints why when it
// cannot.
bool startDaemon(sdbus::Bus& bus, QTextStream& err) {
  sdbus::BusError error;
  sdbus::Message reply;
  // Any reply counts as success, including the one saying that the daemon runs already. The flags
  // argument needs its exact 32-bit type, because sd_bus_call_method() is variadic and nothing
  // converts it.
  if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "StartServiceByName", error.get(), reply.out(), "su", sdbus::kBusName, std::uint32_t{0}) >= 0)
    return true;
  const QString why = oneLine(textOf(error.message() ? error.message() : error.name()));
  if (sd_bus_error_has_name(error.get(), SD_BUS_ERROR_SERVICE_UNKNOWN)) {
    err << "pelnaxd: the gateway daemon is not installed for this session bus: no D-Bus service "
           "file provides "
        << sdbus::kBusName << " (" << why << ")\n";
  } else {
    err << "pelnaxd: the gateway daemon could not be started: " << why
        << "\nIts messages: 'journalctl --user -u pelnaxd' where systemd runs the session, else the "
           "session bus's own output; the bus starts it from the service file "
        << sdbus::kBusName << ".service (~/.local/share/dbus-1/services or /usr/share/dbus-1/services).\n";
  }
  return false;
}

}  // namespace

// Checks in order the usage, the session bus and a running daemon, then makes the call. A mistyped
// command thus ends with status 2 even where no bus is reachable.
int runCommand(const QString& command, const QStringList& args, QTextStream& out, QTextStream& err) {
  if (auto problem = usageProblem(command, args)) {
    err << "pelnaxd: " << *problem << "\nTry 'pelnaxd --help'.\n";
    return kExitBadUsage;
  }
  sdbus::Bus bus;
  try {
    bus = sdbus::Bus::session();
  } catch (const sdbus::Error& e) {
    err << "pelnaxd: cannot connect to the session bus (" << QString::fromUtf8(e.what())
        << "); is DBUS_SESSION_BUS_ADDRESS set?\n";
    return kExitNoDaemon;
  }
  const std::optional<bool> running = daemonRunning(bus);
  if (!running) {
    err << "pelnaxd: the session bus does not answer\n";
    return kExitNoDaemon;
  }
  if (!*running) {
    // As the window's first command does: the bus starts the daemon for the commands that need
    // a working one. The others have nothing to show or end without one.
    if (command == QLatin1String("start") || command == QLatin1String("send")) {
      // Starting the daemon is only half of it: on success control falls through, and the
      // StartServer or SendSms call is still made below.
      if (!startDaemon(bus, err)) return kExitNoDaemon;
    } else {
      err << "pelnaxd: no gateway daemon is running on this session bus (nobody owns " << sdbus::kBusName << ")\n";
      // quit and stop want nothing to be running, so a hint on how to start a daemon would be out
      // of place.
      if (command != QLatin1String("quit") && command != QLatin1String("stop"))
        err << "'pelnaxd start' starts one, as the window's first command does.\n";
      return kExitNoDaemon;
    }
  }
  return Commands(bus, out, err).run(command, args);
}

}  // namespace pelnax
