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
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/prctl.h>

#include <gtest/gtest.h>

// Rectangles read as such in failure messages.
void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.width() << "x" << r.height() << " at " << r.x() << "," << r.y();
}
#ifdef TELVRA_E2E_MODEMMANAGER
#include <QTemporaryDir>

#include "ModemManagerRig.h"
#endif
#ifdef TELVRA_E2E_KDECONNECT
#include <QJsonObject>
#include <QTemporaryDir>

#include "KdeConnectRig.h"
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
  // Whether it still runs, or how it ended, and the end of its error output: for a failure's text.
  std::string describe() {
    std::string state = process_.state() == QProcess::Running
                            ? "still running"
                            : "ended with status " + std::to_string(process_.exitCode()) +
                                  (process_.exitStatus() == QProcess::CrashExit ? " (crashed)" : "");
    return name_.toStdString() + " " + state +
           "; its error output ends: " + process_.readAllStandardError().right(2000).toStdString();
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
        connection.send(message.createReply(
            QVariantMap{{QStringLiteral("IsEnabled"), true}, {QStringLiteral("ScreenReaderEnabled"), true}}));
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

  // Every object below `from` whose role is `role`.
  QList<QString> withRole(const QString& from, const QString& role, int maxDepth = 12) const {
    QList<QString> found, level{from};
    for (int depth = 0; depth < maxDepth && !level.isEmpty(); ++depth) {
      QList<QString> next;
      for (const QString& path : level) {
        if (roleName(path) == role) found.push_back(path);
        next += children(path);
      }
      level = next;
    }
    return found;
  }

  // Whether an object is shown on the screen (AT-SPI's "showing" state).
  bool showing(const QString& path) const {
    QDBusMessage call = QDBusMessage::createMethodCall(service_, path, kAccessible, QStringLiteral("GetState"));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QList<uint> words = qdbus_cast<QList<uint>>(reply.arguments().front());
    constexpr int kShowing = 25;
    return !words.isEmpty() && (words.front() & (1u << kShowing)) != 0;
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

// The window's WM_CLASS: its instance name and its class name.
QStringList windowClass(const QString& display, quint32 window) {
  xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return {};
  }
  QStringList names;
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
  if (r && r->format == 8) {
    const QByteArray value(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    // Two texts, each ended by a zero byte.
    for (const QByteArray& part : value.split('\0').mid(0, 2)) names << QString::fromLocal8Bit(part);
  }
  std::free(r);
  xcb_disconnect(c);
  return names;
}

// The value of `key` in the [Desktop Entry] group of a desktop entry file.
QString desktopEntryValue(const QString& path, const QString& key) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  bool inEntry = false;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.startsWith(u'['))
      inEntry = line == QStringLiteral("[Desktop Entry]");
    else if (inEntry && line.startsWith(key + u'='))
      return line.mid(key.size() + 1);
  }
  return {};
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
    // The daemons of each test keep their messages apart from every other run's.
    base.insert(QStringLiteral("XDG_STATE_HOME"), stateHome.path());
    // -displayfd: Xvfb picks a free display and tells us its number.
    ASSERT_TRUE(
        xvfb.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                   base));
    // Generous: on a machine busy with other suites every Xvfb at one moment has been seen taking
    // over 20 s to tell its display.
    const QString number = xvfb.readLine(60000);
    ASSERT_FALSE(number.isEmpty()) << "Xvfb did not start";
    display = QStringLiteral(":") + number;

    ASSERT_TRUE(bus.start(QStringLiteral("dbus-daemon"),
                          {QStringLiteral("--config-file=") + busConfig(), QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")},
                          base));
    busAddress = bus.readLine(20000);
    ASSERT_FALSE(busAddress.isEmpty()) << "the private bus did not start";

    connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(busAddress, QStringLiteral("e2e")));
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

  // The private bus's configuration: the build tree's daemon activatable on it.
  virtual QString busConfig() { return QString::fromUtf8(TELVRA_BUS_CONFIG); }

  void TearDown() override {
    program.stop();
    if (connection && connection->isConnected()) {
      // The daemon was started on demand by the bus; end it before the bus goes.
      QDBusMessage quit =
          QDBusMessage::createMethodCall(QStringLiteral("org.telvra.Pelnax"), QStringLiteral("/org/telvra/Pelnax"),
                                         QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Quit"));
      if (connection->interface()->isServiceRegistered(QStringLiteral("org.telvra.Pelnax")))
        connection->call(quit, QDBus::Block, 5000);
      for (const QString& path :
           {QStringLiteral("/org/a11y/bus"), kRootPath, QStringLiteral("/org/a11y/atspi/registry")})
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
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.telvra.Pelnax"), QStringLiteral("/org/telvra/Pelnax"),
                                       QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Status"));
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
        << "Project1 did not publish its accessibility tree: " << program.describe();
    w.tree = std::make_unique<AtSpi>(*connection, registry->application());
    AtSpi& tree = *w.tree;
    ASSERT_TRUE(xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                         QStringLiteral("--name"), QStringLiteral("^Telvra SMS Demo$")},
                        &w.id));
    ASSERT_FALSE(w.id.isEmpty());

    std::optional<QString> start, send, statusBar, received;
    ASSERT_TRUE(waitFor(
        [&] {
          start = tree.find(kRootPath, QStringLiteral("Start Telvra SMS"));
          return start.has_value();
        },
        20000));
    send = tree.find(kRootPath, QStringLiteral("Send Message"));
    statusBar = tree.find(kRootPath, QStringLiteral("Status bar"));
    received = tree.find(kRootPath, QStringLiteral("Received messages"));
    ASSERT_TRUE(send && statusBar && received);
    // The bar's one text panel (beside it only the size grip). On a loaded machine the tree may
    // show the grip a moment before the panel, as it waits for the start button above.
    std::optional<QString> panel;
    QStringList roles;
    waitFor(
        [&] {
          roles.clear();
          for (const QString& p : tree.children(*statusBar)) {
            roles << tree.roleName(p);
            if (roles.back() == QStringLiteral("label")) panel = p;
          }
          return panel.has_value();
        },
        20000);
    ASSERT_TRUE(panel.has_value()) << "no text panel in the status bar: " << roles.join(u',').toStdString();
    EXPECT_EQ(tree.text(*received), QStringLiteral("Memo2\n"));
    w.start = *start;
    w.send = *send;
    w.received = *received;
    w.panel = *panel;
  }

  // Whether an error box (the program's message box, titled like the program) shows within 30 s;
  // its window ids in `box`.
  bool errorBoxShown(QString* box) {
    return waitFor(
        [&] {
          return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                          QStringLiteral("^Project1$")},
                         box) &&
                 !box->isEmpty();
        },
        30000);
  }

  // With TELVRA_E2E_SCREENSHOTS set to a folder, what the virtual screen shows now, as
  // `name`.png there (ImageMagick's import), for a person to look at.
  void screenshot(const QString& name) {
    const QString shots = qEnvironmentVariable("TELVRA_E2E_SCREENSHOTS");
    if (shots.isEmpty()) return;
    QProcess grab;
    grab.setProcessEnvironment(env);
    grab.start(QStringLiteral("import"),
               {QStringLiteral("-window"), QStringLiteral("root"), shots + u'/' + name + QStringLiteral(".png")});
    if (grab.waitForStarted(5000)) waitFor([&] { return grab.state() == QProcess::NotRunning; }, 20000);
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

  // The window's place and size on the screen (no window manager: no frame).
  std::optional<QRect> windowGeometry(const QString& window) {
    QString out;
    if (!xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window}, &out)) return std::nullopt;
    QMap<QString, int> values;
    for (const QString& line : out.split(u'\n')) {
      const qsizetype eq = line.indexOf(u'=');
      if (eq > 0) values[line.left(eq)] = line.mid(eq + 1).toInt();
    }
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                 values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")));
  }

  // Starts Project1 and finds its window and accessibility tree.
  void startProgram(QString* window) {
    ASSERT_TRUE(program.start(QString::fromUtf8(TELVRA_PROJECT1), {}, env));
    ASSERT_TRUE(waitFor([&] { return !registry->application().isEmpty(); }, 20000))
        << "Project1 did not publish its accessibility tree: " << program.describe();
    ASSERT_TRUE(xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                         QStringLiteral("--name"), QStringLiteral("^Telvra SMS Demo$")},
                        window));
    ASSERT_FALSE(window->isEmpty());
  }

  // How many messages the daemon has accepted, or nothing when no daemon answers.
  std::optional<uint> outboxSize() {
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.telvra.Pelnax"), QStringLiteral("/org/telvra/Pelnax"),
                                       QStringLiteral("org.telvra.Pelnax1.Daemon"), QStringLiteral("Status"));
    const QDBusMessage reply = connection->call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 3) return std::nullopt;
    return reply.arguments().at(2).toUInt();
  }

  // The colour of one screen pixel, as "#RRGGBB".
  QString pixel(int x, int y) {
    QProcess grab;
    grab.setProcessEnvironment(env);
    grab.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
                                          QStringLiteral("1x1+%1+%2").arg(x).arg(y), QStringLiteral("-depth"),
                                          QStringLiteral("8"), QStringLiteral("txt:-")});
    if (!grab.waitForStarted(5000)) return {};
    waitFor([&] { return grab.state() == QProcess::NotRunning; }, 20000);
    // "# ImageMagick pixel enumeration: ..." then "0,0: (239,239,239)  #EFEFEF  srgb(...)".
    const QString out = QString::fromLatin1(grab.readAllStandardOutput());
    const QRegularExpressionMatch colour = QRegularExpression(QStringLiteral("0,0:.*(#[0-9A-Fa-f]{6})")).match(out);
    return colour.hasMatch() ? colour.captured(1).toUpper() : QString();
  }

  bool clickAt(const QRect& r) {
    return xdotool({QStringLiteral("mousemove"), QString::number(r.center().x()), QString::number(r.center().y()),
                    QStringLiteral("click"), QStringLiteral("1")});
  }

  QTemporaryDir stateHome;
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
      << "; window still shown: "
      << xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                  QStringLiteral("^Telvra SMS Demo$")});
  EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.process().exitCode(), 0);
  EXPECT_EQ(daemonStatus(), (std::optional<DaemonStatus>(DaemonStatus{true, 0})));
}

