#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Runs remote_bench several times and prints the goal ratios of each run (every ratio is taken
# within one run, side by side) as min / median / max over the runs.
#   bench/remote/ratios.py [--runs N] [BUILD_DIR]
import argparse
import json
import statistics
import subprocess
import sys

RATIOS = [
    ("SendSms (with its event) / sd-bus echo floor", "BM_SendSmsThroughTPelnax/others:0/perprocess:1/real_time",
     "BM_SdBusEchoRoundTrip/real_time", "time", 2.0, "<="),
    ("Peer.Ping (Qt D-Bus, reference) / sd-bus echo floor", "BM_BareBusCall_PeerPing/real_time",
     "BM_SdBusEchoRoundTrip/real_time", "time", None, None),
    ("SendSms with 100 other subscribers (one process) / with none",
     "BM_SendSmsThroughTPelnax/others:100/perprocess:100/real_time",
     "BM_SendSmsThroughTPelnax/others:0/perprocess:1/real_time", "time", 3.0, "<="),
    ("SendSms with 100 other subscribers (ten processes) / with none",
     "BM_SendSmsThroughTPelnax/others:100/perprocess:10/real_time",
     "BM_SendSmsThroughTPelnax/others:0/perprocess:1/real_time", "time", None, None),
    ("events/s at 10000 bytes / at 10 bytes", "BM_EventsPerSecond/burst:1000/bytes:10000/real_time",
     "BM_EventsPerSecond/burst:1000/bytes:10/real_time", "rate", 0.8, ">="),
]


def run_once(binary):
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True,
                         text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        results[b["name"]] = b
    return results


def value(result, kind):
    return result["items_per_second"] if kind == "rate" else result["real_time"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    binary = f"{args.build}/bench/remote/remote_bench"
    series = {name: [] for name, *_ in RATIOS}
    for i in range(args.runs):
        results = run_once(binary)
        for name, num, den, kind, _, _ in RATIOS:
            series[name].append(value(results[num], kind) / value(results[den], kind))
        print(f"run {i + 1}: " + ", ".join(f"{v[-1]:.2f}" for v in series.values()), file=sys.stderr)
    failed = False
    for name, _, _, _, goal, op in RATIOS:
        v = series[name]
        line = f"{name}: min {min(v):.2f}  median {statistics.median(v):.2f}  max {max(v):.2f}"
        if goal is not None:
            met = statistics.median(v) <= goal if op == "<=" else statistics.median(v) >= goal
            failed |= not met
            line += f"  (goal {op} {goal}: {'met' if met else 'not met'})"
        print(line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
