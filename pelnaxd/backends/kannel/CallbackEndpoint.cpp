// SPDX-License-Identifier: MIT
#include "CallbackEndpoint.h"

#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FormQuery.h"

namespace pelnax::kannel {

namespace {

using Clock = std::chrono::steady_clock;

// Longest sender and text taken; longer ones are no SMS.
constexpr qsizetype kMaxSenderLength = 64;
constexpr qsizetype kMaxTextBytes = 64 * 1024;
constexpr qsizetype kMaxReferenceLength = 64;
// The most connections kept open, whatever the descriptor limit.
constexpr std::size_t kMaxConnections = 256;
// How long an answer may take to go out before its connection is closed anyway.
constexpr std::chrono::milliseconds kAnswerTime{5000};
// The most read and thrown away after an answer.
constexpr qint64 kDiscardLimit = 64 * 1024;
// Descriptors left to the rest of the daemon once they ran out.
constexpr std::size_t kSpareDescriptors = 16;
// How long accepting pauses when the descriptors ran out and no connection could make room.
constexpr std::chrono::milliseconds kAcceptPause{250};

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return QByteArrayLiteral("OK");
    case 400:
      return QByteArrayLiteral("Bad Request");
    case 403:
      return QByteArrayLiteral("Forbidden");
    case 404:
      return QByteArrayLiteral("Not Found");
    case 405:
      return QByteArrayLiteral("Method Not Allowed");
    case 413:
      return QByteArrayLiteral("Content Too Large");
    case 414:
      return QByteArrayLiteral("URI Too Long");
    case 431:
      return QByteArrayLiteral("Request Header Fields Too Large");
    case 503:
      return QByteArrayLiteral("Service Unavailable");
    case 505:
      return QByteArrayLiteral("HTTP Version Not Supported");
    default:
      return QByteArrayLiteral("Status");
  }
}

std::size_t defaultConnectionLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  // The other half stays for the rest of the daemon: its bus, its requests to Kannel.
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), 8, kMaxConnections);
}

// Logged, never answered to Kannel as an error it would retry.
void logDropped(const char* what, const QString& why) {
  qWarning("pelnaxd: %s from Kannel was dropped: %s", what, qPrintable(why));
}

void logFault(const QString& what) { qWarning("pelnaxd: %s", qPrintable(what)); }

// Bytes shown in a log line: printable ASCII, the rest escaped, bounded.
QString shownBytes(const QByteArray& bytes) {
  QString text;
  for (const char c : bytes.left(40)) {
    const auto u = static_cast<unsigned char>(c);
    text += u >= 0x20 && u < 0x7f ? QString(QLatin1Char(c)) : QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
  }
  return bytes.size() > 40 ? text + QStringLiteral("...") : text;
}

// Text decoded in `charset`; what does not decode becomes U+FFFD. `fault` says what was wrong.
QString decodeText(const QByteArray& bytes, const QByteArray& charset, QString* fault) {
  // 8-bit data has no character set: byte for byte, so that nothing of it is lost.
  const QByteArray name = charset.isEmpty()                                    ? QByteArrayLiteral("UTF-8")
                          : charset.compare("8-BIT", Qt::CaseInsensitive) == 0 ? QByteArrayLiteral("ISO-8859-1")
                                                                               : charset;
  QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
  if (!decoder.isValid()) {
    *fault = QStringLiteral("its character set \"%1\" is unknown; read as UTF-8").arg(shownBytes(charset));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    return utf8.decode(bytes);
  }
  QString text = decoder.decode(bytes);
  if (decoder.hasError())
    *fault =
        QStringLiteral("its text is not valid %1; what did not decode shows as U+FFFD").arg(QString::fromLatin1(name));
  return text;
}

QString decodeUtf8(const QByteArray& bytes, bool* broken) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  *broken = decoder.hasError();
  return text;
}

const QByteArray* find(const std::map<QString, QByteArray>& values, const char* name) {
  const auto it = values.find(QString::fromLatin1(name));
  return it == values.end() ? nullptr : &it->second;
}

// Whether every `token` of a query that decodeQuery() refused is the right one.
bool rawQueryCarries(const QByteArray& query, const QByteArray& token) {
  bool found = false;
  for (const QByteArray& pair : query.split('&')) {
    const qsizetype equals = pair.indexOf('=');
    if (equals < 0 || pair.left(equals) != "token") continue;
    const auto one = decodeQuery(pair);
    if (!one || !equalInConstantTime(one->begin()->second, token)) return false;
    found = true;
  }
  return found;
}

}  // namespace

