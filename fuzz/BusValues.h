// SPDX-License-Identifier: MIT
// Values of any D-Bus type, drawn from a fuzzer's input, appended to an sd-bus message: what the
// targets that build messages with sd-bus send.
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "BusFuzzInput.h"

namespace busvalues {

// The length of the single complete type at the start of `s`.
inline std::size_t typeLength(const char* s) {
  switch (s[0]) {
    case 'a':
      return 1 + typeLength(s + 1);
    case '(':
    case '{': {
      const char close = s[0] == '(' ? ')' : '}';
      std::size_t n = 1;
      while (s[n] != close) n += typeLength(s + n);
      return n + 1;
    }
    default:
      return 1;
  }
}

// Set when sd-bus refused a value (it refuses some valid UTF-8, such as U+FFFF): the message is
// then incomplete. A target that must not send such a message clears it first and looks after.
inline bool refused = false;
inline void check(int r) {
  if (r < 0) refused = true;
}

inline void append(BusFuzzInput& in, sd_bus_message* m, const std::string& type, int depth);

inline void appendBasic(BusFuzzInput& in, sd_bus_message* m, char type) {
  switch (type) {
    case 's': {
      const std::string t = in.text();
      check(sd_bus_message_append_basic(m, 's', t.c_str()));
      return;
    }
    case 'o': {
      const std::string p = in.path();
      check(sd_bus_message_append_basic(m, 'o', p.c_str()));
      return;
    }
    case 'g': {
      static const char* const signatures[] = {"", "i", "av", "a{sv}", "(ii)", "v"};
      check(sd_bus_message_append_basic(m, 'g', signatures[in.byte() % std::size(signatures)]));
      return;
    }
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd': {
      std::uint64_t raw = in.value<std::uint64_t>();
      if (type == 'b') raw &= 1;
      check(sd_bus_message_append_basic(m, type, &raw));
      return;
    }
    default:
      return;
  }
}

inline void append(BusFuzzInput& in, sd_bus_message* m, const std::string& type, int depth) {
  switch (type[0]) {
    case 'v': {
      const std::string inner = in.anyType(depth > 0 ? depth - 1 : 0);
      check(sd_bus_message_open_container(m, 'v', inner.c_str()));
      append(in, m, inner, depth - 1);
      check(sd_bus_message_close_container(m));
      return;
    }
    case 'a': {
      const std::string element = type.substr(1);
      check(sd_bus_message_open_container(m, 'a', element.c_str()));
      for (int n = in.byte() % 4; n > 0; --n) append(in, m, element, depth - 1);
      check(sd_bus_message_close_container(m));
      return;
    }
    case '(':
    case '{': {
      const std::string contents = type.substr(1, type.size() - 2);
      check(sd_bus_message_open_container(m, type[0] == '(' ? 'r' : 'e', contents.c_str()));
      for (std::size_t at = 0; at < contents.size();) {
        const std::size_t length = typeLength(contents.c_str() + at);
        append(in, m, contents.substr(at, length), depth - 1);
        at += length;
      }
      check(sd_bus_message_close_container(m));
      return;
    }
    default:
      appendBasic(in, m, type[0]);
      return;
  }
}

}  // namespace busvalues
