// SPDX-License-Identifier: MIT
#include "Centres.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpServer>

#include "FormQuery.h"
#include "TestKannel.h"

namespace kannel_testing {

namespace {

// The fake SMSC protocol escapes like a form: "+" is a space.
QByteArray percentDecoded(QByteArray field) {
  // The plus signs must be replaced before decoding. An escaped plus then survives: "a+b%2B"
  // becomes "a%20b%2B" and then "a b+".
  return QByteArray::fromPercentEncoding(field.replace('+', QByteArrayLiteral("%20")));
}

// Accepts printable characters only, 0x20 to 0x7E. A line break therefore counts as not ASCII and
// sends the text down the escaped UCS-2 path, where it cannot cut the protocol line in two. Empty
// text passes.
bool isAscii(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() > 0x7E || c.unicode() < 0x20) return false;
  return true;
}

}  // namespace

// Returns before the connection stands; both connecting and reading need a running event loop.
FakeCentre::FakeCentre(std::uint16_t port) {
  QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_, [this] { readLines(); });
  socket_.connectToHost(QHostAddress::LocalHost, port);
}

// The buffer and the message lists are declared after the socket and so are destroyed before it.
// Aborting here ends the traffic while everything the read handler uses still exists.
FakeCentre::~FakeCentre() { socket_.abort(); }

// TCP keeps no line borders: one read may bring half a line or several. Complete lines are taken
// out one by one, and an unfinished rest waits in the buffer for the next read.
void FakeCentre::readLines() {
  buffer_.append(socket_.readAll());
  for (qsizetype end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n')) {
    const QByteArray line = buffer_.left(end);
    buffer_.remove(0, end + 1);
    takeLine(line);
  }
}

void FakeCentre::takeLine(const QByteArray& line) {
  // "from to text <raw UTF-8>" | "from to ucs-2 <escaped UTF-16BE>" |
  // "from to udh <escaped UDH> data <escaped bytes>"
  const QList<QByteArray> fields = line.split(' ');
  // Lines that are too short, or whose type is unknown further down, are dropped without a trace
  // in received().
  if (fields.size() < 3) return;
  CentreMessage message;
  message.from = QString::fromUtf8(fields[0]);
  message.to = QString::fromUtf8(fields[1]);
  message.type = QString::fromUtf8(fields[2]);
  // Length of the first three fields plus their three spaces. For "1 2 text hi there" that is 1 +
  // 1 + 4 + 3 = 9, and the payload from there is "hi there" with its own space intact, which the
  // split fields would have lost.
  const qsizetype rest = fields[0].size() + fields[1].size() + fields[2].size() + 3;
  if (message.type == u"text") {
    message.payload = line.mid(rest);
  } else if (message.type == u"ucs2" || message.type == u"ucs-2" || message.type == u"data") {
    // Both spellings are stored as "ucs2", so tests compare against one name.
    message.type = message.type == u"data" ? message.type : QStringLiteral("ucs2");
    message.payload = percentDecoded(line.mid(rest));
  } else if (message.type == u"udh" && fields.size() >= 5) {
    const QByteArray udh = percentDecoded(fields[3]);
    message.type = QString::fromUtf8(fields[4]);
    message.payload = percentDecoded(fields.size() > 5 ? fields[5] : QByteArray());
    // Concatenation element 00 03 ref total seq after the UDH length byte.
    if (udh.size() >= 6 && udh.at(1) == 0x00 && udh.at(2) == 0x03) {
      // The reference is a single byte, so sender and recipient join the key to keep messages of
      // different pairs with the same reference apart.
      const QByteArray reference = message.from.toUtf8() + message.to.toUtf8() + udh.mid(3, 1);
      const int total = static_cast<unsigned char>(udh.at(4));
      const int sequence = static_cast<unsigned char>(udh.at(5));
      auto& parts = partial_[reference];
      // Keyed by sequence number, so a part that comes twice replaces itself and does not count as
      // a further one.
      parts[sequence] = message;
      if (static_cast<int>(parts.size()) < total) return;
      // The map is sorted by sequence, so the payload is joined in order even if part 2 came
      // before part 1. Sender, recipient and type are taken from the lowest part. This is a copy,
      // which stays valid when the collected parts are erased below.
      CentreMessage whole = parts.begin()->second;
      whole.payload.clear();
      for (const auto& [number, part] : parts) {
        whole.payload.append(part.payload);
        whole.partPayloads.push_back(part.payload);
      }
      whole.parts = total;
      partial_.erase(reference);
      received_.push_back(whole);
      return;
    }
  } else {
    return;
  }
  // Also reached by a message whose header is not a concatenation element; it counts as one part.
  message.partPayloads = {message.payload};
  received_.push_back(message);
}

// The addresses are written unescaped between spaces, so they must not contain a space themselves.
void FakeCentre::deliver(const QString& from, const QString& to, const QString& text) {
  QByteArray line = from.toUtf8() + ' ' + to.toUtf8() + ' ';
  if (isAscii(text)) {
    line += "text " + text.toUtf8();
  } else {
    QByteArray utf16be;
    for (const QChar c : text) {
      // High byte first, one UTF-16 unit at a time. "é" is U+00E9 and goes out as "%00%E9"; a
      // character beyond the basic plane takes two units, four bytes.
      utf16be.append(static_cast<char>(c.unicode() >> 8));
      utf16be.append(static_cast<char>(c.unicode() & 0xFF));
    }
    line += "ucs2 " + utf16be.toPercentEncoding();
  }
  socket_.write(line + '\n');
}

