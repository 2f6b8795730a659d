// SPDX-License-Identifier: MIT
#include "SimulatedModem.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace modemsim {

namespace {

// Plays the modem's end of a serial line: it reads AT commands from a local socket, answers them
// from canned text and shared state, and takes SMS PDUs after a prompt. Bytes enter through
// read(), which cuts them into command lines or PDUs; commandLine() passes the extended parts to
// extended() and then sms(), and reply() writes the result. The port object works on its own
// thread. The test-side methods lock one mutex to change or copy the shared state, and queue calls
// to the port when something must be written to the socket. Unsolicited lines wait for a short gap
// after the last answer.
constexpr char kCtrlZ = 0x1A;
constexpr char kEscape = 0x1B;
constexpr int kCapacity = 100;
// Least time between an answer and an unsolicited line; announceNext() and unsolicited() both keep
// to it.
constexpr std::chrono::milliseconds kQuietBeforeUnsolicited{20};

// The answer to one command: information lines, then the final result code.
struct Answer {
  // Without a leading or trailing CR LF, which reply() adds around each entry.
  QStringList lines;
  QString final = QStringLiteral("OK");
};

Answer ok(QStringList lines = {}) { return {std::move(lines), QStringLiteral("OK")}; }
Answer error() { return {{}, QStringLiteral("ERROR")}; }
// For example, cmsError(321) gives the final line "+CMS ERROR: 321".
Answer cmsError(int code) { return {{}, QStringLiteral("+CMS ERROR: %1").arg(code)}; }

}  // namespace

// The modem's side of the socket, on the simulator's thread.
class ModemPort : public QObject {
 public:
  // The server is made a child of this object so that moveToThread() takes it along; a server left
  // on the creating thread would not be served by the port's event loop.
  ModemPort(std::shared_ptr<std::mutex> mutex, std::shared_ptr<ModemState> state)
      : mutex_(std::move(mutex)), state_(std::move(state)), server_(new QLocalServer(this)) {
    connect(server_, &QLocalServer::newConnection, this, &ModemPort::accept);
  }

  bool listen(const QString& path) {
    // A socket file left by an earlier process would make listen() fail with the address in use,
    // so it is removed first.
    QLocalServer::removeServer(path);
    return server_->listen(path);
  }

  // Announces each stored part with an unsolicited +CMTI. Like a real modem, whose parts
  // arrive over the air one after the other, the next part is announced only once the host
  // has read the previous one.
  void announce(const std::vector<int>& indices) {
    announcements_.insert(announcements_.end(), indices.begin(), indices.end());
    // Zero means that no part is outstanding. Otherwise the new indices just wait in the queue
    // until partRead() or the running timer calls announceNext().
    if (announced_ == 0) announceNext();
  }