struct CallbackEndpoint::Request {
  QByteArray method;
  QByteArray path;
  QByteArray query;
};

struct CallbackEndpoint::Connection {
  enum class Stage { Reading, Held, Answering };
  QTcpSocket* socket = nullptr;  // a child of context_, deleted later once done with
  QByteArray head;
  qint64 discarded = 0;  // bytes thrown away after the answer
  Stage stage = Stage::Reading;
  Clock::time_point deadline;
};

bool equalInConstantTime(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
  return difference == 0;
}

CallbackEndpoint::CallbackEndpoint(QByteArray token, std::chrono::milliseconds holdLimit, Handlers handlers,
                                   EndpointLimits limits)
    : token_(std::move(token)),
      holdLimit_(holdLimit),
      handlers_(std::move(handlers)),
      limits_(limits),
      connectionLimit_(limits.connections > 0 ? limits.connections : defaultConnectionLimit()),
      context_(std::make_unique<QObject>()),
      sweepTimer_(std::make_unique<QTimer>()),
      retryAccept_(std::make_unique<QTimer>()) {
  // Deadlines are checked a few times within each request's time.
  sweepTimer_->setInterval(
      std::clamp(limits_.requestTime / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000)));
  QObject::connect(sweepTimer_.get(), &QTimer::timeout, context_.get(), [this] { sweep(); });
  retryAccept_->setSingleShot(true);
  retryAccept_->setInterval(kAcceptPause);
  QObject::connect(retryAccept_.get(), &QTimer::timeout, context_.get(), [this] { resumeAccepting(); });
}

CallbackEndpoint::~CallbackEndpoint() {
  giveBackAll();
  stopListening();
  // No callback may reach this object while its members go; the sockets go with it.
  context_.reset();
}

QString CallbackEndpoint::listen(const QHostAddress& address, std::uint16_t port) {
  if (isListening()) return {};
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(address.toIPv4Address());
    length = sizeof(sockaddr_in);
  } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(&v6->sin6_addr, bytes.c, sizeof bytes.c);
    length = sizeof(sockaddr_in6);
  } else {
    return QStringLiteral("not an IP address");
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A long queue: a flood of connections waits there, each new one then closing the oldest
  // half-sent request, rather than Kannel's being dropped by the kernel and tried again later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return QString::fromLocal8Bit(std::strerror(error));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listenFd_ = fd;
  acceptNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(acceptNotifier_.get(), &QSocketNotifier::activated, context_.get(), [this] { acceptAll(); });
  return {};
}

void CallbackEndpoint::stopListening() {
  if (!isListening()) return;
  acceptNotifier_.reset();
  retryAccept_->stop();
  ::close(listenFd_);
  listenFd_ = -1;
  port_ = 0;
}

void CallbackEndpoint::setTakingIncoming(bool taking) { takingIncoming_ = taking; }

void CallbackEndpoint::resumeAccepting() {
  if (acceptNotifier_) acceptNotifier_->setEnabled(true);
}

bool CallbackEndpoint::evictOne() {
  // The oldest first: a connection that has sat longest without a whole request is the likeliest
  // to be one that never sends it. Requests that wait for the gateway are never closed here.
  for (const auto& [id, connection] : connections_) {
    if (connection->stage != Connection::Stage::Held) {
      drop(id);
      return true;
    }
  }
  return false;
}

