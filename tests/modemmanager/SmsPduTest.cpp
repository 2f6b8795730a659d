// SPDX-License-Identifier: MIT
// The simulated modem's PDU codec against known PDUs (published examples and ones worked out
// by hand), round trips, splitting rules and malformed input.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "SmsPdu.h"

namespace {

using smspdu::Alphabet;
using smspdu::Concat;

// Shared by the encoding tests. The service centre timestamp has two digits each for year, month,
// day, hour, minute and second, so a value with milliseconds would not survive a round trip. It
// encodes as 62218101020300: each pair has its digits swapped, and the last octet is the zero
// offset of UTC.
const QDateTime kWhen(QDate(2026, 12, 18), QTime(10, 20, 30), Qt::UTC);

// Upper case, because EXPECT_EQ on strings is case-sensitive and the expected literals use
// upper-case hex.
QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex().toUpper()); }

TEST(SmsPduSubmit, DecodesThePublishedHellohelloExample) {
  // First octet 11 announces a one-octet validity period, so AA sits between the coding scheme and
  // the length. The length 0A counts septets, not octets: ten septets are 70 bits and fill nine
  // octets. The address length 0B likewise counts digits, and the F in the last address octet only
  // pads the odd eleventh digit.
  const auto pdu = smspdu::decodeSubmit("0011000B916407281553F80000AA0AE8329BFD4697D9EC37");
  EXPECT_EQ(pdu.smsc, QString());
  EXPECT_EQ(pdu.messageReference, 0);
  EXPECT_EQ(pdu.recipient, QStringLiteral("+46708251358"));
  EXPECT_EQ(pdu.dcs, 0);
  EXPECT_EQ(pdu.alphabet, Alphabet::Gsm7);
  EXPECT_FALSE(pdu.concat.has_value());
  EXPECT_EQ(hexOf(pdu.userData), QStringLiteral("E8329BFD4697D9EC37"));
  EXPECT_EQ(pdu.text, QStringLiteral("hellohello"));
}

TEST(SmsPduSubmit, DecodesUcs2WithASurrogatePair) {
  // "Hi" and U+1F600 as UTF-16BE: 0048 0069 D83D DE00.
  const auto pdu = smspdu::decodeSubmit("0001000B915155100021F300080800480069D83DDE00");
  EXPECT_EQ(pdu.recipient, QStringLiteral("+15550100123"));
  // Coding scheme 08 selects UCS-2, where the user data length counts octets: 08 here covers four
  // UTF-16 units.
  EXPECT_EQ(pdu.alphabet, Alphabet::Ucs2);
  EXPECT_EQ(pdu.text, QString::fromUtf8("Hi\xF0\x9F\x98\x80"));
}

TEST(SmsPduSubmit, DecodesAConcatenatedSevenBitPartAfterItsFillBit) {
  // Header 05 00 03 2A 02 01 is 48 bits; one fill bit brings the text to septet 7.
  const auto pdu = smspdu::decodeSubmit("0041000B915155100021F30000090500032A0201D069");
  // ASSERT rather than EXPECT, because the next check dereferences the optional.
  ASSERT_TRUE(pdu.concat.has_value());
  EXPECT_EQ(*pdu.concat, (Concat{0x2A, 2, 1}));
  // The length 09 includes the header: 48 header bits and the fill bit take seven septets, which
  // leaves two for the text. In D0 the lowest bit is the fill bit and the upper seven are 'h'
  // (68).
  EXPECT_EQ(pdu.text, QStringLiteral("hi"));
}

TEST(SmsPduSubmit, DecodesTheServiceCentreAndAStatusReportRequest) {
  // The two addresses count their length differently: the service centre's 07 is octets including
  // the type octet 91, the recipient's 0B is digits. First octet 31 is a submit (01) with a
  // relative validity period (10) and the status report request (20).
  const auto pdu = smspdu::decodeSubmit("07915155000000F031050B915155100021F30000A705E8329BFD06");
  EXPECT_EQ(pdu.smsc, QStringLiteral("+15550000000"));
  EXPECT_TRUE(pdu.statusReportRequested);
  EXPECT_EQ(pdu.messageReference, 5);
  EXPECT_EQ(pdu.text, QStringLiteral("hello"));
}