  // Writes an unsolicited result code, after a quiet gap as for +CMTI.
  void unsolicited(const QString& line) {
    const auto quiet = std::chrono::steady_clock::now() - lastAnswer_;
    if (quiet < kQuietBeforeUnsolicited) {
      // The cast drops fractions of a millisecond, so one is added: after 5.4 ms of quiet, 14.6 ms
      // remain, which become 14 + 1 = 15. The call is then made anew and measures the gap again,
      // since another answer may have gone out meanwhile.
      QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kQuietBeforeUnsolicited - quiet) +
                             std::chrono::milliseconds(1),
                         this, [this, line] { unsolicited(line); });
      return;
    }
    write(QStringLiteral("\r\n") + line + QStringLiteral("\r\n"));
  }

  // Answers the +CMGS that were held.
  void answerHeld() {
    std::vector<Answer> answers;
    // The swap empties held_ before anything is written, so no answer can be given twice and a
    // second call finds nothing to do.
    answers.swap(held_);
    {
      std::lock_guard lock(*mutex_);
      // Set together with the emptied list, so that heldSends() keeps matching held_. The lock
      // ends before the socket is written.
      state_->heldSends = 0;
    }
    for (const Answer& answer : answers) reply(answer);
  }

 private:
  void accept() {
    while (QLocalSocket* next = server_->nextPendingConnection()) {
      // There is one current socket. Input half received on the old connection is dropped below,
      // and a pending PDU prompt is forgotten, so the new connection starts in command mode.
      if (socket_) socket_->deleteLater();  // ModemManager reopened the port
      socket_ = next;
      buffer_.clear();
      pduMode_ = false;
      connect(next, &QLocalSocket::readyRead, this, &ModemPort::read);
      connect(next, &QLocalSocket::disconnected, next, &QObject::deleteLater);
    }
  }

  void announceNext() {
    // ModemManager drops what arrives in the same read as the end of an answer: leave a gap.
    const auto quiet = std::chrono::steady_clock::now() - lastAnswer_;
    if (quiet < kQuietBeforeUnsolicited) {
      announced_ = kAnnouncing;  // a second announce() meanwhile must not write its own at once
      QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kQuietBeforeUnsolicited - quiet) +
                             std::chrono::milliseconds(1),
                         this, [this] { announceNext(); });
      return;
    }
    // Back to idle before the queue is looked at: if it is empty, the next announce() must be able
    // to start at once.
    announced_ = 0;
    if (announcements_.empty()) return;
    announced_ = announcements_.front();
    announcements_.erase(announcements_.begin());
    write(QStringLiteral("\r\n+CMTI: \"ME\",%1\r\n").arg(announced_));
    // The time is taken after the write, so a reader that finds an entry in announcedAt knows that
    // the line was already handed to the socket.
    std::lock_guard lock(*mutex_);
    state_->announcedAt[announced_] = std::chrono::steady_clock::now();
  }

  // The host has read the part at `index`: the next one follows.
  void partRead(int index) {
    // Reading some other part does not move the queue on. Storage indices start at 1, so they
    // cannot be mistaken for the idle value 0 or for kAnnouncing.
    if (index != announced_) return;
    // Queued for two reasons: sms() holds mutex_ while it calls this, and announceNext() locks it
    // too, which would deadlock; and the answer to the read has to go out first, so that the quiet
    // gap is measured from it.
    QMetaObject::invokeMethod(
        this, [this] { announceNext(); }, Qt::QueuedConnection);
  }

  void write(const QString& text) {
    // Without a connection the text is dropped; nothing is kept for a later one.
    if (socket_) socket_->write(text.toLatin1());
  }

  // One read may bring half a command or several, so the loop takes complete items off the front
  // of buffer_ and returns when only an unfinished one is left, which the next readyRead
  // completes.
  void read() {
    buffer_ += socket_->readAll();
    for (;;) {
      if (pduMode_) {
        const qsizetype submitAt = buffer_.indexOf(kCtrlZ);
        const qsizetype cancelAt = buffer_.indexOf(kEscape);
        // The earlier of the two terminators ends the PDU. A missing one is -1 and must not win
        // the minimum: with submitAt = -1 and cancelAt = 5 the end is 5, and with both missing it
        // is -1, so more input is awaited.
        const qsizetype end = submitAt < 0 ? cancelAt : (cancelAt < 0 ? submitAt : std::min(submitAt, cancelAt));
        if (end < 0) return;
        const bool send = buffer_[end] == kCtrlZ;
        const QByteArray pdu = buffer_.left(end).trimmed();
        buffer_.remove(0, end + 1);
        // Command mode returns before the answer is made, so whatever follows the terminator is
        // read as a command line.
        pduMode_ = false;
        if (!send) {
          // An escape cancels the send: nothing is decoded or recorded, and the host gets a plain
          // OK.
          reply(ok());
        } else {
          // The part is decoded and recorded now, even if its answer is held or delayed, so a test
          // can see it in submittedParts() while the host still waits.
          const Answer answer = submit(pdu);
          bool hold = false;
          std::chrono::milliseconds sendTime{0};
          {
            std::lock_guard lock(*mutex_);
            hold = state_->holdSends;
            sendTime = state_->sendTime;
            // Decided under the same lock that holdSends() takes. If the release comes later, its
            // queued answerHeld() runs after this and finds the answer in held_.
            if (hold) {
              held_.push_back(answer);
              state_->heldSends = static_cast<int>(held_.size());
            }
          }
          // The host waits for this answer before its next command.
          if (hold) {
          } else if (sendTime.count() > 0) {
            // A timer rather than a sleep keeps the event loop running, so that queued calls from
            // the test still get through. The answer is copied into the lambda because the local
            // one is gone by then.
            QTimer::singleShot(sendTime, this, [this, answer] { reply(answer); });
          } else {
            reply(answer);
          }
        }
        continue;
      }
      qsizetype end = -1;
      // Either CR or LF ends a line. For CR LF the LF then yields an empty line, which is skipped
      // below.
      for (qsizetype i = 0; i < buffer_.size() && end < 0; ++i)
        if (buffer_[i] == '\r' || buffer_[i] == '\n') end = i;
      if (end < 0) return;
      const QString line = QString::fromLatin1(buffer_.left(end)).trimmed();
      buffer_.remove(0, end + 1);
      if (!line.isEmpty()) commandLine(line);
    }
  }

  void reply(const Answer& answer) {
    QString out;
    for (const QString& line : answer.lines) out += QStringLiteral("\r\n") + line + QStringLiteral("\r\n");
    out += QStringLiteral("\r\n") + answer.final + QStringLiteral("\r\n");
    write(out);
    // Starts the quiet gap that unsolicited lines wait for. Unsolicited lines themselves go
    // through write() and do not restart it.
    lastAnswer_ = std::chrono::steady_clock::now();
  }

  void commandLine(const QString& line) {
    {
      // The lock ends with this block because extended() and sms() lock the same mutex again, and
      // std::mutex is not recursive.
      std::lock_guard lock(*mutex_);
      state_->commands.push_back(line);
    }
    if (!line.startsWith(QLatin1String("AT"), Qt::CaseInsensitive)) return reply(error());
    QString body = line.mid(2);
    // Basic commands (Z, E0, V1, &C1, I...) come first; extended ones follow, joined by ';'.
    qsizetype split = 0;
    while (split < body.size() && !QStringLiteral("+%^*$").contains(body[split])) ++split;
    // For "ATE0V1+CMEE=1" this is "E0V1", and "+CMEE=1" is left for the loop. Apart from I, which
    // adds a line, basic commands are accepted without effect.
    const QString basic = body.left(split).toUpper();
    Answer answer;
    if (basic.startsWith(QLatin1Char('I'))) answer.lines << QStringLiteral("Telvra simulated GSM modem");
    for (const QString& command : body.mid(split).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      // The prompt takes the place of a final result code; that comes once read() has the PDU. The
      // stated length is not looked at, and the rest of the line is not carried out.
      if (command.startsWith(QLatin1String("+CMGS="), Qt::CaseInsensitive)) {
        pduMode_ = true;
        return write(QStringLiteral("\r\n> "));
      }
      const Answer part = extended(command);
      answer.lines += part.lines;
      // The first failure ends the line: commands after it are not run, and the lines gathered so
      // far go out with its result code.
      if (part.final != QLatin1String("OK")) return reply({answer.lines, part.final});
    }
    reply(answer);
  }

  // Splits a command into its name and its form, which is test ("=?"), query ("?"), set ("=...")
  // or bare. "+CPMS=\"ME\",\"ME\"" gives the name +CPMS and two arguments. Names are compared in
  // upper case; what is not known here falls through to sms().
  Answer extended(const QString& command) {
    qsizetype nameEnd = 0;
    while (nameEnd < command.size() && command[nameEnd] != QLatin1Char('=') && command[nameEnd] != QLatin1Char('?'))
      ++nameEnd;
    const QString name = command.left(nameEnd).toUpper();
    const QString rest = command.mid(nameEnd);
    const bool test = rest == QLatin1String("=?");
    const bool query = rest == QLatin1String("?");
    const QStringList args =
        rest.startsWith(QLatin1Char('=')) && !test ? rest.mid(1).split(QLatin1Char(',')) : QStringList();
    // A missing argument reads as an empty string, whose toInt() is 0, so callers need no check of
    // the count.
    auto arg = [&](int i) { return i < args.size() ? args[i].trimmed().remove(QLatin1Char('"')) : QString(); };

    if (name == QLatin1String("+GCAP")) return ok({QStringLiteral("+GCAP: +CGSM")});
    if (name == QLatin1String("+CGMI") || name == QLatin1String("+GMI")) return ok({QStringLiteral("Telvra")});
    if (name == QLatin1String("+CGMM") || name == QLatin1String("+GMM")) return ok({QStringLiteral("SimModem 1")});
    if (name == QLatin1String("+CGMR") || name == QLatin1String("+GMR")) return ok({QStringLiteral("1.0.0")});
    if (name == QLatin1String("+CGSN") || name == QLatin1String("+GSN")) return ok({SimulatedModem::imei()});
    if (name == QLatin1String("+CIMI")) return ok({QStringLiteral("001010123456789")});
    if (name == QLatin1String("+CNUM")) return ok({QStringLiteral("+CNUM: \"\",\"+15550100999\",145")});
    if (name == QLatin1String("+CCID")) return ok({QStringLiteral("+CCID: 89001012345678901234")});
    if (name == QLatin1String("+CRSM")) {
      if (arg(0) == QLatin1String("176") && arg(1) == QLatin1String("12258"))
        return ok({QStringLiteral("+CRSM: 144,0,\"98001021436587092143\"")});
      return ok({QStringLiteral("+CRSM: 106,130")});
    }
    if (name == QLatin1String("+CPIN")) {
      // The test's thread may change simError at any time through setSimError(), hence the lock. A
      // configured error answers the query and the set form alike.
      std::lock_guard lock(*mutex_);
      if (!state_->simError.isEmpty()) return {{}, state_->simError};
      return query ? ok({QStringLiteral("+CPIN: READY")}) : ok();
    }
    if (name == QLatin1String("+CLCK"))
      return test ? ok({QStringLiteral("+CLCK: (\"SC\")")}) : ok({QStringLiteral("+CLCK: 0")});
    if (name == QLatin1String("+CFUN")) {
      if (query) return ok({QStringLiteral("+CFUN: 1")});
      if (test) return ok({QStringLiteral("+CFUN: (0,1,4)")});
      return ok();
    }
    if (name == QLatin1String("+CREG") || name == QLatin1String("+CGREG")) {
      // The two commands keep separate modes but report the same registration state.
      int& mode = name == QLatin1String("+CREG") ? cregMode_ : cgregMode_;
      if (test) return ok({name + QStringLiteral(": (0-2)")});
      if (query) {
        std::lock_guard lock(*mutex_);
        const int stat = state_->registration;
        // Mode 2 adds two location fields to the answer. With state 1, mode 0 gives "+CREG: 0,1"
        // and mode 2 gives "+CREG: 2,1,\"0001\",\"00000001\"".
        return ok({mode == 2 ? name + QStringLiteral(": 2,%1,\"0001\",\"00000001\"").arg(stat)
                             : name + QStringLiteral(": %1,%2").arg(mode).arg(stat)});
      }
      mode = arg(0).toInt();
      return ok();
    }
    if (name == QLatin1String("+COPS")) {
      if (test) return ok({QStringLiteral("+COPS: (2,\"Telvra Mobile\",\"Telvra\",\"00101\",0),,(0-4),(0-2)")});
      if (query) {
        return ok({copsFormat_ == 2 ? QStringLiteral("+COPS: 0,2,\"00101\",0")
                                    : QStringLiteral("+COPS: 0,0,\"Telvra Mobile\",0")});
      }
      // Mode 3 merely chooses how the operator is shown in later queries. Other modes are accepted
      // and change nothing.
      if (arg(0) == QLatin1String("3")) copsFormat_ = arg(1).toInt();
      return ok();
    }
    if (name == QLatin1String("+CSQ"))
      return test ? ok({QStringLiteral("+CSQ: (0-31,99),(0-7,99)")}) : ok({QStringLiteral("+CSQ: 20,99")});
    if (name == QLatin1String("+WS46"))
      return test ? ok({QStringLiteral("+WS46: (12)")}) : ok({QStringLiteral("+WS46: 12")});
    if (name == QLatin1String("+CGDCONT"))
      return test ? ok({QStringLiteral("+CGDCONT: (1-10),\"IP\",,,(0-2),(0-4)")}) : ok();
    if (name == QLatin1String("+CGATT")) return query ? ok({QStringLiteral("+CGATT: 1")}) : ok();
    if (name == QLatin1String("+CSCS")) {
      if (test) return ok({QStringLiteral("+CSCS: (\"IRA\",\"GSM\")")});
      if (query) return ok({QStringLiteral("+CSCS: \"%1\"").arg(charset_)});
      charset_ = arg(0);
      return ok();
    }
    if (name == QLatin1String("+CMEE")) return query ? ok({QStringLiteral("+CMEE: 1")}) : ok();
    if (name == QLatin1String("%IPSYS")) return ok();
    return sms(name, test, query, arg);
  }

  // A template because the argument reader is a lambda of extended(). The lock covers the whole
  // function, so nothing called from here may lock mutex_ itself.
  template <typename Arg>
  Answer sms(const QString& name, bool test, bool query, const Arg& arg) {
    std::lock_guard lock(*mutex_);
    auto& stored = state_->stored;
    const int count = static_cast<int>(stored.size());
    if (name == QLatin1String("+CMGF")) {
      if (test) return ok({QStringLiteral("+CMGF: (0)")});
      if (query) return ok({QStringLiteral("+CMGF: 0")});
      // PDU mode is the only one offered; asking for text mode fails, which keeps the host on PDUs
      // that submit() can decode.
      return arg(0) == QLatin1String("0") ? ok() : error();
    }
    if (name == QLatin1String("+CSMS")) {
      if (test) return ok({QStringLiteral("+CSMS: (0)")});
      return ok({query ? QStringLiteral("+CSMS: 0,1,1,1") : QStringLiteral("+CSMS: 1,1,1")});
    }
    if (name == QLatin1String("+CPMS")) {
      if (test) return ok({QStringLiteral("+CPMS: (\"ME\"),(\"ME\"),(\"ME\")")});
      const QString usage = QStringLiteral("%1,%2").arg(count).arg(kCapacity);
      if (query) {
        // QString::arg() replaces all places of %1 at once, so the usage appears three times. With
        // three messages stored it reads "3,100" at each.
        return ok({QStringLiteral("+CPMS: \"ME\",%1,\"ME\",%1,\"ME\",%1").arg(usage)});
      }
      // An omitted storage is allowed; any name other than ME is refused.
      for (int i = 0; i < 3; ++i)
        if (!arg(i).isEmpty() && arg(i) != QLatin1String("ME")) return cmsError(302);
      return ok({QStringLiteral("+CPMS: %1,%1,%1").arg(usage)});
    }
    if (name == QLatin1String("+CNMI")) {
      if (test) return ok({QStringLiteral("+CNMI: (0-2),(0-3),(0-3),(0-2),(0,1)")});
      if (query) return ok({QStringLiteral("+CNMI: 2,1,0,0,0")});
      return ok();
    }
    if (name == QLatin1String("+CSCA")) return query ? ok({QStringLiteral("+CSCA: \"+15550000000\",145")}) : ok();
    if (name == QLatin1String("+CMGL")) {
      if (test) return ok({QStringLiteral("+CMGL: (0-4)")});
      // With no argument the unread messages are listed; 4 stands for all, other values must equal
      // the stored status.
      const int wanted = arg(0).isEmpty() ? 0 : arg(0).toInt();
      QStringList lines;
      for (auto& [index, message] : stored) {
        if (wanted != 4 && wanted != message.status) continue;
        lines << QStringLiteral("+CMGL: %1,%2,,%3")
                     .arg(index)
                     .arg(message.status)
                     .arg(smspdu::tpduLength(message.pdu.toLatin1()))
              << message.pdu;
        // Changed after the line was built, so the listing still shows the old status. A second
        // listing of unread messages leaves this one out.
        message.status = 1;
        partRead(index);
      }
      return ok(lines);
    }
    if (name == QLatin1String("+CMGR")) {
      const auto it = stored.find(arg(0).toInt());
      // A missing or unreadable index becomes 0, which is not in storage as indices start at 1, so
      // it ends here too.
      if (it == stored.end()) return cmsError(321);
      const QStringList lines = {
          QStringLiteral("+CMGR: %1,,%2").arg(it->second.status).arg(smspdu::tpduLength(it->second.pdu.toLatin1())),
          it->second.pdu};
      // The answer above already holds the status from before this read.
      it->second.status = 1;
      partRead(it->first);
      return ok(lines);
    }
    if (name == QLatin1String("+CMGD")) {
      if (test) return ok({QStringLiteral("+CMGD: (1-%1),(0-4)").arg(kCapacity)});
      const int flag = arg(1).isEmpty() ? 0 : arg(1).toInt();
      for (auto it = stored.begin(); it != stored.end();) {
        // Flag 0 deletes the named index, 4 deletes everything, and other flags delete what has
        // been read. An index that is not stored matches nothing and the answer is still OK.
        const bool hit = flag == 0 ? it->first == arg(0).toInt() : (flag == 4 || it->second.status == 1);
        if (hit) {
          state_->deleted.push_back(it->first);
          // erase() returns the following element, which keeps the loop valid while the map
          // shrinks.
          it = stored.erase(it);
        } else {
          ++it;
        }
      }
      return ok();
    }
    return error();
  }

  // Decoding comes first, so a PDU that cannot be read gets 304 and is kept in refusedPdus even
  // when a send error is set. A part refused by sendError uses up no reference and is not
  // recorded.
  Answer submit(const QByteArray& hex) {
    std::lock_guard lock(*mutex_);
    try {
      smspdu::Submit pdu = smspdu::decodeSubmit(hex);
      if (state_->sendError) return cmsError(*state_->sendError);
      // The modem numbers what it submits (TP-MR); the status report names that number.
      const int reference = state_->nextReference++ & 0xFF;
      state_->submitted.push_back(std::move(pdu));
      // Pushed together with the part, so that equal positions in submitted and references belong
      // together; sentMessages() and report() rely on that.
      state_->references.push_back(reference);
      return ok({QStringLiteral("+CMGS: %1").arg(reference)});
    } catch (const smspdu::PduError&) {
      state_->refusedPdus.push_back(QString::fromLatin1(hex));
      return cmsError(304);
    }
  }

  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<ModemState> state_;
  QLocalServer* server_;
  // Becomes null by itself when the socket is deleted after a disconnect, which is what write()
  // tests for.
  QPointer<QLocalSocket> socket_;
  QByteArray buffer_;
  bool pduMode_ = false;
  int cregMode_ = 0;
  int cgregMode_ = 0;
  int copsFormat_ = 0;
  QString charset_ = QStringLiteral("IRA");
  std::vector<Answer> held_;        // answers to +CMGS not given yet
  std::vector<int> announcements_;  // parts not announced yet
  static constexpr int kAnnouncing = -1;
  int announced_ = 0;  // the part announced and not yet read, kAnnouncing, or 0
  // Starts at the clock's epoch, so before the first answer the gap normally counts as passed.
  std::chrono::steady_clock::time_point lastAnswer_;
};

