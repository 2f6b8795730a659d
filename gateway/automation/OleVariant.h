// SPDX-License-Identifier: MIT
// The automation tagged value, with the conversions the system uses. Text is UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace automation {

// Kinds, numbered as automation peers number them.
enum class VarType : std::uint16_t {
  Empty = 0,
  Null = 1,
  Int32 = 3,
  Double = 5,
  Text = 8,
  Bool = 11,
};

// The name of a kind as error messages show it ("Empty", "Null", "Integer", ...).
std::string_view varTypeName(VarType type);

class OleVariant {
 public:
  struct NullTag {
    friend bool operator==(NullTag, NullTag) = default;
  };

  OleVariant() = default;  // empty
  explicit OleVariant(bool value) : value_(value) {}
  explicit OleVariant(std::int32_t value) : value_(value) {}
  explicit OleVariant(double value) : value_(value) {}
  explicit OleVariant(std::u16string text) : value_(std::move(text)) {}
  explicit OleVariant(std::u16string_view text) : value_(std::u16string(text)) {}
  explicit OleVariant(const char16_t* text) : value_(std::u16string(text)) {}
  // Not a number: a pointer would otherwise silently become a bool.
  OleVariant(const char*) = delete;

  static OleVariant null() { return OleVariant(NullTag{}); }

  VarType type() const;
  bool isEmpty() const { return type() == VarType::Empty; }
  bool isNull() const { return type() == VarType::Null; }

  // The held value of a kind, or nullptr when the variant holds another kind.
  const std::u16string* textIf() const { return std::get_if<std::u16string>(&value_); }
  const std::int32_t* int32If() const { return std::get_if<std::int32_t>(&value_); }
  const double* doubleIf() const { return std::get_if<double>(&value_); }
  const bool* boolIf() const { return std::get_if<bool>(&value_); }

  // Text of the value: empty gives "", numbers their decimal form, booleans "True"/"False".
  // Throws EVariantTypeCastError for null.
  std::u16string toText() const;
  // 32-bit integer: integers unchanged, text read as a number, fractions rounded half to even,
  // empty 0. Throws EVariantTypeCastError for null or non-numbers, EVariantOverflowError outside
  // the 32-bit range.
  std::int32_t toInt32() const;
  // As a double: the same rules as toInt32 without rounding or range limit.
  double toDouble() const;

  void clear() { value_ = std::monostate{}; }

  // Text plus text concatenates (empty counts as ""); a number beside a text adds numerically;
  // null raises EVariantInvalidOpError ("Invalid variant operation").
  friend OleVariant operator+(const OleVariant& a, const OleVariant& b);
  // Same kind and same value.
  friend bool operator==(const OleVariant& a, const OleVariant& b) = default;

 private:
  explicit OleVariant(NullTag tag) : value_(tag) {}
  std::variant<std::monostate, NullTag, bool, std::int32_t, double, std::u16string> value_;
};

// Reads a whole text as a number: surrounding blanks, an optional sign, digits with an optional
// decimal point and exponent. False when the text is no number.
bool parseNumber(std::u16string_view text, double& out);

// Rounds half to even and checks the 32-bit range; throws EVariantOverflowError outside it.
std::int32_t roundToInt32(double value);

}  // namespace automation
