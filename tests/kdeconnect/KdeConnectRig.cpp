// SPDX-License-Identifier: MIT
#include "KdeConnectRig.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/prctl.h>

#include <csignal>

namespace kdeconnectsim {

namespace {

// Target of the rig's calls, and the name whose coming and going tells when kdeconnectd is up or
// gone.
const QString kService = QStringLiteral("org.kde.kdeconnect");
// kdeconnectd makes its key at its first start: a second or more, far more on a busy machine.
constexpr int kStartMs = 60000;

}  // namespace

// The first path that exists wins; an empty result makes unavailable() report KDE Connect as not
// installed.
QString KdeConnectRig::program() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/libexec/kdeconnectd", "/usr/libexec/kdeconnectd",
                           "/usr/lib/aarch64-linux-gnu/libexec/kdeconnectd", "/usr/lib/kdeconnectd"}) {
    if (QFile::exists(QString::fromLatin1(path))) return QString::fromLatin1(path);
  }
  return {};
}

// Only the exact value "1" counts; an unset variable gives an empty array and so false.
bool KdeConnectRig::isolated() { return qgetenv("TELVRA_KDECONNECT_ISOLATED") == "1"; }

// An empty string means the rig can run; otherwise it is the reason, which SetUp() shows as the
// skip message.
QString KdeConnectRig::unavailable() {
  if (program().isEmpty()) return QStringLiteral("KDE Connect is not installed (package kdeconnect)");
  if (!isolated())
    return QStringLiteral(
        "not in a network namespace of its own (run through tests/kdeconnect/isolated.sh, as root "
        "or with user namespaces)");
  return {};
}

// Prepares phones that are already paired, then starts kdeconnectd. It does not throw on the
// failures it checks for: it stores the reason in failure_ and returns early, so the caller must
// look at failure() before using the rig.
KdeConnectRig::KdeConnectRig(int morePhones, const QString& busAddress) : external_(busAddress) {
  if (const QString why = unavailable(); !why.isEmpty()) {
    failure_ = why;
    return;
  }
  if (!external_.isEmpty())
    externalControl_ = QDBusConnection::connectToBus(external_, QStringLiteral("kdeconnect-rig-control"));
  // this-> is needed because the parameter busAddress hides the method of the same name.
  if (this->busAddress().isEmpty() || !control().isConnected()) {
    failure_ = QStringLiteral("the private bus did not start");
    return;
  }
  // The bound is inclusive, as phone 0 is always made: morePhones 2 gives "Test Phone", "Test
  // Phone 2" and "Test Phone 3".
  for (int i = 0; i <= morePhones; ++i)
    phones_.push_back(std::make_unique<SimulatedPhone>(
        QStringLiteral("telvra_test_phone_%1").arg(i),
        i == 0 ? QStringLiteral("Test Phone") : QStringLiteral("Test Phone %1").arg(i + 1)));
  // The phones are paired already: kdeconnectd trusts their certificates.
  QDir(scratch_.path()).mkpath(QStringLiteral("config/kdeconnect"));
  QFile trusted(scratch_.filePath(QStringLiteral("config/kdeconnect/trusted_devices")));
  if (!trusted.open(QIODevice::WriteOnly)) {
    failure_ = QStringLiteral("cannot write ") + trusted.fileName();
    return;
  }
  for (const auto& phone : phones_) {
    QByteArray pem = phone->certificatePem();
    // Turns each line break into a backslash and an n, so that the certificate stays one quoted
    // value on one line of the ini file.
    pem.replace('\n', "\\n");
    trusted.write("[" + phone->deviceId().toUtf8() + "]\ncertificate=\"" + pem + "\"\nname=" + phone->name().toUtf8() +
                  "\ntype=phone\n\n");
  }
  // Written out before startDaemon(), so kdeconnectd finds the complete file at its first start.
  trusted.close();
  // Phones below this index are paired; those that addUntrustedPhone() appends later lie at or
  // above it, and connectPhone() tells them apart by that.
  trusted_ = phones_.size();
  startDaemon();
}

KdeConnectRig::~KdeConnectRig() {
  // The phones go first, then kdeconnectd. The external connection is closed last because
  // stopDaemon() still asks the bus through control().
  phones_.clear();
  stopDaemon();
  if (!external_.isEmpty()) {
    // Drops the rig's own handle first, since a QDBusConnection object keeps its connection open
    // even after disconnectFromBus().
    externalControl_ = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(QStringLiteral("kdeconnect-rig-control"));
  }
}

// Can be called again after a stop: configuration and log stay in the scratch directory, so the
// pairing holds. True means that kdeconnectd owns its bus name, not yet that it accepts phones.
bool KdeConnectRig::startDaemon() {
  QProcessEnvironment env = bus_.environment();
  if (!external_.isEmpty()) env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), external_);
  // Home and XDG directories all point into the scratch directory, which keeps the user's own KDE
  // Connect settings and pairings out of the test.
  env.insert(QStringLiteral("HOME"), scratch_.path());
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch_.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), scratch_.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), scratch_.filePath(QStringLiteral("cache")));
  QDir(scratch_.path()).mkpath(QStringLiteral("runtime"));
  // The XDG rules ask for a runtime directory that only its owner can use.
  QFile::setPermissions(scratch_.filePath(QStringLiteral("runtime")),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch_.filePath(QStringLiteral("runtime")));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  daemon_.setProcessEnvironment(env);
  daemon_.setProcessChannelMode(QProcess::MergedChannels);
  daemon_.setStandardOutputFile(scratch_.filePath(QStringLiteral("kdeconnectd.log")), QIODevice::Append);
  // Dies with the test process, also when that is killed.
  daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  daemon_.start(program(), {});
  if (!daemon_.waitForStarted(10000)) {
    failure_ = QStringLiteral("kdeconnectd did not start: ") + daemon_.errorString();
    return false;
  }
  QDBusConnection dbus = control();
  // A started process has not yet taken its name. qWaitFor() keeps processing events while it
  // polls.
  if (!QTest::qWaitFor([&] { return dbus.interface()->isServiceRegistered(kService).value(); }, kStartMs)) {
    failure_ = QStringLiteral("kdeconnectd did not take its bus name; its log:\n") + log();
    return false;
  }
  // Forgets the reason of an earlier failed start, so that failure() speaks of the latest one.
  failure_.clear();
  return true;
}