// The port is built here, moved, and from then on used through queued calls, as its socket and
// timers belong to the other thread.
SimulatedModem::SimulatedModem(QString name)
    : name_(std::move(name)), mutex_(std::make_shared<std::mutex>()), state_(std::make_shared<ModemState>()) {
  thread_.setObjectName(QStringLiteral("simulated modem"));
  auto port = std::make_unique<ModemPort>(mutex_, state_);
  port->moveToThread(&thread_);
  port_ = port.release();  // owned by the thread from here on: deleted when it finishes
  QObject::connect(&thread_, &QThread::finished, port_, &QObject::deleteLater);
  thread_.start();
  // Blocks until listen() has run, so the constructor returns with listening_ settled and no race
  // on it. The thread must be running by now, or this would wait for ever.
  QMetaObject::invokeMethod(
      port_, [this] { listening_ = port_->listen(name_); }, Qt::BlockingQueuedConnection);
}

// The wait is needed because destroying a QThread that still runs aborts the program.
SimulatedModem::~SimulatedModem() {
  thread_.quit();
  thread_.wait();
}

QString SimulatedModem::imei() { return QStringLiteral("490154203237518"); }

// submit() reads the code when a part arrives, so an answer already held or delayed keeps the
// result it was given then.
void SimulatedModem::setSendError(std::optional<int> code) {
  std::lock_guard lock(*mutex_);
  state_->sendError = code;
}