HttpCentre::HttpCentre() : server_(std::make_unique<QHttpServer>()) {
  server_->route(QStringLiteral("/send"), [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
    // A query that cannot be decoded becomes an empty map. The message is then still recorded and
    // answered, with empty fields.
    const auto values = pelnax::kannel::decodeQuery(request.url().query(QUrl::FullyEncoded).toLatin1())
                            .value_or(std::map<QString, QByteArray>{});
    const auto value = [&](const char* name) {
      const auto it = values.find(QString::fromLatin1(name));
      return it == values.end() ? QByteArray() : it->second;
    };
    CentreMessage message;
    message.from = QString::fromUtf8(value("from"));
    message.to = QString::fromUtf8(value("to"));
    message.payload = value("text");
    message.type = QStringLiteral("text");
    message.query = request.url().query(QUrl::FullyEncoded).toLatin1();
    // Recorded before the answer is chosen, so rejected and held messages show up in received()
    // too.
    received_.push_back(message);
    switch (answer_) {
      case Answer::Accept:
        responder.write(QByteArrayLiteral("0: Accepted for delivery"), QByteArrayLiteral("text/plain"),
                        QHttpServerResponder::StatusCode::Accepted);
        break;
      case Answer::Reject:
        responder.write(QByteArrayLiteral("Rejected: no credit"), QByteArrayLiteral("text/plain"),
                        QHttpServerResponder::StatusCode::InternalServerError);
        break;
      case Answer::Hold:
        // Moving the responder out keeps the request open after this handler returns, until
        // acceptHeld() writes to it.
        held_.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
        break;
    }
  });
  // Port 0 lets the system pick a free one, which port() then reports.
  port_ = server_->listen(QHostAddress::LocalHost, 0);
}

HttpCentre::~HttpCentre() { held_.clear(); }

// Leaves the answer mode as it is: under Hold, later messages are held again. The list is emptied
// because a responder can answer just once.
void HttpCentre::acceptHeld() {
  for (auto& responder : held_)
    responder->write(QByteArrayLiteral("0: Accepted for delivery"), QByteArrayLiteral("text/plain"),
                     QHttpServerResponder::StatusCode::Accepted);
  held_.clear();
}

// Works from the stored query, so the message must come from an HttpCentre; FakeCentre leaves that
// field empty and the result is false.
bool HttpCentre::report(const CentreMessage& message, int type) {
  const auto values = pelnax::kannel::decodeQuery(message.query);
  if (!values) return false;
  const auto url = values->find(QStringLiteral("dlr-url"));
  if (url == values->end()) return false;
  QString report = QString::fromUtf8(url->second);
  // Decoding the query has left the placeholder as a plain "%d". With type 2, "type=%d" becomes
  // "type=2".
  report.replace(QLatin1String("%d"), QString::number(type));
  const auto answer = httpGet(QUrl(report));
  return answer && answer->first / 100 == 2;
}

}  // namespace kannel_testing

namespace kannel_testing {

// Sends the parts in order and stops at the first one not taken, so on false the earlier parts
// have already been delivered. The number of parts must be at least 1, as it is used as a divisor,
// and has to fit the one byte it gets in the header.
bool HttpCentre::deliverInParts(std::uint16_t moPort, const QString& from, const QString& to, const QString& text,
                                int parts) {
  QByteArray utf16be;
  for (const QChar c : text) {
    utf16be.append(static_cast<char>(c.unicode() >> 8));
    utf16be.append(static_cast<char>(c.unicode() & 0xFF));
  }
  const qsizetype units = utf16be.size() / 2;
  // Rounds up so that no unit is left over: 10 units in 3 parts give (10 + 2) / 3 = 4, sent as 4,
  // 4 and 2. Offsets are doubled later because each unit takes two bytes.
  const qsizetype perPart = (units + parts - 1) / parts;
  // Shared by all calls, so messages sent one after another carry different references and their
  // parts are not mixed up.
  static char reference = 0;
  ++reference;
  for (int part = 0; part < parts; ++part) {
    // The length is given because the literal contains a zero byte, where a plain string would
    // end. With reference 1 and two parts, the first header is 05 00 03 01 02 01.
    const QByteArray udh{"\x05\x00\x03", 3};
    QByteArray header = udh;
    header.append(reference).append(static_cast<char>(parts)).append(static_cast<char>(part + 1));
    QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(moPort));
    // Text and header are raw bytes, so they are percent-encoded and appended separately from the
    // textual fields.
    url.setQuery(QString::fromLatin1(pelnax::kannel::encodeQuery({
                                         {QStringLiteral("username"), QStringLiteral("centre")},
                                         {QStringLiteral("password"), QStringLiteral("centre")},
                                         {QStringLiteral("from"), from},
                                         {QStringLiteral("to"), to},
                                         {QStringLiteral("coding"), QStringLiteral("2")},
                                     }) +
                                     "&text=" + utf16be.mid(part * perPart * 2, perPart * 2).toPercentEncoding() +
                                     "&udh=" + header.toPercentEncoding()),
                 QUrl::StrictMode);
    const auto answer = httpGet(url);
    if (!answer || answer->first / 100 != 2) return false;
  }
  return true;
}

}  // namespace kannel_testing
