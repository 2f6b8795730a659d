// SPDX-License-Identifier: MIT
#include "Codec.h"

#include <cstring>
#include <utility>

#include "Utf.h"

namespace remote::sdbus {

using automation::OleVariant;
using automation::VarType;

namespace {

// Bytes that stand for the two kinds D-Bus has no type for.
constexpr std::uint8_t kEmptyMarker = 0;
// Both the strict and the lenient reader compare against these two values, so they are part of the
// wire format and must stay the same on both ends.
constexpr std::uint8_t kNullMarker = 1;
// Variants inside variants that an event value may nest; the bus allows 64 in all.
constexpr int kMaxVariantDepth = 64;

// The type named here is declared when the variant is opened and must agree with what
// appendContent then writes, or sd-bus refuses the append. Empty and Null share "y" and differ
// only in the byte.
const char* typeOf(const OleVariant& value) {
  switch (value.type()) {
    case VarType::Bool:
      return "b";
    case VarType::Int32:
      return "i";
    case VarType::Double:
      return "d";
    case VarType::Text:
      return "s";
    case VarType::Empty:
    case VarType::Null:
      break;
  }
  return "y";
}

void appendContent(sd_bus_message* m, const OleVariant& value, Uncarried uncarried) {
  switch (value.type()) {
    case VarType::Empty:
      check(sd_bus_message_append_basic(m, 'y', &kEmptyMarker), "appending an empty value");
      return;
    case VarType::Null:
      check(sd_bus_message_append_basic(m, 'y', &kNullMarker), "appending a null value");
      return;
    case VarType::Bool: {
      // sd-bus reads a boolean through a pointer to int, so a C++ bool, which may be a single
      // byte, cannot be passed directly.
      const int b = *value.boolIf() ? 1 : 0;
      check(sd_bus_message_append_basic(m, 'b', &b), "appending a boolean");
      return;
    }
    case VarType::Int32:
      check(sd_bus_message_append_basic(m, 'i', value.int32If()), "appending an integer");
      return;
    case VarType::Double:
      check(sd_bus_message_append_basic(m, 'd', value.doubleIf()), "appending a double");
      return;
    case VarType::Text:
      appendText(m, *value.textIf(), uncarried);
      return;
  }
}

// The next string-like argument's bytes (s, o or g), or nothing.
std::optional<std::string_view> readBytes(sd_bus_message* m, char type) {
  const char* s = nullptr;
  // Zero means there is nothing left to read and a negative result is an error, such as another
  // type coming next; both give nothing. The returned view points into the message, so callers
  // convert it while the message is alive.
  if (sd_bus_message_read_basic(m, type, &s) <= 0 || !s) return std::nullopt;
  return std::string_view(s, std::strlen(s));
}

std::optional<OleVariant> textValue(sd_bus_message* m, char type) {
  const auto bytes = readBytes(m, type);
  if (!bytes) return std::nullopt;
  auto text = fromUtf8(*bytes);
  if (!text) return std::nullopt;
  return OleVariant(std::move(*text));
}

template <class Integer>
OleVariant integerValue(Integer value) {
  // 2147483647 stays an Int32, while 2147483648 becomes the double 2147483648.0. Values of 64-bit
  // types beyond 2^53 may be rounded by the conversion.
  if (std::in_range<std::int32_t>(value)) return OleVariant(static_cast<std::int32_t>(value));
  return OleVariant(static_cast<double>(value));
}

template <class Integer>
std::optional<OleVariant> readInteger(sd_bus_message* m, char type) {
  Integer value{};
  if (sd_bus_message_read_basic(m, type, &value) <= 0) return std::nullopt;
  return integerValue(value);
}

// The strict content of a variant the caller has entered, of D-Bus type `type`.
std::optional<OleVariant> strictContent(sd_bus_message* m, char type) {
  switch (type) {
    case 'y': {
      std::uint8_t marker = 0;
      if (sd_bus_message_read_basic(m, 'y', &marker) <= 0) return std::nullopt;
      if (marker == kEmptyMarker) return OleVariant();
      if (marker == kNullMarker) return OleVariant::null();
      // A byte other than the two markers, such as 7, is refused here, whereas lenientContent
      // turns it into the integer 7.
      return std::nullopt;
    }
    case 'b': {
      // As when writing, sd-bus stores a boolean as an int, so the target must be an int.
      int b = 0;
      if (sd_bus_message_read_basic(m, 'b', &b) <= 0) return std::nullopt;
      return OleVariant(b != 0);
    }
    case 'i': {
      std::int32_t i = 0;
      if (sd_bus_message_read_basic(m, 'i', &i) <= 0) return std::nullopt;
      return OleVariant(i);
    }
    case 'd': {
      double d = 0;
      if (sd_bus_message_read_basic(m, 'd', &d) <= 0) return std::nullopt;
      return OleVariant(d);
    }
    case 's':
      return textValue(m, 's');
    default:
      return std::nullopt;
  }
}

std::optional<OleVariant> lenientVariant(sd_bus_message* m, int depth);

// The lenient content of a variant the caller has entered, whose signature is `contents`.
std::optional<OleVariant> lenientContent(sd_bus_message* m, const char* contents, int depth) {
  // Only a signature of a single character is a basic type or a variant; longer ones such as "as"
  // or "(ii)" go straight to the skip below.
  if (contents[0] != '\0' && contents[1] == '\0') {
    const char type = contents[0];
    switch (type) {
      case 'y': {
        std::uint8_t byte = 0;
        if (sd_bus_message_read_basic(m, 'y', &byte) <= 0) return std::nullopt;
        // Bytes 0 and 1 are taken as the markers even from a sender that meant numbers; 2 to 255
        // become integers.
        if (byte == kEmptyMarker) return OleVariant();
        if (byte == kNullMarker) return OleVariant::null();
        return integerValue(byte);
      }
      case 'b':
      case 'i':
      case 'd':
      case 's':
        return strictContent(m, type);
      case 'n':
        return readInteger<std::int16_t>(m, 'n');
      case 'q':
        return readInteger<std::uint16_t>(m, 'q');
      case 'u':
        return readInteger<std::uint32_t>(m, 'u');
      case 'x':
        return readInteger<std::int64_t>(m, 'x');
      case 't':
        return readInteger<std::uint64_t>(m, 't');
      case 'o':
      case 'g':
        return textValue(m, type);
      case 'v':
        // readEventArguments starts at depth 0 and each nested variant adds one. At the limit the
        // inner variant is skipped and becomes Null, which bounds the recursion.
        if (depth < kMaxVariantDepth) return lenientVariant(m, depth + 1);
        break;
      default:
        break;
    }
  }
  // No automation kind holds it.
  if (sd_bus_message_skip(m, nullptr) < 0) return std::nullopt;
  return OleVariant::null();
}

// Reads the next "v" leniently.
std::optional<OleVariant> lenientVariant(sd_bus_message* m, int depth) {
  char type = 0;
  const char* contents = nullptr;
  // The peek supplies the variant's content signature, which entering the container requires and
  // lenientContent uses to choose how to read.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return std::nullopt;
  if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return std::nullopt;
  auto value = lenientContent(m, contents, depth);
  if (!value || sd_bus_message_exit_container(m) < 0) return std::nullopt;
  return value;
}

// Reads an "av", converting each element with `element`.
template <class Element>
std::optional<std::vector<OleVariant>> readArray(sd_bus_message* m, Element element) {
  char type = 0;
  const char* contents = nullptr;
  // Anything but an array of variants is turned away before entering, so the read position has not
  // moved in that case.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'a' || !contents || std::strcmp(contents, "v") != 0)
    return std::nullopt;
  if (sd_bus_message_enter_container(m, 'a', "v") <= 0) return std::nullopt;
  std::vector<OleVariant> values;
  for (;;) {
    // The 0 asks about the end of the current container, the array, and not of the whole message.
    // An empty array therefore ends the loop at once and gives an empty vector.
    const int more = sd_bus_message_at_end(m, 0);
    if (more < 0) return std::nullopt;
    if (more > 0) break;
    auto value = element(m);
    // One unreadable element discards the whole list and leaves the message positioned inside the
    // array, so a caller cannot simply go on reading the next argument.
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
  return values;
}

// A text of a failure reply: what the bus cannot carry (U+0000, a lone surrogate) becomes
// U+FFFD, rather than the whole reply failing.
void appendCarried(sd_bus_message* m, std::u16string_view text) {
  const std::string utf8 = toUtf8Replacing(text);
  check(sd_bus_message_append_basic(m, 's', utf8.c_str()), "appending a text");
}

}  // namespace

TextRefused::TextRefused() : std::invalid_argument("the bus cannot carry a text holding U+0000 or a lone surrogate") {}

bool carries(std::u16string_view text) { return carriedUnchanged(text); }

bool carries(const std::vector<OleVariant>& values) {
  // Only texts can be refused by the bus, so other kinds pass unchecked and an empty list is
  // carried.
  for (const auto& v : values)
    if (const auto* text = v.textIf(); text && !carries(*text)) return false;
  return true;
}

void appendText(sd_bus_message* m, std::u16string_view text, Uncarried uncarried) {
  const auto utf8 = toUtf8(text);
  // toUtf8 gives nothing for a text that cannot travel unchanged. The caller's choice then decides
  // between replacement characters and TextRefused; a text that can travel is written the same way
  // under either choice.
  if (!utf8 && uncarried == Uncarried::Replace) {
    appendCarried(m, text);
    return;
  }
  if (!utf8) throw TextRefused();
  appendUtf8(m, *utf8);
}

void appendText(sd_bus_message* m, const QString& text, Uncarried uncarried) { appendText(m, viewOf(text), uncarried); }

void appendVariant(sd_bus_message* m, const OleVariant& value, Uncarried uncarried) {
  const char* type = typeOf(value);
  // If the content is refused, the exception leaves this container open. sd-bus does not send a
  // message with open containers, so the caller must drop it and start a new one.
  check(sd_bus_message_open_container(m, 'v', type), "opening a variant");
  appendContent(m, value, uncarried);
  check(sd_bus_message_close_container(m), "closing a variant");
}

// Elements are encoded while the array is being written, so a refused text is noticed with the
// message half built; EncodedList finds it beforehand.
void appendList(sd_bus_message* m, const std::vector<OleVariant>& values, Uncarried uncarried) {
  check(sd_bus_message_open_container(m, 'a', "v"), "opening an argument list");
  for (const auto& value : values) appendVariant(m, value, uncarried);
  check(sd_bus_message_close_container(m), "closing an argument list");
}

EncodedList::EncodedList(const std::vector<OleVariant>& values, Uncarried uncarried)
    : values_(values), texts_(values.size()) {
  // texts_ runs parallel to the values: slot i holds the UTF-8 of value i, and stays empty for a
  // value that is no text. Encoding here makes TextRefused come from the constructor, before a
  // message has been touched.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::u16string* t = values[i].textIf();
    if (!t) continue;
    if (auto utf8 = toUtf8(*t)) {
      texts_[i] = std::move(*utf8);
    } else if (uncarried == Uncarried::Replace) {
      texts_[i] = toUtf8Replacing(*t);
    } else {
      throw TextRefused();
    }
  }
}

void EncodedList::appendTo(sd_bus_message* m) const {
  check(sd_bus_message_open_container(m, 'a', "v"), "opening an argument list");
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const OleVariant& value = values_[i];
    check(sd_bus_message_open_container(m, 'v', typeOf(value)), "opening a variant");
    // An empty text still counts as a text here, because the test is for the pointer and not for
    // the length of texts_[i].
    if (value.textIf()) {
      appendUtf8(m, texts_[i]);
    } else {
      // The Refuse choice has no effect, since texts took the other branch and other kinds ignore
      // it.
      appendContent(m, value, Uncarried::Refuse);
    }
    check(sd_bus_message_close_container(m), "closing a variant");
  }
  check(sd_bus_message_close_container(m), "closing an argument list");
}

