// SPDX-License-Identifier: MIT
#include "ModemManagerRig.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <sys/prctl.h>

#include <atomic>
#include <csignal>

namespace modemsim {

namespace {

// Runs a real ModemManager on private buses and lets a test drive it over D-Bus. The constructor
// starts the buses, polkitd if asked for, then the daemon, and records the first problem in
// failure_, which attachModem checks before it does anything. attachModem hands ModemManager the
// name of a simulated modem's socket and polls until the modem shows up, leaving its object path
// in modemPath_. The modem and SMS methods after it depend on that path and send their requests
// through call(), which blocks. The destructor kills the processes before it drops the modem.
const QString kService = QStringLiteral("org.freedesktop.ModemManager1");
const QString kRoot = QStringLiteral("/org/freedesktop/ModemManager1");
const QString kModem = QStringLiteral("org.freedesktop.ModemManager1.Modem");
const QString kMessaging = QStringLiteral("org.freedesktop.ModemManager1.Modem.Messaging");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// How long ModemManager may take to appear and to set the modem up: seconds normally, much
// longer on a busy machine.
constexpr int kStartMs = 60000;

using InterfaceMap = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

// With a directory list given, findExecutable looks only there and not in PATH, so a copy
// elsewhere counts as not installed. An empty result means not found.
QString program() {
  return QStandardPaths::findExecutable(
      QStringLiteral("ModemManager"),
      {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
}

QString polkitProgram() {
  return QStandardPaths::findExecutable(
      QStringLiteral("polkitd"),
      {QStringLiteral("/usr/lib/polkit-1"), QStringLiteral("/usr/libexec"), QStringLiteral("/usr/lib/policykit-1")});
}

// Writes the private bus configuration at `path` (a new one when empty) with `rules` added to
// its default policy; the path.
QString configWith(const QString& rules, QString path = {}) {
  // The base text is generated afresh on each call, so rules from an earlier call never pile up.
  // If it cannot be read, its own path is returned and `path` is ignored.
  const QString base = testing_support::PrivateBus::writeConfig({});
  QFile file(base);
  if (!file.open(QIODevice::ReadOnly)) return base;
  QString config = QString::fromUtf8(file.readAll());
  file.close();
  if (path.isEmpty()) path = base;
  // The rules go in just before the closing tag because the bus lets a later matching rule
  // override an earlier one in the same policy.
  config.replace(QStringLiteral("</policy>"), rules + QStringLiteral("</policy>"));
  QFile out(path);
  if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(config.toUtf8());
  return path;
}

// Lets every user connect: polkitd runs as its own user, and tests call as an unprivileged one.
const QString kAnyUser = QStringLiteral("<allow user=\"*\"/>");

}  // namespace

bool ModemManagerRig::installed() { return !program().isEmpty(); }

bool ModemManagerRig::polkitInstalled() { return !polkitProgram().isEmpty(); }

// The initializers rely on the order of the members in the class: baseRules_ and busConfig_ are
// declared before bus_, so both exist when bus_'s initializer reads the one and assigns the other.
// Moving busConfig_ below bus_ would break that assignment.
ModemManagerRig::ModemManagerRig(const QString& busRules, Authority authority)
    : authority_(authority),
      baseRules_(authority == Authority::Polkit ? kAnyUser : QString()),
      systemBus_(testing_support::PrivateBus::writeConfig({})),
      bus_(busConfig_ = configWith(baseRules_ + busRules)) {
  if (!installed()) {
    failure_ = QStringLiteral("ModemManager is not installed");
    return;
  }
  if (systemBus_.address().isEmpty() || bus_.address().isEmpty()) {
    failure_ = QStringLiteral("the private buses did not start");
    return;
  }
  // With polkit both variables below get the same address, so polkitd and ModemManager meet on one
  // bus; systemBus_ still runs but is not handed to either.
  const QString systemBus = authority == Authority::Polkit ? bus_.address() : systemBus_.address();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
  env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus);
  control_ = bus_.connect(QStringLiteral("modemmanager-rig"));
  // polkitd comes first, so that it already owns its name when ModemManager starts.
  if (authority == Authority::Polkit) {
    if (!polkitInstalled()) {
      failure_ = QStringLiteral("polkitd is not installed");
      return;
    }
    polkit_.setProcessEnvironment(env);
    polkit_.setProcessChannelMode(QProcess::MergedChannels);
    polkit_.setStandardOutputFile(scratch_.filePath(QStringLiteral("polkitd.log")));
    // Runs in the child between fork and exec. The kernel ties this signal to the thread that
    // started the child, so the rig has to be built on a thread that outlives it.
    polkit_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    polkit_.start(polkitProgram(), {});
    const bool up =
        polkit_.waitForStarted(10000) &&
        QTest::qWaitFor(
            [&] {
              // A process that has exited also ends the wait, so a crash is reported at once and
              // not after the full 60 seconds. That is why the state is tested again afterwards:
              // the wait alone does not tell success from an early exit.
              return polkit_.state() != QProcess::Running ||
                     control_.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.PolicyKit1")).value();
            },
            kStartMs) &&
        polkit_.state() == QProcess::Running;
    if (!up) {
      QFile log(scratch_.filePath(QStringLiteral("polkitd.log")));
      log.open(QIODevice::ReadOnly);
      failure_ = QStringLiteral("polkitd did not appear on the bus: ") + QString::fromUtf8(log.readAll());
      return;
    }
  }
  daemon_.setProcessEnvironment(env);
  // Error output goes into the same file as standard output, so log() shows both.
  daemon_.setProcessChannelMode(QProcess::MergedChannels);
  daemon_.setStandardOutputFile(scratch_.filePath(QStringLiteral("ModemManager.log")));
  // Dies with the test process, also when that is killed.
  daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  // In --test-session ModemManager asks nobody for authorization: with polkit it serves on its
  // "system" bus as it does on a real system (the one bus here), and asks polkitd there.
  QStringList options{QStringLiteral("--test-enable"),  QStringLiteral("--test-no-udev"),
                      QStringLiteral("--no-auto-scan"), QStringLiteral("--test-no-suspend-resume"),
                      QStringLiteral("--test-no-qrtr"), QStringLiteral("--debug")};
  if (authority != Authority::Polkit) options.prepend(QStringLiteral("--test-session"));
  daemon_.start(program(), options);
  if (!daemon_.waitForStarted(10000)) {
    failure_ = QStringLiteral("ModemManager did not start: ") + daemon_.errorString();
    return;
  }
  const bool owned = QTest::qWaitFor(
      [&] {
        return daemon_.state() != QProcess::Running || control_.interface()->isServiceRegistered(kService).value();
      },
      kStartMs);
  if (!owned || daemon_.state() != QProcess::Running)
    failure_ = QStringLiteral("ModemManager did not appear on its bus:\n") + log();
}

ModemManagerRig::~ModemManagerRig() {
  pauseModemManager(false);
  // kill() only requests the end; waiting up to 10 seconds for each process lets it be gone before
  // the members are destroyed.
  for (QProcess* process : {&daemon_, &polkit_}) {
    if (process->state() == QProcess::NotRunning) continue;
    process->kill();
    process->waitForFinished(10000);
  }
  modem_.reset();
}

QDBusMessage ModemManagerRig::call(const QString& path, const QString& interface, const QString& member,
                                   const QVariantList& args, int timeoutMs) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, member);
  message.setArguments(args);
  // An error or a timeout comes back as a message too, of another type than ReplyMessage, so
  // callers test the type before they read the arguments.
  return control_.call(message, QDBus::Block, timeoutMs);
}

