// SPDX-License-Identifier: MIT
#include "KannelBackend.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "CallbackEndpoint.h"
#include "FormQuery.h"
#include "SmsLength.h"

namespace pelnax {

namespace {

// Kannel's delivery report types (%d), as its gw/dlr.h names them (the header needs all of
// Kannel's gwlib to compile, so the documented values stand here).
constexpr int kDlrSuccess = 0x01;      // DLR_SUCCESS: delivered to the phone
constexpr int kDlrFail = 0x02;         // DLR_FAIL: the network could not deliver it
constexpr int kDlrSmscSuccess = 0x08;  // DLR_SMSC_SUCCESS: accepted by the SMS centre: sent
constexpr int kDlrSmscFail = 0x10;     // DLR_SMSC_FAIL: rejected by the SMS centre
// Asked for: each of the above (4, buffered, says nothing settled).
constexpr int kReportMask = kDlrSuccess | kDlrFail | kDlrSmscSuccess | kDlrSmscFail;
// The longest message sent, in SMS parts: smsbox's sendsms-user needs max-messages of at least
// this, or it cuts longer texts short without telling.
constexpr std::size_t kMaxParts = kDefaultMaxParts;
// Most of a Kannel answer or report text shown in a failure.
constexpr qsizetype kMaxReasonLength = 200;

QString fromU16(const std::u16string& text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

std::u16string toU16(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

// A text from outside, fit to be shown: one line, no control characters, bounded.
QString shown(const QString& text) {
  QString line;
  for (const QChar c : text) line.append(c.category() == QChar::Other_Control ? QChar(u' ') : c);
  line = line.simplified();
  if (line.size() > kMaxReasonLength) line = line.left(kMaxReasonLength) + QStringLiteral("…");
  return line;
}

// Our own words for a network failure: Qt's error strings quote the URL, and with it the
// password in its query.
QString describeNetworkError(QNetworkReply::NetworkError error, std::chrono::milliseconds timeout) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
      return QStringLiteral("connection refused");
    case QNetworkReply::RemoteHostClosedError:
      return QStringLiteral("the connection was closed without an answer");
    case QNetworkReply::HostNotFoundError:
      return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
      return QStringLiteral("no answer within %1 ms").arg(timeout.count());
    case QNetworkReply::SslHandshakeFailedError:
      return QStringLiteral("the TLS handshake failed");
    case QNetworkReply::ProtocolUnknownError:
      return QStringLiteral("not an http:// or https:// URL");
    default:
      return QStringLiteral("network error %1").arg(static_cast<int>(error));
  }
}

// Characters a token may have so that it passes through Kannel's dlr-url unchanged (Kannel
// replaces %-escapes in it, and reads + as a space).
bool isUrlSafe(const QString& token) {
  for (const QChar c : token) {
    const char16_t u = c.unicode();
    const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' ||
                    u == u'_' || u == u'.' || u == u'~';
    if (!ok) return false;
  }
  return true;
}

// Why a request could not even be made, when it is that this process has no file descriptor
// left (Qt says only "network error 99"); empty otherwise.
QString descriptorShortage(QNetworkReply::NetworkError error) {
  if (error != QNetworkReply::UnknownNetworkError) return {};
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EMFILE && errno != ENFILE) return {};
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return QStringLiteral(
             "pelnaxd has no file descriptors left (its limit is %1), so it could not ask Kannel "
             "at %2; raise LimitNOFILE= for pelnaxd.service or stop what holds them")
      .arg(limit.rlim_cur == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(limit.rlim_cur));
}

QHostAddress hostAddress(const QString& host) {
  if (host == QLatin1String("localhost")) return QHostAddress(QHostAddress::LocalHost);
  return QHostAddress(host);
}

int httpStatus(const QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

}  // namespace

struct KannelBackend::Pending {
  bool handedOver = false;  // Kannel answered sendsms with "0: Accepted" or "3: Queued"
};

KannelBackend::KannelBackend(KannelSettings settings, KannelTimings timings)
    : settings_(std::move(settings)),
      timings_(timings),
      run_(QByteArray::number(QRandomGenerator::system()->generate64(), 36)),
      context_(std::make_unique<QObject>()),
      network_(std::make_unique<QNetworkAccessManager>()),
      healthTimer_(std::make_unique<QTimer>()) {
  // Straight to Kannel, never through a proxy that would see the password.
  network_->setProxy(QNetworkProxy::NoProxy);
  kannel::CallbackEndpoint::Handlers handlers;
  handlers.incoming = [this](std::uint64_t token, QString sender, QString text) {
    if (listener() == nullptr) return endpoint_->answer(token, false);
    listener()->messageReceived(IncomingSms{token, toU16(sender), toU16(text)});
  };
  handlers.report = [this](QByteArray reference, int type, QString text) { onReport(reference, type, text); };
  kannel::EndpointLimits limits;
  limits.requestTime = timings_.callbackRequest;
  limits.connections = timings_.callbackConnections;
  endpoint_ = std::make_unique<kannel::CallbackEndpoint>(settings_.callbackToken.toUtf8(), timings_.holdIncoming,
                                                         std::move(handlers), limits);
  endpoint_->setTakingIncoming(false);
  // While started, smsbox is asked now and then whether it is still there.
  healthTimer_->setInterval(timings_.healthCheck);
  QObject::connect(healthTimer_.get(), &QTimer::timeout, context_.get(), [this] { checkHealth(); });
}

KannelBackend::~KannelBackend() {
  // No reply or queued call may reach this object while its members go.
  context_.reset();
}

void KannelBackend::prepare(QNetworkRequest& request) const {
  request.setTransferTimeout(static_cast<int>(timings_.request.count()));
  // The query holds the password: it goes to the configured URL and nowhere else.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
}

void KannelBackend::later(std::function<void()> what) { QTimer::singleShot(0, context_.get(), std::move(what)); }

QString KannelBackend::publicUrl() const { return kannel::withoutCredentials(settings_.sendsmsUrl); }

QString KannelBackend::endpointAddress() const {
  const QString host = settings_.callbackHost.contains(u':') ? QStringLiteral("[%1]").arg(settings_.callbackHost)
                                                             : settings_.callbackHost;
  const std::uint16_t port = endpoint_->isListening() ? endpoint_->port() : settings_.callbackPort;
  return host + u':' + QString::number(port);
}

QUrl KannelBackend::callbackBase() const {
  if (!settings_.callbackUrl.isEmpty()) return settings_.callbackUrl;
  // Kannel calls back the address listened on, which must be a concrete one.
  QUrl base;
  base.setScheme(QStringLiteral("http"));
  const QHostAddress host = hostAddress(settings_.callbackHost);
  base.setHost(host.isNull() ? settings_.callbackHost : host.toString());
  base.setPort(endpoint_->isListening() ? endpoint_->port() : settings_.callbackPort);
  return base;
}

QString KannelBackend::reportUrl(std::int32_t id) const {
  QUrl base = callbackBase();
  base.setPath(QStringLiteral("/report"));
  // %d and %A are Kannel's: the report's type and its text. The token and the reference are
  // URL-safe, so the query needs no encoding of its own.
  const QString query = QStringLiteral("token=") + settings_.callbackToken + QStringLiteral("&ref=") +
                        QString::fromLatin1(referencePrefix()) + u'-' + QString::number(id) +
                        QStringLiteral("&type=%d&reason=%A");
  return base.toString(QUrl::FullyEncoded) + u'?' + query;
}

void KannelBackend::start() {
  if (state_ == State::Started) return later([this] { listener()->backendReady(); });
  if (state_ == State::Starting) return;

  const auto fail = [this](QString reason) {
    closeEndpointIfIdle();
    later([this, reason] { listener()->backendStartFailed(BackendFailure{toU16(reason)}); });
  };
  const QString scheme = settings_.sendsmsUrl.scheme();
  if (!settings_.sendsmsUrl.isValid() || (scheme != u"http" && scheme != u"https"))
    return fail(QStringLiteral("[kannel] sendsms-url \"%1\" is not an http:// or https:// URL.").arg(publicUrl()));
  if (settings_.callbackToken.size() < 16 || !isUrlSafe(settings_.callbackToken))
    return fail(
        QStringLiteral("The callback token is missing or unusable: it must be at least 16 "
                       "characters from A-Z, a-z, 0-9, '-', '_', '.' and '~'."));
  const QHostAddress address = hostAddress(settings_.callbackHost);
  if (address.isNull())
    return fail(QStringLiteral("[kannel] callback-listen host \"%1\" is not an IP address.")
                    .arg(shown(settings_.callbackHost)));
  const bool anyAddress =
      address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 || address == QHostAddress::Any;
  if (settings_.callbackUrl.isEmpty() && anyAddress)
    return fail(QStringLiteral("[kannel] callback-listen %1 listens on every address, so it does "
                               "not say where Kannel reaches the daemon: set [kannel] callback-url "
                               "(such as http://192.0.2.10:%2).")
                    .arg(endpointAddress())
                    .arg(settings_.callbackPort));
  if (!settings_.callbackUrl.isEmpty() &&
      (!settings_.callbackUrl.isValid() || settings_.callbackUrl.host().isEmpty() ||
       (settings_.callbackUrl.scheme() != u"http" && settings_.callbackUrl.scheme() != u"https")))
    return fail(QStringLiteral("[kannel] callback-url \"%1\" is not an http:// or https:// URL.")
                    .arg(shown(settings_.callbackUrl.toString())));
  if (const QString problem = endpoint_->listen(address, settings_.callbackPort); !problem.isEmpty())
    return fail(QStringLiteral("Cannot listen for Kannel's callbacks on %1: %2. Choose another "
                               "[kannel] callback-listen or end the program that uses it.")
                    .arg(endpointAddress(), problem));

  state_ = State::Starting;
  startReply_ = probe();
  QNetworkReply* reply = startReply_;
  QObject::connect(reply, &QNetworkReply::finished, context_.get(), [this, reply] { finishStart(reply); });
}

QNetworkReply* KannelBackend::probe() {
  // Without a receiver smsbox sends nothing, but it checks the user first: any answer shows
  // that smsbox is there, and a refusal that the user or password is wrong.
  QNetworkRequest request(kannel::withQuery(settings_.sendsmsUrl, {{QStringLiteral("username"), settings_.username},
                                                                   {QStringLiteral("password"), settings_.password}}));
  prepare(request);
  return network_->get(request);
}

QString KannelBackend::problemWith(QNetworkReply* reply) {
  const int status = httpStatus(reply);
  const QString body = shown(QString::fromUtf8(reply->read(4096)));
  if (status == 0) {
    if (const QString shortage = descriptorShortage(reply->error()); !shortage.isEmpty())
      return shortage.arg(publicUrl()) + u'.';
    reachability_ = Reachability::Unreachable;
    return QStringLiteral(
               "Kannel does not answer at %1: %2. Start smsbox or check [kannel] "
               "sendsms-url.")
        .arg(publicUrl(), describeNetworkError(reply->error(), timings_.request));
  }
  reachability_ = Reachability::Reachable;
  if (status == 403 || body.contains(QLatin1String("Authorization failed"))) {
    return QStringLiteral(
               "Kannel at %1 refused the sendsms user \"%2\": %3. Check [kannel] "
               "username and password against smsbox's sendsms-user group.")
        .arg(publicUrl(), shown(settings_.username), body);
  }
  if (status / 100 == 3) {
    return QStringLiteral(
               "Kannel at %1 answered with a redirect (HTTP %2). Point [kannel] sendsms-url "
               "at smsbox's sendsms interface itself.")
        .arg(publicUrl(), QString::number(status));
  }
  if (status / 100 == 5) {
    // smsbox answers its own refusals with 4xx; a 5xx is a failure on the way or in it.
    return QStringLiteral(
               "Kannel at %1 answered with a server error (HTTP %2%3). Check that smsbox and "
               "bearerbox run, and whatever is between the daemon and them.")
        .arg(publicUrl(), QString::number(status),
             body.isEmpty() || mayHoldPassword(body) ? QString() : QStringLiteral(": ") + body);
  }
  if (status == 404) {
    return QStringLiteral(
               "Kannel at %1 has no sendsms interface there (HTTP 404). Check the "
               "path in [kannel] sendsms-url (smsbox's is /cgi-bin/sendsms).")
        .arg(publicUrl());
  }
  return {};
}

bool KannelBackend::mayHoldPassword(const QString& text) const {
  // Something between the daemon and Kannel may quote the request it failed.
  return !settings_.password.isEmpty() &&
         (text.contains(settings_.password) ||
          text.contains(QString::fromLatin1(QUrl::toPercentEncoding(settings_.password))));
}

void KannelBackend::finishStart(QNetworkReply* reply) {
  reply->deleteLater();
  if (reply != startReply_) return;
  startReply_ = nullptr;
  if (state_ != State::Starting) return;

  const QString problem = problemWith(reply);
  lastProblem_ = problem;
  if (!problem.isEmpty()) {
    state_ = State::Stopped;
    closeEndpointIfIdle();
    listener()->backendStartFailed(BackendFailure{toU16(problem)});
    return;
  }
  state_ = State::Started;
  endpoint_->setTakingIncoming(true);
  healthTimer_->start();
  listener()->backendReady();
}

void KannelBackend::checkHealth() {
  if (state_ != State::Started || healthReply_ != nullptr) return;
  healthReply_ = probe();
  QNetworkReply* reply = healthReply_;
  QObject::connect(reply, &QNetworkReply::finished, context_.get(), [this, reply] {
    reply->deleteLater();
    if (reply != healthReply_) return;
    healthReply_ = nullptr;
    if (state_ != State::Started) return;
    // Kannel is not lost because this process could not make the request: asked again next time.
    if (httpStatus(reply) == 0) {
      if (const QString shortage = descriptorShortage(reply->error()); !shortage.isEmpty()) {
        lastProblem_ = shortage.arg(publicUrl());
        qWarning("pelnaxd: %s", qPrintable(lastProblem_));
        return;
      }
    }
    const QString problem = problemWith(reply);
    if (problem.isEmpty()) return;
    lastProblem_ = problem;
    stopForwarding();
    listener()->backendLost(BackendFailure{toU16(problem)});
  });
}

void KannelBackend::stop() {
  if (startReply_ != nullptr) {
    state_ = State::Stopped;
    startReply_->abort();  // its start is abandoned
  }
  stopForwarding();
}

void KannelBackend::stopForwarding() {
  state_ = State::Stopped;
  healthTimer_->stop();
  if (healthReply_ != nullptr) healthReply_->abort();
  endpoint_->setTakingIncoming(false);
  endpoint_->giveBackAll();
  closeEndpointIfIdle();
}

void KannelBackend::closeEndpointIfIdle() {
  // Reports of messages handed over still arrive after stop().
  if (state_ != State::Started && state_ != State::Starting && pending_.empty()) endpoint_->stopListening();
}

void KannelBackend::send(std::int32_t id, std::u16string recipient, std::u16string text) {
  if (state_ != State::Started) {
    return later([this, id] { listener()->messageFailed(id, BackendFailure{u"The Kannel backend is not started"}); });
  }
  if (auto tooLong = smsLengthError(text, kMaxParts)) {
    return later([this, id, why = std::move(*tooLong)] { listener()->messageFailed(id, BackendFailure{why}); });
  }
  const bool gsm = smsLength(text).encoding == SmsEncoding::Gsm7;
  const kannel::QueryItems items{
      {QStringLiteral("username"), settings_.username},
      {QStringLiteral("password"), settings_.password},
      {QStringLiteral("to"), fromU16(recipient)},
      {QStringLiteral("text"), fromU16(text)},
      {QStringLiteral("charset"), QStringLiteral("utf-8")},
      {QStringLiteral("coding"), gsm ? QStringLiteral("0") : QStringLiteral("2")},
      {QStringLiteral("dlr-mask"), QString::number(kReportMask)},
      {QStringLiteral("dlr-url"), reportUrl(id)},
  };
  QNetworkRequest request(kannel::withQuery(settings_.sendsmsUrl, items));
  prepare(request);
  pending_[id] = Pending{};
  QNetworkReply* reply = network_->get(request);
  QObject::connect(reply, &QNetworkReply::finished, context_.get(), [this, id, reply] { finishSendsms(id, reply); });
}

void KannelBackend::finishSendsms(std::int32_t id, QNetworkReply* reply) {
  reply->deleteLater();
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;  // settled already: a report came before the answer

  const int status = httpStatus(reply);
  const QString body = shown(QString::fromUtf8(reply->read(4096)));
  if (status == 0) {
    if (const QString shortage = descriptorShortage(reply->error()); !shortage.isEmpty()) {
      lastProblem_ = shortage.arg(publicUrl());
      return resolve(id, false, lastProblem_);
    }
    reachability_ = Reachability::Unreachable;
    const QNetworkReply::NetworkError error = reply->error();
    lastProblem_ = QStringLiteral("Kannel does not answer at %1: %2")
                       .arg(publicUrl(), describeNetworkError(error, timings_.request));
    pending_.erase(it);
    closeEndpointIfIdle();
    // Refused or not found: the request never reached smsbox, so trying again later sends it
    // once. Any other failure may have come after smsbox took it.
    if (error == QNetworkReply::ConnectionRefusedError || error == QNetworkReply::HostNotFoundError)
      return listener()->messageDeferred(id, BackendFailure{toU16(lastProblem_)});
    return listener()->messageUncertain(
        id, BackendFailure{toU16(lastProblem_ + QStringLiteral(", after the message was handed to it"))});
  }
  reachability_ = Reachability::Reachable;
  lastProblem_.clear();
  // "0: Accepted for delivery" or "3: Queued for later delivery": Kannel has it and sends it
  // by itself (its store keeps a queued one); the report says when it has left.
  if (status / 100 == 2 && (body.startsWith(QLatin1String("0:")) || body.startsWith(QLatin1String("3:")))) {
    it->second.handedOver = true;
    return;
  }
  const QString refusal = QStringLiteral("Kannel refused the message: %1 (HTTP %2)")
                              .arg(body.isEmpty() ? QStringLiteral("no reason given") : body, QString::number(status));
  // smsbox overloaded or without its bearerbox: it did not take the message, and will again.
  if (status == 502 || status == 503 || status == 504) {
    pending_.erase(it);
    closeEndpointIfIdle();
    return listener()->messageDeferred(id, BackendFailure{toU16(refusal)});
  }
  resolve(id, false, refusal);
}

QByteArray KannelBackend::referencePrefix() const {
  // The store's name: a report that comes after a restart still finds its message.
  return storeIdentity().empty() ? run_ : QByteArray::fromStdString(storeIdentity());
}

void KannelBackend::recover(std::int32_t id, const std::string&) {
  // Its report comes to the same URL (smsbox retries a report it could not hand over); until
  // it does, or until the service's deadline, the message waits for it.
  pending_[id] = Pending{true};
}

void KannelBackend::onReport(const QByteArray& reference, int type, const QString& text) {
  const qsizetype dash = reference.lastIndexOf('-');
  if (dash < 0 || reference.left(dash) != referencePrefix()) return;  // another store's message
  bool isNumber = false;
  const std::int32_t id = reference.mid(dash + 1).toInt(&isNumber);
  // Reports of messages handed over before a restart count too: the service knows them.
  if (!isNumber || id <= 0) return;

  const QString detail = shown(text).isEmpty() ? QString() : QStringLiteral(": ") + shown(text);
  if (type == kDlrSmscSuccess) {
    resolve(id, true, {});
  } else if (type == kDlrSmscFail) {
    resolve(id, false, QStringLiteral("The SMS centre rejected the message") + detail);
  } else if (type == kDlrFail) {
    pending_.erase(id);
    closeEndpointIfIdle();
    listener()->messageNotDelivered(id,
                                    BackendFailure{toU16(QStringLiteral("the network could not deliver it") + detail)});
  } else if (type == kDlrSuccess) {
    pending_.erase(id);
    closeEndpointIfIdle();
    listener()->messageDelivered(id);
  }
}

void KannelBackend::resolve(std::int32_t id, bool sent, const QString& reason) {
  pending_.erase(id);
  closeEndpointIfIdle();
  if (sent) {
    listener()->messageSent(id);
  } else {
    listener()->messageFailed(id, BackendFailure{toU16(reason)});
  }
}

void KannelBackend::acknowledge(std::uint64_t token) { endpoint_->answer(token, true); }

void KannelBackend::release(std::uint64_t token) { endpoint_->answer(token, false); }

std::u16string KannelBackend::describeState() const {
  QString kannel = QStringLiteral("Kannel at %1 (sendsms user \"%2\"): ").arg(publicUrl(), shown(settings_.username));
  switch (reachability_) {
    case Reachability::Unknown:
      kannel += QStringLiteral("not checked yet");
      break;
    case Reachability::Reachable:
      kannel += QStringLiteral("reachable");
      break;
    case Reachability::Unreachable:
      kannel += QStringLiteral("not reachable");
      break;
  }
  if (!lastProblem_.isEmpty()) kannel += QStringLiteral(" (last problem: %1)").arg(lastProblem_);
  QStringList lines{kannel};
  lines << (endpoint_->isListening()
                ? QStringLiteral("callback endpoint listening on %1 (Kannel calls %2), %3 of "
                                 "at most %4 connections open")
                      .arg(endpointAddress(), callbackBase().toString(QUrl::FullyEncoded))
                      .arg(endpoint_->connectionCount())
                      .arg(endpoint_->connectionLimit())
                : QStringLiteral("callback endpoint not listening (configured: %1)").arg(endpointAddress()));
  const auto handedOver = static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const auto& entry) { return entry.second.handedOver; }));
  if (pending_.size() > handedOver)
    lines << QStringLiteral("%1 message(s) being handed to Kannel").arg(pending_.size() - handedOver);
  if (handedOver > 0)
    lines << QStringLiteral("%1 message(s) handed to Kannel, waiting for its delivery report").arg(handedOver);
  if (endpoint_->waitingCount() > 0)
    lines << QStringLiteral("%1 incoming message(s) waiting for a client").arg(endpoint_->waitingCount());
  return toU16(lines.join(u'\n'));
}

std::unique_ptr<Backend> makeKannelBackend(const KannelSettings& settings, QObject* /*parent*/) {
  return std::make_unique<KannelBackend>(settings);
}

}  // namespace pelnax
