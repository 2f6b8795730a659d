// SPDX-License-Identifier: MIT
#include "TestKannel.h"

#include <sys/prctl.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <csignal>

namespace kannel_testing {

namespace {

// installed() looks for exactly these two paths, so a Kannel installed elsewhere counts as not
// installed and the suite skips its tests.
const QString kBearerbox = QStringLiteral("/usr/sbin/bearerbox");
const QString kSmsbox = QStringLiteral("/usr/sbin/smsbox");

// The alphabet leaves out l, I, O, 0 and 1, and has nothing that needs escaping in a URL or
// quoting in kannel.conf. So adminPassword_ and the callback token go into both as they are.
QString randomWord(int length) {
  static const QString letters = QStringLiteral("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  QString word;
  for (int i = 0; i < length; ++i)
    word.append(letters.at(static_cast<qsizetype>(QRandomGenerator::global()->bounded(letters.size()))));
  return word;
}

}  // namespace

// The port was free only at the moment of the probe: the probe closes on return, and another
// process may bind the port before the caller does. Callers therefore hold it with PortReservation
// or, like the TestKannel constructor, start over with other ports. Returns 0 when 200 tries found
// nothing.
std::uint16_t freePort() {
  // Below Linux's ephemeral range (32768 and up), where the system would hand the same port
  // to the next caller in any test process running beside this one.
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The upper bound is exclusive: 20000 to 31999.
    const auto port = static_cast<std::uint16_t>(QRandomGenerator::global()->bounded(20000, 32000));
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, port)) return port;
  }
  return 0;
}

// Calling it again for a port already held changes nothing, so each test's SetUp can do so. If the
// port can't be bound, holder_ ends up empty and the next call tries afresh.
void PortReservation::reserve(std::uint16_t port) {
  if (holder_ && holder_->isListening() && holder_->serverPort() == port) return;
  // Assigning the new server destroys the old one, which gives up its port before the new one
  // listens.
  holder_ = std::make_unique<QTcpServer>();
  // Keeps trying for up to 5 s, because a previous test's backend may still be letting go of the
  // port.
  if (!QTest::qWaitFor([&] { return holder_->listen(QHostAddress::LocalHost, port); }, 5000)) holder_.reset();
}

// Any HTTP status is a result, 400 included, which sendsmsKnowsOurUser() relies on; nullopt means
// that no HTTP answer came. The wait runs the event loop, so servers living in the test process
// can answer meanwhile.
std::optional<std::pair<int, QByteArray>> httpGet(const QUrl& url, int timeoutMs) {
  QNetworkAccessManager network;
  QNetworkRequest request(url);
  request.setTransferTimeout(timeoutMs);
  std::unique_ptr<QNetworkReply> reply(network.get(request));
  // One second more than the transfer timeout, so that the request normally ends by its own
  // timeout and not by this wait.
  if (!QTest::qWaitFor([&] { return reply->isFinished(); }, timeoutMs + 1000)) return std::nullopt;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Without an HTTP answer the attribute is unset and converts to 0.
  if (status == 0) return std::nullopt;
  return std::pair{status, reply->readAll()};
}

// Sends the bytes exactly as given, for requests QNetworkAccessManager would not produce. It reads
// until the peer closes, so an answer on a connection kept open is returned only after the whole
// timeout. The body comes back as sent, with no transfer encoding undone.
std::optional<std::pair<int, QByteArray>> rawHttp(std::uint16_t port, const QByteArray& request, int timeoutMs) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(timeoutMs)) return std::nullopt;
  socket.write(request);
  QByteArray answer;
  static_cast<void>(QTest::qWaitFor(
      [&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
      },
      timeoutMs));
  // Picks up what arrived after the last poll.
  answer += socket.readAll();
  const qsizetype end = answer.indexOf("\r\n\r\n");
  if (!answer.startsWith("HTTP/1.") || answer.size() < 12 || end < 0) return std::nullopt;
  bool ok = false;
  // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the status is at 9 to 11;
  // hence the minimum size of 12 above.
  const int status = answer.mid(9, 3).toInt(&ok);
  if (!ok) return std::nullopt;
  return std::pair{status, answer.mid(end + 4)};
}

