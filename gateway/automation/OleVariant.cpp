// SPDX-License-Identifier: MIT
#include "OleVariant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Errors.h"

namespace automation {
namespace {

// Converts variants between text, whole numbers and floating numbers, and adds them. The
// conversions switch on the stored type; text is read by parseNumber, and values not already Int32
// reach toInt32's result through roundToInt32. The addition operator chooses joining, integer or
// floating addition from both types and then relies on those conversions. Null or unreadable text
// ends in a cast error, and a value outside 32 bits in an overflow error.
[[noreturn]] void throwCast(VarType from, std::string_view to) {
  throw EVariantTypeCastError("Could not convert variant of type (" + std::string(varTypeName(from)) + ") into type (" +
                              std::string(to) + ")");
}

[[noreturn]] void throwOverflow(VarType from, std::string_view to) {
  throw EVariantOverflowError("Overflow while converting variant of type (" + std::string(varTypeName(from)) +
                              ") into type (" + std::string(to) + ")");
}

// The range from tab to carriage return is codes 9 to 13, so line feed, vertical tab and form feed
// count as well; a non-breaking space does not.
bool isBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

std::u16string asciiToText(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

std::u16string doubleToText(double value) {
  // These words do not survive the way back: parseNumber refuses text without digits.
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value < 0 ? u"-INF" : u"INF";
  // Fifteen significant digits, as "%.15G" gives them, but always with "." whatever the
  // process's locale: the reading side takes only ".".
  char buf[40];
  // Fifteen digits hide binary rounding noise, so 0.1 + 0.2 gives "0.3", but some doubles need 17
  // and read back slightly changed.
  const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  std::u16string text = asciiToText(std::string_view(buf, static_cast<std::size_t>(written.ptr - buf)));
  for (char16_t& c : text)
    if (c == u'e') c = u'E';
  return text;
}

// Whether a well-formed number that a double cannot hold is too large (else too small).
bool beyondLargest(std::string_view ascii) {
  const std::size_t e = ascii.find_first_of("eE");
  const std::string_view mantissa = ascii.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = ascii.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      exponent = exponent * 10 + (c - '0');
      // Stopping here also keeps a very long exponent from overflowing the accumulator.
      if (exponent > 100000) break;  // far beyond either limit already
    }
    if (negative) exponent = -exponent;
  }
  // Decimal magnitude: digits before the point (after leading zeros), or minus the zeros after it.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t firstDigit = mantissa.find_first_of("123456789");
  // A mantissa of zeros is zero whatever its exponent says.
  if (firstDigit == std::string_view::npos) return false;
  const long long magnitude =
      firstDigit < point ? static_cast<long long>(point - firstDigit) : -static_cast<long long>(firstDigit - point - 1);
  // The sign is enough because only numbers outside a double's range get here. "1e400" has
  // magnitude 1 and sums to 401, too large; "0.001e-400" has magnitude -2 and sums to -402, too
  // small.
  return magnitude + exponent > 0;
}

}  // namespace

std::string_view varTypeName(VarType type) {
  switch (type) {
    case VarType::Empty:
      return "Empty";
    case VarType::Null:
      return "Null";
    case VarType::Int32:
      return "Integer";
    case VarType::Double:
      return "Double";
    case VarType::Text:
      return "String";
    case VarType::Bool:
      return "Boolean";
  }
  return "Unknown";
}

// The types must match before values are compared, so Int32 1 and Double 1.0 are unequal. A Double
// holding NaN is unequal even to itself.
bool operator==(const OleVariant& a, const OleVariant& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case VarType::Empty:
    case VarType::Null:
      return true;
    case VarType::Bool:
      return a.bool_ == b.bool_;
    case VarType::Int32:
      return a.int_ == b.int_;
    case VarType::Double:
      return a.double_ == b.double_;
    case VarType::Text:
      return a.text_ == b.text_;
  }
  return false;
}

// `out` is written only on success; on false it keeps its old value.
bool parseNumber(std::u16string_view text, double& out) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  if (begin == end) return false;
  // Only plain ASCII numbers; the grammar check keeps from_chars from accepting "inf" or hex.
  std::string ascii;
  ascii.reserve(end - begin);
  std::size_t i = begin;
  bool negative = false;
  // The sign is kept out of `ascii` because from_chars refuses a leading plus; it is applied to
  // the finished value.
  if (text[i] == u'+' || text[i] == u'-') {
    negative = text[i] == u'-';
    ++i;
  }
  std::size_t digits = 0;
  auto take = [&](char16_t c) { ascii += static_cast<char>(c); };
  while (i < end && text[i] >= u'0' && text[i] <= u'9') take(text[i++]), ++digits;
  if (i < end && text[i] == u'.') {
    take(text[i++]);
    while (i < end && text[i] >= u'0' && text[i] <= u'9') take(text[i++]), ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." fails.
  if (digits == 0) return false;
  if (i < end && (text[i] == u'e' || text[i] == u'E')) {
    take(text[i++]);
    if (i < end && (text[i] == u'+' || text[i] == u'-')) take(text[i++]);
    std::size_t exponentDigits = 0;
    while (i < end && text[i] >= u'0' && text[i] <= u'9') take(text[i++]), ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  // Leftover characters reject the whole text, as in "1,5" or "12 3".
  if (i != end) return false;
  double value = 0;
  const auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // Out of range is not a failure: "1e400" becomes infinity and "1e-400" zero. toInt32 can then
  // report the first as an overflow instead of a cast error.
  if (result.ec == std::errc::result_out_of_range)
    value = beyondLargest(ascii) ? std::numeric_limits<double>::infinity() : 0.0;
  else if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size())
    return false;
  out = negative ? -value : value;
  return true;
}

