// SPDX-License-Identifier: MIT
#include "SmsPdu.h"

#include <QTimeZone>

#include <array>

namespace smspdu {

namespace {

// Translates SMS PDUs between hex text and structures: it decodes submits, delivers and status
// reports, and encodes the last two. Decoding checks the hex, then a Reader walks the octets in
// field order, so the order of the read calls is the layout of the PDU; a short or unsupported PDU
// throws PduError. Text passes through two steps, characters to septets and septets to packed
// bits, and encodeDeliver() splits long text into parts that carry a concatenation header. The
// functions share nothing but constant tables.
constexpr char16_t kNone = 0xFFFF;
// The septet that switches to the extension table for the one after it.
constexpr char kEscape = 0x1B;

// TS 23.038 default alphabet, indexed by septet.
constexpr std::array<char16_t, 128> kBasic = {
    u'@', u'£', u'$', u'¥', u'è', u'é', u'ù', u'ì',  u'ò', u'Ç', u'\n', u'Ø',  u'ø', u'\r', u'Å', u'å',
    u'Δ', u'_', u'Φ', u'Γ', u'Λ', u'Ω', u'Π', u'Ψ',  u'Σ', u'Θ', u'Ξ',  kNone, u'Æ', u'æ',  u'ß', u'É',
    u' ', u'!', u'"', u'#', u'¤', u'%', u'&', u'\'', u'(', u')', u'*',  u'+',  u',', u'-',  u'.', u'/',
    u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7',  u'8', u'9', u':',  u';',  u'<', u'=',  u'>', u'?',
    u'¡', u'A', u'B', u'C', u'D', u'E', u'F', u'G',  u'H', u'I', u'J',  u'K',  u'L', u'M',  u'N', u'O',
    u'P', u'Q', u'R', u'S', u'T', u'U', u'V', u'W',  u'X', u'Y', u'Z',  u'Ä',  u'Ö', u'Ñ',  u'Ü', u'§',
    u'¿', u'a', u'b', u'c', u'd', u'e', u'f', u'g',  u'h', u'i', u'j',  u'k',  u'l', u'm',  u'n', u'o',
    u'p', u'q', u'r', u's', u't', u'u', u'v', u'w',  u'x', u'y', u'z',  u'ä',  u'ö', u'ñ',  u'ü', u'à',
};

// The extension table: septet after the escape, and its character.
struct Extension {
  // Written after kEscape, so a character from this table takes two septets of the message.
  char septet;
  char16_t character;
};
constexpr std::array<Extension, 10> kExtension = {{
    {0x0A, u'\f'},
    {0x14, u'^'},
    {0x28, u'{'},
    {0x29, u'}'},
    {0x2F, u'\\'},
    {0x3C, u'['},
    {0x3D, u'~'},
    {0x3E, u']'},
    {0x40, u'|'},
    {0x65, u'€'},
}};

// Reads octets front to back; never past the end.
class Reader {
 public:
  // Holds its own copy of the octets, so a temporary such as the result of fromHex() may be passed
  // in.
  explicit Reader(QByteArray data) : data_(std::move(data)) {}
  int octet() {
    need(1);
    return static_cast<unsigned char>(data_[pos_++]);
  }
  QByteArray octets(int count) {
    need(count);
    QByteArray out = data_.mid(pos_, count);
    pos_ += count;
    return out;
  }
  QByteArray rest() { return octets(static_cast<int>(data_.size()) - pos_); }
  int remaining() const { return static_cast<int>(data_.size()) - pos_; }

 private:
  // Checked before each access, so a truncated PDU ends in PduError and not in a read past the
  // end. The negative case catches a count computed from a length field that is too small.
  void need(int count) const {
    if (count < 0 || count > remaining()) throw PduError("PDU ends early");
  }
  QByteArray data_;
  int pos_ = 0;
};

// QByteArray::fromHex() skips characters that are not hex digits, which would hide a damaged PDU,
// so length and digits are checked first.
QByteArray fromHex(QByteArrayView hex) {
  if (hex.size() % 2 != 0) throw PduError("PDU hex has an odd number of digits");
  for (char c : hex) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) throw PduError("PDU holds a character that is no hex digit");
  }
  return QByteArray::fromHex(hex.toByteArray());
}

