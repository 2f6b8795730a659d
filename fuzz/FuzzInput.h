// SPDX-License-Identifier: MIT
// A fuzzer's input read front to back; past the end it yields zeros, never reading beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The next byte, or 0 past the end.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A value made of the next sizeof(T) bytes.
  template <class T>
  T value() {
    T v{};
    std::uint8_t raw[sizeof(T)] = {};
    for (auto& b : raw) b = byte();
    std::memcpy(&v, raw, sizeof(T));
    return v;
  }
  // Whether every byte has been read.
  bool done() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};
