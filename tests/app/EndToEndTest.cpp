// SPDX-License-Identifier: MIT
// Project1 for real: on its own X server (Xvfb), with a private session bus on which the gateway
// daemon is started on demand. The test clicks the real buttons with xdotool and reads the window
// back through its accessibility tree (AT-SPI), as a screen reader would.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>

#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <sys/prctl.h>

#include <gtest/gtest.h>

#ifdef TELVRA_E2E_MODEMMANAGER
#include <QTemporaryDir>

#include "ModemManagerRig.h"
#endif

namespace {

const QString kAccessiblePrefix = QStringLiteral("/org/a11y/atspi/accessible/");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");

// Runs the event loop (this process answers bus calls meanwhile) until `condition` holds.
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!condition()) {
    if (deadline.hasExpired()) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// A child process that is always ended with the test.
class Child {
 public:
  explicit Child(QString name) : name_(std::move(name)) {}
  ~Child() { stop(); }
  QProcess& process() { return process_; }
  bool start(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    process_.setProcessEnvironment(env);
    // Also ended when the test process itself is killed or crashes.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start(program, args);
    return process_.waitForStarted(10000);
  }
  // A line of standard output, waiting up to `timeoutMs`.
  QString readLine(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!process_.canReadLine() && !deadline.hasExpired() && process_.state() == QProcess::Running)
      process_.waitForReadyRead(50);
    return QString::fromLocal8Bit(process_.readLine()).trimmed();
  }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

 private:
  QString name_;
  QProcess process_;
};

// The desktop's accessibility registry, as far as a Qt application needs one to publish its
// tree: org.a11y.Bus (the accessibility bus is this same private bus) and the registry's Embed
// call, which tells us the application's connection.
class AccessibilityRegistry : public QDBusVirtualObject {
 public:
  explicit AccessibilityRegistry(QString address) : address_(std::move(address)) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (message.interface() == QStringLiteral("org.a11y.Bus") && member == QStringLiteral("GetAddress")) {
      connection.send(message.createReply(address_));
    } else if (member == QStringLiteral("Get") || member == QStringLiteral("GetAll")) {
      // org.a11y.Status: accessibility and the screen reader are on.
      if (member == QStringLiteral("Get"))
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
      else
        connection.send(message.createReply(QVariantMap{{QStringLiteral("IsEnabled"), true},
                                                        {QStringLiteral("ScreenReaderEnabled"), true}}));
    } else if (member == QStringLiteral("Embed")) {
      application_ = message.service();
      QDBusArgument reply;
      reply.beginStructure();
      reply << connection.baseService() << QDBusObjectPath(kRootPath);
      reply.endStructure();
      connection.send(message.createReply(QVariant::fromValue(reply)));
    } else if (member == QStringLiteral("GetRegisteredEvents")) {
      QDBusArgument none;
      none.beginArray(qMetaTypeId<QStringList>());
      none.endArray();
      connection.send(message.createReply(QVariant::fromValue(none)));
    } else {
      connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }
    return true;
  }
  const QString& application() const { return application_; }

 private:
  QString address_;
  QString application_;
};

struct AccessibleRef {
  QString service;
  QString path;
};

// Reads a published accessibility tree.
class AtSpi {
 public:
  AtSpi(QDBusConnection bus, QString service) : bus_(std::move(bus)), service_(std::move(service)) {}