void SimulatedModem::setSendTime(std::chrono::milliseconds time) {
  std::lock_guard lock(*mutex_);
  state_->sendTime = time;
}

void SimulatedModem::holdSends(bool hold) {
  {
    std::lock_guard lock(*mutex_);
    state_->holdSends = hold;
  }
  // Sent after the flag is cleared and the lock released. It is queued because held_ and the
  // socket belong to the port's thread.
  if (!hold)
    QMetaObject::invokeMethod(
        port_, [port = port_] { port->answerHeld(); }, Qt::QueuedConnection);
}

int SimulatedModem::heldSends() const {
  std::lock_guard lock(*mutex_);
  return state_->heldSends;
}

void SimulatedModem::setSimError(const QString& final) {
  std::lock_guard lock(*mutex_);
  state_->simError = final;
}

// The state is changed before the announcement is queued, so a host that queries on seeing the
// announcement gets the new value.
void SimulatedModem::setRegistered(bool registered) {
  const int stat = registered ? 1 : 0;
  {
    std::lock_guard lock(*mutex_);
    state_->registration = stat;
  }
  QMetaObject::invokeMethod(
      port_,
      [port = port_, stat] {
        port->unsolicited(QStringLiteral("+CREG: %1").arg(stat));
        port->unsolicited(QStringLiteral("+CGREG: %1").arg(stat));
      },
      Qt::QueuedConnection);
}