// A daemon that takes its time to start: activation runs a script that waits for a gate file
// the test opens (an empty gate starts the daemon, one with content makes the start fail).
class SlowStartingDaemon : public EndToEnd {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.isValid());
    if (!QString::fromUtf8(TELVRA_DAEMON).isEmpty()) {
      ASSERT_TRUE(QDir(scratch.path()).mkdir(QStringLiteral("services")));
      QFile service(scratch.filePath(QStringLiteral("services/org.telvra.Pelnax.service")));
      ASSERT_TRUE(service.open(QIODevice::WriteOnly));
      service.write(QStringLiteral("[D-BUS Service]\nName=org.telvra.Pelnax\n"
                                   "Exec=/bin/sh -c \"touch %1; while [ ! -e %2 ]; do sleep 0.05; done; "
                                   "[ -s %2 ] && exit 1; exec %3\"\n")
                        .arg(startedFile(), gateFile(), QString::fromUtf8(TELVRA_DAEMON))
                        .toUtf8());
      service.close();
      QFile standard(QString::fromUtf8(TELVRA_BUS_CONFIG));
      ASSERT_TRUE(standard.open(QIODevice::ReadOnly));
      QString config = QString::fromUtf8(standard.readAll());
      config.replace(QRegularExpression(QStringLiteral("<servicedir>[^<]*</servicedir>")),
                     QStringLiteral("<servicedir>%1</servicedir>").arg(scratch.filePath(QStringLiteral("services"))));
      QFile mine(scratch.filePath(QStringLiteral("bus.conf")));
      ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
      mine.write(config.toUtf8());
    }
    EndToEnd::SetUp();
  }
  QString busConfig() override { return scratch.filePath(QStringLiteral("bus.conf")); }
  QString startedFile() const { return scratch.filePath(QStringLiteral("activation-started")); }
  QString gateFile() const { return scratch.filePath(QStringLiteral("gate")); }
  bool openGate(const QByteArray& content = {}) {
    QFile gate(gateFile());
    return gate.open(QIODevice::WriteOnly) && gate.write(content) == content.size();
  }

  QTemporaryDir scratch;
};

