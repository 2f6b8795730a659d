// SPDX-License-Identifier: MIT
// A real Kannel (bearerbox, then smsbox) for one test process, on free loopback ports, with a
// configuration written for it: two SMS centres (a fake one served by FakeCentre, and an HTTP
// one served by HttpCentre for recipients starting 999), a sendsms user, and an sms-service
// that hands incoming messages to the backend's callback endpoint.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kannel_testing {

// A UTF-16 text of the backend interface as a QString.
inline QString toQString(const std::u16string& text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

// A port nobody listens on at the moment of asking.
std::uint16_t freePort();

// A synchronous GET that spins the event loop: status and body, or nothing without an answer.
std::optional<std::pair<int, QByteArray>> httpGet(const QUrl& url, int timeoutMs = 5000);

// Writes `request` as it is on a new connection to 127.0.0.1:`port` and reads until the server
// closes it: the answer's status and body, or nothing when there was no whole answer in time.
std::optional<std::pair<int, QByteArray>> rawHttp(std::uint16_t port, const QByteArray& request, int timeoutMs = 5000);

// Holds a port between the tests that use it, so that no test process running beside this one
// takes it meanwhile as a "free" port.
class PortReservation {
 public:
  // Listens on `port` (waiting a while when it is still taken, e.g. by a daemon going away);
  // nothing to do when it already holds it.
  void reserve(std::uint16_t port);
  // Frees the port for the one about to use it.
  void release() { holder_.reset(); }

 private:
  std::unique_ptr<QTcpServer> holder_;
};

// What an administrator may put in front of smsbox: a reverse proxy on a loopback port of its
// own that relays every connection to smsbox, or, once its upstream is "down", answers each
// request 502 Bad Gateway itself.
class FrontProxy {
 public:
  explicit FrontProxy(std::uint16_t upstreamPort);
  ~FrontProxy();
  std::uint16_t port() const { return server_.serverPort(); }
  void setUpstreamDown(bool down) { down_ = down; }

 private:
  QTcpServer server_;
  std::uint16_t upstream_;
  bool down_ = false;
};

class TestKannel {
 public:
  // The users and secrets of the configuration (made up for each run).
  struct Secrets {
    QString username = QStringLiteral("pelnax");
    QString password;       // has characters that need escaping: + & % =
    QString callbackToken;  // what the sms-service's get-url carries
  };

  // Writes the configuration and starts bearerbox, then smsbox once bearerbox listens.
  // `httpCentrePort`: where HttpCentre listens.
  TestKannel(std::uint16_t httpCentrePort, std::uint16_t callbackPort);
  ~TestKannel();
  TestKannel(const TestKannel&) = delete;
  TestKannel& operator=(const TestKannel&) = delete;

  // Whether bearerbox and smsbox are installed here.
  static bool installed();

  // Empty once both boxes run and smsbox is connected; otherwise what went wrong.
  const QString& problem() const { return problem_; }
  const Secrets& secrets() const { return secrets_; }
  // Writes a pelnaxd settings folder under `configHome` (pelnaxd.conf and callback-token, both
  // mode 0600) that uses this Kannel's user through `sendsmsUrl`, with the callbacks on
  // `callbackPort`. False when a file could not be written.
  bool writeDaemonSettings(const QString& configHome, const QUrl& sendsmsUrl, std::uint16_t callbackPort) const;
  // smsbox's sendsms URL (no credentials in it).
  QUrl sendsmsUrl() const;
  std::uint16_t sendsmsPort() const { return sendsmsPort_; }
  // Where HttpCentre delivers incoming messages (bearerbox's HTTP SMSC listens there).
  std::uint16_t httpCentreMoPort() const { return httpCentreMoPort_; }
  // Where FakeCentre connects (bearerbox listens there).
  std::uint16_t fakeCentrePort() const { return fakeCentrePort_; }
  // bearerbox's status page, as text.
  QString status() const;
  // Waits until the SMS centre `smscId` ("fake" or "web") shows as online.
  bool waitForCentreOnline(const QString& smscId, int timeoutMs = 10000) const;
  // smsbox's log so far (debug level: it shows each retried HTTP request).
  QString smsboxLog() const;
  // Ends smsbox (bearerbox keeps running), as an administrator stopping it would.
  void stopSmsbox();
  // Starts smsbox again after stopSmsbox(), on the same ports; whether it serves our user.
  bool startSmsbox();
  // Freezes smsbox (SIGSTOP) or lets it go on (SIGCONT): requests to it wait meanwhile, as
  // with an overloaded smsbox.
  void pauseSmsbox(bool paused);
  // Whether bearerbox and smsbox still run.
  bool running() const;

 private:
  bool startAll(std::uint16_t httpCentrePort, std::uint16_t callbackPort);
  void stopAll();
  bool sendsmsKnowsOurUser() const;
  bool startBox(QProcess& process, const QString& program, const QString& log);

  QTemporaryDir dir_;
  Secrets secrets_;
  QString adminPassword_;
  std::uint16_t adminPort_ = 0;
  std::uint16_t smsboxPort_ = 0;
  std::uint16_t sendsmsPort_ = 0;
  std::uint16_t fakeCentrePort_ = 0;
  std::uint16_t httpCentreMoPort_ = 0;
  QString problem_;
  QProcess bearerbox_;
  QProcess smsbox_;
};

}  // namespace kannel_testing