std::vector<smspdu::Submit> SimulatedModem::submittedParts() const {
  std::lock_guard lock(*mutex_);
  return state_->submitted;
}

// Copies the records under the lock and joins them afterwards, so the port is not held up.
// Messages appear in the order in which they became complete; a message with parts missing stays
// out.
std::vector<SentMessage> SimulatedModem::sentMessages() const {
  std::vector<smspdu::Submit> parts;
  std::vector<int> references;
  {
    std::lock_guard lock(*mutex_);
    parts = state_->submitted;
    references = state_->references;
  }
  std::vector<SentMessage> messages;
  std::map<std::pair<QString, int>, std::map<int, std::pair<smspdu::Submit, int>>> pending;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const smspdu::Submit& part = parts[i];
    if (!part.concat) {
      messages.push_back({part.recipient, part.text, {part}, {references[i]}});
      continue;
    }
    auto& group = pending[{part.recipient, part.concat->reference}];
    // The inner map sorts by sequence, so parts that came as 2, 1 are joined as 1, 2. A part sent
    // again replaces the earlier copy and does not count twice towards the total.
    group[part.concat->sequence] = {part, references[i]};
    if (static_cast<int>(group.size()) == part.concat->total) {
      SentMessage joined{part.recipient, {}, {}, {}};
      for (auto& [sequence, piece] : group) {
        joined.text += piece.first.text;
        joined.parts.push_back(piece.first);
        joined.references.push_back(piece.second);
      }
      messages.push_back(std::move(joined));
      // Dropped once complete, so that a later message to the same recipient can use the same
      // reference.
      pending.erase({part.recipient, part.concat->reference});
    }
  }
  return messages;
}

