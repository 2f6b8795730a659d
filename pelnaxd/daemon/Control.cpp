// SPDX-License-Identifier: MIT
#include "Control.h"

#include <QDateTime>

#include <algorithm>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include <optional>

#include "CommandLine.h"
#include "Protocol.h"
#include "ReceiveLimits.h"
#include "SimulationTypes.h"

namespace pelnax {

namespace wire = remote::wire;

namespace {

// StartServer may wait for the backend as long as the daemon's start timeout (20 s).
constexpr int kStartCallTimeoutMs = 25000;
constexpr int kCallTimeoutMs = 10000;

// Shows a text on one line: control characters and backslashes escaped.
QString oneLine(const QString& text) {
  QString shown;
  for (QChar c : text) {
    if (c == QLatin1Char('\\')) shown += QStringLiteral("\\\\");
    else if (c == QLatin1Char('\n')) shown += QStringLiteral("\\n");
    else if (c == QLatin1Char('\r')) shown += QStringLiteral("\\r");
    else if (c == QLatin1Char('\t')) shown += QStringLiteral("\\t");
    else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    else shown += c;
  }
  return shown;
}

struct CommandShape {
  const char* name;
  qsizetype least, most;  // how many arguments it takes
};

constexpr CommandShape kCommandShapes[] = {
    {"status", 0, 0}, {"outbox", 0, 0},      {"clear-outbox", 0, 0}, {"deliver", 2, 2},
    {"raise-error", 2, 3}, {"start", 0, 0},  {"stop", 0, 0},         {"send", 2, 2},
    {"quit", 0, 0},         {"messages", 0, 2},
};

// What is wrong with the command line before anything is sent, or nothing.
std::optional<QString> usageProblem(const QString& command, const QStringList& args) {
  for (const auto& shape : kCommandShapes) {
    if (command != QLatin1String(shape.name)) continue;
    if (args.size() < shape.least || args.size() > shape.most)
      return QStringLiteral("wrong number of arguments for ") + command;
    if (command == QLatin1String("raise-error")) {
      bool codeOk = false, paramOk = true;
      args[0].toInt(&codeOk);
      if (args.size() > 2) args[2].toInt(&paramOk);
      if (!codeOk || !paramOk) return QStringLiteral("CODE and PARAM must be 32-bit integers");
    }
    if (command == QLatin1String("messages")) {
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

class Commands {
 public:
  Commands(QDBusConnection bus, QTextStream& out, QTextStream& err)
      : bus_(std::move(bus)), out_(out), err_(err) {}

  int run(const QString& command, const QStringList& args) {
    // Checked by usageProblem() before.
    args_ = args;
    command_ = command;
    const QString sim = simulationInterface();
    const QString own = daemonInterface();
    const QString gw = wire::gatewayInterface();
    if (command == QLatin1String("status")) return status();
    if (command == QLatin1String("outbox")) return outbox();
    if (command == QLatin1String("clear-outbox")) return simple(own, QStringLiteral("ClearOutbox"));
    if (command == QLatin1String("deliver"))
      return simple(sim, QStringLiteral("DeliverIncoming"), {args[0], args[1]});
    if (command == QLatin1String("raise-error"))
      return simple(sim, QStringLiteral("RaiseError"),
                    {args[0].toInt(), args[1], args.size() > 2 ? args[2].toInt() : 0});
    if (command == QLatin1String("start"))
      return simple(gw, QStringLiteral("StartServer"), {}, kStartCallTimeoutMs);
    if (command == QLatin1String("stop")) return simple(gw, QStringLiteral("StopServer"));
    if (command == QLatin1String("send")) return send();
    if (command == QLatin1String("messages"))
      return messages(args.value(0, QStringLiteral("20")).toUInt(), args.value(1, QStringLiteral("0")).toUInt());
    return simple(own, QStringLiteral("Quit"));
  }

 private:
  // Calls the running daemon; prints the failure and returns nothing when the call fails.
  std::optional<QDBusMessage> call(const QString& interface, const QString& member,
                                   const QVariantList& args = {}, int timeoutMs = kCallTimeoutMs) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), interface, member);
    message.setAutoStartService(false);
    message.setArguments(args);
    const QDBusMessage answer = bus_.call(message, QDBus::Block, timeoutMs);
    if (answer.type() == QDBusMessage::ReplyMessage) return answer;
    err_ << "pelnaxd: " << command_ << " failed: " << oneLine(answer.errorMessage()) << "\n";
    return std::nullopt;
  }

  int simple(const QString& interface, const QString& member, const QVariantList& args = {},
             int timeoutMs = kCallTimeoutMs) {
    return call(interface, member, args, timeoutMs) ? kExitSuccess : kExitRefused;
  }

  int status() {
    auto answer = call(daemonInterface(), QStringLiteral("Status"));
    if (!answer) return kExitRefused;
    const QVariantList a = answer->arguments();
    QList<SubscriptionItem> subs;
    a.value(3).value<QDBusArgument>() >> subs;
    QList<LimitItem> limits;
    a.value(9).value<QDBusArgument>() >> limits;
    out_ << "Daemon: " << bus_.interface()->serviceOwner(wire::busName()).value() << "\n"
         << "Backend: " << oneLine(a.value(6).toString()) << "\n";
    for (const QString& line : a.value(7).toString().split(QLatin1Char('\n')))
      out_ << "  " << oneLine(line) << "\n";
    out_ << "Service: " << oneLine(a.value(5).toString()) << "\n"
         << "Next message id: " << a.value(1).toInt() << "\n"
         << "Outbox: " << a.value(2).toUInt() << " message(s)\n"
         << "Being sent: " << a.value(8).toUInt()
         << " message(s) handed to the backend, not yet reported sent or failed\n"
         << "Subscribers: " << subs.size() << "\n";
    for (const auto& s : subs)
      out_ << "  cookie " << s.cookie << ": " << s.owner << " " << s.sink.path() << " ("
           << s.waiting << " incoming-message event call(s) awaiting an answer)\n";
    out_ << "Heap in use: " << a.value(4).toULongLong() << " bytes\n"
         << "Limits (in use / limit; refused or dropped since the daemon started):\n";
    for (const auto& limit : limits)
      out_ << "  " << oneLine(limit.name) << ": " << limit.inUse << " / " << limit.limit << "; "
           << limit.hits << "\n";
    return kExitSuccess;
  }

  // Page by page, so that no answer grows with the outbox.
  int outbox() {
    uint from = 1;
    bool any = false;
    do {
      auto answer = call(daemonInterface(), QStringLiteral("Outbox"), {from, 0u});
      if (!answer) return kExitRefused;
      QList<OutboxItem> items;
      answer->arguments().value(0).value<QDBusArgument>() >> items;
      for (const auto& item : items)
        out_ << item.id << "\t" << oneLine(item.recipient) << "\t" << oneLine(item.text) << "\n";
      any = any || !items.isEmpty();
      const uint next = answer->arguments().value(1).toUInt();
      // Ids only grow: a next page that does not lie beyond this one ends the listing.
      from = next > from ? next : 0;
    } while (from != 0);
    if (!any) out_ << "(the outbox is empty)\n";
    return kExitSuccess;
  }

  // The newest `count` messages from `offset` on (both directions), a page per call.
  int messages(uint count, uint offset) {
    uint listed = 0;
    while (listed < count) {
      const uint asked = std::min<uint>(count - listed, 1000);
      auto answer = call(daemonInterface(), QStringLiteral("Messages"), {offset + listed, asked});
      if (!answer) return kExitRefused;
      QList<MessageItem> items;
      answer->arguments().value(0).value<QDBusArgument>() >> items;
      const auto got = static_cast<uint>(items.size());
      for (const MessageItem& m : items)
        out_ << QDateTime::fromMSecsSinceEpoch(m.at).toString(Qt::ISODate) << "\t" << (m.outgoing ? "out " : "in  ")
             << m.id << "\t" << (m.outgoing ? "to " : "from ") << oneLine(m.peer) << "\t" << oneLine(m.state)
             << (m.reason.isEmpty() ? QString() : QStringLiteral(": ") + oneLine(m.reason)) << "\t" << oneLine(m.text)
             << "\n";
      if (got == 0) break;
      listed += got;
    }
    if (listed == 0 && offset == 0) out_ << "(the message store is empty)\n";
    return kExitSuccess;
  }

  int send() {
    auto answer = call(wire::gatewayInterface(), QStringLiteral("SendSms"),
                       {QVariant::fromValue(QDBusVariant(args_[0])),
                        QVariant::fromValue(QDBusVariant(args_[1]))});
    if (!answer) return kExitRefused;
    const auto result = wire::variantArgument(answer->arguments().value(0));
    if (result && result->int32If())
      out_ << "Message id: " << *result->int32If() << "\n";
    else
      out_ << "No message id: the SMS service is not started (subscribers got event 4)\n";
    return kExitSuccess;
  }

  QDBusConnection bus_;
  QTextStream& out_;
  QTextStream& err_;
  QString command_;
  QStringList args_;
};

// Asks the bus to start the daemon (D-Bus activation, as the window does); prints why when it
// cannot.
bool startDaemon(QDBusConnection& bus, QTextStream& err) {
  const QDBusReply<void> started = bus.interface()->startService(wire::busName());
  if (started.isValid()) return true;
  if (started.error().type() == QDBusError::ServiceUnknown) {
    err << "pelnaxd: the gateway daemon is not installed for this session bus: no D-Bus service "
           "file provides "
        << wire::busName() << " (" << oneLine(started.error().message()) << ")\n";
  } else {
    err << "pelnaxd: the gateway daemon could not be started: " << oneLine(started.error().message())
        << "\nIts messages: 'journalctl --user -u pelnaxd' where systemd runs the session, else the "
           "session bus's own output; the bus starts it from the service file "
        << wire::busName() << ".service (~/.local/share/dbus-1/services or /usr/share/dbus-1/services).\n";
  }
  return false;
}

}  // namespace

int runCommand(const QString& command, const QStringList& args, QTextStream& out, QTextStream& err) {
  if (auto problem = usageProblem(command, args)) {
    err << "pelnaxd: " << *problem << "\nTry 'pelnaxd --help'.\n";
    return kExitBadUsage;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  remote::keepReadingWhateverArrives(bus);
  if (!bus.isConnected()) {
    err << "pelnaxd: cannot connect to the session bus (" << bus.lastError().message()
        << "); is DBUS_SESSION_BUS_ADDRESS set?\n";
    return kExitNoDaemon;
  }
  if (!bus.interface()->isServiceRegistered(wire::busName()).value()) {
    // As the window's first command does: the bus starts the daemon for the commands that need
    // a working one. The others have nothing to show or end without one.
    if (command == QLatin1String("start") || command == QLatin1String("send")) {
      if (!startDaemon(bus, err)) return kExitNoDaemon;
    } else {
      err << "pelnaxd: no gateway daemon is running on this session bus (nobody owns "
          << wire::busName() << ")\n";
      if (command != QLatin1String("quit") && command != QLatin1String("stop"))
        err << "'pelnaxd start' starts one, as the window's first command does.\n";
      return kExitNoDaemon;
    }
  }
  registerSimulationTypes();
  return Commands(bus, out, err).run(command, args);
}

}  // namespace pelnax