void CallbackEndpoint::acceptAll() {
  // A bounded batch per wake-up, so that a flood of connections cannot hold the event loop.
  for (int batch = 0; batch < 64 && isListening(); ++batch) {
    if (connections_.size() >= connectionLimit_ && !evictOne()) {
      // Every connection waits for the gateway: new ones wait in the kernel's queue until one
      // of them is answered.
      acceptNotifier_->setEnabled(false);
      return;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors below the connection limit: from now on fewer connections, so that
        // the rest of the daemon (its bus, its requests to Kannel) keeps some, and the oldest
        // half-sent requests make room. Accepting pauses a while rather than waking up again
        // at once for the same refusal.
        // (With few connections of its own, the shortage is elsewhere: only the pause helps.)
        const std::size_t open = connections_.size();
        const std::size_t lower = open > kSpareDescriptors ? open - kSpareDescriptors : 0;
        if (open >= 2 * kSpareDescriptors && lower < connectionLimit_) {
          qWarning(
              "pelnaxd: the file descriptors ran out with %zu callback connections open; "
              "keeping at most %zu from now on",
              open, lower);
          connectionLimit_ = lower;
        }
        while (connections_.size() > connectionLimit_ && evictOne()) {
        }
        acceptNotifier_->setEnabled(false);
        retryAccept_->start();
      }
      return;
    }
    const std::uint64_t id = nextConnection_++;
    auto connection = std::make_unique<Connection>();
    connection->socket = new QTcpSocket(context_.get());  // owned by context_ until dropped
    if (!connection->socket->setSocketDescriptor(fd)) {
      ::close(fd);
      connection->socket->deleteLater();
      continue;
    }
    // Qt reads no further ahead than a request may be long.
    connection->socket->setReadBufferSize(limits_.headBytes + 1);
    connection->deadline = Clock::now() + limits_.requestTime;
    QObject::connect(connection->socket, &QTcpSocket::readyRead, context_.get(), [this, id] { onReadable(id); });
    QObject::connect(connection->socket, &QTcpSocket::disconnected, context_.get(), [this, id] { drop(id); });
    connections_.emplace(id, std::move(connection));
    if (!sweepTimer_->isActive()) sweepTimer_->start();
    onReadable(id);
  }
}

void CallbackEndpoint::drop(std::uint64_t id) {
  auto node = connections_.extract(id);
  if (node.empty()) return;
  QTcpSocket* socket = node.mapped()->socket;
  QObject::disconnect(socket, nullptr, context_.get(), nullptr);
  socket->abort();
  socket->deleteLater();
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second == id) {
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  if (connections_.empty()) sweepTimer_->stop();
  // Room again for connections that wait in the kernel's queue.
  if (acceptNotifier_ && !retryAccept_->isActive()) acceptNotifier_->setEnabled(true);
}

void CallbackEndpoint::sweep() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> late;
  for (const auto& [id, connection] : connections_)
    if (connection->stage != Connection::Stage::Held && connection->deadline <= now) late.push_back(id);
  for (const std::uint64_t id : late) drop(id);
}

void CallbackEndpoint::onReadable(std::uint64_t id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = *it->second;
  if (connection.stage == Connection::Stage::Answering) {
    // A little is thrown away (a short body after a refusal); a peer that goes on sending is
    // left to fill its own buffers until the connection's time is up, so that it has every
    // chance to read the answer before the close.
    if (connection.discarded < kDiscardLimit)
      connection.discarded += connection.socket->skip(kDiscardLimit - connection.discarded);
    return;
  }
  // A request is taken whole before anything after it: the rest waits, bounded by Qt's buffer.
  if (connection.stage != Connection::Stage::Reading) return;
  connection.head += connection.socket->read(limits_.headBytes + 1 - connection.head.size());

  qsizetype end = connection.head.indexOf("\r\n\r\n");
  qsizetype endLength = 4;
  const qsizetype bare = connection.head.indexOf("\n\n");
  if (bare >= 0 && (end < 0 || bare < end)) {
    end = bare;
    endLength = 2;
  }
  if (end < 0 || end + endLength > limits_.headBytes) {
    if (connection.head.size() <= limits_.headBytes) return;  // more to come
    const bool lineEnded = connection.head.indexOf('\n') >= 0;
    // Kannel's get-url has the token first: a text too long for any SMS is then taken and
    // dropped, since smsbox would retry a refusal of it for as long as it retries.
    if (!lineEnded && startsWithToken(connection.head)) {
      logDropped("a request", QStringLiteral("its URL is longer than %1 bytes").arg(limits_.headBytes));
      return respond(id, 200, QByteArrayLiteral("Dropped: the URL is too long\n"));
    }
    return respond(
        id, lineEnded ? 431 : 414,
        lineEnded ? QByteArrayLiteral("Request headers too long\n") : QByteArrayLiteral("Request line too long\n"));
  }

  QList<QByteArray> lines = connection.head.left(end).split('\n');
  for (QByteArray& line : lines)
    if (line.endsWith('\r')) line.chop(1);
  const QList<QByteArray> parts = lines.first().split(' ');
  if (parts.size() != 3 || !parts[1].startsWith('/'))
    return respond(id, 400, QByteArrayLiteral("Malformed request line\n"));
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")
    return respond(id, 505, QByteArrayLiteral("HTTP/1.0 or HTTP/1.1 only\n"));
  bool hasBody = false;
  // Headers are bounded only in sum: many short ones are as good as one long one.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon <= 0 || lines[i].front() == ' ' || lines[i].front() == '\t')
      return respond(id, 400, QByteArrayLiteral("Malformed header\n"));
    const QByteArray name = lines[i].left(colon).toLower();
    const QByteArray value = lines[i].mid(colon + 1).trimmed();
    if (name == "transfer-encoding" || (name == "content-length" && value != "0")) hasBody = true;
  }
  Request request;
  request.method = parts[0];
  const qsizetype question = parts[1].indexOf('?');
  request.path = question < 0 ? parts[1] : parts[1].left(question);
  request.query = question < 0 ? QByteArray() : parts[1].mid(question + 1);
  if (request.path != "/incoming" && request.path != "/report")
    return respond(id, 404, QByteArrayLiteral("Not found\n"));
  if (request.method != "GET") return respond(id, 405, QByteArrayLiteral("GET only\n"));
  // Kannel's callbacks carry everything in the URL: a body is refused, never read.
  if (hasBody) return respond(id, 413, QByteArrayLiteral("No request body is taken\n"));
  connection.head.clear();
  handle(id, request);
}