  QVariant property(const QString& path, const QString& iface, const QString& name) const {
    QDBusMessage get = QDBusMessage::createMethodCall(service_, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << iface << name;
    const QDBusMessage reply = bus_.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return qvariant_cast<QDBusVariant>(reply.arguments().front()).variant();
  }
  QString name(const QString& path) const { return property(path, kAccessible, QStringLiteral("Name")).toString(); }

  QList<QString> children(const QString& path) const {
    QDBusMessage call = QDBusMessage::createMethodCall(service_, path, kAccessible, QStringLiteral("GetChildren"));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
    QList<QString> out;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
    const QDBusArgument arg = qvariant_cast<QDBusArgument>(reply.arguments().front());
    arg.beginArray();
    while (!arg.atEnd()) {
      QString service;
      QDBusObjectPath child;
      arg.beginStructure();
      arg >> service >> child;
      arg.endStructure();
      out.push_back(child.path());
    }
    arg.endArray();
    return out;
  }

  // The first object below `from` (breadth first) whose name is `wanted`.
  std::optional<QString> find(const QString& from, const QString& wanted, int maxDepth = 12) const {
    QList<QString> level{from};
    for (int depth = 0; depth < maxDepth && !level.isEmpty(); ++depth) {
      QList<QString> next;
      for (const QString& path : level) {
        if (name(path) == wanted) return path;
        next += children(path);
      }
      level = next;
    }
    return std::nullopt;
  }

  QString roleName(const QString& path) const {
    QDBusMessage call = QDBusMessage::createMethodCall(service_, path, kAccessible, QStringLiteral("GetRoleName"));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().front().toString();
  }

  QString text(const QString& path) const {
    QDBusMessage call = QDBusMessage::createMethodCall(service_, path, QStringLiteral("org.a11y.atspi.Text"),
                                                       QStringLiteral("GetText"));
    call << 0 << -1;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().front().toString();
  }

  // Screen rectangle of an object.
  QRect extents(const QString& path) const {
    QDBusMessage call = QDBusMessage::createMethodCall(service_, path, QStringLiteral("org.a11y.atspi.Component"),
                                                       QStringLiteral("GetExtents"));
    call << quint32(0);  // screen coordinates
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const QDBusArgument arg = qvariant_cast<QDBusArgument>(reply.arguments().front());
    int x = 0, y = 0, w = 0, h = 0;
    arg.beginStructure();
    arg >> x >> y >> w >> h;
    arg.endStructure();
    return QRect(x, y, w, h);
  }

 private:
  QDBusConnection bus_;
  QString service_;
};

// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
bool askWindowToClose(const QString& display, quint32 window) {
  xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return false;
  }
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, so the request has reached the server before the connection goes.
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)));
  const bool sent = error == nullptr;
  std::free(error);
  xcb_disconnect(c);
  return sent;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QString::fromUtf8(TELVRA_DAEMON).isEmpty())
      GTEST_SKIP() << "the gateway daemon (pelnaxd) is not part of this build yet";
    for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool"})
      ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
          << tool << " is missing: run scripts/install-deps.sh";

    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    // -displayfd: Xvfb picks a free display and tells us its number.
    ASSERT_TRUE(xvfb.start(QStringLiteral("Xvfb"),
                           {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")},
                           base));
    const QString number = xvfb.readLine(20000);
    ASSERT_FALSE(number.isEmpty()) << "Xvfb did not start";
    display = QStringLiteral(":") + number;

    ASSERT_TRUE(bus.start(QStringLiteral("dbus-daemon"),
                          {QStringLiteral("--config-file=") + QString::fromUtf8(TELVRA_BUS_CONFIG),
                           QStringLiteral("--nofork"), QStringLiteral("--print-address=1")},
                          base));
    busAddress = bus.readLine(20000);
    ASSERT_FALSE(busAddress.isEmpty()) << "the private bus did not start";

    connection = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(busAddress, QStringLiteral("e2e")));
    ASSERT_TRUE(connection->isConnected());
    registry = std::make_unique<AccessibilityRegistry>(busAddress);
    ASSERT_TRUE(connection->registerVirtualObject(QStringLiteral("/org/a11y/bus"), registry.get()));
    ASSERT_TRUE(connection->registerVirtualObject(kRootPath, registry.get()));
    ASSERT_TRUE(connection->registerVirtualObject(QStringLiteral("/org/a11y/atspi/registry"), registry.get()));
    ASSERT_TRUE(connection->registerService(QStringLiteral("org.a11y.Bus")));
    ASSERT_TRUE(connection->registerService(QStringLiteral("org.a11y.atspi.Registry")));

    env = base;
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env.remove(QStringLiteral("QT_ACCESSIBILITY"));
  }

  void TearDown() override {
    program.stop();
    if (connection && connection->isConnected()) {
      // The daemon was started on demand by the bus; end it before the bus goes.
      QDBusMessage quit = QDBusMessage::createMethodCall(QStringLiteral("org.telvra.Pelnax"),
                                                         QStringLiteral("/org/telvra/Pelnax"),
                                                         QStringLiteral("org.telvra.Pelnax1.Simulation"),
                                                         QStringLiteral("Quit"));
      if (connection->interface()->isServiceRegistered(QStringLiteral("org.telvra.Pelnax")))
        connection->call(quit, QDBus::Block, 5000);
      for (const QString& path : {QStringLiteral("/org/a11y/bus"), kRootPath, QStringLiteral("/org/a11y/atspi/registry")})
        connection->unregisterObject(path);
      connection.reset();
      QDBusConnection::disconnectFromBus(QStringLiteral("e2e"));
    }
    bus.stop();
    xvfb.stop();
  }

  struct DaemonStatus {
    bool started = false;
    int subscriptions = 0;
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
  };
  // The daemon's service state and subscription count, or nothing when no daemon answers.
  std::optional<DaemonStatus> daemonStatus() {
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.telvra.Pelnax"),
                                                             QStringLiteral("/org/telvra/Pelnax"),
                                                             QStringLiteral("org.telvra.Pelnax1.Simulation"),
                                                             QStringLiteral("Status"));
    const QDBusMessage reply = connection->call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 4) return std::nullopt;
    DaemonStatus status{reply.arguments().at(0).toBool(), 0};
    const QDBusArgument subscriptions = qvariant_cast<QDBusArgument>(reply.arguments().at(3));
    subscriptions.beginArray();
    while (!subscriptions.atEnd()) {
      quint32 cookie = 0, pending = 0;
      QString subscriber;
      subscriptions.beginStructure();
      subscriptions >> cookie >> subscriber >> pending;
      subscriptions.endStructure();
      ++status.subscriptions;
    }
    subscriptions.endArray();
    return status;
  }

  // The running program's window and the controls the tests use.
  struct Window {
    std::unique_ptr<AtSpi> tree;
    QString id;
    QString start, send, received, panel;
  };
  // Starts Project1 and finds its window and controls through the accessibility tree.
  void openWindow(Window& w) {
    ASSERT_TRUE(program.start(QString::fromUtf8(TELVRA_PROJECT1), {}, env));
    ASSERT_TRUE(waitFor([&] { return !registry->application().isEmpty(); }, 20000))
        << "Project1 did not publish its accessibility tree";
    w.tree = std::make_unique<AtSpi>(*connection, registry->application());
    AtSpi& tree = *w.tree;
    ASSERT_TRUE(xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                         QStringLiteral("--name"), QStringLiteral("^Telvra SMS Demo$")},
                        &w.id));
    ASSERT_FALSE(w.id.isEmpty());

    std::optional<QString> start, send, statusBar, received;
    ASSERT_TRUE(waitFor([&] {
      start = tree.find(kRootPath, QStringLiteral("Start Telvra SMS"));
      return start.has_value();
    }, 20000));
    send = tree.find(kRootPath, QStringLiteral("Send Message"));
    statusBar = tree.find(kRootPath, QStringLiteral("Status bar"));
    received = tree.find(kRootPath, QStringLiteral("Received messages"));
    ASSERT_TRUE(send && statusBar && received);
    // The bar's one text panel (beside it only the size grip).
    std::optional<QString> panel;
    QStringList roles;
    for (const QString& p : tree.children(*statusBar)) {
      roles << tree.roleName(p);
      if (roles.back() == QStringLiteral("label")) panel = p;
    }
    ASSERT_TRUE(panel.has_value()) << "no text panel in the status bar: " << roles.join(u',').toStdString();
    EXPECT_EQ(tree.text(*received), QStringLiteral("Memo2\n"));
    w.start = *start;
    w.send = *send;
    w.received = *received;
    w.panel = *panel;
  }

  bool xdotool(const QStringList& args, QString* out = nullptr) {
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), args);
    if (!tool.waitForStarted(5000)) return false;
    // Keep answering bus calls while the tool runs.
    waitFor([&] { return tool.state() == QProcess::NotRunning; }, 20000);
    if (out) *out = QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
  }

  bool clickAt(const QRect& r) {
    return xdotool({QStringLiteral("mousemove"), QString::number(r.center().x()), QString::number(r.center().y()),
                    QStringLiteral("click"), QStringLiteral("1")});
  }

  Child xvfb{QStringLiteral("Xvfb")};
  Child bus{QStringLiteral("dbus-daemon")};
  Child program{QStringLiteral("Project1")};
  QString display, busAddress;
  QProcessEnvironment env;
  std::unique_ptr<QDBusConnection> connection;
  std::unique_ptr<AccessibilityRegistry> registry;
};