const std::string* EncodedList::text(std::size_t i) const {
  // Null for an index past the end as well as for a value that is no text. The pointer leads into
  // this object and must not outlive it.
  return i < values_.size() && values_[i].textIf() ? &texts_[i] : nullptr;
}

void appendUtf8(sd_bus_message* m, const std::string& utf8) {
  char* space = nullptr;
  // sd-bus reserves room for the bytes and sets the terminating zero itself, so exactly size()
  // bytes are copied. It hands out the room before the bytes are there and cannot check them:
  // `utf8` must already be valid and hold no zero byte.
  check(sd_bus_message_append_string_space(m, utf8.size(), &space), "appending a text");
  std::memcpy(space, utf8.data(), utf8.size());
}

std::optional<std::u16string> readText(sd_bus_message* m) {
  const auto bytes = readBytes(m, 's');
  if (!bytes) return std::nullopt;
  return fromUtf8(*bytes);
}

std::optional<QString> readQString(sd_bus_message* m) {
  const auto bytes = readBytes(m, 's');
  if (!bytes) return std::nullopt;
  return qstringFromUtf8(*bytes);
}

std::optional<OleVariant> readVariant(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return std::nullopt;
  // The content must be one basic type; an array or structure is refused before entering. A nested
  // variant passes this test but is then refused by strictContent.
  if (contents[0] == '\0' || contents[1] != '\0') return std::nullopt;
  if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return std::nullopt;
  auto value = strictContent(m, contents[0]);
  if (!value || sd_bus_message_exit_container(m) < 0) return std::nullopt;
  return value;
}

