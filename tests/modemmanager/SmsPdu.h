// SPDX-License-Identifier: MIT
// A small codec for the SMS PDUs a GSM modem exchanges with its host (3GPP TS 23.040 and the
// default alphabet of TS 23.038): SMS-SUBMIT decoded as the modem receives it from +CMGS,
// SMS-DELIVER encoded as the modem hands it out with +CMGL/+CMGR, SMS-STATUS-REPORT encoded as
// the network's report on a submitted message. Enough for a simulated modem;
// every read is bounds-checked and malformed input throws PduError.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace smspdu {

// Malformed or unsupported PDU.
class PduError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the user data is coded (from the data coding scheme).
enum class Alphabet { Gsm7, EightBit, Ucs2 };

// One part of a concatenated message (information element 0x00 or 0x08).
struct Concat {
  int reference = 0;
  int total = 0;
  int sequence = 0;
  friend bool operator==(const Concat&, const Concat&) = default;
};

// A decoded SMS-SUBMIT.
struct Submit {
  QString smsc;              // service centre address before the TPDU; empty when none given
  int messageReference = 0;  // TP-MR
  QString recipient;         // "+" and digits for international numbers
  int protocolId = 0;        // TP-PID
  int dcs = 0;               // TP-DCS as sent
  Alphabet alphabet = Alphabet::Gsm7;
  bool statusReportRequested = false;
  std::optional<Concat> concat;
  QByteArray userData;  // TP-UD as sent (header included), for exact checks
  QString text;         // the decoded text of this part
};

// A decoded SMS-DELIVER (for checking what the encoder makes).
struct Deliver {
  QString sender;
  int dcs = 0;
  Alphabet alphabet = Alphabet::Gsm7;
  std::optional<Concat> concat;
  QDateTime timestamp;
  QString text;
};

// A decoded SMS-STATUS-REPORT: the network's word on a message it was given (TP-MR).
struct StatusReport {
  int messageReference = 0;     // TP-MR of the SMS-SUBMIT it reports on
  QString recipient;            // TP-RA
  QDateTime serviceCentreTime;  // TP-SCTS: when the centre took the message
  QDateTime dischargeTime;      // TP-DT: when it delivered it, or tried for the last time
  int status = 0;               // TP-ST: 0x00 received, 0x20-0x3F still trying, 0x40-0x7F failed
};

// Decodes a +CMGS PDU given as hex, with the service centre address first (its length octet may
// be 00).
Submit decodeSubmit(QByteArrayView hex);
// Decodes an SMS-DELIVER given as hex, service centre address first.
Deliver decodeDeliver(QByteArrayView hex);

// Encodes `text` from `sender` as one or more SMS-DELIVER PDUs (hex, service centre length 00
// first). GSM 7-bit when every character is in the default alphabet or its extension table and
// `alphabet` allows it; otherwise UCS-2. Long texts are split into parts with a concatenation
// header using `reference`; a character is never split across parts.
QStringList encodeDeliver(const QString& sender, const QString& text, Alphabet alphabet, int reference,
                          const QDateTime& timestamp);

// Encodes an SMS-STATUS-REPORT (hex, service centre length 00 first), as a modem hands it out
// with +CDS or +CMGR.
QString encodeStatusReport(const StatusReport& report);
// Decodes an SMS-STATUS-REPORT given as hex, service centre address first.
StatusReport decodeStatusReport(QByteArrayView hex);

// The length +CMGS/+CMGL give for a PDU: its octets after the service centre address.
int tpduLength(QByteArrayView hex);

// The default alphabet as septets (an extension character takes two, escape first), or nothing
// when a character has no GSM 7-bit form.
std::optional<QByteArray> toGsm7(const QString& text);
// Septets of the default alphabet (escapes included) back to text.
QString fromGsm7(const QByteArray& septets);
// Packs septets into octets after `headerOctets` octets of user data header (fill bits between).
QByteArray packSeptets(const QByteArray& septets, int headerOctets = 0);
// Unpacks `count` septets from packed user data whose first `headerOctets` octets are a header.
QByteArray unpackSeptets(const QByteArray& packed, int count, int headerOctets = 0);

}  // namespace smspdu