TEST_F(EndToEnd, StartAndSendThroughTheRealWindowThenCloseLeavesTheDaemonRunning) {
  Window w;
  ASSERT_NO_FATAL_FAILURE(openWindow(w));
  AtSpi& tree = *w.tree;
  const QString window = w.id;
  const std::optional<QString> start = w.start, send = w.send, received = w.received, panel = w.panel;

  // No daemon runs yet: the first command starts it on demand.
  EXPECT_FALSE(connection->interface()->isServiceRegistered(QStringLiteral("org.telvra.Pelnax")));
  ASSERT_TRUE(clickAt(tree.extents(*start)));
  EXPECT_TRUE(waitFor([&] { return tree.name(*panel) == QStringLiteral("Server started"); }, 30000))
      << "status: " << tree.name(*panel).toStdString();

  ASSERT_TRUE(clickAt(tree.extents(*send)));
  EXPECT_TRUE(waitFor([&] { return tree.name(*panel) == QStringLiteral("Message sent (id:1)"); }, 30000))
      << "status: " << tree.name(*panel).toStdString();
  // The sample recipient is the daemon's loopback number: the message comes back.
  EXPECT_TRUE(waitFor([&] { return tree.text(*received) == QStringLiteral("Memo2\n+15550100123 Memo1\n\n"); }, 30000))
      << "Memo2: " << tree.text(*received).toStdString();

  ASSERT_TRUE(daemonStatus().has_value());
  EXPECT_EQ(daemonStatus()->subscriptions, 1);
  // Closing the window ends the program, which unsubscribes; the daemon keeps running, its
  // service still started.
  bool isNumber = false;
  const quint32 windowId = window.toUInt(&isNumber);
  ASSERT_TRUE(isNumber) << "window id: " << window.toStdString();
  ASSERT_TRUE(askWindowToClose(display, windowId));
  ASSERT_TRUE(waitFor([&] { return program.process().state() == QProcess::NotRunning; }, 20000))
      << "Project1 still runs; its output: " << program.process().readAllStandardError().toStdString()
      << "; window still shown: " << xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                              QStringLiteral("--name"), QStringLiteral("^Telvra SMS Demo$")});
  EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.process().exitCode(), 0);
  EXPECT_EQ(daemonStatus(), (std::optional<DaemonStatus>(DaemonStatus{true, 0})));
}

