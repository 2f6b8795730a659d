// SPDX-License-Identifier: MIT
// pelnaxd: the Pelnax gateway daemon, and the command line that drives a running one.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QStringList>
#include <QTextStream>

#include <cstdio>
#include <optional>

#include "GatewayDaemon.h"
#include "Protocol.h"
#include "ReceiveLimits.h"
#include "SimulationTypes.h"

namespace {

namespace wire = remote::wire;
using pelnax::DaemonOptions;
using pelnax::GatewayDaemon;

QTextStream& out() {
  static QTextStream stream(stdout);
  return stream;
}
QTextStream& err() {
  static QTextStream stream(stderr);
  return stream;
}

const char kUsage[] =
    "Usage: pelnaxd [--events-before-reply] [--callback-timeout MS]\n"
    "         runs the SMS gateway on the session bus as org.telvra.Pelnax\n"
    "       pelnaxd COMMAND [ARGUMENTS]\n"
    "         drives the running gateway:\n"
    "  status                       service state, next id, outbox size, subscribers\n"
    "  outbox                       the messages sent so far (id, recipient, text)\n"
    "  clear-outbox                 forget the messages sent so far\n"
    "  deliver SENDER TEXT          simulate an incoming SMS (event 3)\n"
    "  raise-error CODE TEXT [PARAM] simulate a gateway error (event 4)\n"
    "  start | stop                 start or stop the SMS service\n"
    "  send RECIPIENT TEXT          send an SMS\n"
    "  quit                         end the daemon\n";

// Shows a text on one line: control characters and backslashes escaped.
QString oneLine(const QString& text) {
  QString shown;
  for (QChar c : text) {
    if (c == QLatin1Char('\\')) shown += QStringLiteral("\\\\");
    else if (c == QLatin1Char('\n')) shown += QStringLiteral("\\n");
    else if (c == QLatin1Char('\r')) shown += QStringLiteral("\\r");
    else if (c == QLatin1Char('\t')) shown += QStringLiteral("\\t");
    else if (c.unicode() < 0x20) shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    else shown += c;
  }
  return shown;
}

int serve(const QStringList& args) {
  DaemonOptions options;
  for (qsizetype i = 0; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--events-before-reply")) {
      options.eventsBeforeReply = true;
    } else if (args[i] == QLatin1String("--callback-timeout") && i + 1 < args.size()) {
      bool ok = false;
      options.callbackTimeoutMs = args[++i].toInt(&ok);
      if (!ok || options.callbackTimeoutMs <= 0) {
        err() << "pelnaxd: --callback-timeout needs a positive number of milliseconds\n";
        return 2;
      }
    } else {
      err() << "pelnaxd: unknown option " << args[i] << "\n" << kUsage;
      return 2;
    }
  }
  // Started by bus activation, the daemon serves the bus that started it.
  QDBusConnection bus = qEnvironmentVariableIsSet("DBUS_STARTER_ADDRESS")
                            ? QDBusConnection::connectToBus(QDBusConnection::ActivationBus,
                                                            QStringLiteral("pelnaxd"))
                            : QDBusConnection::sessionBus();
  remote::keepReadingWhateverArrives(bus);
  GatewayDaemon daemon(bus, options);
  QString why;
  if (!daemon.publish(&why)) {
    err() << "pelnaxd: " << why << "; exiting.\n";
    return 1;
  }
  QObject::connect(&daemon, &GatewayDaemon::quitRequested, QCoreApplication::instance(),
                   &QCoreApplication::quit, Qt::QueuedConnection);
  err() << "pelnaxd: serving " << wire::busName() << " as " << bus.baseService() << "\n";
  err().flush();
  const int status = QCoreApplication::exec();
  if (!bus.isConnected()) err() << "pelnaxd: the session bus has gone; exiting.\n";
  return status;
}

// Calls the running daemon; prints the failure and returns nothing when the call fails.
std::optional<QDBusMessage> callDaemon(const QDBusConnection& bus, const QString& interface,
                                       const QString& member, const QVariantList& args = {}) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), interface, member);
  call.setAutoStartService(false);
  call.setArguments(args);
  const QDBusMessage answer = bus.call(call, QDBus::Block, 10000);
  if (answer.type() == QDBusMessage::ReplyMessage) return answer;
  err() << "pelnaxd: " << member << " failed: " << answer.errorMessage() << "\n";
  return std::nullopt;
}

