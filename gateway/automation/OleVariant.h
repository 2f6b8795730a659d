// SPDX-License-Identifier: MIT
// The automation tagged value, with the conversions the system uses. Text is UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
  OleVariant() = default;  // empty
  explicit OleVariant(bool value) : type_(VarType::Bool), bool_(value) {}
  explicit OleVariant(std::int32_t value) : type_(VarType::Int32), int_(value) {}
  explicit OleVariant(double value) : type_(VarType::Double), double_(value) {}
  explicit OleVariant(std::u16string text) : type_(VarType::Text), text_(std::move(text)) {}
  explicit OleVariant(std::u16string_view text) : type_(VarType::Text), text_(text) {}
  explicit OleVariant(const char16_t* text) : type_(VarType::Text), text_(text) {}
  // Not a number: a pointer would otherwise silently become a bool.
  OleVariant(const char*) = delete;

  // Copies and moves touch the text only when a text is involved.
  OleVariant(const OleVariant& other)
      : type_(other.type_), bool_(other.bool_), int_(other.int_), double_(other.double_) {
    if (other.type_ == VarType::Text) text_ = other.text_;
  }
  OleVariant(OleVariant&& other) noexcept
      : type_(other.type_), bool_(other.bool_), int_(other.int_), double_(other.double_) {
    if (other.type_ == VarType::Text) text_ = std::move(other.text_);
  }
  OleVariant& operator=(const OleVariant& other) {
    if (this != &other) {
      if (type_ == VarType::Text || other.type_ == VarType::Text) text_ = other.text_;
      copyScalars(other);
    }
    return *this;
  }
  OleVariant& operator=(OleVariant&& other) noexcept {
    if (this != &other) {
      if (type_ == VarType::Text || other.type_ == VarType::Text) {
        text_ = std::move(other.text_);
        other.text_.clear();
      }
      copyScalars(other);
    }
    return *this;
  }
  ~OleVariant() = default;

  static OleVariant null() {
    OleVariant v;
    v.type_ = VarType::Null;
    return v;
  }

  VarType type() const { return type_; }
  bool isEmpty() const { return type() == VarType::Empty; }
  bool isNull() const { return type() == VarType::Null; }

  // The held value of a kind, or nullptr when the variant holds another kind.
  const std::u16string* textIf() const { return type_ == VarType::Text ? &text_ : nullptr; }
  const std::int32_t* int32If() const { return type_ == VarType::Int32 ? &int_ : nullptr; }
  const double* doubleIf() const { return type_ == VarType::Double ? &double_ : nullptr; }
  const bool* boolIf() const { return type_ == VarType::Bool ? &bool_ : nullptr; }

  // Text of the value: empty gives "", numbers their decimal form, booleans "True"/"False".
  // Throws EVariantTypeCastError for null.
  std::u16string toText() const;
  // 32-bit integer: integers unchanged, text read as a number, fractions rounded half to even,
  // empty 0. Throws EVariantTypeCastError for null or non-numbers, EVariantOverflowError outside
  // the 32-bit range.
  std::int32_t toInt32() const;
  // As a double: the same rules as toInt32 without rounding or range limit.
  double toDouble() const;

  void clear() {
    text_.clear();
    type_ = VarType::Empty;
  }

  // Text plus text concatenates (empty counts as ""); a number beside a text adds numerically;
  // null raises EVariantInvalidOpError ("Invalid variant operation").
  friend OleVariant operator+(const OleVariant& a, const OleVariant& b);
  // Same kind and same value.
  friend bool operator==(const OleVariant& a, const OleVariant& b);

 private:
  void copyScalars(const OleVariant& other) {
    type_ = other.type_;
    bool_ = other.bool_;
    int_ = other.int_;
    double_ = other.double_;
  }

  // Plain fields rather than std::variant: copies of the scalar kinds, which events carry most,
  // stay a few moves. Only the field of the current kind is meaningful; text_ is empty unless
  // the kind is text.
  VarType type_ = VarType::Empty;
  bool bool_ = false;
  std::int32_t int_ = 0;
  double double_ = 0;
  std::u16string text_;
};

// Reads a whole text as a number: surrounding blanks, an optional sign, digits with an optional
// decimal point and exponent. False when the text is no number.
bool parseNumber(std::u16string_view text, double& out);

// Rounds half to even and checks the 32-bit range; throws EVariantOverflowError outside it.
std::int32_t roundToInt32(double value);

}  // namespace automation