bool ModemManagerRig::attachModem(const QString& simError) {
  // A failure sticks: once one is recorded, by the constructor or an earlier attach, every later
  // attach returns false.
  if (!failure_.isEmpty()) return false;
  static std::atomic<int> counter{0};
  // The assignment builds the new modem before it destroys the old one, so both sockets can exist
  // at once and need different names: modem1.sock, then modem2.sock.
  modem_ = std::make_unique<SimulatedModem>(scratch_.filePath(QStringLiteral("modem%1.sock").arg(++counter)));
  if (!modem_->listening()) {
    failure_ = QStringLiteral("the simulated modem's socket did not open");
    return false;
  }
  // Set before SetProfile, so that ModemManager's first SIM query already gets this answer.
  modem_->setSimError(simError);
  const QDBusMessage answer =
      call(kRoot, QStringLiteral("org.freedesktop.ModemManager1.Test"), QStringLiteral("SetProfile"),
           {QStringLiteral("sim0"), QStringLiteral("generic"), QStringList{modem_->portName()}}, kStartMs);
  if (answer.type() != QDBusMessage::ReplyMessage) {
    failure_ = QStringLiteral("SetProfile failed: ") + answer.errorMessage();
    return false;
  }
  qDBusRegisterMetaType<InterfaceMap>();
  qDBusRegisterMetaType<ManagedObjects>();
  const bool ready = QTest::qWaitFor(
      [&] {
        const QDBusMessage objects =
            call(kRoot, QStringLiteral("org.freedesktop.DBus.ObjectManager"), QStringLiteral("GetManagedObjects"));
        // An error answer only means another try; the wait goes on until its limit.
        if (objects.type() != QDBusMessage::ReplyMessage) return false;
        const auto managed = qdbus_cast<ManagedObjects>(objects.arguments().value(0));
        for (auto it = managed.begin(); it != managed.end(); ++it) {
          // Missing entries read as empty maps and a missing State as 0. An object without the
          // modem interface therefore fits neither case below: 0 is less than 3 and is not -1.
          const int state = it.value().value(kModem).value(QStringLiteral("State")).toInt();
          // A modem that is given up need not offer messaging, so with `simError` only the modem
          // interface is required.
          const bool given = simError.isEmpty() ? it.value().contains(kMessaging) && state >= 3
                                                : it.value().contains(kModem) && state == -1;
          if (given) {
            // The map is sorted by object path, so the first match in that order wins. When
            // nothing matches in time, modemPath_ keeps its previous value.
            modemPath_ = it.key().path();
            return true;
          }
        }
        return false;
      },
      kStartMs);
  if (!ready) failure_ = QStringLiteral("the simulated modem did not become ready:\n") + log();
  return ready;
}

