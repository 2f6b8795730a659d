// SPDX-License-Identifier: MIT
#include "SimulatedPhone.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

namespace kdeconnectsim {

namespace {

// Plays the phone's side of a KDE Connect session inside the test process, driven by the Qt event
// loop. A connection starts with an identity line in clear, then TLS; from there incoming bytes
// are cut into lines, parsed as JSON, recorded, signalled and answered from an in-memory SMS
// store. Storing a message gives it its id, thread and date; pushing it is a separate step that
// needs a live TLS session. New arrivals are pushed only once the peer has asked for messages,
// which a disconnect forgets. Send requests are reported later, from timers, with the outcome the
// test chose.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, which goes when the BIO is
// freed. The QByteArray copies the bytes, so the result outlives it.
QByteArray bioBytes(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return QByteArray(data, static_cast<int>(size));
}

// A self-signed RSA certificate whose common name is the device id, as KDE Connect makes them.
std::pair<QByteArray, QByteArray> makeCertificate(const QString& deviceId) {
  Key key(EVP_RSA_gen(2048));
  Cert cert(X509_new());
  // X.509 counts versions from zero, so 2 means a version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 10);
  // The validity starts a day (86,400 s) back, so a certificate made this moment is already valid
  // even where clocks differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  // The name belongs to the certificate: it is filled in place and must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const QByteArray cn = deviceId.toUtf8();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("KDE"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kde connect"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1,
                             0);
  // Issuer and subject are the same, which makes the certificate self-signed. The name is copied,
  // so this has to follow the last entry.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would make it invalid.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Bio certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), cert.get());
  Bio keyBio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written as plain PEM, which the constructor's QSslKey
  // reads without one.
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioBytes(certBio.get()), bioBytes(keyBio.get())};
}

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// One entry of a kdeconnect.sms.messages packet. Only an inbox message is reported as unread. The
// date and ids are cast to qint64 because std::int64_t may be another type of the same size, which
// would leave the choice of QJsonValue constructor ambiguous.
QJsonObject messageJson(const StoredSms& m) {
  return QJsonObject{{QStringLiteral("event"), 1},
                     {QStringLiteral("body"), m.body},
                     {QStringLiteral("addresses"), QJsonArray{QJsonObject{{QStringLiteral("address"), m.address}}}},
                     {QStringLiteral("date"), static_cast<qint64>(m.dateMs)},
                     {QStringLiteral("type"), static_cast<int>(m.box)},
                     {QStringLiteral("read"), m.box == Box::Inbox ? 0 : 1},
                     {QStringLiteral("thread_id"), static_cast<qint64>(m.threadId)},
                     {QStringLiteral("_id"), static_cast<qint64>(m.uid)},
                     {QStringLiteral("sub_id"), 1}};
}

}  // namespace

// The key pair is new for each object, so a second phone made with the same id does not match a
// certificate trusted for the first.
SimulatedPhone::SimulatedPhone(QString deviceId, QString name)
    : deviceId_(std::move(deviceId)), name_(std::move(name)) {
  const auto [cert, key] = makeCertificate(deviceId_);
  certificate_ = QSslCertificate(cert, QSsl::Pem);
  key_ = QSslKey(key, QSsl::Rsa, QSsl::Pem);
}

SimulatedPhone::~SimulatedPhone() = default;

// A bare TCP connection does not count. sendPacket() relies on this to write packets only inside
// the TLS session.
bool SimulatedPhone::isConnected() const { return socket_ && socket_->isEncrypted(); }

