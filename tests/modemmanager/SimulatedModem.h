// SPDX-License-Identifier: MIT
// A GSM modem simulated at its AT port: a UNIX socket that ModemManager's test interface
// attaches as the modem's only port. It answers the generic plugin's start-up and SMS commands
// in PDU mode, records every SMS-SUBMIT it is given, stores and announces incoming messages, and
// hands out the network's status reports on sent messages.
//
// The port runs on a thread of its own with its own event loop, so it keeps answering while the
// test waits. Every public member may be called from the test's thread.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "SmsPdu.h"

namespace modemsim {

class ModemPort;

// What the simulated modem holds, shared between its thread and the test.
struct ModemState {
  struct Stored {
    QString pdu;     // SMS-DELIVER as hex, service centre first
    int status = 0;  // 0 received unread, 1 received read
  };
  std::vector<smspdu::Submit> submitted;
  std::vector<int> references;       // the TP-MR +CMGS gave each submitted part
  std::vector<QString> refusedPdus;  // +CMGS PDUs that did not decode
  std::map<int, Stored> stored;      // "ME" storage by index
  std::vector<int> deleted;
  std::map<int, std::chrono::steady_clock::time_point> announcedAt;  // when each +CMTI went out
  std::optional<int> sendError;                                      // +CMS ERROR for the next sends
  std::chrono::milliseconds sendTime{0};                             // how long each part takes to go out
  bool holdSends = false;                                            // +CMGS goes unanswered until released
  int heldSends = 0;                                                 // +CMGS waiting for their answer
  int registration = 1;                                              // +CREG/+CGREG <stat>: 1 home, 0 not registered
  QString simError;      // +CPIN? answers this final result instead of READY
  QStringList commands;  // every command line, for diagnosis
  int nextIndex = 1;
  int nextReference = 1;
};

// One whole message the modem was asked to send (its parts joined).
struct SentMessage {
  QString recipient;
  QString text;
  std::vector<smspdu::Submit> parts;
  std::vector<int> references;  // the TP-MR +CMGS gave each part, in the parts' order
};

class SimulatedModem {
 public:
  // Listens on the UNIX socket at `path` (the port ModemManager is given).
  explicit SimulatedModem(QString path);
  ~SimulatedModem();
  SimulatedModem(const SimulatedModem&) = delete;
  SimulatedModem& operator=(const SimulatedModem&) = delete;

  // The socket path to hand to ModemManager's SetProfile.
  const QString& portName() const { return name_; }
  // Whether the socket is being served.
  bool listening() const { return listening_; }
  // The modem's equipment identifier (+CGSN).
  static QString imei();

  // From now on +CMGS answers `+CMS ERROR: code`; nothing: it sends again.
  void setSendError(std::optional<int> code);
  // From now on +CMGS answers only `time` after it has its part, as over a slow network.
  void setSendTime(std::chrono::milliseconds time);
  // From now on the modem takes +CMGS but does not answer it (a network that never confirms);
  // false answers the waiting ones (with the send error, if one is set) and sends again.
  void holdSends(bool hold);
  // How many +CMGS wait for their answer.
  int heldSends() const;
  // From now on +CPIN? answers `final` (a +CME ERROR for a missing or broken SIM); empty: READY.
  void setSimError(const QString& final);
  // Registers with the home network (stat 1) or loses the registration (stat 0), announced
  // with unsolicited +CREG and +CGREG as a real modem does.
  void setRegistered(bool registered);
  // The network's status report on the part that +CMGS gave `reference`, with TP-ST `status`
  // (0x00 received, 0x20-0x3F still trying, 0x40-0x7F given up), as the unsolicited
  // `+CDS: <length>` and its PDU. ModemManager 1.20 asks for that route (+CNMI=2,1,2,1,0) and
  // ignores a stored report announced with +CDSI. `recipient` empty: the part's recipient.
  void report(int reference, int status, const QString& recipient = {});
  // Every SMS-SUBMIT part received so far, in order.
  std::vector<smspdu::Submit> submittedParts() const;
  // The messages received so far, concatenated parts joined (only complete ones).
  std::vector<SentMessage> sentMessages() const;
  // +CMGS PDUs that could not be decoded.
  std::vector<QString> refusedPdus() const;

  // Stores an incoming message (split into parts as needed) and announces each part with
  // +CMTI. Returns the storage indices.
  std::vector<int> receive(const QString& sender, const QString& text,
                           smspdu::Alphabet alphabet = smspdu::Alphabet::Gsm7);
  // When the +CMTI for the part at `index` was written, if it was.
  std::optional<std::chrono::steady_clock::time_point> announcedAt(int index) const;
  // Whether the message at `index` is still in storage.
  bool holds(int index) const;
  // Indices ModemManager deleted, in order.
  std::vector<int> deletedIndices() const;
  // Empties storage and the records (between tests).
  void reset();
  // The command lines received so far.
  QStringList commandLog() const;

 private:
  QString name_;
  bool listening_ = false;
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<ModemState> state_;
  QThread thread_;
  ModemPort* port_ = nullptr;  // lives on thread_, deleted when it ends
};

}  // namespace modemsim