int ModemManagerRig::modemState() {
  const QDBusMessage answer = call(modemPath_, kProperties, QStringLiteral("Get"), {kModem, QStringLiteral("State")});
  // -100 stays apart from the failed state, which is itself negative (-1).
  if (answer.type() != QDBusMessage::ReplyMessage) return -100;
  // Properties.Get wraps its result in a D-Bus variant, so the value is unwrapped once more before
  // the conversion.
  return answer.arguments().value(0).value<QDBusVariant>().variant().toInt();
}

int ModemManagerRig::modemFailedReason() {
  const QDBusMessage answer =
      call(modemPath_, kProperties, QStringLiteral("Get"), {kModem, QStringLiteral("StateFailedReason")});
  if (answer.type() != QDBusMessage::ReplyMessage) return -100;
  return answer.arguments().value(0).value<QDBusVariant>().variant().toInt();
}

bool ModemManagerRig::setModemEnabled(bool enabled) {
  // True only for a normal reply within 30 seconds; a refusal and a timeout both give false.
  return call(modemPath_, kModem, QStringLiteral("Enable"), {enabled}, 30000).type() == QDBusMessage::ReplyMessage;
}

QStringList ModemManagerRig::smsPaths() {
  const QDBusMessage answer = call(modemPath_, kMessaging, QStringLiteral("List"));
  QStringList paths;
  // A failed call gives an empty list as well, the same result as a modem with no messages.
  if (answer.type() != QDBusMessage::ReplyMessage) return paths;
  for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(answer.arguments().value(0)))
    paths << path.path();
  return paths;
}

QVariant ModemManagerRig::smsProperty(const QString& path, const QString& name) {
  const QDBusMessage answer =
      call(path, kProperties, QStringLiteral("Get"), {QStringLiteral("org.freedesktop.ModemManager1.Sms"), name});
  // An invalid QVariant stands for a property that could not be read.
  if (answer.type() != QDBusMessage::ReplyMessage) return {};
  return answer.arguments().value(0).value<QDBusVariant>().variant();
}

void ModemManagerRig::deleteAllSms() {
  // The list is fetched once before the first deletion, so removing objects does not disturb the
  // loop. The replies are not checked.
  for (const QString& path : smsPaths())
    call(modemPath_, kMessaging, QStringLiteral("Delete"), {QVariant::fromValue(QDBusObjectPath(path))});
  // This calls the simulated modem's own reset() and keeps the object; modem_.reset(), with a dot,
  // would destroy it while ModemManager still uses its socket.
  if (modem_) modem_->reset();
}

// Only creates the object, without sending it. The result is an empty string when ModemManager
// refuses.
QString ModemManagerRig::createSms(const QString& number, const QString& text) {
  const QDBusMessage answer = call(modemPath_, kMessaging, QStringLiteral("Create"),
                                   {QVariantMap{{QStringLiteral("number"), number}, {QStringLiteral("text"), text}}});
  if (answer.type() != QDBusMessage::ReplyMessage) return {};
  return qdbus_cast<QDBusObjectPath>(answer.arguments().value(0)).path();
}

bool ModemManagerRig::setBusRules(const QString& rules) {
  // Written over the file the bus was started with, since that is the one it reads again.
  // baseRules_ is put back each time, so with polkit every user can still connect; empty `rules`
  // leave just those.
  configWith(baseRules_ + rules, busConfig_);
  // Addressed to the bus itself, so it cannot go through call(), which always names ModemManager
  // as the destination.
  QDBusMessage reload =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig"));
  return control_.call(reload, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

bool ModemManagerRig::pauseModemManager(bool paused) {
  const qint64 pid = daemon_.processId();
  // The pid is 0 when the daemon is not running, and kill() with 0 would signal the test's whole
  // process group, so that case returns false first.
  return pid > 0 && ::kill(static_cast<pid_t>(pid), paused ? SIGSTOP : SIGCONT) == 0;
}

bool ModemManagerRig::stopModemManager() {
  // Killed rather than asked: its orderly shutdown first talks to the modem, which can take long.
  daemon_.kill();
  daemon_.waitForFinished(kStartMs);
  // The end of the process and the release of its name are separate events: the bus drops the name
  // once it notices the closed connection, so this is waited for as well.
  return QTest::qWaitFor([&] { return !control_.interface()->isServiceRegistered(kService).value(); }, kStartMs);
}

QString ModemManagerRig::log() const {
  QFile file(scratch_.filePath(QStringLiteral("ModemManager.log")));
  // Read from disk on each call, so it also works after the daemon has ended; empty when the file
  // cannot be opened.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

}  // namespace modemsim