std::optional<std::vector<OleVariant>> readList(sd_bus_message* m) {
  // Strict reading: a single element of an unsupported type makes the whole list unreadable.
  return readArray(m, [](sd_bus_message* msg) { return readVariant(msg); });
}

std::optional<std::vector<OleVariant>> readEventArguments(sd_bus_message* m) {
  // Unlike readList, this accepts the other integer types, paths, signatures and nested variants,
  // and turns what it cannot hold into Null.
  return readArray(m, [](sd_bus_message* msg) { return lenientVariant(msg, 0); });
}

Message errorReply(sd_bus_message* call, const char* name, const QString& text) {
  Message reply;
  // The error structure below only borrows its pointers, so the text needs a named variable that
  // lives until the reply has been created.
  const std::string utf8 = toUtf8Replacing(viewOf(text));
  // sd-bus makes the text the reply's first argument.
  const sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, utf8.c_str());
  check(sd_bus_message_new_method_error(call, reply.out(), &error), "creating an error reply");
  return reply;
}

Message failureReply(sd_bus_message* call, const wire::Failure& failure) {
  const QString text = failureText(failure);
  Message reply = errorReply(call, errorNameFor(failure.status), text);
  // The short form has the text as its only argument; readFailure then takes the status from the
  // error name and the description from the text.
  if (textSaysAll(failure, text)) return reply;
  // Without error information, blank fields are still written, so that the long form keeps the one
  // signature readFailure accepts: "s" from errorReply, then "i", "sss", "u" and "b", together
  // "sisssub".
  const automation::ErrorInfo info = failure.info.value_or(automation::ErrorInfo{});
  sd_bus_message* m = reply.get();
  const std::int32_t status = failure.status;
  check(sd_bus_message_append_basic(m, 'i', &status), "appending a status");
  appendCarried(m, info.source);
  appendCarried(m, info.description);
  appendCarried(m, info.helpFile);
  const std::uint32_t helpContext = info.helpContext;
  check(sd_bus_message_append_basic(m, 'u', &helpContext), "appending a help context");
  // The error information travels only when the gateway gave some.
  const int hasInfo = failure.info.has_value() ? 1 : 0;
  check(sd_bus_message_append_basic(m, 'b', &hasInfo), "appending whether there is error information");
  return reply;
}

