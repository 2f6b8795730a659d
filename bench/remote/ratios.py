#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Runs remote_bench several times and prints the goal ratios of each run (every ratio is taken
# within one run, side by side) as min / median / max over the runs.
# Beside the events-per-second goal it prints the same ratio for the bus daemon's own floor
# (BM_BusFloor_*: minimal sd-bus parties, no gateway), which no shape of event can beat.
#   bench/remote/ratios.py [--runs N] [--filter REGEX] [BUILD_DIR]
# --filter runs only the matching benchmarks (--benchmark_filter); ratios of others are left out.
import argparse
import json
import statistics
import subprocess
import sys

FLOORS = [("UnicastSignal", "one unicast signal"),
          ("UnicastSignalWithMemfd", "one unicast signal, the text in a memfd"),
          ("BroadcastSignal", "one broadcast signal"), ("CallNoReply", "one call expecting no reply"),
          ("GatewayIncoming", "the gateway daemon's shape"),
          ("DirectSignal", "one signal on a direct connection, no bus daemon")]

RATIOS = [
    ("SendSms (with its event) / sd-bus echo floor", "BM_SendSmsThroughTPelnax/others:0/perprocess:1/real_time",
     "BM_SdBusEchoRoundTrip/real_time", "time", 2.0, "<="),
    ("Peer.Ping (Qt D-Bus, reference) / sd-bus echo floor", "BM_BareBusCall_PeerPing/real_time",
     "BM_SdBusEchoRoundTrip/real_time", "time", None, None),
    ("SendSms with 100 other subscribers (one process) / with none",
     "BM_SendSmsThroughTPelnax/others:100/perprocess:100/real_time",
     "BM_SendSmsThroughTPelnax/others:0/perprocess:1/real_time", "time", 3.0, "<="),
    ("floor: sd-bus echo with its event, 100 other followers / none",
     "BM_SdBusEchoWithEvent/others:100/real_time", "BM_SdBusEchoWithEvent/others:0/real_time", "time", None, None),
    ("SendSms with 100 other subscribers (one process) / floor with 100 other followers",
     "BM_SendSmsThroughTPelnax/others:100/perprocess:100/real_time", "BM_SdBusEchoWithEvent/others:100/real_time",
     "time", None, None),
    ("SendSms with 100 other subscribers (ten processes) / with none",
     "BM_SendSmsThroughTPelnax/others:100/perprocess:10/real_time",
     "BM_SendSmsThroughTPelnax/others:0/perprocess:1/real_time", "time", None, None),
    ("events/s at 10000 bytes / at 10 bytes", "BM_EventsPerSecond/burst:1000/bytes:10000/real_time",
     "BM_EventsPerSecond/burst:1000/bytes:10/real_time", "rate", 0.8, ">="),
] + [
    (f"floor, {label}: events/s at 10000 bytes / at 10 bytes",
     f"BM_BusFloor_{shape}/burst:1000/bytes:10000/real_time",
     f"BM_BusFloor_{shape}/burst:1000/bytes:10/real_time", "rate", None, None)
    for shape, label in FLOORS
] + [
    (f"events/s at {size} bytes / floor in the gateway daemon's shape",
     f"BM_EventsPerSecond/burst:1000/bytes:{size}/real_time",
     f"BM_BusFloor_GatewayIncoming/burst:1000/bytes:{size}/real_time", "rate", None, None)
    for size in (10, 10000)
] + [
    # The bus daemon's CPU time per event at 10 bytes over that at 10000: what the rate ratio
    # would be with the bus daemon saturated at both sizes, less shaken by a busy machine.
    (f"{label}: bus daemon CPU per event at 10 bytes / at 10000 bytes",
     f"{name}/burst:1000/bytes:10/real_time", f"{name}/burst:1000/bytes:10000/real_time", "bus", None, None)
    for name, label in [("BM_EventsPerSecond", "ours")] + [(f"BM_BusFloor_{shape}", f"floor, {label}")
                                                            for shape, label in FLOORS
                                                            if shape != "DirectSignal"]
]

def run_once(binary, extra):
    out = subprocess.run([binary, "--benchmark_format=json", *extra], check=True, capture_output=True,
                         text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        # A benchmark that failed has no figures: its ratios are left out of this run.
        if not b.get("error_occurred"):
            results[b["name"]] = b
    return results


def value(result, kind):
    if kind == "bus":
        return result["bus_us_per_item"]
    return result["items_per_second"] if kind == "rate" else result["real_time"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--filter", help="only the benchmarks matching this regular expression")
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    binary = f"{args.build}/bench/remote/remote_bench"
    extra = [f"--benchmark_filter={args.filter}"] if args.filter else []
    series = {name: [] for name, *_ in RATIOS}
    for i in range(args.runs):
        results = run_once(binary, extra)
        for name, num, den, kind, _, _ in RATIOS:
            if num in results and den in results and (
                    kind != "bus" or all("bus_us_per_item" in results[n] for n in (num, den))):
                series[name].append(value(results[num], kind) / value(results[den], kind))
        print(f"run {i + 1}: " + ", ".join(f"{v[-1]:.2f}" for v in series.values() if len(v) == i + 1),
              file=sys.stderr)
    failed = False
    for name, _, _, _, goal, op in RATIOS:
        v = series[name]
        if not v and args.filter:
            continue  # not asked for
        if len(v) < args.runs:
            print(f"{name}: missing in {args.runs - len(v)} of {args.runs} runs")
            failed = True
            if not v:
                continue
        line = f"{name}: min {min(v):.2f}  median {statistics.median(v):.2f}  max {max(v):.2f}"
        if goal is not None:
            met = statistics.median(v) <= goal if op == "<=" else statistics.median(v) >= goal
            failed |= not met
            line += f"  (goal {op} {goal}: {'met' if met else 'not met'})"
        print(line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
