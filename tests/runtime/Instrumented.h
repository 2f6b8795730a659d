// SPDX-License-Identifier: MIT
// A test object that counts its references and its destruction.
#pragma once

#include "automation/ComObject.h"

namespace testing_objects {

struct ISample : automation::IUnknown {
  static constexpr automation::Guid iid{0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
  virtual int value() = 0;

 protected:
  ~ISample() = default;
};

class Sample final : public automation::ComObject<Sample, ISample> {
 public:
  explicit Sample(int& destroyed) : destroyed_(destroyed) {}
  ~Sample() override { ++destroyed_; }
  int value() override { return 7; }
  std::uint32_t references() const { return refCount(); }

 private:
  int& destroyed_;
};

}  // namespace testing_objects