TEST(SmsPduStatusReport, EncodesAsWorkedOutByHandAndDecodesBack) {
  // 06: TP-MTI 10, no more messages; TP-MR 05; TP-RA +15550100123; TP-SCTS and TP-DT
  // 2026-12-18 10:20:30 and :35 UTC; TP-ST 41.
  const smspdu::StatusReport report{5, QStringLiteral("+15550100123"), kWhen, kWhen.addSecs(5), 0x41};
  const QString pdu = smspdu::encodeStatusReport(report);
  EXPECT_EQ(pdu, QStringLiteral("0006050B915155100021F3622181010203006221810102530041"));
  // The leading 00 is not counted: 1 first octet, 1 reference, 8 address, 7 + 7 timestamps and 1
  // status make 25.
  EXPECT_EQ(smspdu::tpduLength(pdu.toLatin1()), 25);
  // Covers the received, still trying and failed ranges of TP-ST. The reference 255 is the largest
  // that one octet holds, and the number without a plus must come back without one and with its
  // leading zero.
  for (int status : {0x00, 0x20, 0x46, 0x65}) {
    const auto back = smspdu::decodeStatusReport(
        smspdu::encodeStatusReport({255, QStringLiteral("0123"), kWhen, kWhen, status}).toLatin1());
    EXPECT_EQ(back.messageReference, 255);
    EXPECT_EQ(back.recipient, QStringLiteral("0123"));
    EXPECT_EQ(back.serviceCentreTime, kWhen);
    EXPECT_EQ(back.status, status);
  }
  EXPECT_THROW(smspdu::decodeStatusReport("0006050B915155100021F36221810102030062218101025300"), smspdu::PduError)
      << "no TP-ST";
  EXPECT_THROW(smspdu::decodeStatusReport("0004050B915155100021F3622181010203006221810102530041"), smspdu::PduError)
      << "an SMS-DELIVER's first octet";
  // 256 does not fit the single reference octet, so the encoder has to throw instead of wrapping
  // to 0.
  EXPECT_THROW(smspdu::encodeStatusReport({256, QStringLiteral("+1"), kWhen, kWhen, 0}), smspdu::PduError);
}

// The name becomes the suffix of the generated test's name, so it must be unique and made of
// letters, digits or underscores.
struct Malformed {
  const char* name;
  const char* hex;
};

class SmsPduMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(SmsPduMalformed, IsRefusedWithAnError) { EXPECT_THROW(smspdu::decodeSubmit(GetParam().hex), smspdu::PduError); }