// Gives every client connection its own upstream connection and passes bytes both ways unparsed.
// While down_ is set it answers 502 itself and the upstream sees nothing of the request.
FrontProxy::FrontProxy(std::uint16_t upstreamPort) : upstream_(upstreamPort) {
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
    while (QTcpSocket* client = server_.nextPendingConnection()) {
      QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
      auto* upstream = new QTcpSocket(client);  // goes with the client's connection
      upstream->connectToHost(QHostAddress::LocalHost, upstream_);
      // Decided for each request, also on a connection kept alive from before.
      QObject::connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
        if (!down_) {
          upstream->write(client->readAll());
          return;
        }
        client->readAll();
        // Content-Length must match the body: "upstream unavailable" is 20 bytes.
        client->write(
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n"
            "Content-Length: 20\r\nConnection: close\r\n\r\nupstream unavailable");
        client->disconnectFromHost();
      });
      QObject::connect(upstream, &QTcpSocket::readyRead, client,
                       [client, upstream] { client->write(upstream->readAll()); });
      // disconnectFromHost() first sends what is still buffered for the client, so the end of the
      // answer is not cut off.
      QObject::connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    }
  });
}

FrontProxy::~FrontProxy() { server_.close(); }

bool TestKannel::installed() { return QFileInfo(kBearerbox).isExecutable() && QFileInfo(kSmsbox).isExecutable(); }

TestKannel::TestKannel(std::uint16_t httpCentrePort, std::uint16_t callbackPort) {
  // The fixed start has characters with a meaning of their own in a URL query, so a password
  // passed on without escaping would be refused.
  secrets_.password = QStringLiteral("p+&%=") + randomWord(8);
  secrets_.callbackToken = randomWord(32);
  adminPassword_ = randomWord(16);
  // A port taken by another test process between choosing and binding it makes a box fail:
  // then again with other ports.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // After a success problem_ is empty; after four failures it holds the last one, which the
    // suite's SetUp reports.
    problem_.clear();
    if (startAll(httpCentrePort, callbackPort)) return;
    // A bearerbox left over from a half-finished attempt must be gone before the same QProcess can
    // be started again.
    stopAll();
  }
}