TEST_F(SlowStartingDaemon, WindowPaintsAndTakesNoCommandWhileTheDaemonStarts) {
  QString window;
  startProgram(&window);
  if (HasFatalFailure()) return;
  AtSpi tree(*connection, registry->application());
  std::optional<QString> start, send, stop, statusBar;
  ASSERT_TRUE(waitFor(
      [&] {
        start = tree.find(kRootPath, QStringLiteral("Start Telvra SMS"));
        return start.has_value();
      },
      20000));
  send = tree.find(kRootPath, QStringLiteral("Send Message"));
  stop = tree.find(kRootPath, QStringLiteral("Stop Telvra SMS"));
  statusBar = tree.find(kRootPath, QStringLiteral("Status bar"));
  ASSERT_TRUE(send && stop && statusBar);
  std::optional<QString> panel;
  for (const QString& p : tree.children(*statusBar))
    if (tree.roleName(p) == QStringLiteral("label")) panel = p;
  ASSERT_TRUE(panel.has_value());
  const QRect sendAt = tree.extents(*send), stopAt = tree.extents(*stop);
  const QString background = pixel(216 + 4, 117 + 4);
  ASSERT_FALSE(background.isEmpty())
      << "no pixel read: is ImageMagick's import installed (scripts/install-deps.sh tests)?";

  // The first command starts the daemon, which waits at the gate.
  ASSERT_TRUE(clickAt(tree.extents(*start)));
  ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(startedFile()); }, 20000)) << "activation did not begin";

  // Meanwhile the window repaints what a larger size uncovers...
  ASSERT_TRUE(xdotool({QStringLiteral("windowsize"), window, QStringLiteral("420"), QStringLiteral("520")}));
  EXPECT_TRUE(waitFor([&] { return pixel(216 + 400, 117 + 200) == background; }, 10000))
      << "the uncovered part was not painted: " << pixel(216 + 400, 117 + 200).toStdString() << " vs "
      << background.toStdString();
  // ...and takes no clicks: were they kept for later, two messages would go out and the
  // service stop once the daemon is there.
  ASSERT_TRUE(clickAt(sendAt));
  ASSERT_TRUE(clickAt(sendAt));
  ASSERT_TRUE(clickAt(stopAt));
  EXPECT_TRUE(tree.name(*panel).isEmpty());

  ASSERT_TRUE(openGate());
  EXPECT_TRUE(waitFor([&] { return tree.name(*panel) == QStringLiteral("Server started"); }, 30000))
      << "status: " << tree.name(*panel).toStdString();

  // Commands given after the wait count: one message, then the stop. X events arrive in order,
  // so by the time the stop shows, anything kept from the wait has been carried out.
  ASSERT_TRUE(clickAt(sendAt));
  EXPECT_TRUE(waitFor([&] { return tree.name(*panel) == QStringLiteral("Message sent (id:1)"); }, 30000))
      << "status: " << tree.name(*panel).toStdString();
  ASSERT_TRUE(clickAt(stopAt));
  EXPECT_TRUE(waitFor([&] { return tree.name(*panel) == QStringLiteral("Server stopped"); }, 30000))
      << "status: " << tree.name(*panel).toStdString();
  EXPECT_EQ(outboxSize(), std::optional<uint>(1u)) << "clicks made during the start were carried out";
}