// Each octet holds two digits, the first in the low half: 0x21 0xF3 reads as "123". The filler 0xF
// ends the number early, so callers may pass the full count of half octets. `octets` must hold at
// least (digits + 1) / 2 octets.
QString semiOctets(const QByteArray& octets, int digits) {
  QString out;
  static constexpr char kDigits[] = "0123456789*#abc";
  for (int i = 0; i < digits; ++i) {
    const int octet = static_cast<unsigned char>(octets[i / 2]);
    const int nibble = (i % 2 == 0) ? (octet & 0x0F) : (octet >> 4);
    if (nibble == 0x0F) break;
    out += QLatin1Char(kDigits[nibble]);
  }
  return out;
}

QByteArray toSemiOctets(const QString& digits) {
  QByteArray out;
  for (int i = 0; i < digits.size(); i += 2) {
    const int low = digits[i].digitValue();
    // An odd count is filled up with 0xF: "123" becomes 0x21 0xF3.
    const int high = i + 1 < digits.size() ? digits[i + 1].digitValue() : 0x0F;
    if (low < 0 || high < 0) throw PduError("address holds a character that is no digit");
    out += static_cast<char>(low | (high << 4));
  }
  return out;
}

// An address field (TP-DA, TP-OA): length in semi-octets, type, value.
QString readAddress(Reader& in) {
  // This length counts digits, not octets: 11 digits take (11 + 1) / 2 = 6 octets.
  const int digits = in.octet();
  const int type = in.octet();
  const QByteArray value = in.octets((digits + 1) / 2);
  if ((type & 0x70) == 0x50) {  // alphanumeric: packed default alphabet
    // For packed text the length still counts half octets of four bits. Seven characters are 49
    // bits, sent as 13 half octets, and 13 * 4 / 7 gives 7 again.
    return fromGsm7(unpackSeptets(value, digits * 4 / 7));
  }
  const QString number = semiOctets(value, digits);
  return (type & 0x70) == 0x10 ? QStringLiteral("+") + number : number;
}

QByteArray writeAddress(const QString& address) {
  const bool international = address.startsWith(QLatin1Char('+'));
  const QString digits = international ? address.mid(1) : address;
  // Also keeps the length within its octet. An address that is empty or just "+" is refused here.
  if (digits.isEmpty() || digits.size() > 20) throw PduError("address length out of range");
  QByteArray out;
  out += static_cast<char>(digits.size());
  out += static_cast<char>(international ? 0x91 : 0x81);
  out += toSemiOctets(digits);
  return out;
}

// Unlike readAddress(), the length here counts octets and includes the type: 7 means the type and
// 6 octets with up to 12 digits. Zero means that there is no address and no type octet either.
QString readSmsc(Reader& in) {
  const int length = in.octet();
  if (length == 0) return {};
  const int type = in.octet();
  const QString number = semiOctets(in.octets(length - 1), (length - 1) * 2);
  return (type & 0x70) == 0x10 ? QStringLiteral("+") + number : number;
}

// Picks the alphabet from the group in the upper bits. In the general groups bits 2 and 3 decide:
// 0x08 >> 2 is 2, hence UCS-2. Compressed data and the groups 0x80 to 0xBF throw, since the text
// could not be decoded.
Alphabet alphabetOf(int dcs) {
  if ((dcs & 0xC0) == 0x00 || (dcs & 0xC0) == 0x40) {  // general data coding (maybe auto-delete)
    if (dcs & 0x20) throw PduError("compressed user data is not supported");
    switch ((dcs >> 2) & 0x03) {
      case 1:
        return Alphabet::EightBit;
      case 2:
        return Alphabet::Ucs2;
      default:
        return Alphabet::Gsm7;
    }
  }
  if ((dcs & 0xF0) == 0xF0) return (dcs & 0x04) ? Alphabet::EightBit : Alphabet::Gsm7;
  if ((dcs & 0xF0) == 0xE0) return Alphabet::Ucs2;
  if ((dcs & 0xF0) == 0xC0 || (dcs & 0xF0) == 0xD0) return Alphabet::Gsm7;
  throw PduError("reserved data coding scheme");
}