// Picks new ports for everything Kannel listens on; the HTTP centre's and the callback port belong
// to the caller and stay the same in each attempt. bearerbox has to be up before smsbox starts.
bool TestKannel::startAll(std::uint16_t httpCentrePort, std::uint16_t callbackPort) {
  adminPort_ = freePort();
  smsboxPort_ = freePort();
  sendsmsPort_ = freePort();
  fakeCentrePort_ = freePort();
  httpCentreMoPort_ = freePort();

  // Numbers starting with 999 or +999 go to the web centre, all others to the fake one. arg()
  // replaces only % followed by digits, so %p, %P, %b and %C reach Kannel untouched. The retry
  // settings make smsbox keep offering an incoming message, one second apart, while the daemon is
  // away or refuses it.
  const QString config = QStringLiteral(R"(group = core
admin-port = %1
admin-password = "%2"
admin-interface = 127.0.0.1
smsbox-port = %3
box-allow-ip = 127.0.0.1
log-file = "%4/bearerbox.log"
log-level = 1
dlr-storage = internal

group = smsc
smsc = fake
smsc-id = fake
port = %5
connect-allow-ip = 127.0.0.1
denied-prefix = "+999;999"

group = smsc
smsc = http
smsc-id = web
system-type = kannel
send-url = "http://127.0.0.1:%6/send"
port = %7
connect-allow-ip = 127.0.0.1
smsc-username = centre
smsc-password = centre
allowed-prefix = "+999;999"

group = smsbox
bearerbox-host = 127.0.0.1
bearerbox-port = %3
sendsms-port = %8
sendsms-interface = 127.0.0.1
log-file = "%4/smsbox.log"
log-level = 0
mo-recode = true
http-request-retry = 1000
http-queue-delay = 1

group = sendsms-user
username = "%9"
password = "%10"
default-sender = 5550100
max-messages = 10
concatenation = true
black-list-regex = "^[+]?888"

group = sms-service
keyword = default
catch-all = true
max-messages = 0
get-url = "http://127.0.0.1:%11/incoming?token=%12&from=%p&to=%P&text=%b&charset=%C"
)")
                             .arg(adminPort_)
                             .arg(adminPassword_)
                             .arg(smsboxPort_)
                             .arg(dir_.path())
                             .arg(fakeCentrePort_)
                             .arg(httpCentrePort)
                             .arg(httpCentreMoPort_)
                             .arg(sendsmsPort_)
                             .arg(secrets_.username, secrets_.password)
                             .arg(callbackPort)
                             .arg(secrets_.callbackToken);
  const QString path = dir_.filePath(QStringLiteral("kannel.conf"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
    problem_ = QStringLiteral("cannot write ") + path;
    return false;
  }
  // Flushes the buffered text, so that bearerbox reads the complete configuration.
  file.close();

  if (!startBox(bearerbox_, kBearerbox, QStringLiteral("bearerbox.out"))) return false;
  // smsbox gives up at once when bearerbox does not listen yet: wait for its status page.
  const bool bearerboxUp = QTest::qWaitFor(
      [&] { return bearerbox_.state() != QProcess::Running || status().contains(QLatin1String("Status: running")); },
      10000);
  // The wait also ends when bearerbox exits, to save the rest of the 10 s, so its state has to be
  // checked again.
  if (!bearerboxUp || bearerbox_.state() != QProcess::Running) {
    problem_ = QStringLiteral("bearerbox did not come up; see ") + dir_.filePath(QStringLiteral("bearerbox.out"));
    return false;
  }
  if (!startBox(smsbox_, kSmsbox, QStringLiteral("smsbox.out"))) return false;
  const bool smsboxUp = QTest::qWaitFor(
      [&] {
        return smsbox_.state() != QProcess::Running ||
               (status().contains(QLatin1String("smsbox:")) && sendsmsKnowsOurUser());
      },
      10000);
  if (!smsboxUp || smsbox_.state() != QProcess::Running) {
    problem_ = QStringLiteral("smsbox did not come up; see ") + dir_.filePath(QStringLiteral("smsbox.out"));
    return false;
  }
  return true;
}

// Returns once the program is executing, not once it serves; callers poll for that. Linux ties the
// parent-death signal to the thread that started the child, so start boxes from a thread that
// outlives them.
bool TestKannel::startBox(QProcess& process, const QString& program, const QString& log) {
  process.setWorkingDirectory(dir_.path());
  process.setStandardOutputFile(dir_.filePath(log));
  process.setStandardErrorFile(dir_.filePath(log), QIODevice::Append);
  // Both boxes die with the test process, also when it crashes or is killed.
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  process.start(program, {QStringLiteral("-v"), QStringLiteral("1"), dir_.filePath(QStringLiteral("kannel.conf"))});
  if (!process.waitForStarted(10000)) {
    problem_ = program + QStringLiteral(" did not start: ") + process.errorString();
    return false;
  }
  return true;
}

TestKannel::~TestKannel() { stopAll(); }

// SIGKILL also ends a smsbox frozen by pauseSmsbox(). Waiting for the exit frees the ports and
// lets the QProcess be used again.
void TestKannel::stopAll() {
  for (QProcess* box : {&smsbox_, &bearerbox_}) {
    if (box->state() == QProcess::NotRunning) continue;
    box->kill();
    box->waitForFinished(10000);
  }
}

bool TestKannel::sendsmsKnowsOurUser() const {
  // Our user without a receiver: "Missing receiver number" from our smsbox; another test
  // process's smsbox on a clashing port would refuse the user.
  QUrl url = sendsmsUrl();
  // The password's "+&%=" becomes "%2B%26%25%3D". Both values go in with one arg() call, so none
  // of these is taken for a place marker.
  url.setQuery(QStringLiteral("username=%1&password=%2")
                   .arg(secrets_.username, QString::fromLatin1(QUrl::toPercentEncoding(secrets_.password))));
  const auto answer = httpGet(url, 1000);
  return answer && answer->first == 400;
}

QUrl TestKannel::sendsmsUrl() const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1/cgi-bin/sendsms").arg(sendsmsPort_));
}

