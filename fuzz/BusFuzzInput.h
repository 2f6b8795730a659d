// SPDX-License-Identifier: MIT
// A fuzzer's input read as the pieces of D-Bus messages: texts the bus carries, names, object
// paths and type signatures, each valid for the bus, so that the input reaches the code under
// test instead of the bus library's own checks. Now and then a text or path is longer than the
// gateway takes, where the target asks for that.
#pragma once

#include <iterator>
#include <string>

#include "FuzzInput.h"

class BusFuzzInput : public FuzzInput {
 public:
  // What the pieces may be, per target.
  struct Shape {
    int textPieces = 32;        // a text has fewer pieces than this
    bool overlong = false;      // texts and paths now and then beyond the gateway's limits
    char nameStart = 'a';       // the first letter of a name (from 26)
    int nameLetters = 8;        // a name has fewer further letters than this
    bool variantAtLeaf = true;  // whether a variant may end a type's nesting
  };

  BusFuzzInput(const std::uint8_t* data, std::size_t size, Shape shape) : FuzzInput(data, size), shape_(shape) {}

  // Valid UTF-8 (the bus carries nothing else): ASCII and some longer sequences.
  std::string text() {
    static const char* const pieces[] = {
        "a", "Z", "0", " ", "\r\n", "+", ".", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x80\x8B", "\xEF\xBF\xBF", "/", "1"};
    if (shape_.overlong && byte() == 0xFF) return std::string(10001 + byte(), 'x');
    std::string t;
    for (int n = byte() % shape_.textPieces; n > 0; --n) t += pieces[byte() % std::size(pieces)];
    return t;
  }
  // A valid member name, or element of an interface name or a path.
  std::string name() {
    std::string t(1, static_cast<char>(shape_.nameStart + byte() % 26));
    for (int n = byte() % shape_.nameLetters; n > 0; --n) t += static_cast<char>('a' + byte() % 26);
    return t;
  }
  // A valid object path.
  std::string path() {
    if (shape_.overlong && byte() == 0xFF) return "/" + std::string(1100 + byte(), 'p');
    std::string p;
    for (int n = byte() % 4; n > 0; --n) p += "/" + name();
    return p.empty() ? "/" : p;
  }
  // A single complete type, nested at most `depth` deep.
  std::string anyType(int depth) {
    static const char basic[] = "ybnqiuxtdsog";
    const int choice = byte() % (depth > 0 ? 16 : 12);
    if (choice < 12) return std::string(1, basic[choice]);
    switch (choice) {
      case 12:
        return depth > 0 || shape_.variantAtLeaf ? "v" : "i";
      case 13:
        return "a" + anyType(depth - 1);
      case 14:
        return std::string("a{") + basic[byte() % 12] + anyType(depth - 1) + "}";
      default: {
        std::string fields;
        for (int n = 1 + byte() % 3; n > 0; --n) fields += anyType(depth - 1);
        return "(" + fields + ")";
      }
    }
  }

 private:
  Shape shape_;
};
