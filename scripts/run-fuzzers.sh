#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/run-fuzzers.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build_dir=build-fuzz
CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVRA_BUILD_FUZZERS=ON -DTELVRA_BUILD_TESTS=OFF -DTELVRA_BUILD_BENCHMARKS=OFF
targets=(fuzz_event_sink fuzz_text_to_number fuzz_bus_decoding fuzz_client_events fuzz_daemon_calls
         fuzz_kannel_query fuzz_sms_length)
cmake --build "$build_dir" --target "${targets[@]}"

for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "$corpus"
done