int control(const QString& command, const QStringList& args) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  remote::keepReadingWhateverArrives(bus);
  if (!bus.isConnected()) {
    err() << "pelnaxd: cannot connect to the session bus (" << bus.lastError().message()
          << "); is DBUS_SESSION_BUS_ADDRESS set?\n";
    return 3;
  }
  if (!bus.interface()->isServiceRegistered(wire::busName()).value()) {
    err() << "pelnaxd: no gateway daemon is running on this session bus (nobody owns "
          << wire::busName() << ")\n";
    return 3;
  }
  pelnax::registerSimulationTypes();
  const QString sim = pelnax::simulationInterface();
  const QString gw = wire::gatewayInterface();
  auto needs = [&](qsizetype least, qsizetype most) {
    if (args.size() >= least && args.size() <= most) return true;
    err() << "pelnaxd: wrong number of arguments for " << command << "\n" << kUsage;
    return false;
  };

  if (command == QLatin1String("status")) {
    if (!needs(0, 0)) return 2;
    auto answer = callDaemon(bus, sim, QStringLiteral("Status"));
    if (!answer) return 1;
    const QVariantList a = answer->arguments();
    QList<pelnax::SubscriptionItem> subs;
    a.value(3).value<QDBusArgument>() >> subs;
    out() << "Daemon: " << bus.interface()->serviceOwner(wire::busName()).value() << "\n"
          << "Service: " << (a.value(0).toBool() ? "started" : "stopped") << "\n"
          << "Next message id: " << a.value(1).toInt() << "\n"
          << "Outbox: " << a.value(2).toUInt() << " message(s)\n"
          << "Subscribers: " << subs.size() << "\n";
    for (const auto& s : subs)
      out() << "  cookie " << s.cookie << ": " << s.owner << " " << s.sink.path() << " (" << s.waiting
            << " event call(s) awaiting an answer)\n";
    out() << "Heap in use: " << a.value(4).toULongLong() << " bytes\n";
    return 0;
  }
  if (command == QLatin1String("outbox")) {
    if (!needs(0, 0)) return 2;
    auto answer = callDaemon(bus, sim, QStringLiteral("Outbox"));
    if (!answer) return 1;
    QList<pelnax::OutboxItem> items;
    answer->arguments().value(0).value<QDBusArgument>() >> items;
    for (const auto& item : items)
      out() << item.id << "\t" << oneLine(item.recipient) << "\t" << oneLine(item.text) << "\n";
    if (items.isEmpty()) out() << "(the outbox is empty)\n";
    return 0;
  }
  if (command == QLatin1String("clear-outbox")) {
    if (!needs(0, 0)) return 2;
    return callDaemon(bus, sim, QStringLiteral("ClearOutbox")) ? 0 : 1;
  }
  if (command == QLatin1String("deliver")) {
    if (!needs(2, 2)) return 2;
    return callDaemon(bus, sim, QStringLiteral("DeliverIncoming"), {args[0], args[1]}) ? 0 : 1;
  }
  if (command == QLatin1String("raise-error")) {
    if (!needs(2, 3)) return 2;
    bool codeOk = false, paramOk = true;
    const int code = args[0].toInt(&codeOk);
    const int param = args.size() > 2 ? args[2].toInt(&paramOk) : 0;
    if (!codeOk || !paramOk) {
      err() << "pelnaxd: CODE and PARAM must be 32-bit integers\n";
      return 2;
    }
    return callDaemon(bus, sim, QStringLiteral("RaiseError"), {code, args[1], param}) ? 0 : 1;
  }
  if (command == QLatin1String("start") || command == QLatin1String("stop")) {
    if (!needs(0, 0)) return 2;
    const QString member = command == QLatin1String("start") ? QStringLiteral("StartServer")
                                                              : QStringLiteral("StopServer");
    return callDaemon(bus, gw, member) ? 0 : 1;
  }
  if (command == QLatin1String("send")) {
    if (!needs(2, 2)) return 2;
    auto answer = callDaemon(bus, gw, QStringLiteral("SendSms"),
                             {QVariant::fromValue(QDBusVariant(args[0])),
                              QVariant::fromValue(QDBusVariant(args[1]))});
    if (!answer) return 1;
    const auto result = wire::variantArgument(answer->arguments().value(0));
    if (result && result->int32If())
      out() << "Message id: " << *result->int32If() << "\n";
    else
      out() << "No message id: the SMS service is not started (subscribers got event 4)\n";
    return 0;
  }
  if (command == QLatin1String("quit")) {
    if (!needs(0, 0)) return 2;
    return callDaemon(bus, sim, QStringLiteral("Quit")) ? 0 : 1;
  }
  err() << "pelnaxd: unknown command " << command << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments().mid(1);
  if (!args.isEmpty() && (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h") ||
                          args[0] == QLatin1String("help"))) {
    out() << kUsage;
    return 0;
  }
  if (args.isEmpty() || args[0].startsWith(QLatin1String("--"))) return serve(args);
  const QString command = args.takeFirst();
  const int status = control(command, args);
  out().flush();
  err().flush();
  return status;
}