TEST_F(SlowStartingDaemon, CloseAskedForWhileTheStartWaitsHappensAfterItsErrorBox) {
  QString window;
  startProgram(&window);
  if (HasFatalFailure()) return;
  AtSpi tree(*connection, registry->application());
  std::optional<QString> start;
  ASSERT_TRUE(waitFor(
      [&] {
        start = tree.find(kRootPath, QStringLiteral("Start Telvra SMS"));
        return start.has_value();
      },
      20000));
  ASSERT_TRUE(clickAt(tree.extents(*start)));
  ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(startedFile()); }, 20000)) << "activation did not begin";
  bool isNumber = false;
  const quint32 windowId = window.toUInt(&isNumber);
  ASSERT_TRUE(isNumber);
  ASSERT_TRUE(askWindowToClose(display, windowId));

  // The start fails: the error box comes, over a window still open.
  ASSERT_TRUE(openGate("fail"));
  QString box;
  ASSERT_TRUE(errorBoxShown(&box)) << "no error box";
  EXPECT_EQ(program.process().state(), QProcess::Running);
  // OK on the box: the close asked for during the wait now takes effect.
  const QString firstBox = box.split(u'\n').front();
  ASSERT_TRUE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), firstBox}));
  ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
  EXPECT_TRUE(waitFor([&] { return program.process().state() == QProcess::NotRunning; }, 20000))
      << "the close was lost: the window is still open";
  EXPECT_EQ(program.process().exitCode(), 0);
}

