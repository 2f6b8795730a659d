// SPDX-License-Identifier: MIT
// The private bus of remote_bench, which every benchmark in it shares with the gateway daemon.
#pragma once

#include <string>

namespace bench_support {

// The bus's address; the bus and its daemon start on the first call.
std::string benchBusAddress();

}  // namespace bench_support
