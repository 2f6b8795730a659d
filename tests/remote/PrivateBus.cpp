// SPDX-License-Identifier: MIT
#include "PrivateBus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/prctl.h>

#include <atomic>
#include <csignal>
#include <limits>

#include "Protocol.h"
#include "automation/OutgoingCalls.h"
#include "sdbus/Contract.h"

namespace testing_support {

namespace wire = remote::wire;

namespace {

// The process id keeps test processes that run at the same time apart, and the counter keeps calls
// within one process apart: process 4711 gets 4711_1, then 4711_2.
QString uniqueSuffix() {
  static std::atomic<int> counter{0};
  return QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_') + QString::number(++counter);
}

// Processes started here die with the test process, also when it is killed or crashes: the
// bus goes, and with it every daemon on it.
void dieWithParent(QProcess& process) {
  // The modifier runs in the child before the program is executed, so it has to be set before
  // start(). Linux ties this signal to the thread that started the child, so that thread must live
  // as long as the process is needed.
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Created on first use and shared by all configurations of this test process; the folder is
// removed when the static is destroyed at exit.
QTemporaryDir& scratch() {
  static QTemporaryDir dir;
  return dir;
}

// Where the standard error of the daemons and programs started here goes: appended to the file
// TELVRA_KEEP_STDERR names (to find out afterwards why a long run failed), else nowhere.
void keepStandardError(QProcess& process) {
  // Appending lets several processes, and several runs, write to the same file without truncating
  // what is already there.
  const QString kept = qEnvironmentVariable("TELVRA_KEEP_STDERR");
  if (kept.isEmpty())
    process.setStandardErrorFile(QProcess::nullDevice());
  else
    process.setStandardErrorFile(kept, QIODevice::Append);
}

}  // namespace

QString PrivateBus::daemonProgram() { return QStringLiteral(TELVRA_PELNAXD); }

// Returns the path of a new file, or an empty string when it cannot be opened. Check for that
// before handing the path to the constructor, which takes an empty path as a request for the
// default configuration.
QString PrivateBus::writeConfig(const QString& servicesDir, const QString& extra) {
  const QString path = scratch().filePath(QStringLiteral("bus-%1.conf").arg(uniqueSuffix()));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  QString xml = QStringLiteral(
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n");
  if (!servicesDir.isEmpty()) xml += QStringLiteral("<servicedir>%1</servicedir>\n").arg(servicesDir);
  // Every peer may own any name and send to any destination, so both the daemon and a test's own
  // connections can take names here.
  xml += QStringLiteral(
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n");
  // Inserted verbatim as the last elements before the closing tag, so it has to be well-formed bus
  // configuration XML.
  xml += extra + QStringLiteral("</busconfig>\n");
  // The contents reach the disk when `file` is closed on return, before the caller can pass the
  // path to a bus.
  file.write(xml.toUtf8());
  return path;
}

// A failed start does not throw. It leaves address_ empty and control_ unconnected, and the query
// methods then answer with an empty string or 0.
PrivateBus::PrivateBus(QString configFile) {
  if (configFile.isEmpty()) configFile = QStringLiteral(TELVRA_BUS_CONFIG);
  bus_.setProgram(QStringLiteral("dbus-daemon"));
  // The address is printed on standard output, where it is read below. Without --nofork the bus
  // could move to another process, and neither bus_.kill() nor the parent-death signal would reach
  // it.
  bus_.setArguments(
      {QStringLiteral("--config-file=") + configFile, QStringLiteral("--print-address=1"), QStringLiteral("--nofork")});
  // Keeps diagnostics out of standard output, where a warning printed first would be taken for the
  // address.
  bus_.setProcessChannelMode(QProcess::SeparateChannels);
  // Daemons the bus activates inherit its environment.
  bus_.setProcessEnvironment(environment());
  bus_.setStandardErrorFile(QProcess::nullDevice());
  dieWithParent(bus_);
  bus_.start();
  // Generous: on a machine busy with other suites a bus has been seen taking over 10 s to start.
  if (!bus_.waitForStarted(30000)) return;
  // One deadline covers the whole wait: output may arrive in pieces, and each round waits only for
  // the time left until a complete line is there.
  QDeadlineTimer deadline(30000);
  while (!bus_.canReadLine() && !deadline.hasExpired())
    bus_.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
  address_ = QString::fromUtf8(bus_.readLine()).trimmed();
  if (!address_.isEmpty()) control_ = connect(QStringLiteral("control"));
}

// The order matters: killDaemon() asks the bus for the daemon's pid, so it needs the bus and the
// control connection alive. It also reaches a daemon the bus activated itself, which is not in
// processes_.
PrivateBus::~PrivateBus() {
  for (auto& process : processes_) {
    if (process->state() != QProcess::NotRunning) {
      process->kill();
      process->waitForFinished(10000);
    }
  }
  if (!address_.isEmpty()) killDaemon();
  // Qt keeps named connections in a process-wide table until they are dropped by name.
  for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
  if (bus_.state() != QProcess::NotRunning) {
    bus_.kill();
    bus_.waitForFinished(10000);
  }
}

QDBusConnection PrivateBus::connect(const QString& name) {
  // Qt hands back the existing connection when a name is already in use, so two buses asking for
  // "control" would otherwise share one.
  const QString full = name + QLatin1Char('_') + uniqueSuffix();
  connections_.push_back(full);
  return QDBusConnection::connectToBus(address_, full);
}

QProcessEnvironment PrivateBus::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome_.path());
  // Each bus's daemons keep their messages apart from every other test's.
  env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome_.path());
  // Still empty while the constructor prepares the bus itself; afterwards every process given this
  // environment talks to the private bus.
  if (!address_.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
  // A bus sets these for programs it activates. If the test was itself started that way, they
  // would point its children at the outer bus.
  env.remove(QStringLiteral("DBUS_STARTER_ADDRESS"));
  env.remove(QStringLiteral("DBUS_STARTER_BUS_TYPE"));
  return env;
}

// A result of 0 has two meanings: the program did not start and is dropped, or it did not own the
// name in time. In the second case it stays in processes_ and runs on until the destructor.
qint64 PrivateBus::startDaemon(const QStringList& args, const QProcessEnvironment& env) {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(env.isEmpty() ? environment() : env);
  process->setStandardOutputFile(QProcess::nullDevice());
  keepStandardError(*process);
  dieWithParent(*process);
  process->start(daemonProgram(), args);
  if (!process->waitForStarted(10000)) return 0;
  const qint64 pid = process->processId();
  processes_.push_back(std::move(process));
  // Comparing pids rather than looking for any owner means that a different daemon already holding
  // the name does not count as success.
  if (!QTest::qWaitFor([&] { return daemonPid() == pid; }, 10000)) return 0;
  return pid;
}

// On a failed start or a timeout the default Run comes back: status -1 and no output, even if the
// program had printed something before it was killed.
PrivateBus::Run PrivateBus::run(const QString& program, const QStringList& args, int timeoutMs) {
  QProcess process;
  process.setProcessEnvironment(environment());
  process.start(program, args);
  Run result;
  if (!process.waitForStarted(10000)) return result;
  if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
    process.kill();
    process.waitForFinished();
    return result;
  }
  result.status = process.exitCode();
  result.out = QString::fromUtf8(process.readAllStandardOutput());
  result.err = QString::fromUtf8(process.readAllStandardError());
  return result;
}

// The pointer stays owned by processes_ and remains valid as the vector grows, since the vector
// holds unique_ptrs. It is null when the program did not start within 10 s.
QProcess* PrivateBus::startProcess(const QString& program, const QStringList& args) {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(environment());
  keepStandardError(*process);
  dieWithParent(*process);
  process->start(program, args);
  if (!process->waitForStarted(10000)) return nullptr;
  processes_.push_back(std::move(process));
  return processes_.back().get();
}

// The client's path is fixed at build time. A build without it gives nullptr, the same result as a
// failed start.
QProcess* PrivateBus::startClient() {
#ifdef TELVRA_TEST_CLIENT
  return startProcess(QStringLiteral(TELVRA_TEST_CLIENT), {});
#else
  return nullptr;
#endif
}

QString PrivateBus::daemonOwner() {
  if (!control_.isConnected()) return {};
  const QDBusReply<QString> owner = control_.interface()->serviceOwner(wire::busName());
  return owner.isValid() ? owner.value() : QString();
}

// No connection, no owner and a failed query all give 0, which startDaemon() and killDaemon()
// treat as no daemon.
qint64 PrivateBus::daemonPid() {
  if (!control_.isConnected()) return 0;
  const QDBusReply<uint> pid = control_.interface()->servicePid(wire::busName());
  return pid.isValid() ? pid.value() : 0;
}

// Also true when there was nothing to kill.
bool PrivateBus::killDaemon() {
  const qint64 pid = daemonPid();
  if (pid <= 0) return true;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The bus frees the name only after it notices the closed connection. Returning sooner could let
  // the next daemon meet the old owner.
  return QTest::qWaitFor([&] { return daemonOwner().isEmpty(); }, 10000);
}

// --- DaemonControl ------------------------------------------------------------------------------

QDBusMessage DaemonControl::call(const QString& interface, const QString& member, const QVariantList& args) {
  QDBusMessage message = QDBusMessage::createMethodCall(wire::busName(), wire::objectPath(), interface, member);
  // A call made while no daemon runs fails instead of activating one, so inspecting the state does
  // not change it.
  message.setAutoStartService(false);
  message.setArguments(args);
  // Blocks without running this thread's event loop, so a service living on this thread could not
  // answer; callAndWait() is for that. Errors come back as an error message.
  return bus_.call(message, QDBus::Block, 10000);
}

void DaemonControl::deliverIncoming(const std::u16string& sender, const std::u16string& text) {
  call(pelnax::simulationInterface(), QStringLiteral("DeliverIncoming"),
       {wire::toQString(sender), wire::toQString(text)});
}

void DaemonControl::raiseError(int code, const std::u16string& text, int param) {
  call(pelnax::simulationInterface(), QStringLiteral("RaiseError"), {code, wire::toQString(text), param});
}

bool DaemonControl::started() {
  return call(pelnax::daemonInterface(), QStringLiteral("Status")).arguments().value(0).toBool();
}

// Follows nextId from page to page: a first page with nextId 51 leads to a request from 51, and an
// answer of 0 ends the loop. A failed call ends it too, with the entries gathered so far; use
// outboxPage() to tell the cases apart.
std::vector<pelnax::OutboxEntry> DaemonControl::outbox() {
  std::vector<pelnax::OutboxEntry> entries;
  uint from = 1;
  while (from != 0) {
    const OutboxPage page = outboxPage(from, 0);
    entries.insert(entries.end(), page.entries.begin(), page.entries.end());
    // A page that does not move on would repeat forever.
    from = page.valid && page.nextId > from ? page.nextId : 0;
  }
  return entries;
}

DaemonControl::OutboxPage DaemonControl::outboxPage(uint fromId, uint maxCount) {
  pelnax::registerSimulationTypes();
  const QDBusMessage answer = call(pelnax::daemonInterface(), QStringLiteral("Outbox"), {fromId, maxCount});
  OutboxPage page;
  // An error reply has another signature and stops here as well; past this point both arguments
  // exist and have the expected types.
  if (answer.signature() != QLatin1String("a(iss)u")) return page;
  QList<pelnax::OutboxItem> items;
  answer.arguments().at(0).value<QDBusArgument>() >> items;
  for (const auto& item : items) page.entries.push_back({item.id, wire::toU16(item.recipient), wire::toU16(item.text)});
  page.nextId = answer.arguments().at(1).toUInt();
  page.valid = true;
  return page;
}

std::vector<pelnax::LimitItem> DaemonControl::limits() {
  pelnax::registerSimulationTypes();
  const QDBusMessage answer = call(pelnax::daemonInterface(), QStringLiteral("Status"));
  QList<pelnax::LimitItem> items;
  // The limits are read from index 9, the tenth argument of Status; an error reply gives an empty
  // list.
  if (answer.type() == QDBusMessage::ReplyMessage) answer.arguments().value(9).value<QDBusArgument>() >> items;
  return {items.begin(), items.end()};
}

pelnax::LimitItem DaemonControl::limit(const QString& name) {
  for (const auto& item : limits())
    if (item.name == name) return item;
  return {};
}

std::vector<pelnax::SubscriptionItem> DaemonControl::subscriptions() {
  pelnax::registerSimulationTypes();
  const QDBusMessage answer = call(pelnax::daemonInterface(), QStringLiteral("Status"));
  QList<pelnax::SubscriptionItem> items;
  // The subscriptions are the fourth argument, so a successful reply must have at least four.
  if (answer.type() == QDBusMessage::ReplyMessage) answer.arguments().at(3).value<QDBusArgument>() >> items;
  return {items.begin(), items.end()};
}

// Ends in one of three ways: the reply or error the bus delivered, an Abandoned error when
// something else ended the loop, or NoReply when the guard ran out.
QDBusMessage callAndWait(const QDBusConnection& bus, const QDBusMessage& call, int timeoutMs) {
  // Not QDBusConnection::call with BlockWithGui: in Qt 6.4 an answer that arrives just as it
  // starts waiting can be missed, and it then waits for ever.
  QDBusPendingCall pending = bus.asyncCall(call, timeoutMs);
  QDBusPendingCallWatcher watcher(pending);
  if (!watcher.isFinished()) {
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // The bus reports a timeout itself; this only guards against never hearing from it.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The extra second lets the bus's own timeout come first: 5000 ms gives a guard of 6000 ms.
    // Above 2147482647 the sum would overflow an int, so the guard is capped at the maximum.
    guard.start(timeoutMs > std::numeric_limits<int>::max() - 1000 ? std::numeric_limits<int>::max()
                                                                   : timeoutMs + 1000);
    // If the answer came before the signal was connected, nothing but the guard would end the
    // loop.
    if (!watcher.isFinished()) {
      // As a window waiting for the gateway does.
      const automation::OutgoingCallScope waiting;
      loop.exec();
    }
    // The loop also ends when the application quits: that is no timeout.
    if (!watcher.isFinished() && guard.isActive())
      return call.createErrorReply(QStringLiteral("org.telvra.Pelnax1.Error.Abandoned"),
                                   QStringLiteral("The application stopped waiting for the answer"));
  }
  if (!watcher.isFinished())
    return call.createErrorReply(QDBusError::NoReply, QStringLiteral("No answer within %1 ms").arg(timeoutMs));
  return watcher.reply();
}

std::optional<automation::HRESULT> failureStatus(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ErrorMessage) return std::nullopt;
  // The error name decides first: a reply with a foreign name gives nothing, whatever its
  // arguments look like.
  const auto named = remote::sdbus::statusForErrorName(reply.errorName().toStdString());
  if (!named) return std::nullopt;
  // The long form carries the exact status as its second argument, which matters where one error
  // name covers several statuses. The short form has only the text, so there the name supplies it.
  if (reply.signature() == QLatin1String("sisssub")) return reply.arguments().at(1).toInt();
  if (reply.signature() == QLatin1String("s")) return named;
  return std::nullopt;
}

}  // namespace testing_support
