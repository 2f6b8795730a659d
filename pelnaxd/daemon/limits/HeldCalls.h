// SPDX-License-Identifier: MIT
// The calls the daemon holds unanswered (a StartServer waiting for the backend, answers held
// until their events were answered), counted by connection against its limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace pelnax::limits {

class HeldCalls {
 public:
  // Counts against its connection from the call's arrival until its answer has gone out (or the
  // operation was dropped unanswered). The HeldCalls it counts in outlives it.
  class Hold {
   public:
    Hold(HeldCalls& calls, std::string owner) : calls_(calls), owner_(std::move(owner)) { ++calls_.of_[owner_]; }
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void release() {
      if (released_) return;
      released_ = true;
      calls_.release(owner_);
    }

   private:
    HeldCalls& calls_;
    std::string owner_;
    bool released_ = false;
  };

  // The calls held for `owner` now, and the most held for one connection.
  std::size_t of(std::string_view owner) const {
    const auto it = of_.find(owner);
    return it == of_.end() ? 0 : it->second;
  }
  std::size_t most() const {
    std::size_t most = 0;
    for (const auto& entry : of_) most = std::max(most, entry.second);
    return most;
  }

 private:
  void release(const std::string& owner) {
    auto it = of_.find(owner);
    if (it == of_.end()) return;
    if (--it->second == 0) of_.erase(it);
  }

  std::map<std::string, std::size_t, std::less<>> of_;
};

}  // namespace pelnax::limits
