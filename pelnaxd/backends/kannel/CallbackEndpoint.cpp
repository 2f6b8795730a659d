// SPDX-License-Identifier: MIT
#include "CallbackEndpoint.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QLoggingCategory>
#include <QPointer>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <mutex>
#include <optional>

#include "FormQuery.h"

namespace pelnax::kannel {

namespace {

using Status = QHttpServerResponder::StatusCode;

// Longest sender and text taken; longer ones are no SMS and are refused as malformed.
constexpr qsizetype kMaxSenderLength = 64;
constexpr qsizetype kMaxTextBytes = 64 * 1024;
constexpr qsizetype kMaxReferenceLength = 64;

// Qt's HTTP server logs each request's URL at debug level, and ours carry the callback token:
// its debug and info messages stay off whatever the logging rules say.
QLoggingCategory::CategoryFilter previousFilter = nullptr;

void keepHttpServerQuiet(QLoggingCategory* category) {
  if (previousFilter != nullptr) previousFilter(category);
  if (qstrncmp(category->categoryName(), "qt.httpserver", 13) == 0) {
    category->setEnabled(QtDebugMsg, false);
    category->setEnabled(QtInfoMsg, false);
  }
}

void reply(QHttpServerResponder& responder, Status status, const QByteArray& body) {
  responder.write(body, QByteArrayLiteral("text/plain; charset=utf-8"), status);
}

std::optional<QString> strictUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// A sender is an address: no control characters, no line breaks.
bool isPlausibleSender(const QString& sender) {
  if (sender.isEmpty() || sender.size() > kMaxSenderLength) return false;
  for (const QChar c : sender)
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator) return false;
  return true;
}

// The text of an incoming SMS in the character set smsbox names (%C; UTF-8 with mo-recode).
std::optional<QString> decodeText(const QByteArray& bytes, const QByteArray& charset) {
  // 8-bit data has no character set: byte for byte, so that nothing of it is lost.
  const QByteArray name = charset.isEmpty() ? QByteArrayLiteral("UTF-8")
                          : charset.compare("8-BIT", Qt::CaseInsensitive) == 0
                              ? QByteArrayLiteral("ISO-8859-1")
                              : charset;
  QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
  if (!decoder.isValid()) return std::nullopt;
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

QByteArray valueOf(const std::map<QString, QByteArray>& values, const QString& name) {
  const auto it = values.find(name);
  return it == values.end() ? QByteArray() : it->second;
}

std::optional<std::map<QString, QByteArray>> queryOf(const QHttpServerRequest& request) {
  return decodeQuery(request.url().query(QUrl::FullyEncoded).toLatin1());
}

}  // namespace

struct CallbackEndpoint::Held {
  explicit Held(QHttpServerResponder&& r) : responder(std::move(r)), socket(responder.socket()) {}
  QHttpServerResponder responder;
  QPointer<QTcpSocket> socket;  // gone when the peer hung up and the server dropped it
  QMetaObject::Connection hangUp;
};

bool equalInConstantTime(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (qsizetype i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
  return difference == 0;
}

CallbackEndpoint::CallbackEndpoint(QByteArray token, std::chrono::milliseconds holdLimit,
                                   Handlers handlers)
    : token_(std::move(token)),
      holdLimit_(holdLimit),
      handlers_(std::move(handlers)),
      context_(std::make_unique<QObject>()),
      server_(std::make_unique<QHttpServer>()) {
  static std::once_flag quiet;
  std::call_once(quiet,
                 [] { previousFilter = QLoggingCategory::installFilter(keepHttpServerQuiet); });
  server_->route(QStringLiteral("/incoming"),
                 [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                   onIncoming(request, std::move(responder));
                 });
  server_->route(QStringLiteral("/report"),
                 [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                   onReport(request, std::move(responder));
                 });
}

CallbackEndpoint::~CallbackEndpoint() {
  giveBackAll();
  // No callback may reach this object while its members go.
  context_.reset();
}

QString CallbackEndpoint::listen(const QHostAddress& address, std::uint16_t port) {
  const bool first = listener_ == nullptr;
  // A child of the HTTP server: the server takes connections from its child TCP servers.
  if (first) listener_ = new QTcpServer(server_.get());
  if (listener_->isListening()) return {};
  if (!listener_->listen(address, port)) return listener_->errorString();
  if (first) server_->bind(listener_);
  return {};
}

void CallbackEndpoint::stopListening() {
  if (listener_ != nullptr) listener_->close();
}

bool CallbackEndpoint::isListening() const {
  return listener_ != nullptr && listener_->isListening();
}

std::uint16_t CallbackEndpoint::port() const { return isListening() ? listener_->serverPort() : 0; }

void CallbackEndpoint::setTakingIncoming(bool taking) { takingIncoming_ = taking; }

bool CallbackEndpoint::carriesToken(const std::map<QString, QByteArray>& values) const {
  const auto it = values.find(QStringLiteral("token"));
  return !token_.isEmpty() && it != values.end() && equalInConstantTime(it->second, token_);
}

std::optional<std::map<QString, QByteArray>> CallbackEndpoint::admitted(
    const QHttpServerRequest& request, QHttpServerResponder& responder) const {
  if (request.method() != QHttpServerRequest::Method::Get) {
    reply(responder, Status::MethodNotAllowed, QByteArrayLiteral("GET only\n"));
    return std::nullopt;
  }
  auto values = queryOf(request);
  if (!values) {
    reply(responder, Status::BadRequest, QByteArrayLiteral("Malformed query\n"));
    return std::nullopt;
  }
  if (!carriesToken(*values)) {
    reply(responder, Status::Forbidden, QByteArrayLiteral("Wrong or missing token\n"));
    return std::nullopt;
  }
  return values;
}

void CallbackEndpoint::onIncoming(const QHttpServerRequest& request,
                                  QHttpServerResponder&& responder) {
  const auto values = admitted(request, responder);
  if (!values) return;

  const QByteArray rawText = valueOf(*values, QStringLiteral("text"));
  const auto sender = strictUtf8(valueOf(*values, QStringLiteral("from")));
  const auto text = rawText.size() <= kMaxTextBytes
                        ? decodeText(rawText, valueOf(*values, QStringLiteral("charset")))
                        : std::nullopt;
  if (!sender || !isPlausibleSender(*sender) || !text || !values->contains(QStringLiteral("text")))
    return reply(responder, Status::BadRequest, QByteArrayLiteral("Bad sender or text\n"));
  if (!takingIncoming_ || !handlers_.incoming)
    return reply(responder, Status::ServiceUnavailable, QByteArrayLiteral("Not forwarding now\n"));

  const std::uint64_t token = nextToken_++;
  auto held = std::make_unique<Held>(std::move(responder));
  if (held->socket) {
    held->hangUp = QObject::connect(held->socket.data(), &QTcpSocket::disconnected, context_.get(),
                                    [this, token] { held_.erase(token); });
  }
  held_.emplace(token, std::move(held));
  QTimer::singleShot(holdLimit_, context_.get(), [this, token] {
    finish(token, 503, QByteArrayLiteral("Nobody took the message in time\n"));
  });
  handlers_.incoming(token, *sender, *text);
}

void CallbackEndpoint::onReport(const QHttpServerRequest& request,
                                QHttpServerResponder&& responder) {
  const auto values = admitted(request, responder);
  if (!values) return;

  const QByteArray reference = valueOf(*values, QStringLiteral("ref"));
  bool isNumber = false;
  const int type = valueOf(*values, QStringLiteral("type")).toInt(&isNumber);
  const auto text = strictUtf8(valueOf(*values, QStringLiteral("reason")));
  if (reference.isEmpty() || reference.size() > kMaxReferenceLength || !isNumber || type <= 0 ||
      !text)
    return reply(responder, Status::BadRequest, QByteArrayLiteral("Bad report\n"));
  reply(responder, Status::Ok, QByteArrayLiteral("OK\n"));
  if (handlers_.report) handlers_.report(reference, type, *text);
}

void CallbackEndpoint::finish(std::uint64_t token, int status, const QByteArray& body) {
  auto node = held_.extract(token);
  if (node.empty()) return;
  Held& held = *node.mapped();
  QObject::disconnect(held.hangUp);
  if (held.socket && held.socket->state() == QAbstractSocket::ConnectedState) {
    reply(held.responder, static_cast<Status>(status), body);
    held.socket->flush();
  }
}

void CallbackEndpoint::answer(std::uint64_t token, bool taken) {
  if (taken) {
    finish(token, 200, QByteArrayLiteral("OK\n"));
  } else {
    finish(token, 503, QByteArrayLiteral("No client took the message; try again later\n"));
  }
}

void CallbackEndpoint::giveBackAll() {
  while (!held_.empty())
    finish(held_.begin()->first, 503, QByteArrayLiteral("Not forwarding now; try again later\n"));
}

}  // namespace pelnax::kannel