std::vector<QString> SimulatedModem::refusedPdus() const {
  std::lock_guard lock(*mutex_);
  return state_->refusedPdus;
}

// All parts are encoded before any is stored, so a PduError, such as for a sender with letters,
// reaches the caller with storage unchanged. The parts share one reference and get consecutive
// indices.
std::vector<int> SimulatedModem::receive(const QString& sender, const QString& text, smspdu::Alphabet alphabet) {
  std::vector<int> indices;
  {
    std::lock_guard lock(*mutex_);
    const QStringList pdus =
        smspdu::encodeDeliver(sender, text, alphabet, state_->nextReference++, QDateTime::currentDateTimeUtc());
    for (const QString& pdu : pdus) {
      const int index = state_->nextIndex++;
      state_->stored[index] = {pdu, 0};
      indices.push_back(index);
    }
  }
  // Queued after the parts are in storage, so that the host finds a part when it reacts to its
  // +CMTI.
  QMetaObject::invokeMethod(
      port_, [port = port_, indices] { port->announce(indices); }, Qt::QueuedConnection);
  return indices;
}

std::optional<std::chrono::steady_clock::time_point> SimulatedModem::announcedAt(int index) const {
  std::lock_guard lock(*mutex_);
  const auto it = state_->announcedAt.find(index);
  if (it == state_->announcedAt.end()) return std::nullopt;
  return it->second;
}