// Empty when bearerbox does not answer, so callers searching the text simply find nothing and poll
// on.
QString TestKannel::status() const {
  QUrl url(QStringLiteral("http://127.0.0.1:%1/status.txt").arg(adminPort_));
  url.setQuery(QStringLiteral("password=") + adminPassword_);
  const auto answer = httpGet(url, 2000);
  return answer ? QString::fromUtf8(answer->second) : QString();
}

bool TestKannel::waitForCentreOnline(const QString& smscId, int timeoutMs) const {
  // For "fake" this is "fake[fake]", the start of that centre's line in the status page.
  const QString prefix = smscId + u'[' + smscId + u']';
  return QTest::qWaitFor(
      [&] {
        for (const QString& line : status().split(u'\n')) {
          if (line.trimmed().startsWith(prefix) && line.contains(QLatin1String("(online"))) return true;
        }
        return false;
      },
      timeoutMs);
}

// A smsbox frozen by pauseSmsbox() does not act on SIGTERM, so it is killed after 10 s.
void TestKannel::stopSmsbox() {
  smsbox_.terminate();
  if (!smsbox_.waitForFinished(10000)) smsbox_.kill();
  smsbox_.waitForFinished(10000);
}

// Returns true at once when smsbox already runs, so TearDown can call it after any test. A restart
// reads the same kannel.conf and so keeps its ports.
bool TestKannel::startSmsbox() {
  if (smsbox_.state() != QProcess::NotRunning) return true;
  if (!startBox(smsbox_, kSmsbox, QStringLiteral("smsbox-again.out"))) return false;
  return QTest::qWaitFor(
             [&] {
               return smsbox_.state() != QProcess::Running ||
                      (status().contains(QLatin1String("smsbox:")) && sendsmsKnowsOurUser());
             },
             10000) &&
         smsbox_.state() == QProcess::Running;
}

void TestKannel::pauseSmsbox(bool paused) {
  // Without a process processId() is 0, and kill(0, SIGSTOP) would freeze the test's own process
  // group.
  if (smsbox_.state() == QProcess::Running) ::kill(static_cast<pid_t>(smsbox_.processId()), paused ? SIGSTOP : SIGCONT);
}

QString TestKannel::smsboxLog() const {
  QFile file(dir_.filePath(QStringLiteral("smsbox.log")));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Looks at the processes only: a paused smsbox still counts as running.
bool TestKannel::running() const {
  return bearerbox_.state() == QProcess::Running && smsbox_.state() == QProcess::Running;
}

namespace {

bool writePrivateFile(const QString& path, const QByteArray& contents) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // Set before the contents are written, so the password and token are never in a file with wider
  // permissions.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return file.write(contents) == contents.size();
}

}  // namespace

// The URL comes from the caller, so the daemon can be pointed at something in front of smsbox. The
// token written here is the one in kannel.conf's get-url; both come from secrets_ and must stay
// equal.
bool TestKannel::writeDaemonSettings(const QString& configHome, const QUrl& sendsmsUrl,
                                     std::uint16_t callbackPort) const {
  const QDir dir(QDir(configHome).filePath(QStringLiteral("pelnaxd")));
  if (!QDir().mkpath(dir.path())) return false;
  const QString settings = QStringLiteral(
                               "[gateway]\nbackend=kannel\n\n[kannel]\nsendsms-url=%1\nusername=%2\n"
                               "password=\"%3\"\ncallback-listen=127.0.0.1:%4\n")
                               .arg(sendsmsUrl.toString(), secrets_.username, secrets_.password)
                               .arg(callbackPort);
  return writePrivateFile(dir.filePath(QStringLiteral("pelnaxd.conf")), settings.toUtf8()) &&
         writePrivateFile(dir.filePath(QStringLiteral("callback-token")), secrets_.callbackToken.toUtf8() + '\n');
}

}  // namespace kannel_testing