// What the error box says when the bus cannot give the window a working daemon: one whose
// settings are bad (it answers with the reason and the file), or one that cannot run at all (the
// client's own text says where to look).
struct FailingDaemonCase {
  const char* name;
  // The service's Exec line: %1 is the daemon, %2 the settings home.
  const char* exec;
  // Parts of the box's text; %1 is the settings home.
  std::vector<const char*> says;
};
void PrintTo(const FailingDaemonCase& c, std::ostream* os) { *os << c.name; }

class FailingDaemon : public EndToEnd, public ::testing::WithParamInterface<FailingDaemonCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.isValid());
    if (!QString::fromUtf8(TELVRA_DAEMON).isEmpty()) {
      ASSERT_TRUE(QDir(scratch.path()).mkpath(QStringLiteral("services")));
      ASSERT_TRUE(QDir(scratch.path()).mkpath(QStringLiteral("settings/pelnaxd")));
      QFile settings(scratch.filePath(QStringLiteral("settings/pelnaxd/pelnaxd.conf")));
      ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
      settings.write("[gateway]\nbackend=kannel\n\n[kannel]\nsendsms-url=ftp://x\n");
      settings.close();
      QFile service(scratch.filePath(QStringLiteral("services/org.telvra.Pelnax.service")));
      ASSERT_TRUE(service.open(QIODevice::WriteOnly));
      service.write(QStringLiteral("[D-BUS Service]\nName=org.telvra.Pelnax\nExec=%1\n")
                        .arg(QString::fromUtf8(GetParam().exec)
                                 .replace(QStringLiteral("%1"), QString::fromUtf8(TELVRA_DAEMON))
                                 .replace(QStringLiteral("%2"), settingsHome()))
                        .toUtf8());
      service.close();
      QFile standard(QString::fromUtf8(TELVRA_BUS_CONFIG));
      ASSERT_TRUE(standard.open(QIODevice::ReadOnly));
      QString config = QString::fromUtf8(standard.readAll());
      config.replace(QRegularExpression(QStringLiteral("<servicedir>[^<]*</servicedir>")),
                     QStringLiteral("<servicedir>%1</servicedir>").arg(scratch.filePath(QStringLiteral("services"))));
      QFile mine(scratch.filePath(QStringLiteral("bus.conf")));
      ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
      mine.write(config.toUtf8());
    }
    EndToEnd::SetUp();
  }
  QString busConfig() override { return scratch.filePath(QStringLiteral("bus.conf")); }
  QString settingsHome() const { return scratch.filePath(QStringLiteral("settings")); }

  // The texts of the labels in the program's error boxes shown now (AT-SPI role "alert message").
  QStringList errorBoxTexts(const AtSpi& tree) const {
    QStringList texts;
    for (const QString& box : tree.withRole(kRootPath, QStringLiteral("alert message")))
      for (const QString& label : tree.withRole(box, QStringLiteral("label")))
        if (!tree.name(label).isEmpty()) texts << tree.name(label);
    return texts;
  }
  // The program's accessibility tree, a line per object (role and name): for a failure's text.
  std::string treeOutline(const AtSpi& tree) const {
    std::string outline;
    std::function<void(const QString&, int)> walk = [&](const QString& path, int depth) {
      outline += std::string(static_cast<std::size_t>(depth) * 2, ' ') + tree.roleName(path).toStdString() + " '" +
                 tree.name(path).toStdString() + "'\n";
      if (depth < 5)
        for (const QString& child : tree.children(path)) walk(child, depth + 1);
    };
    walk(kRootPath, 0);
    return outline;
  }

  QTemporaryDir scratch;
};