// Asks first and kills after ten seconds. With a process that ran, the result says whether the bus
// name was given up, so a following start does not take the old registration for its own.
bool KdeConnectRig::stopDaemon() {
  if (daemon_.state() == QProcess::NotRunning) return true;
  daemon_.terminate();
  if (!daemon_.waitForFinished(10000)) {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  QDBusConnection dbus = control();
  return QTest::qWaitFor([&] { return !dbus.interface()->isServiceRegistered(kService).value(); }, 10000);
}

// Returns at once, with the process perhaps still dying and its name still registered;
// killDaemon() waits for both.
void KdeConnectRig::crashDaemon() {
  if (daemon_.state() != QProcess::NotRunning) daemon_.kill();
}

bool KdeConnectRig::killDaemon() {
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
  QDBusConnection dbus = control();
  return QTest::qWaitFor([&] { return !dbus.interface()->isServiceRegistered(kService).value(); }, 10000);
}

// at() throws on an index without a phone; a negative one becomes a huge unsigned number and
// throws too.
QString KdeConnectRig::devicePath(int index) const {
  return QStringLiteral("/modules/kdeconnect/devices/") + phones_.at(static_cast<std::size_t>(index))->deviceId();
}

// An error or a missing reply within five seconds also counts as not reachable, so polling callers
// simply ask again.
bool KdeConnectRig::reachable(int index) {
  QDBusMessage get = QDBusMessage::createMethodCall(
      kService, devicePath(index), QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get.setArguments({QStringLiteral("org.kde.kdeconnect.device"), QStringLiteral("isReachable")});
  const QDBusMessage reply = control().call(get, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage &&
         qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
}

// The phone is left out of trusted_devices and trusted_, so kdeconnectd meets it as a stranger. It
// is not connected yet; pass the index to connectPhone().
int KdeConnectRig::addUntrustedPhone() {
  const int index = static_cast<int>(phones_.size());
  phones_.push_back(std::make_unique<SimulatedPhone>(QStringLiteral("telvra_test_phone_%1").arg(index),
                                                     QStringLiteral("Unpaired Phone")));
  return index;
}

bool KdeConnectRig::connectPhone(int index) {
  SimulatedPhone& p = phone(index);
  // kdeconnectd listens a little after it owns its name.
  const bool up = QTest::qWaitFor([&] { return p.connectTo(kPort, 3000); }, kStartMs);
  if (!up) {
    failure_ = QStringLiteral("the phone could not connect: ") + p.lastError() + QStringLiteral("\n") + log();
    return false;
  }
  QDBusConnection dbus = control();
  // An unpaired phone is only waited for until it is reachable; the wait for the SMS object is
  // kept for paired ones.
  if (static_cast<std::size_t>(index) >= trusted_) {
    const bool shown = QTest::qWaitFor([&] { return reachable(index); }, 20000);
    if (!shown) failure_ = QStringLiteral("kdeconnectd did not show the unpaired phone; its log:\n") + log();
    return shown;
  }
  const QString path = devicePath(index) + QStringLiteral("/sms");
  const bool ready = QTest::qWaitFor(
      [&] {
        // Being reachable is not enough: the device's SMS object must also show its interface, or
        // a caller could use it too early.
        if (!reachable(index)) return false;
        QDBusMessage introspect = QDBusMessage::createMethodCall(
            kService, path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        const QDBusMessage reply = dbus.call(introspect, QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage &&
               reply.arguments().value(0).toString().contains(QStringLiteral("org.kde.kdeconnect.device.sms"));
      },
      20000);
  if (!ready) failure_ = QStringLiteral("kdeconnectd did not show the phone with SMS; its log:\n") + log();
  return ready;
}

bool KdeConnectRig::disconnectPhone(int index) {
  phone(index).disconnect();
  // Waits until kdeconnectd itself has noticed, so that a send made afterwards really meets an
  // absent phone.
  return QTest::qWaitFor([&] { return !reachable(index); }, 20000);
}

QString KdeConnectRig::log() const {
  QFile file(scratch_.filePath(QStringLiteral("kdeconnectd.log")));
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Only the last 8000 bytes, as the log grows across restarts and this text goes into failure
  // messages.
  return QString::fromUtf8(file.readAll().right(8000));
}

int KdeConnectRig::daemonThreads() const {
  if (daemon_.state() != QProcess::Running) return -1;
  // Linux keeps one directory per thread under /proc/<pid>/task, so their number is the thread
  // count.
  return static_cast<int>(QDir(QStringLiteral("/proc/%1/task").arg(daemon_.processId()))
                              .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                              .size());
}

}  // namespace kdeconnectsim
