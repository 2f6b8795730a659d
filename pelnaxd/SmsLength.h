// SPDX-License-Identifier: MIT
// How many SMS a text needs, counted the way the backends split it: GSM 7-bit (the default
// alphabet of 3GPP TS 23.038 and its extension table) when every character has a septet form,
// UCS-2 otherwise; and the cap on parts that every message is checked against before it is
// accepted, so that no backend cuts a text short.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelnax {

enum class SmsEncoding { Gsm7, Ucs2 };

struct SmsLength {
  SmsEncoding encoding;
  std::size_t parts;  // SMS the text goes out as; an empty text is one
  std::size_t units;  // septets (an extension character counts two) or UTF-16 code units
};

// The parts a message may take unless configured otherwise (Kannel's documented max-messages).
inline constexpr std::size_t kDefaultMaxParts = 10;
// The most parts a concatenated SMS can have: its header counts them in one octet.
inline constexpr std::size_t kMostParts = 255;

// One SMS holds 160 septets or 70 UCS-2 units; each part of a concatenated one, whose header
// takes the rest, 153 septets or 67 units.
inline constexpr std::size_t kSingleSeptets = 160;
inline constexpr std::size_t kPartSeptets = 153;
inline constexpr std::size_t kSingleUcs2Units = 70;
inline constexpr std::size_t kPartUcs2Units = 67;

// True when every character of `text` is in the GSM 7-bit default alphabet or its extension
// table (the extension characters take two septets, an escape and their own).
bool fitsGsm7(std::u16string_view text);

// The encoding `text` goes out in, its length in that encoding's units, and how many SMS it
// takes. A part never ends between the escape and the septet of an extension character, nor
// between the two halves of a surrogate pair: such a character starts the next part. Kannel and
// ModemManager split so, except that Kannel ends UCS-2 parts at 67 units even inside a pair;
// it never needs more parts than counted here.
SmsLength smsLength(std::u16string_view text);

// How many characters (code points; a surrogate pair is one) must be cut from the end of `text`
// so that it takes at most `maxParts` SMS; 0 when it does already. `maxParts` is taken as at
// least 1 and at most kMostParts.
std::size_t charactersOverCap(std::u16string_view text, std::size_t maxParts = kDefaultMaxParts);

// Why `text` cannot be sent when it takes more than `maxParts` SMS (limited as above), e.g. "The
// message text needs 11 SMS parts; at most 10 are allowed. Shorten it by 5 characters."; nothing
// when it fits.
std::optional<std::u16string> smsLengthError(std::u16string_view text, std::size_t maxParts = kDefaultMaxParts);

}  // namespace pelnax
