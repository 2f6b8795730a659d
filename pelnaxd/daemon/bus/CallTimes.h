// SPDX-License-Identifier: MIT
// How long the object's calls took to handle: a measure (nothing is refused for it) that
// storage growth or a burst never stalls the daemon.
#pragma once

#include <algorithm>
#include <cstdint>

namespace pelnax::bus {

struct CallTimes {
  static constexpr std::uint64_t kBudgetUs = 5000;
  // The longest a call took, and how many took longer than the budget.
  std::uint64_t slowestUs = 0;
  std::uint64_t overBudget = 0;
  // The same in the thread's CPU time: what the daemon's own work took, without the time it
  // waited for a CPU (on a busy machine or a virtual one, most of a slow call).
  std::uint64_t mostCpuUs = 0;
  std::uint64_t overCpuBudget = 0;

  void record(std::uint64_t tookUs, std::uint64_t cpuUs) {
    slowestUs = std::max(slowestUs, tookUs);
    if (tookUs > kBudgetUs) ++overBudget;
    mostCpuUs = std::max(mostCpuUs, cpuUs);
    if (cpuUs > kBudgetUs) ++overCpuBudget;
  }
};

}  // namespace pelnax::bus
