#!/usr/bin/env python3
"""Whole-process remote pages of this build beside another build's, in turns.

    bench/monitor/remote_page_ab.py OTHER_BUILD [--rounds N] [--filter REGEX]

Runs bench_monitor_remote_page of this build (build/release) ROUNDS times
with its own daemon and `render`, and as many times with OTHER_BUILD's
(PAGEWELL_BENCH_BUILD), one after the other, and prints for each benchmark
and counter the median and range of both. The default filter takes the
whole-process benchmarks (BM_TrendPageProcesses), the only ones whose
daemon and client are both the other build's.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
COUNTERS = ("pages_per_s", "of_in_process", "median_latency_s", "client_cpu_ms", "daemon_cpu_ms", "read_kb",
            "sent_kb", "reads_of_in_process", "sent_of_span", "span_records", "span_kb")


def run(bench, other, pattern):
    env = dict(os.environ)
    env.pop("PAGEWELL_BENCH_BUILD", None)
    if other:
        env["PAGEWELL_BENCH_BUILD"] = other
    out = subprocess.run([bench, "--benchmark_filter=" + pattern, "--benchmark_format=json"], env=env,
                         stdout=subprocess.PIPE, check=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("other", help="the other build folder (its monitor/node/knv-node and tests/tools/render)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--filter", default="BM_TrendPageProcesses")
    ap.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/monitor/bench_monitor_remote_page"))
    a = ap.parse_args()
    seen = {"this": {}, "other": {}}
    for r in range(a.rounds):
        for side, other in (("this", None), ("other", a.other)):
            print("round %d: %s" % (r + 1, side), file=sys.stderr, flush=True)
            for name, b in run(a.bench, other, a.filter).items():
                for c in COUNTERS:
                    if c in b:
                        seen[side].setdefault(name, {}).setdefault(c, []).append(b[c])
    for name in seen["this"]:
        print(name)
        for c in COUNTERS:
            line = "  %-20s" % c
            for side in ("this", "other"):
                v = seen[side].get(name, {}).get(c)
                line += "  %-6s %s" % (side, "%.4g (%.4g-%.4g)" % (statistics.median(v), min(v), max(v)) if v else "-")
            if any(seen[s].get(name, {}).get(c) for s in seen):
                print(line)


if __name__ == "__main__":
    main()