// Closes any earlier session first, then runs the event loop until TLS is up, the socket is
// unconnected again or the time is over. After a failure no socket is kept, and lastError() has
// the socket's own text or, when it gave none, the time limit.
bool SimulatedPhone::connectTo(quint16 port, int timeoutMs) {
  disconnect();
  messagesRequested_ = false;
  lastError_.clear();
  socket_ = std::make_unique<QSslSocket>();
  QSslSocket* socket = socket_.get();
  QSslConfiguration config = socket->sslConfiguration();
  config.setLocalCertificate(certificate_);
  config.setPrivateKey(key_);
  // The peer's certificate is not checked, so the handshake needs no authority that vouches for
  // it.
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  socket->setSslConfiguration(config);
  QObject::connect(socket, &QSslSocket::readyRead, this, [this] { onReadable(); });
  QObject::connect(socket, &QSslSocket::errorOccurred, this,
                   [this, socket](QAbstractSocket::SocketError) { lastError_ = socket->errorString(); });
  QObject::connect(socket, &QSslSocket::connected, this, [this, socket] {
    // A phone answers at once: no waiting to fill a segment.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The side that opened the connection names itself in clear, then is the TLS server.
    const QJsonObject identity{
        {QStringLiteral("deviceId"), deviceId_},
        {QStringLiteral("deviceName"), name_},
        {QStringLiteral("protocolVersion"), 7},
        {QStringLiteral("deviceType"), QStringLiteral("phone")},
        {QStringLiteral("tcpPort"), 1716},
        {QStringLiteral("incomingCapabilities"),
         QJsonArray{QStringLiteral("kdeconnect.sms.request"), QStringLiteral("kdeconnect.sms.request_conversations"),
                    QStringLiteral("kdeconnect.sms.request_conversation"), QStringLiteral("kdeconnect.ping")}},
        {QStringLiteral("outgoingCapabilities"),
         QJsonArray{QStringLiteral("kdeconnect.sms.messages"), QStringLiteral("kdeconnect.ping")}},
    };
    const QJsonObject packet{{QStringLiteral("id"), static_cast<qint64>(nowMs())},
                             {QStringLiteral("type"), QStringLiteral("kdeconnect.identity")},
                             {QStringLiteral("body"), identity}};
    // Written before encryption starts, so this line leaves in clear. The newline ends the packet,
    // as it does for those sent later.
    socket->write(QJsonDocument(packet).toJson(QJsonDocument::Compact) + '\n');
    socket->startServerEncryption();
  });
  socket->connectToHost(QStringLiteral("127.0.0.1"), port);
  // Watching for the unconnected state makes a refused connection fail at once instead of after
  // timeoutMs. The wait must come after connectToHost(), since a new socket is unconnected too.
  if (!QTest::qWaitFor([&] { return socket->isEncrypted() || socket->state() == QAbstractSocket::UnconnectedState; },
                       timeoutMs) ||
      !socket->isEncrypted()) {
    if (lastError_.isEmpty()) lastError_ = QStringLiteral("no TLS session within %1 ms").arg(timeoutMs);
    socket_.reset();
    return false;
  }
  return true;
}

void SimulatedPhone::disconnect() {
  if (!socket_) return;
  socket_->disconnectFromHost();
  // Gives the close, and data still to be written, up to a second. A socket that is already
  // unconnected has nothing to wait for.
  if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->waitForDisconnected(1000);
  socket_.reset();
  messagesRequested_ = false;
}

// TCP does not keep packet borders, so bytes collect in buffer_ until a newline completes a line.
// After a read of one whole line and half of the next, the first is handled and the half stays for
// the next call.
void SimulatedPhone::onReadable() {
  buffer_ += socket_->readAll();
  for (;;) {
    const auto end = buffer_.indexOf('\n');
    if (end < 0) return;
    const QByteArray line = buffer_.left(end);
    buffer_.remove(0, end + 1);
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (doc.isObject()) handle(doc.object());
  }
}

// Without a TLS session the packet is dropped silently. A delayed send report that falls due after
// a disconnect is lost this way, though its message stays in the store.
void SimulatedPhone::sendPacket(const QString& type, const QJsonObject& body) {
  if (!isConnected()) return;
  const QJsonObject packet{{QStringLiteral("id"), static_cast<qint64>(nowMs())},
                           {QStringLiteral("type"), type},
                           {QStringLiteral("body"), body}};
  socket_->write(QJsonDocument(packet).toJson(QJsonDocument::Compact) + '\n');
}

// An empty list is sent as well, so a request that finds nothing still gets an answer.
void SimulatedPhone::pushMessages(const std::vector<StoredSms>& messages) {
  QJsonArray list;
  for (const StoredSms& m : messages) list.append(messageJson(m));
  sendPacket(QStringLiteral("kdeconnect.sms.messages"),
             QJsonObject{{QStringLiteral("messages"), list}, {QStringLiteral("version"), 2}});
}

// Threads are numbered in order of first use: the first address gets 1, the second 2. Entries are
// never removed, so an id is not used twice. Addresses are compared as written, so two spellings
// of one number make two threads.
std::int64_t SimulatedPhone::threadFor(const QString& address) {
  for (const auto& [known, id] : threads_)
    if (known == address) return id;
  const std::int64_t id = static_cast<std::int64_t>(threads_.size()) + 1;
  threads_.emplace_back(address, id);
  return id;
}

// Gives out ids from 100 upwards and takes the current time for a date of 0. The caller gets a
// copy: later changes to the stored message, such as its box, do not show in it.
StoredSms SimulatedPhone::store(const QString& address, const QString& body, std::int64_t dateMs, Box box) {
  StoredSms m{nextUid_++, threadFor(address), address, body, dateMs == 0 ? nowMs() : dateMs, box};
  store_.push_back(m);
  return m;
}

StoredSms SimulatedPhone::receive(const QString& sender, const QString& body, std::int64_t dateMs) {
  StoredSms m = store(sender, body, dateMs, Box::Inbox);
  if (messagesRequested_) pushMessages({m});
  return m;
}

void SimulatedPhone::receiveInterleaved(const QString& a, const QString& b) {
  // The time is read once and counted up by hand. Reading the clock for each message could give
  // several the same millisecond and leave their order open.
  const std::int64_t t = nowMs();
  receive(a, QStringLiteral("A1"), t + 1);
  receive(b, QStringLiteral("B1"), t + 2);
  receive(a, QStringLiteral("A2"), t + 3);
  receive(b, QStringLiteral("B2"), t + 4);
  receive(a, QStringLiteral("A3"), t + 5);
}