// Several cases set a length against the octets that follow. UserDataShort promises ten septets
// (nine octets) but carries two octets; HeaderLongerThanData claims a 255-octet header inside two
// octets of data; TrailingOctets has one octet more than its single septet needs; OddUcs2 has
// three octets, which cannot form whole UTF-16 units.
INSTANTIATE_TEST_SUITE_P(Inputs, SmsPduMalformed,
                         ::testing::Values(Malformed{"Empty", ""}, Malformed{"OddDigits", "001"},
                                           Malformed{"NoHex", "00ZZ"},
                                           Malformed{"Deliver", "00040B915155100021F3000062218101020300"},
                                           Malformed{"TruncatedAddress", "0001000B9151"},
                                           Malformed{"UserDataShort", "0001000B915155100021F300000AE832"},
                                           Malformed{"HeaderLongerThanData", "0041000B915155100021F3000802FF00"},
                                           Malformed{"TrailingOctets", "0001000B915155100021F3000001E800"},
                                           Malformed{"OddUcs2", "0001000B915155100021F30008030048FF"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SmsPduDeliver, DecodesThePublishedExample) {
  const auto pdu = smspdu::decodeDeliver("07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37");
  // No plus sign, since the address type is C8 and not the international 91.
  EXPECT_EQ(pdu.sender, QStringLiteral("27838890001"));
  EXPECT_EQ(pdu.text, QStringLiteral("hellohello"));
  // The two-digit year 99 must map to 1999, while 26 in the other tests means 2026.
  EXPECT_EQ(pdu.timestamp.date(), QDate(1999, 3, 29));
}

TEST(SmsPduDeliver, EncodesSevenBitAsWorkedOutByHand) {
  const QStringList pdus =
      smspdu::encodeDeliver(QStringLiteral("+15550100123"), QStringLiteral("hellohello"), Alphabet::Gsm7, 0, kWhen);
  EXPECT_EQ(pdus, QStringList{QStringLiteral("00040B915155100021F30000622181010203000AE8329BFD4697D9EC37")});
  // 1 first octet, 8 address, 2 protocol and coding scheme, 7 timestamp, 1 length and 9 user data.
  EXPECT_EQ(smspdu::tpduLength(pdus[0].toLatin1()), 28);
}

TEST(SmsPduDeliver, EncodesUcs2WithASurrogatePairAsWorkedOutByHand) {
  // GSM 7-bit is asked for, but the emoji has no such form, so the encoder must fall back to UCS-2
  // for the whole text.
  const QStringList pdus = smspdu::encodeDeliver(QStringLiteral("+15550100123"),
                                                 QString::fromUtf8("Hi\xF0\x9F\x98\x80"), Alphabet::Gsm7, 0, kWhen);
  EXPECT_EQ(pdus, QStringList{QStringLiteral("00040B915155100021F3000862218101020300080048"
                                             "0069D83DDE00")});
}

struct RoundTrip {
  const char* name;
  QString text;
  Alphabet asked;
  Alphabet expected;
  int parts;
};

class SmsPduRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(SmsPduRoundTrip, EncodedPartsDecodeAndJoinToTheText) {
  const RoundTrip& c = GetParam();
  const QStringList pdus = smspdu::encodeDeliver(QStringLiteral("5550100"), c.text, c.asked, 0x7B, kWhen);
  // Stops here on a wrong count, since the loop compares each part's total and sequence with
  // c.parts.
  ASSERT_EQ(pdus.size(), c.parts);
  QString joined;
  for (int i = 0; i < pdus.size(); ++i) {
    const auto part = smspdu::decodeDeliver(pdus[i].toLatin1());
    EXPECT_EQ(part.sender, QStringLiteral("5550100"));
    EXPECT_EQ(part.alphabet, c.expected);
    EXPECT_EQ(part.timestamp.toUTC(), kWhen);
    if (c.parts > 1) {
      ASSERT_TRUE(part.concat.has_value());
      EXPECT_EQ(*part.concat, (Concat{0x7B, c.parts, i + 1}));
    } else {
      // A text that fits one message must carry no concatenation header, which would take room
      // from the full 160 septets or 70 units.
      EXPECT_FALSE(part.concat.has_value());
    }
    // 17 octets of header for this sender, at most 140 of user data.
    EXPECT_LE(smspdu::tpduLength(pdus[i].toLatin1()), 17 + 140);
    joined += part.text;
  }
  EXPECT_EQ(joined, c.text);
}

// Decodes before repeating, so `times` counts whole characters and not UTF-8 bytes.
QString repeated(const char* utf8, int times) { return QString::fromUtf8(utf8).repeated(times); }

// One message holds 140 octets: 160 septets or 70 UTF-16 units. The six-octet concatenation header
// lowers that to 153 septets or 67 units per part. So 200 digits split as 153 + 47, and the last
// text, 9 units repeated 20 times, needs three parts for its 180 units.
INSTANTIATE_TEST_SUITE_P(
    Texts, SmsPduRoundTrip,
    ::testing::Values(RoundTrip{"EveryBasicCharacter",
                                QString::fromUtf8("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
                                                  "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà"),
                                Alphabet::Gsm7, Alphabet::Gsm7, 1},
                      RoundTrip{"ExtensionTable", QString::fromUtf8("€[]{}|~^\\\f"), Alphabet::Gsm7, Alphabet::Gsm7, 1},
                      RoundTrip{"FullSingleSevenBit", repeated("a", 160), Alphabet::Gsm7, Alphabet::Gsm7, 1},
                      RoundTrip{"LongSevenBit", repeated("0123456789", 20), Alphabet::Gsm7, Alphabet::Gsm7, 2},
                      // The escape of the euro sign would be septet 153: the whole pair moves to part two.
                      RoundTrip{"ExtensionPairAtThePartBoundary",
                                repeated("a", 152) + QString::fromUtf8("€") + repeated("b", 10), Alphabet::Gsm7,
                                Alphabet::Gsm7, 2},
                      RoundTrip{"AskedForUcs2", QStringLiteral("plain"), Alphabet::Ucs2, Alphabet::Ucs2, 1},
                      RoundTrip{"FullSingleUcs2", repeated("ж", 70), Alphabet::Gsm7, Alphabet::Ucs2, 1},
                      // The emoji's high surrogate would be unit 67: the pair moves to part two.
                      RoundTrip{"SurrogatePairAtThePartBoundary", repeated("ж", 66) + repeated("\xF0\x9F\x98\x80", 3),
                                Alphabet::Gsm7, Alphabet::Ucs2, 2},
                      RoundTrip{"ThreeUcs2Parts", repeated("Grüße 😀 ", 20), Alphabet::Gsm7, Alphabet::Ucs2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmsPduSeptets, ExtensionCharactersTakeAnEscapeAndTheirSeptet) {
  const auto septets = smspdu::toGsm7(QString::fromUtf8("€[x]"));
  ASSERT_TRUE(septets.has_value());
  EXPECT_EQ(hexOf(*septets), QStringLiteral("1B651B3C781B3E"));
  EXPECT_EQ(smspdu::fromGsm7(*septets), QString::fromUtf8("€[x]"));
}

TEST(SmsPduSeptets, CharactersOutsideTheAlphabetHaveNoSevenBitForm) {
  EXPECT_FALSE(smspdu::toGsm7(QString::fromUtf8("ж")).has_value());
  EXPECT_FALSE(smspdu::toGsm7(QString::fromUtf8("\xF0\x9F\x98\x80")).has_value());
  // The backtick is ASCII but absent from the GSM alphabet, so ASCII characters cannot simply be
  // passed through.
  EXPECT_FALSE(smspdu::toGsm7(QStringLiteral("`")).has_value());
}

TEST(SmsPduSeptets, PackingAndUnpackingAreInverse) {
  // The explicit size keeps the septet 00, at which a length-less constructor would stop.
  const QByteArray septets("\x68\x65\x6C\x6C\x6F\x7F\x00\x41", 8);
  // No header, six octets (48 bits, one fill bit) and seven octets (56 bits, already a multiple of
  // seven, no fill).
  for (int header : {0, 6, 7}) {
    const QByteArray packed = smspdu::packSeptets(septets, header);
    EXPECT_EQ(smspdu::unpackSeptets(packed, static_cast<int>(septets.size()), header), septets)
        << "header octets " << header;
  }
  EXPECT_EQ(hexOf(smspdu::packSeptets(QByteArray("hello"))), QStringLiteral("E8329BFD06"));
}

}  // namespace