std::optional<wire::Failure> readFailure(sd_bus_message* reply) {
  if (!reply || sd_bus_message_is_method_error(reply, nullptr) <= 0) return std::nullopt;
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  if (!error || !error->name) return std::nullopt;
  // An error name that stands for no status gives nothing, whatever the body holds.
  const auto named = statusForErrorName(error->name);
  if (!named) return std::nullopt;
  const char* signature = sd_bus_message_get_signature(reply, 1);
  if (!signature) return std::nullopt;
  // Part of the body may have been read already; going back to the start makes the text the next
  // argument again.
  if (sd_bus_message_rewind(reply, 1) < 0) return std::nullopt;
  const auto text = readText(reply);
  if (!text) return std::nullopt;
  // The short form carries no source or help, so the source is filled in with a fixed text and the
  // help fields stay blank.
  if (std::strcmp(signature, "s") == 0)
    return wire::Failure{*named, automation::ErrorInfo{std::u16string(kGatewayErrorSource), *text, u"", 0}};
  if (std::strcmp(signature, "sisssub") != 0) return std::nullopt;
  std::int32_t status = 0;
  // In the long form the status from the body is the one returned; the status found by name has
  // only shown that the name is known.
  if (sd_bus_message_read_basic(reply, 'i', &status) <= 0) return std::nullopt;
  // Each read moves the position on, so these stay separate statements in the order failureReply
  // wrote them. The checks below likewise read "u" before "b", from left to right.
  auto source = readText(reply);
  auto description = readText(reply);
  auto helpFile = readText(reply);
  std::uint32_t helpContext = 0;
  int hasInfo = 0;
  if (!source || !description || !helpFile || sd_bus_message_read_basic(reply, 'u', &helpContext) <= 0 ||
      sd_bus_message_read_basic(reply, 'b', &hasInfo) <= 0)
    return std::nullopt;
  wire::Failure failure;
  failure.status = status;
  // When the flag is false the texts just read are placeholders and are dropped, so the failure
  // has no error information rather than blank information.
  if (hasInfo)
    failure.info =
        automation::ErrorInfo{std::move(*source), std::move(*description), std::move(*helpFile), helpContext};
  return failure;
}

}  // namespace remote::sdbus