bool CallbackEndpoint::startsWithToken(const QByteArray& head) const {
  // "GET /incoming?token=TOKEN&..." or "GET /report?token=TOKEN&..."
  const qsizetype start = head.indexOf("?token=");
  if (start < 0 || token_.isEmpty()) return false;
  const QByteArray target = head.left(start);
  if (target != "GET /incoming" && target != "GET /report") return false;
  const qsizetype end = head.indexOf('&', start);
  if (end < 0) return false;
  const auto value = decodeQuery(head.mid(start + 1, end - start - 1));
  return value && equalInConstantTime(value->begin()->second, token_);
}

void CallbackEndpoint::handle(std::uint64_t id, const Request& request) {
  const auto values = decodeQuery(request.query);
  const bool carriesToken =
      !token_.isEmpty() &&
      (values ? [&] {
        const QByteArray* token = find(*values, "token");
        return token != nullptr && equalInConstantTime(*token, token_);
      }()
              : rawQueryCarries(request.query, token_));
  if (!carriesToken) {
    if (!values) return respond(id, 400, QByteArrayLiteral("Malformed query\n"));
    return respond(id, 403, QByteArrayLiteral("Wrong or missing token\n"));
  }
  const char* what = request.path == "/incoming" ? "an incoming message" : "a delivery report";
  // From here on the caller is Kannel: whatever is wrong with the request now stays wrong, so
  // it is taken (and logged) rather than refused, which smsbox would retry for as long as it
  // is told to.
  if (!values) {
    logDropped(what, QStringLiteral("its query is malformed (a broken %-escape or a parameter "
                                    "given twice)"));
    return respond(id, 200, QByteArrayLiteral("Dropped: malformed query\n"));
  }
  if (request.path == "/incoming") return onIncoming(id, *values);
  onReport(id, *values);
}

void CallbackEndpoint::onIncoming(std::uint64_t id, const std::map<QString, QByteArray>& values) {
  const QByteArray* rawSender = find(values, "from");
  const QByteArray* rawText = find(values, "text");
  const QByteArray* charset = find(values, "charset");
  const auto dropped = [&](const QString& why) {
    logDropped("an incoming message", why);
    respond(id, 200, QByteArrayLiteral("Dropped: ") + why.toUtf8() + '\n');
  };
  if (rawSender == nullptr || rawSender->isEmpty())
    return dropped(QStringLiteral("it has no sender (from=%p in smsbox's get-url)"));
  if (rawText == nullptr) return dropped(QStringLiteral("it has no text (text=%b in smsbox's get-url)"));
  if (rawText->size() > kMaxTextBytes)
    return dropped(
        QStringLiteral("its text has %1 bytes, more than the %2 any SMS has").arg(rawText->size()).arg(kMaxTextBytes));
  bool brokenSender = false;
  QString sender = decodeUtf8(*rawSender, &brokenSender);
  // A sender is an address on one line: control characters are marked as not decodable.
  for (QChar& c : sender) {
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
      c = QChar::ReplacementCharacter;
      brokenSender = true;
    }
  }
  if (sender.size() > kMaxSenderLength)
    return dropped(QStringLiteral("its sender has %1 characters, more than the %2 of any address")
                       .arg(sender.size())
                       .arg(kMaxSenderLength));
  QString fault;
  const QString text = decodeText(*rawText, charset ? *charset : QByteArray(), &fault);
  if (brokenSender)
    logFault(
        QStringLiteral("an incoming message from Kannel has a sender that is not plain "
                       "UTF-8 on one line; what is not shows as U+FFFD"));
  if (!fault.isEmpty()) logFault(QStringLiteral("an incoming message from Kannel: ") + fault);

  if (!takingIncoming_ || !handlers_.incoming) return respond(id, 503, QByteArrayLiteral("Not forwarding now\n"));
  if (held_.size() >= connectionLimit_ / 2)
    return respond(id, 503, QByteArrayLiteral("Too many messages waiting; try again later\n"));

  const std::uint64_t token = nextToken_++;
  connections_.at(id)->stage = Connection::Stage::Held;
  held_.emplace(token, id);
  QTimer::singleShot(holdLimit_, context_.get(),
                     [this, token] { finish(token, 503, QByteArrayLiteral("Nobody took the message in time\n")); });
  handlers_.incoming(token, sender, text);
}