#ifdef TELVRA_E2E_MODEMMANAGER
// The same window with the gateway daemon running its ModemManager backend: the real
// ModemManager (test mode, buses of its own) with the simulated modem attached.
TEST_F(EndToEnd, WithTheModemManagerBackendTheWindowSendsThroughTheModemAndShowsWhatItReceives) {
  if (!modemsim::ModemManagerRig::installed()) GTEST_SKIP() << "ModemManager is not installed (package modemmanager)";
  modemsim::ModemManagerRig rig;
  ASSERT_TRUE(rig.attachModem() && rig.setModemEnabled(true)) << rig.failure().toStdString();

  // The daemon runs before the window, which attaches to it.
  QTemporaryDir settings;
  QProcessEnvironment daemonEnv = env;
  daemonEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.path());
  Child daemon{QStringLiteral("pelnaxd")};
  ASSERT_TRUE(daemon.start(QString::fromUtf8(TELVRA_DAEMON),
                           {QStringLiteral("--backend"), QStringLiteral("modemmanager"), QStringLiteral("--modem-bus"),
                            rig.busAddress()},
                           daemonEnv));
  ASSERT_TRUE(waitFor([&] { return connection->interface()->isServiceRegistered(QStringLiteral("org.telvra.Pelnax")); },
                      20000));

  Window w;
  ASSERT_NO_FATAL_FAILURE(openWindow(w));
  AtSpi& tree = *w.tree;
  ASSERT_TRUE(clickAt(tree.extents(w.start)));
  EXPECT_TRUE(waitFor([&] { return tree.name(w.panel) == QStringLiteral("Server started"); }, 30000))
      << "status: " << tree.name(w.panel).toStdString();

  ASSERT_TRUE(clickAt(tree.extents(w.send)));
  EXPECT_TRUE(waitFor([&] { return tree.name(w.panel) == QStringLiteral("Message sent (id:1)"); }, 30000))
      << "status: " << tree.name(w.panel).toStdString();
  const auto sent = rig.modem().sentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient.toStdString(), "+15550100123");
  EXPECT_EQ(sent[0].text.toStdString(), "Memo1\r\n");  // Memo1's one line, as the window sends it

  rig.modem().receive(QStringLiteral("+15550100777"), QString::fromUtf8("Grüße vom Modem \xF0\x9F\x98\x80"));
  EXPECT_TRUE(waitFor([&] {
    return tree.text(w.received) ==
           QString::fromUtf8("Memo2\n+15550100777 Grüße vom Modem \xF0\x9F\x98\x80\n");
  }, 30000)) << "Memo2: " << tree.text(w.received).toStdString();
  program.stop();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