TEST_P(FailingDaemon, StartShowsAnErrorBoxThatSaysWhatIsWrongAndWhereToLook) {
  Window w;
  ASSERT_NO_FATAL_FAILURE(openWindow(w));
  ASSERT_TRUE(clickAt(w.tree->extents(w.start)));
  QString box;
  ASSERT_TRUE(errorBoxShown(&box)) << "no error box";
  QString text;
  EXPECT_TRUE(waitFor(
      [&] {
        text = errorBoxTexts(*w.tree).join(u'\n');
        return !text.isEmpty();
      },
      10000))
      << "the box's text was not found in its accessibility tree:\n"
      << treeOutline(*w.tree);
  for (const char* part : GetParam().says) {
    QString expected = QString::fromUtf8(part);
    if (expected.contains(QStringLiteral("%1"))) expected = expected.arg(settingsHome());
    EXPECT_TRUE(text.contains(expected)) << "box: " << text.toStdString() << "\nlacks: " << expected.toStdString();
  }
  // A picture of the box for whoever looks at the wording.
  screenshot(QStringLiteral("error-box-%1").arg(QString::fromUtf8(GetParam().name)));
  // The window stays usable: OK closes the box, and the program still runs.
  ASSERT_TRUE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), box.split(u'\n').front()}));
  ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
  EXPECT_TRUE(waitFor([&] { return errorBoxTexts(*w.tree).isEmpty(); }, 10000));
  EXPECT_EQ(program.process().state(), QProcess::Running);
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, FailingDaemon,
    ::testing::Values(
        FailingDaemonCase{"BadSetting",
                          "/usr/bin/env XDG_CONFIG_HOME=%2 %1",
                          {"The SMS gateway daemon cannot run with its settings: [kannel] sendsms-url \"ftp://x\" is "
                           "not an http:// or https:// URL (settings file: %1/pelnaxd/pelnaxd.conf)"}},
        FailingDaemonCase{"CannotRun",
                          "/bin/false",
                          {"The SMS gateway daemon could not be started", "journalctl --user -u pelnaxd",
                           "org.telvra.Pelnax.service"}}),
    [](const ::testing::TestParamInfo<FailingDaemonCase>& info) { return std::string(info.param.name); });

struct ScreenCase {
  const char* name;
  int fontDpi;  // 0: the X server's own 96
};
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class ScreenResolution : public EndToEnd, public ::testing::WithParamInterface<ScreenCase> {};