// Takes the header without its leading length octet. Elements of other kinds are stepped over by
// their own length, and if several concatenation elements occur the last one counts.
std::optional<Concat> readConcat(const QByteArray& header) {
  Reader in(header);
  std::optional<Concat> concat;
  while (in.remaining() > 0) {
    const int id = in.octet();
    const QByteArray data = in.octets(in.octet());
    auto at = [&](int i) { return static_cast<unsigned char>(data[i]); };
    if (id == 0x00 && data.size() == 3) concat = Concat{at(0), at(1), at(2)};
    // The form with a two-octet reference, high octet first: 0x01 0x02 gives 258.
    if (id == 0x08 && data.size() == 4) concat = Concat{(at(0) << 8) | at(1), at(2), at(3)};
  }
  return concat;
}

struct UserData {
  std::optional<Concat> concat;
  QString text;
  QByteArray raw;
};

// The length counts septets for the default alphabet and octets otherwise. `raw` keeps the packed
// octets with the header, while `text` leaves the header out.
UserData readUserData(Reader& in, Alphabet alphabet, bool hasHeader) {
  const int length = in.octet();
  // Rounds up to whole octets: 160 septets are 1120 bits and give 140.
  const int octetCount = alphabet == Alphabet::Gsm7 ? (length * 7 + 7) / 8 : length;
  UserData ud;
  ud.raw = in.octets(octetCount);
  int headerOctets = 0;
  if (hasHeader) {
    if (ud.raw.isEmpty()) throw PduError("user data header missing");
    // The header's first octet does not count itself, hence the added 1.
    headerOctets = static_cast<unsigned char>(ud.raw[0]) + 1;
    if (headerOctets > ud.raw.size()) throw PduError("user data header longer than the data");
    ud.concat = readConcat(ud.raw.mid(1, headerOctets - 1));
  }
  switch (alphabet) {
    case Alphabet::Gsm7: {
      // Text starts at the next septet boundary after the header. A header of 6 octets is 48 bits,
      // so it uses up (48 + 6) / 7 = 7 septets, one bit of which is filling. The length includes
      // these, so they are taken off below.
      const int headerSeptets = (headerOctets * 8 + 6) / 7;
      if (headerSeptets > length) throw PduError("user data header longer than the data");
      ud.text = fromGsm7(unpackSeptets(ud.raw, length - headerSeptets, headerOctets));
      break;
    }
    case Alphabet::Ucs2: {
      const QByteArray body = ud.raw.mid(headerOctets);
      // Checked before the loop, which reads two octets at a time.
      if (body.size() % 2 != 0) throw PduError("UCS-2 data with an odd number of octets");
      for (int i = 0; i < body.size(); i += 2)
        ud.text += QChar(static_cast<char16_t>((static_cast<unsigned char>(body[i]) << 8) |
                                               static_cast<unsigned char>(body[i + 1])));
      break;
    }
    case Alphabet::EightBit:
      ud.text = QString::fromLatin1(ud.raw.mid(headerOctets));
      break;
  }
  return ud;
}

// Digits are swapped as in phone numbers: 23 becomes 0x32, and fromBcd(0x32) is 2 * 10 + 3 = 23.
// Values must lie between 0 and 99.
int bcd(int value) { return ((value % 10) << 4) | (value / 10); }
int fromBcd(int octet) { return (octet & 0x0F) * 10 + (octet >> 4); }

QByteArray timestampOctets(const QDateTime& when) {
  const QDateTime utc = when.toUTC();
  QByteArray out;
  // The closing 0 is the zone offset, which fits because the time was converted to UTC first.
  for (int value : {utc.date().year() % 100, utc.date().month(), utc.date().day(), utc.time().hour(),
                    utc.time().minute(), utc.time().second(), 0})
    out += static_cast<char>(bcd(value));
  return out;
}

QDateTime readTimestamp(Reader& in) {
  int v[7];
  for (int& value : v) value = in.octet();
  // The zone counts quarters of an hour, with its sign in bit 3, which is masked out of the
  // number. 0x80 gives 8, which is 7200 seconds or two hours ahead; 0x88 gives the same behind.
  const int quarterHours = fromBcd(v[6] & 0xF7) * ((v[6] & 0x08) ? -1 : 1);
  const int year = fromBcd(v[0]);
  // Two-digit years below 70 belong to this century: 69 is 2069 and 70 is 1970.
  const QDate date(year < 70 ? 2000 + year : 1900 + year, fromBcd(v[1]), fromBcd(v[2]));
  const QTime time(fromBcd(v[3]), fromBcd(v[4]), fromBcd(v[5]));
  return QDateTime(date, time, QTimeZone(quarterHours * 15 * 60));
}