bool SimulatedModem::holds(int index) const {
  std::lock_guard lock(*mutex_);
  return state_->stored.count(index) != 0;
}

std::vector<int> SimulatedModem::deletedIndices() const {
  std::lock_guard lock(*mutex_);
  return state_->deleted;
}

// With an empty `to` the recipient is looked up by reference. The search runs to the end, so the
// latest part wins once references have wrapped. If none matches, the recipient stays empty and
// encoding throws PduError.
void SimulatedModem::report(int reference, int status, const QString& to) {
  QString recipient = to;
  if (recipient.isEmpty()) {
    std::lock_guard lock(*mutex_);
    for (std::size_t i = 0; i < state_->references.size(); ++i)
      if (state_->references[i] == reference) recipient = state_->submitted[i].recipient;
  }
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const QString pdu = smspdu::encodeStatusReport({reference, recipient, now.addSecs(-1), now, status});
  // The length put after +CDS leaves out the service centre field, as in the +CMGL and +CMGR
  // answers.
  const int length = smspdu::tpduLength(pdu.toLatin1());
  QMetaObject::invokeMethod(
      port_, [port = port_, pdu, length] { port->unsolicited(QStringLiteral("+CDS: %1\r\n%2").arg(length).arg(pdu)); },
      Qt::QueuedConnection);
}

// Clears the records and the send settings. The index and reference counters run on, so a storage
// index is not used again by the next test.
void SimulatedModem::reset() {
  std::lock_guard lock(*mutex_);
  state_->submitted.clear();
  state_->references.clear();
  state_->refusedPdus.clear();
  state_->stored.clear();
  state_->deleted.clear();
  state_->sendError.reset();
  state_->sendTime = std::chrono::milliseconds(0);
  state_->holdSends = false;
  // Gives the held answers so that the host does not stay waiting for them. Posting under the lock
  // is harmless: answerHeld() runs on the port's thread and takes the mutex once this function has
  // let it go.
  QMetaObject::invokeMethod(
      port_, [port = port_] { port->answerHeld(); }, Qt::QueuedConnection);
}

QStringList SimulatedModem::commandLog() const {
  std::lock_guard lock(*mutex_);
  return state_->commands;
}

}  // namespace modemsim