// Qt is left as it starts by default (its own high-DPI scaling not turned off from outside).
TEST_P(ScreenResolution, FormScalesItsControlsButNotItsWindowAsTheProgramStartsByDefault) {
  for (const char* name : {"QT_ENABLE_HIGHDPI_SCALING", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"})
    env.remove(QString::fromLatin1(name));
  if (GetParam().fontDpi > 0) env.insert(QStringLiteral("QT_FONT_DPI"), QString::number(GetParam().fontDpi));
  QString window;
  startProgram(&window);
  if (HasFatalFailure()) return;
  AtSpi tree(*connection, registry->application());

  EXPECT_EQ(windowGeometry(window), (std::optional<QRect>(QRect(216, 117, 331, 466))))
      << "the window's own place and size are never scaled";
  std::optional<QString> start;
  ASSERT_TRUE(waitFor(
      [&] {
        start = tree.find(kRootPath, QStringLiteral("Start Telvra SMS"));
        return start.has_value();
      },
      20000));
  // Button1 is laid out at 208,16 107x25 and scaled by one factor in all four.
  const QRect button = tree.extents(*start).translated(-216, -117);
  const double factor = button.width() / 107.0;
  EXPECT_NEAR(button.x(), 208 * factor, 1.5);
  EXPECT_NEAR(button.y(), 16 * factor, 1.5);
  EXPECT_NEAR(button.height(), 25 * factor, 1.5);
  QList<QString> scrollBars = tree.withRole(kRootPath, QStringLiteral("scroll bar"));
  scrollBars.removeIf([&](const QString& path) { return !tree.showing(path); });
  if (GetParam().fontDpi == 0) {
    EXPECT_EQ(button, QRect(208, 16, 107, 25));
    EXPECT_TRUE(scrollBars.isEmpty()) << "scroll bars on a window that shows every control";
  } else {
    // The font grows by dpi/96 and the controls with its text height, not the window.
    EXPECT_GE(factor, 1.3) << "controls not scaled: " << button.width() << " px wide";
    EXPECT_FALSE(scrollBars.isEmpty()) << "no scroll bars to reach the controls the window now hides";
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenResolution,
                         ::testing::Values(ScreenCase{"At96Dpi", 0}, ScreenCase{"At144Dpi", 144}),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });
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
  ASSERT_TRUE(daemon.start(
      QString::fromUtf8(TELVRA_DAEMON),
      {QStringLiteral("--backend"), QStringLiteral("modemmanager"), QStringLiteral("--modem-bus"), rig.busAddress()},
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
  EXPECT_TRUE(waitFor(
      [&] {
        return tree.text(w.received) == QString::fromUtf8("Memo2\n+15550100777 Grüße vom Modem \xF0\x9F\x98\x80\n");
      },
      30000))
      << "Memo2: " << tree.text(w.received).toStdString();
  program.stop();
}
#endif

#ifdef TELVRA_E2E_KDECONNECT
// The same window with the gateway daemon running its KDE Connect backend: the real kdeconnectd
// on the window's bus with the simulated phone (in a network namespace of its own: run through
// tests/kdeconnect/isolated.sh, skipped otherwise).
TEST_F(EndToEnd, WithTheKdeConnectBackendTheWindowSendsThroughThePhoneAndShowsWhatItReceives) {
  if (const QString why = kdeconnectsim::KdeConnectRig::unavailable(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  kdeconnectsim::KdeConnectRig rig(0, busAddress);
  ASSERT_TRUE(rig.failure().isEmpty()) << rig.failure().toStdString();
  ASSERT_TRUE(rig.connectPhone()) << rig.failure().toStdString();

  QTemporaryDir settings;
  QProcessEnvironment daemonEnv = env;
  daemonEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), settings.path());
  Child daemon{QStringLiteral("pelnaxd")};
  ASSERT_TRUE(daemon.start(QString::fromUtf8(TELVRA_DAEMON),
                           {QStringLiteral("--backend"), QStringLiteral("kdeconnect")}, daemonEnv));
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
  ASSERT_EQ(rig.phone().sendRequests().size(), 1u);
  const QJsonObject request = rig.phone().sendRequests()[0];
  EXPECT_EQ(request.value(QStringLiteral("messageBody")).toString().toStdString(), "Memo1\r\n");

  rig.phone().receive(QStringLiteral("+15550100777"), QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                                        "e vom Telefon \xF0\x9F\x98\x80"));
  EXPECT_TRUE(waitFor(
      [&] {
        return tree.text(w.received) == QString::fromUtf8(
                                            "Memo2\n+15550100777 Gr\xC3\xBC\xC3\x9F"
                                            "e vom Telefon \xF0\x9F\x98\x80\n");
      },
      30000))
      << "Memo2: " << tree.text(w.received).toStdString();

  // What came while the phone was away shows once it is back, oldest first.
  const QString before = tree.text(w.received);
  ASSERT_TRUE(rig.disconnectPhone());
  const qint64 t = QDateTime::currentMSecsSinceEpoch();
  rig.phone().receive(QStringLiteral("+15550100778"), QStringLiteral("first while away"), t + 1);
  rig.phone().receive(QStringLiteral("+15550100778"), QStringLiteral("second <b>while</b> away"), t + 2);
  ASSERT_TRUE(rig.connectPhone()) << rig.failure().toStdString();
  EXPECT_TRUE(waitFor(
      [&] {
        return tree.text(w.received) == before + QStringLiteral(
                                                     "+15550100778 first while away\n"
                                                     "+15550100778 second <b>while</b> away\n");
      },
      30000))
      << "Memo2: " << tree.text(w.received).toStdString();
  // A look at the window, for a person.
  screenshot(QStringLiteral("kdeconnect-received"));
  program.stop();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

TEST_F(EndToEnd, WindowClassIsTheOneTheDesktopEntryNamesSoDocksMatchTheLauncher) {
  const QString expected = desktopEntryValue(QStringLiteral(TELVRA_DESKTOP_ENTRY), QStringLiteral("StartupWMClass"));
  ASSERT_FALSE(expected.isEmpty()) << "no StartupWMClass in " << TELVRA_DESKTOP_ENTRY;
  ASSERT_TRUE(program.start(QString::fromUtf8(TELVRA_PROJECT1), {}, env));
  QString window;
  ASSERT_TRUE(xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                       QStringLiteral("--name"), QStringLiteral("^Telvra SMS Demo$")},
                      &window));
  bool isNumber = false;
  const quint32 windowId = window.toUInt(&isNumber);
  ASSERT_TRUE(isNumber) << "window id: " << window.toStdString();
  const QStringList names = windowClass(display, windowId);
  ASSERT_EQ(names.size(), 2) << names.join(u',').toStdString();
  EXPECT_EQ(names[1].toStdString(), expected.toStdString());
}
