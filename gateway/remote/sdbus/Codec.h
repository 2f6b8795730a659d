// SPDX-License-Identifier: MIT
// Automation values and failures as the gateway's wire carries them, read from and written to
// sd-bus messages. A value travels as a "v": text as s, integer as i, double as d, boolean as b,
// empty as y 0 and null as y 1; an argument list as "av". Readers leave the message's read
// position after what they read, and give nothing (never throw) for malformed input.
#pragma once

#include <systemd/sd-bus.h>

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Contract.h"
#include "Handles.h"
#include "automation/OleVariant.h"

namespace remote::sdbus {

// A text the bus cannot carry unchanged (it holds U+0000 or a lone surrogate).
class TextRefused : public std::invalid_argument {
 public:
  TextRefused();
};

// Whether the bus carries `text` unchanged (no U+0000, no lone surrogate).
bool carries(std::u16string_view text);
// Whether every text among `values` can cross the bus.
bool carries(const std::vector<automation::OleVariant>& values);

// What the writers do with a text the bus cannot carry: refuse it (TextRefused), or send it with
// U+FFFD in place of each U+0000 and lone surrogate (for texts reported by others, such as a
// backend's incoming message, that must not stop an event).
enum class Uncarried { Refuse, Replace };

// Appends `text` as an "s"; throws TextRefused (per `uncarried`), or Error when sd-bus fails.
void appendText(sd_bus_message* m, std::u16string_view text, Uncarried uncarried = Uncarried::Refuse);
// Appends `text` as an "s"; throws TextRefused (per `uncarried`), or Error when sd-bus fails.
void appendText(sd_bus_message* m, const QString& text, Uncarried uncarried = Uncarried::Refuse);
// Appends `value` as a "v" argument; throws TextRefused (per `uncarried`), or Error.
void appendVariant(sd_bus_message* m, const automation::OleVariant& value, Uncarried uncarried = Uncarried::Refuse);
// Appends `values` as an "av" argument; throws TextRefused (per `uncarried`), or Error.
void appendList(sd_bus_message* m, const std::vector<automation::OleVariant>& values,
                Uncarried uncarried = Uncarried::Refuse);

// An argument list converted to UTF-8 once, to be appended to many messages (an event to each
// subscriber) at the cost of a copy each: no conversion or check again.
class EncodedList {
 public:
  // Converts `values`, which must outlive the list; throws TextRefused (per `uncarried`).
  explicit EncodedList(const std::vector<automation::OleVariant>& values, Uncarried uncarried = Uncarried::Refuse);
  // Appends the list as an "av" argument; throws Error when sd-bus fails.
  void appendTo(sd_bus_message* m) const;
  // The UTF-8 form of element `i` when it is a text, else null.
  const std::string* text(std::size_t i) const;

 private:
  const std::vector<automation::OleVariant>& values_;
  std::vector<std::string> texts_;  // one per element; empty for the other kinds
};

// Appends `utf8`, which the caller knows to be well-formed UTF-8 without U+0000, as an "s".
void appendUtf8(sd_bus_message* m, const std::string& utf8);

// The next "s" argument; nothing when the next argument is no string or not well-formed.
std::optional<std::u16string> readText(sd_bus_message* m);
// The next "s" argument as a QString; nothing as for readText.
std::optional<QString> readQString(sd_bus_message* m);
// The next "v" argument when it holds one of the forms above; nothing otherwise.
std::optional<automation::OleVariant> readVariant(sd_bus_message* m);
// The next "av" argument when every element holds one of the forms above; nothing otherwise.
std::optional<std::vector<automation::OleVariant>> readList(sd_bus_message* m);
// The next "av" argument of an event, leniently: every form above, and the values of other
// D-Bus types as the automation kind that holds them (integers of every width as an integer, or
// a double outside 32 bits; object paths and signatures as text; a variant as its content). A
// value no kind holds (arrays, structures, file descriptors) arrives as null, so that a handler
// reading it fails as a conversion and one that does not is not held up. Nothing when the
// argument is no "av".
std::optional<std::vector<automation::OleVariant>> readEventArguments(sd_bus_message* m);

// A plain error reply to `call`: error `name` whose one argument is `text` (U+FFFD for what
// the bus cannot carry); throws Error.
Message errorReply(sd_bus_message* call, const char* name, const QString& text);
// The error reply to `call` carrying `failure`. Its first argument is always failureText. When
// the name and that text say everything (textSaysAll) it is all there is, which is what generic
// D-Bus tools show; otherwise the status and the whole error information follow it:
// (s text, i status, s source, s description, s helpFile, u helpContext, b hasErrorInfo).
// What the bus cannot carry in its texts (U+0000, lone surrogates) goes as U+FFFD. Throws Error.
Message failureReply(sd_bus_message* call, const wire::Failure& failure);
// The failure in an error reply of ours (either form); nothing for any other message.
std::optional<wire::Failure> readFailure(sd_bus_message* reply);

}  // namespace remote::sdbus