// The septets of one part: at most `limit`, never ending between an escape and its character.
QList<QByteArray> splitSeptets(const QByteArray& septets, int limit) {
  QList<QByteArray> parts;
  int start = 0;
  while (start < septets.size()) {
    int end = std::min<int>(start + limit, static_cast<int>(septets.size()));
    if (end < septets.size() && septets[end - 1] == kEscape) {
      // Count the escapes before `end`: an odd run means the last one starts a pair.
      int run = 0;
      for (int i = end - 1; i >= start && septets[i] == kEscape; --i) ++run;
      // Leaves the escape to the next part, together with its character. With a limit of 153 such
      // a part holds 152 septets. The limit must be above 1, or a part could come out empty and
      // the loop would not advance.
      if (run % 2 == 1) --end;
    }
    parts.push_back(septets.mid(start, end - start));
    start = end;
  }
  return parts;
}

QList<QString> splitUnits(const QString& text, int limit) {
  QList<QString> parts;
  int start = 0;
  while (start < text.size()) {
    int end = std::min<int>(start + limit, static_cast<int>(text.size()));
    // Keeps a surrogate pair in one part, so a part may hold one unit less than the limit: 66
    // instead of 67.
    if (end < text.size() && text[end - 1].isHighSurrogate()) --end;
    parts.push_back(text.mid(start, end - start));
    start = end;
  }
  return parts;
}

QByteArray concatHeader(int reference, int total, int sequence) {
  QByteArray header;
  // 5 is the length of what follows, 0x00 the element for a one-octet reference and 3 its data
  // length. readConcat() reads the same layout. Sequences start at 1.
  for (int octet : {5, 0x00, 3, reference & 0xFF, total, sequence}) header += static_cast<char>(octet);
  return header;
}

}  // namespace