void CallbackEndpoint::onReport(std::uint64_t id, const std::map<QString, QByteArray>& values) {
  const QByteArray* reference = find(values, "ref");
  const QByteArray* rawType = find(values, "type");
  const QByteArray* reason = find(values, "reason");
  bool isNumber = false;
  const int type = rawType ? rawType->toInt(&isNumber) : 0;
  QString why;
  if (reference == nullptr || reference->isEmpty() || reference->size() > kMaxReferenceLength)
    why = QStringLiteral("its ref is missing or longer than %1 bytes").arg(kMaxReferenceLength);
  else if (!isNumber || type <= 0)
    why = QStringLiteral("its type is not a positive number (type=%d in the dlr-url)");
  if (!why.isEmpty()) {
    logDropped("a delivery report", why);
    return respond(id, 200, QByteArrayLiteral("Dropped: ") + why.toUtf8() + '\n');
  }
  bool broken = false;
  const QString text = reason ? decodeUtf8(*reason, &broken) : QString();
  if (broken)
    logFault(
        QStringLiteral("a delivery report from Kannel has a reason that is not UTF-8; what "
                       "did not decode shows as U+FFFD"));
  const QByteArray ref = *reference;
  respond(id, 200, QByteArrayLiteral("OK\n"));
  if (handlers_.report) handlers_.report(ref, type, text);
}

void CallbackEndpoint::respond(std::uint64_t id, int status, const QByteArray& body) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = *it->second;
  connection.stage = Connection::Stage::Answering;
  connection.deadline = Clock::now() + kAnswerTime;
  if (!sweepTimer_->isActive()) sweepTimer_->start();
  // One answer per connection: Kannel opens another for its next request, and nothing that
  // followed this one on the connection (a body, say) is ever read.
  const QByteArray message =
      "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  connection.socket->write(message);
  // Into the kernel now: the endpoint may be gone before the event loop runs again.
  connection.socket->flush();
  // A peer gone meanwhile has had its connection dropped (and `connection` with it).
  if (!connections_.contains(id)) return;
  if (connection.socket->bytesToWrite() == 0) {
    // The answer is out: a FIN says so, and what the peer still sends (the rest of a body it was
    // refused) is read and thrown away until it closes, so that closing with it unread does not
    // reset the connection and take the answer with it.
    ::shutdown(static_cast<int>(connection.socket->socketDescriptor()), SHUT_WR);
  } else {
    // Closes once the answer has gone out; disconnected() then drops the connection.
    connection.socket->disconnectFromHost();
  }
}

void CallbackEndpoint::finish(std::uint64_t token, int status, const QByteArray& body) {
  auto node = held_.extract(token);
  if (node.empty()) return;
  respond(node.mapped(), status, body);
}

void CallbackEndpoint::answer(std::uint64_t token, bool taken) {
  if (taken) {
    finish(token, 200, QByteArrayLiteral("OK\n"));
  } else {
    finish(token, 503, QByteArrayLiteral("No client took the message; try again later\n"));
  }
}

void CallbackEndpoint::giveBackAll() {
  while (!held_.empty()) finish(held_.begin()->first, 503, QByteArrayLiteral("Not forwarding now; try again later\n"));
}

}  // namespace pelnax::kannel