std::int32_t roundToInt32(double value) {
  // NaN compares false with everything, so the range test below would let it through to an
  // undefined cast.
  if (std::isnan(value)) throwOverflow(VarType::Double, "Integer");
  const double rounded = std::nearbyint(value);  // default rounding: half to even
  // The rounded value is tested, not the given one: 2147483647.4 rounds down and passes, while
  // 2147483647.5 goes to the even 2147483648 and throws.
  if (rounded < -2147483648.0 || rounded > 2147483647.0) throwOverflow(VarType::Double, "Integer");
  return static_cast<std::int32_t>(rounded);
}

std::u16string OleVariant::toText() const {
  switch (type()) {
    case VarType::Empty:
      return {};
    case VarType::Null:
      throwCast(VarType::Null, "String");
    case VarType::Bool:
      return *boolIf() ? u"True" : u"False";
    case VarType::Int32:
      return asciiToText(std::to_string(*int32If()));
    case VarType::Double:
      return doubleToText(*doubleIf());
    case VarType::Text:
      return *textIf();
  }
  return {};
}

double OleVariant::toDouble() const {
  switch (type()) {
    case VarType::Empty:
      return 0;
    case VarType::Null:
      throwCast(VarType::Null, "Double");
    case VarType::Bool:
      // True is -1 in automation, all bits set, so True + True gives -2.
      return *boolIf() ? -1 : 0;
    case VarType::Int32:
      return *int32If();
    case VarType::Double:
      return *doubleIf();
    case VarType::Text: {
      double value = 0;
      if (!parseNumber(*textIf(), value)) throwCast(VarType::Text, "Double");
      return value;
    }
  }
  return 0;
}

std::int32_t OleVariant::toInt32() const {
  switch (type()) {
    case VarType::Int32:
      return *int32If();
    case VarType::Null:
      throwCast(VarType::Null, "Integer");
    case VarType::Text: {
      double value = 0;
      if (!parseNumber(*textIf(), value)) throwCast(VarType::Text, "Integer");
      // Repeats the test in roundToInt32 so that the error names String, not Double, as the source
      // type.
      if (std::isnan(value) || std::nearbyint(value) < -2147483648.0 || std::nearbyint(value) > 2147483647.0)
        throwOverflow(VarType::Text, "Integer");
      return roundToInt32(value);
    }
    default:
      // Empty arrives as 0 and Bool as -1 or 0, so only a Double can overflow here.
      return roundToInt32(toDouble());
  }
}

OleVariant operator+(const OleVariant& a, const OleVariant& b) {
  const VarType ta = a.type();
  const VarType tb = b.type();
  // Tested first, so Null beside text is an invalid operation and not the cast error toText would
  // raise.
  if (ta == VarType::Null || tb == VarType::Null) throw EVariantInvalidOpError("Invalid variant operation");
  // Without this line two Empty values would be joined into an empty String.
  if (ta == VarType::Empty && tb == VarType::Empty) return OleVariant();
  const bool textA = ta == VarType::Text || ta == VarType::Empty;
  const bool textB = tb == VarType::Text || tb == VarType::Empty;
  // Two texts are joined even when both look numeric: "2" + "3" gives "23". Empty beside text adds
  // nothing.
  if (textA && textB) return OleVariant(a.toText() + b.toText());
  // At least one side is a number: add numerically, reading a text side as a number.
  if ((ta == VarType::Int32 || ta == VarType::Bool || ta == VarType::Empty) &&
      (tb == VarType::Int32 || tb == VarType::Bool || tb == VarType::Empty)) {
    // Adding in 64 bits cannot overflow, so the range can be tested afterwards: 2147483647 + 1 is
    // returned as the Double 2147483648.
    const std::int64_t sum = std::int64_t{a.toInt32()} + b.toInt32();
    if (sum >= std::numeric_limits<std::int32_t>::min() && sum <= std::numeric_limits<std::int32_t>::max())
      return OleVariant(static_cast<std::int32_t>(sum));
    return OleVariant(static_cast<double>(sum));
  }
  return OleVariant(a.toDouble() + b.toDouble());
}

}  // namespace automation