// Gives one septet per octet, not packed yet. A single character outside both tables makes the
// whole result empty, so the caller can choose another alphabet. The euro sign becomes 0x1B 0x65.
std::optional<QByteArray> toGsm7(const QString& text) {
  QByteArray out;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    bool found = false;
    for (int i = 0; i < 128 && !found; ++i) {
      if (kBasic[i] == u) {
        out += static_cast<char>(i);
        found = true;
      }
    }
    for (const auto& ext : kExtension) {
      if (!found && ext.character == u) {
        out += kEscape;
        out += ext.septet;
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

QString fromGsm7(const QByteArray& septets) {
  QString out;
  for (int i = 0; i < septets.size(); ++i) {
    const int s = septets[i] & 0x7F;
    if (s == kEscape) {
      if (++i >= septets.size()) break;  // a trailing escape stands for nothing
      const int next = septets[i] & 0x7F;
      // A pair that the extension table lacks falls back to the basic character: an escape before
      // 0x61 reads as "a". A second escape maps to kNone and adds nothing.
      char16_t character = kBasic[next];
      for (const auto& ext : kExtension)
        if (ext.septet == next) character = ext.character;
      if (character != kNone) out += QChar(character);
      continue;
    }
    out += QChar(kBasic[s]);
  }
  return out;
}

// Puts septets end to end, lowest bits first, and leaves the room of the header as zeros for the
// caller to fill. A 6-octet header takes 7 septets, so text starts at bit 49, which is bit 1 of
// octet 6, and writing octets 0 to 5 later does not touch it.
QByteArray packSeptets(const QByteArray& septets, int headerOctets) {
  const int headerSeptets = (headerOctets * 8 + 6) / 7;
  const int totalBits = (headerSeptets + static_cast<int>(septets.size())) * 7;
  QByteArray out((totalBits + 7) / 8, '\0');
  for (int i = 0; i < septets.size(); ++i) {
    const int bit = (headerSeptets + i) * 7;
    const int value = septets[i] & 0x7F;
    out[bit / 8] = static_cast<char>(out[bit / 8] | (value << (bit % 8)));
    // Seven bits fit in the octet if they start at bit 0 or 1; otherwise the upper ones go on. The
    // second septet starts at bit 7: one bit lands in octet 0 and six in octet 1.
    if (bit % 8 > 1) out[bit / 8 + 1] = static_cast<char>(out[bit / 8 + 1] | (value >> (8 - bit % 8)));
  }
  return out;
}

// The reverse of packSeptets() with the same header rounding. Here `packed` includes the header
// octets, and `count` is the number of text septets alone.
QByteArray unpackSeptets(const QByteArray& packed, int count, int headerOctets) {
  const int headerSeptets = (headerOctets * 8 + 6) / 7;
  QByteArray out;
  for (int i = 0; i < count; ++i) {
    const int bit = (headerSeptets + i) * 7;
    if (bit / 8 >= packed.size()) throw PduError("packed user data ends early");
    int value = static_cast<unsigned char>(packed[bit / 8]) >> (bit % 8);
    if (bit % 8 > 1) {
      if (bit / 8 + 1 >= packed.size()) throw PduError("packed user data ends early");
      value |= static_cast<unsigned char>(packed[bit / 8 + 1]) << (8 - bit % 8);
    }
    out += static_cast<char>(value & 0x7F);
  }
  return out;
}

// Gives the length that AT commands state beside a PDU, which leaves out the service centre field.
// A PDU of 20 octets starting with 0x00 gives 20 - 0 - 1 = 19.
int tpduLength(QByteArrayView hex) {
  const QByteArray octets = fromHex(hex);
  if (octets.isEmpty()) throw PduError("empty PDU");
  const int smsc = static_cast<unsigned char>(octets[0]);
  if (smsc + 1 > octets.size()) throw PduError("service centre address longer than the PDU");
  return static_cast<int>(octets.size()) - smsc - 1;
}

// The first octet after the service centre steers the rest: bits 0 and 1 are the message type,
// bits 3 and 4 the form of the validity period, 0x20 asks for a status report and 0x40 announces a
// user data header.
Submit decodeSubmit(QByteArrayView hex) {
  Reader in(fromHex(hex));
  Submit pdu;
  pdu.smsc = readSmsc(in);
  const int first = in.octet();
  if ((first & 0x03) != 0x01) throw PduError("not an SMS-SUBMIT");
  pdu.statusReportRequested = (first & 0x20) != 0;
  pdu.messageReference = in.octet();
  pdu.recipient = readAddress(in);
  pdu.protocolId = in.octet();
  pdu.dcs = in.octet();
  pdu.alphabet = alphabetOf(pdu.dcs);
  // The period is not kept, but it has to be read past in its right size, or the user data would
  // start at the wrong octet.
  switch ((first >> 3) & 0x03) {
    case 2:
      in.octet();
      break;  // relative validity period
    case 1:   // enhanced
    case 3:
      in.octets(7);
      break;  // absolute
    default:
      break;
  }
  UserData ud = readUserData(in, pdu.alphabet, (first & 0x40) != 0);
  // Surplus octets mean that a length field and the data disagree, so the PDU is refused.
  if (in.remaining() != 0) throw PduError("octets after the user data");
  pdu.concat = ud.concat;
  pdu.userData = ud.raw;
  pdu.text = ud.text;
  return pdu;
}

// The service centre and protocol identifier are read just to move past them. The timestamp stands
// between the coding scheme and the user data, where a submit has its validity period.
Deliver decodeDeliver(QByteArrayView hex) {
  Reader in(fromHex(hex));
  readSmsc(in);
  const int first = in.octet();
  if ((first & 0x03) != 0x00) throw PduError("not an SMS-DELIVER");
  Deliver pdu;
  pdu.sender = readAddress(in);
  in.octet();  // protocol identifier
  pdu.dcs = in.octet();
  pdu.alphabet = alphabetOf(pdu.dcs);
  pdu.timestamp = readTimestamp(in);
  UserData ud = readUserData(in, pdu.alphabet, (first & 0x40) != 0);
  if (in.remaining() != 0) throw PduError("octets after the user data");
  pdu.concat = ud.concat;
  pdu.text = ud.text;
  return pdu;
}

// Both numbers take one octet, so they are checked before the cast could cut them. A recipient
// that writeAddress() refuses throws as well.
QString encodeStatusReport(const StatusReport& report) {
  if (report.messageReference < 0 || report.messageReference > 0xFF) throw PduError("TP-MR out of range");
  if (report.status < 0 || report.status > 0xFF) throw PduError("TP-ST out of range");
  QByteArray pdu;
  pdu += '\0';  // no service centre address
  // TP-MTI 10 (status report), TP-MMS: no more messages, TP-SRQ 0: the result of an SMS-SUBMIT.
  pdu += static_cast<char>(0x02 | 0x04);
  pdu += static_cast<char>(report.messageReference);
  pdu += writeAddress(report.recipient);
  pdu += timestampOctets(report.serviceCentreTime);
  pdu += timestampOctets(report.dischargeTime);
  pdu += static_cast<char>(report.status);
  return QString::fromLatin1(pdu.toHex().toUpper());
}

StatusReport decodeStatusReport(QByteArrayView hex) {
  Reader in(fromHex(hex));
  readSmsc(in);
  const int first = in.octet();
  // The type must be 2 here, against 1 for a submit and 0 for a deliver.
  if ((first & 0x03) != 0x02) throw PduError("not an SMS-STATUS-REPORT");
  StatusReport report;
  report.messageReference = in.octet();
  report.recipient = readAddress(in);
  report.serviceCentreTime = readTimestamp(in);
  report.dischargeTime = readTimestamp(in);
  report.status = in.octet();
  // Optional parameters (TP-PI and what it announces) are not made here and not read.
  return report;
}

QStringList encodeDeliver(const QString& sender, const QString& text, Alphabet alphabet, int reference,
                          const QDateTime& timestamp) {
  // Empty if the default alphabet was not asked for or cannot express the text; the message then
  // goes out as UCS-2.
  const std::optional<QByteArray> septets = alphabet == Alphabet::Gsm7 ? toGsm7(text) : std::optional<QByteArray>();
  struct Part {
    QByteArray userData;
    int length;  // septets or octets
    bool header;
  };
  QList<Part> parts;
  if (septets) {
    // A single part holds 160 septets. With a header 7 of them are lost, which leaves 153: a text
    // of 161 plain characters becomes parts of 153 and 8. Empty text still gives one part.
    const QList<QByteArray> pieces = septets->size() <= 160 ? QList<QByteArray>{*septets} : splitSeptets(*septets, 153);
    const bool multi = pieces.size() > 1;
    for (int i = 0; i < pieces.size(); ++i) {
      if (!multi) {
        parts.push_back({packSeptets(pieces[i]), static_cast<int>(pieces[i].size()), false});
        continue;
      }
      const QByteArray header = concatHeader(reference, static_cast<int>(pieces.size()), i + 1);
      QByteArray ud = packSeptets(pieces[i], static_cast<int>(header.size()));
      // Fills the zeros that packSeptets() left at the front; the size stays the same.
      ud.replace(0, header.size(), header);
      // The length counts the header's septets as well: 7 + 153 = 160 for a full part.
      parts.push_back({ud, (static_cast<int>(header.size()) * 8 + 6) / 7 + static_cast<int>(pieces[i].size()), true});
    }
  } else {
    // 140 octets hold 70 units of two octets. The 6-octet header leaves 134, which is 67 units.
    const QList<QString> pieces = text.size() <= 70 ? QList<QString>{text} : splitUnits(text, 67);
    const bool multi = pieces.size() > 1;
    for (int i = 0; i < pieces.size(); ++i) {
      QByteArray ud = multi ? concatHeader(reference, static_cast<int>(pieces.size()), i + 1) : QByteArray();
      for (QChar c : pieces[i]) {
        ud += static_cast<char>(c.unicode() >> 8);
        ud += static_cast<char>(c.unicode() & 0xFF);
      }
      parts.push_back({ud, static_cast<int>(ud.size()), multi});
    }
  }

  QStringList pdus;
  for (const Part& part : parts) {
    QByteArray pdu;
    pdu += '\0';                                                   // no service centre address
    pdu += static_cast<char>(0x04 | (part.header ? 0x40 : 0x00));  // SMS-DELIVER, no more messages
    pdu += writeAddress(sender);
    pdu += '\0';  // protocol identifier
    // Must match the branch taken above, as it tells the receiver whether the length that follows
    // counts septets or octets.
    pdu += static_cast<char>(septets ? 0x00 : 0x08);
    pdu += timestampOctets(timestamp);
    pdu += static_cast<char>(part.length);
    pdu += part.userData;
    pdus.push_back(QString::fromLatin1(pdu.toHex().toUpper()));
  }
  return pdus;
}

}  // namespace smspdu