StoredSms SimulatedPhone::storeSent(const QString& address, const QString& body, std::int64_t dateMs) {
  return store(address, body, dateMs, Box::Sent);
}

void SimulatedPhone::handle(const QJsonObject& packet) {
  const QString type = packet.value(QStringLiteral("type")).toString();
  const QJsonObject body = packet.value(QStringLiteral("body")).toObject();
  packetTypes_.push_back(type);
  packetBodies_.push_back(body);
  // The packet is recorded before the signal, so a handler already finds it in packetTypes(). The
  // answer comes after the signal, so a handler can still change what it will be.
  Q_EMIT packetReceived(type, body);
  if (type == QLatin1String("kdeconnect.sms.request_conversations")) {
    messagesRequested_ = true;
    ++threadRequests_;
    std::vector<StoredSms> newest;
    for (const auto& [address, thread] : threads_) {
      const StoredSms* best = nullptr;
      // Picks the newest message of the thread. With >= the one stored later wins when two have
      // the same date.
      for (const StoredSms& m : store_)
        if (m.threadId == thread && (!best || m.dateMs >= best->dateMs)) best = &m;
      if (best) newest.push_back(*best);
    }
    pushMessages(newest);
  } else if (type == QLatin1String("kdeconnect.sms.request_conversation")) {
    messagesRequested_ = true;
    const std::int64_t thread = body.value(QStringLiteral("threadID")).toVariant().toLongLong();
    // The bound is exclusive, and 0 or a missing one means no bound. With messages dated 10, 20
    // and 30, a bound of 30 and a count of 1, the answer is the message dated 20.
    const std::int64_t before = body.contains(QStringLiteral("rangeStartTimestamp"))
                                    ? body.value(QStringLiteral("rangeStartTimestamp")).toVariant().toLongLong()
                                    : 0;
    const int count = body.contains(QStringLiteral("numberToRequest"))
                          ? body.value(QStringLiteral("numberToRequest")).toInt()
                          : 1 << 30;
    std::vector<StoredSms> found;
    for (const StoredSms& m : store_)
      if (m.threadId == thread && (before <= 0 || m.dateMs < before)) found.push_back(m);
    // Newest first, so that the cut to count below drops the oldest.
    std::sort(found.begin(), found.end(), [](const StoredSms& a, const StoredSms& b) { return a.dateMs > b.dateMs; });
    if (static_cast<int>(found.size()) > count) found.resize(static_cast<std::size_t>(count));
    pushMessages(found);
  } else if (type == QLatin1String("kdeconnect.sms.request")) {
    sendRequests_.push_back(body);
    Q_EMIT sendRequested(body);
    const QJsonArray addresses = body.value(QStringLiteral("addresses")).toArray();
    const QString address =
        addresses.isEmpty() ? QString() : addresses.first().toObject().value(QStringLiteral("address")).toString();
    const QString text = body.value(QStringLiteral("messageBody")).toString();
    // Read after sendRequested, so a handler of that signal can choose the outcome of this very
    // request. The copy keeps a later setSendOutcome() from changing a report that is already
    // waiting.
    const SendOutcome outcome = outcome_;
    if (outcome == SendOutcome::Silent) return;
    const Box first = outcome == SendOutcome::Failed        ? Box::Failed
                      : outcome == SendOutcome::OutboxFirst ? Box::Outbox
                                                            : Box::Sent;
    const StoredSms m = store(address, text, 0, first);
    // The message is in the store at once and only its report waits. With the default of 20 ms,
    // OutboxFirst reports box 4 after 20 ms and box 2 after about 40 ms, both with the same uid.
    // The timers are bound to this object and do not fire once it is destroyed.
    QTimer::singleShot(sendDelayMs_, this, [this, m, outcome] {
      pushMessages({m});
      if (outcome != SendOutcome::OutboxFirst) return;
      // Android moves it to the sent box later, keeping its _id.
      for (StoredSms& stored : store_)
        if (stored.uid == m.uid) stored.box = Box::Sent;
      StoredSms sent = m;
      sent.box = Box::Sent;
      QTimer::singleShot(sendDelayMs_, this, [this, sent] { pushMessages({sent}); });
    });
  }
}

// nth counts each packet type by itself, which is why it starts at 1 again for the second type.
// The two types differ only in the final s, so they have to be compared whole.
std::vector<FetchStep> fetchSteps() {
  const QString all = QStringLiteral("kdeconnect.sms.request_conversations");
  const QString one = QStringLiteral("kdeconnect.sms.request_conversation");
  return {
      {"asked for every conversation", all, 1},
      {"kdeconnectd's thread asks the phone for older messages", one, 1},
      {"the page's release", one, 2},
      {"the fetch's last release", one, 3},
  };
}

}  // namespace kdeconnectsim
