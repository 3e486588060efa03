#!/usr/bin/env python3
"""Runs the three texts of bench_lang_speed and the same work in Lua 5.4 and
CPython 3 in one run, checks that all three give the same value, and prints
the time ratios.

    bench/lang/compare.py [--bench build/release/bench/lang/bench_lang_speed] [--reps 5]

The Lua and Python programs do what the language does, step for step:
- "for i = 1 to N do S" is "i = 1; while i <= N do (S; i = i + 1)" with the
  sum and the step made as floats, so they are while loops over floats;
- a number joins a string through "%g" (the integers here have no exponent);
- @F(i) calls a function of one argument and indexes its argument list.
Each interpreter times only its work (best of --reps), the benchmark reports
its best time per compile-and-evaluate.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

LUA = r"""
local function sum_loop()
  local s = 0; local i = 1
  while i <= 1000000 do s = s + i; i = i + 1.0 end
  return string.format("%g", s)
end
local function string_build()
  local s; local i = 1
  while i <= 5000 do
    s = "row" .. string.format("%g", i) .. ":"
    local j = 1
    while j <= 20 do s = s .. " " .. string.format("%g", j); j = j + 1.0 end
    i = i + 1.0
  end
  return s
end
local function F(...)
  local args = {...}
  return args[1] * 2 + 1
end
local function user_calls()
  local s = 0; local i = 1
  while i <= 300000 do s = s + F(i); i = i + 1.0 end
  return string.format("%g", s)
end
local work = {SumLoop = sum_loop, StringBuild = string_build, UserCalls = user_calls}
local reps = tonumber(arg[1])
for _, name in ipairs({"SumLoop", "StringBuild", "UserCalls"}) do
  local best, value = math.huge, nil
  for _ = 1, reps do
    local t = os.clock()
    value = work[name]()
    t = os.clock() - t
    if t < best then best = t end
  end
  print(name .. "\t" .. string.format("%.6f", best * 1000) .. "\t" .. value)
end
"""

PYTHON = r"""
import sys, time
def sum_loop():
    s = 0; i = 1
    while i <= 1000000:
        s = s + i; i = i + 1.0
    return '%g' % s
def string_build():
    s = None; i = 1
    while i <= 5000:
        s = 'row' + ('%g' % i) + ':'
        j = 1
        while j <= 20:
            s = s + ' ' + ('%g' % j); j = j + 1.0
        i = i + 1.0
    return s
def F(*args):
    return args[0] * 2 + 1
def user_calls():
    s = 0; i = 1
    while i <= 300000:
        s = s + F(i); i = i + 1.0
    return '%g' % s
reps = int(sys.argv[1])
for name, work in (('SumLoop', sum_loop), ('StringBuild', string_build), ('UserCalls', user_calls)):
    best, value = float('inf'), None
    for _ in range(reps):
        t = time.perf_counter()
        value = work()
        t = time.perf_counter() - t
        best = min(best, t)
    print('%s\t%.6f\t%s' % (name, best * 1000, value))
"""


def run_script(cmd, source, suffix, reps):
    with tempfile.NamedTemporaryFile("w", suffix=suffix, delete=False) as f:
        f.write(source)
        path = f.name
    try:
        out = subprocess.run(cmd + [path, str(reps)], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    results = {}
    for line in out.splitlines():
        name, ms, value = line.split("\t", 2)
        results[name] = (float(ms), value)
    return results


def run_bench(path, reps):
    out = subprocess.run(
        [path, "--benchmark_format=json", "--benchmark_repetitions=%d" % reps],
        check=True, capture_output=True, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].replace("BM_", "")
        ms = b["real_time"]
        if b.get("time_unit") == "us":
            ms /= 1000.0
        elif b.get("time_unit") == "ns":
            ms /= 1e6
        prev = results.get(name)
        if prev is None or ms < prev[0]:
            results[name] = (ms, b.get("label", ""))
    return results


def normal(text):
    # The language writes exponents with at least three digits.
    return re.sub(r"e([+-])0*(\d\d\d?)\b", lambda m: "e" + m.group(1) + m.group(2).zfill(3), text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_bench = os.path.join(here, "..", "..", "build", "release", "bench", "lang", "bench_lang_speed")
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=default_bench)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()

    lua = shutil.which("lua5.4")
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")
    if not lua or not python:
        sys.exit("compare.py: needs lua5.4 and python3")
    if not os.path.exists(args.bench):
        sys.exit("compare.py: no benchmark program at " + args.bench)

    ours = run_bench(args.bench, args.reps)
    by_lua = run_script([lua], LUA, ".lua", args.reps)
    by_python = run_script([python], PYTHON, ".py", args.reps)

    try:
        load = " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        load = "?"
    print("load average %s on %d cores; %s, %s" % (load, os.cpu_count() or 0, lua, python))
    print("%-12s %10s %10s %10s %9s %9s" % ("work", "ours ms", "lua ms", "python ms", "ours/lua", "py/ours"))
    failed = False
    for name in ("SumLoop", "StringBuild", "UserCalls"):
        o, l, p = ours[name], by_lua[name], by_python[name]
        same = normal(l[1]) == o[1] and normal(p[1]) == o[1]
        failed |= not same
        print("%-12s %10.2f %10.2f %10.2f %9.2f %9.2f%s" % (
            name, o[0], l[0], p[0], o[0] / l[0], p[0] / o[0], "" if same else "  VALUES DIFFER"))
        if not same:
            print("    ours %r, lua %r, python %r" % (o[1], l[1], p[1]))
    print("goal: ours/lua at most 1.5, py/ours at least 3")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
