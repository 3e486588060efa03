#!/usr/bin/env python3
"""Compares the expression language with Lua 5.4 and CPython 3 on the same
work, each program written the way users of that language write it, run as
whole processes that print one result; the three results must agree.

    bench/lang/compare.py [--evalcase build/release/tests/tools/evalcase]
                          [--runs 3] [--scale 1.0] [--only NAME]

- Ours: the text is run by evalcase (compile, bind, evaluate once, print).
- Lua: "for i = 1, n" loops and plain functions; strings are built in a table
  and joined with table.concat, as Lua users build long strings.
- Python: the work sits inside a function and loops over range().
- SieveFromEmpty is the sieve as a new user writes it: the list starts empty
  and every element is set by index (Lua: a table filled from 2 to n; Python:
  append to an empty list), then the multiples are cleared.

Times are whole processes, so start-up is counted on every side; the start-up
of each (an empty program) is printed on its own line so it can be taken off
by eye. Each figure is the best of --runs runs; the machine may be loaded, so
the load average is printed too. --scale shrinks or grows every loop count.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def workloads(scale):
    def n(count):
        return max(1, int(count * scale))

    sum_n, call_n, sieve_n, append_n = n(50000000), n(20000000), n(8000000), n(20000000)
    return [
        ("SumLoop", "%d-step summing loop" % sum_n,
         "var s = 0; var i; for i = 1 to %d do s = s + i; s;" % sum_n, [],
         """local s = 0
for i = 1, %d do s = s + i end
print(string.format("%%g", s))
""" % sum_n,
         """def main():
    s = 0
    for i in range(1, %d + 1):
        s += i
    print('%%g' %% s)
main()
""" % sum_n),
        ("UserCalls", "%d calls of F(i) = i * 2 + 1" % call_n,
         "var s = 0; var i; for i = 1 to %d do s = s + @F(i); s;" % call_n, [("F", "ARGS[0] * 2 + 1")],
         """local function F(x) return x * 2 + 1 end
local s = 0
for i = 1, %d do s = s + F(i) end
print(string.format("%%g", s))
""" % call_n,
         """def F(x):
    return x * 2 + 1
def main():
    s = 0
    for i in range(1, %d + 1):
        s += F(i)
    print('%%g' %% s)
main()
""" % call_n),
        ("Sieve", "sieve of %d over v[i] = ..." % sieve_n,
         "var n = %d; var v = LIST(0); v[n] = 0; var c = 0; var i; var j; "
         "for i = 2 to n do if v[i] == 0 then (c = c + 1; j = i * i; "
         "while j <= n do (v[j] = 1; j = j + i;);); c;" % sieve_n, [],
         """local n = %d
local v = {}
for i = 1, n do v[i] = false end
local c = 0
for i = 2, n do
  if not v[i] then
    c = c + 1
    for j = i * i, n, i do v[j] = true end
  end
end
print(c)
""" % sieve_n,
         """def main():
    n = %d
    v = [False] * (n + 1)
    c = 0
    for i in range(2, n + 1):
        if not v[i]:
            c += 1
            for j in range(i * i, n + 1, i):
                v[j] = True
    print(c)
main()
""" % sieve_n),
        ("SieveFromEmpty", "sieve of %d, its list filled from empty" % sieve_n,
         "var n = %d; var v = LIST(); var i; var j; for i = 0 to n do v[i] = 1; v[0] = 0; v[1] = 0; var c = 0; "
         "for i = 2 to n do if v[i] then (c = c + 1; j = i * i; "
         "while j <= n do (v[j] = 0; j = j + i;);); c;" % sieve_n, [],
         """local n = %d
local v = {}
for i = 2, n do v[i] = true end
local c = 0
for i = 2, n do
  if v[i] then
    c = c + 1
    for j = i * i, n, i do v[j] = false end
  end
end
print(c)
""" % sieve_n,
         """def main():
    n = %d
    v = []
    for i in range(n + 1):
        v.append(True)
    v[0] = v[1] = False
    c = 0
    for i in range(2, n + 1):
        if v[i]:
            c += 1
            for j in range(i * i, n + 1, i):
                v[j] = False
    print(c)
main()
""" % sieve_n),
        ("StringAppend", "%d string appends" % append_n,
         "var s = ''; var i; for i = 1 to %d do s = s + 'x'; SIZE(s);" % append_n, [],
         """local t = {}
for i = 1, %d do t[#t + 1] = "x" end
local s = table.concat(t)
print(#s)
""" % append_n,
         """def main():
    s = ''
    for i in range(%d):
        s += 'x'
    print(len(s))
main()
""" % append_n),
    ]


def run_once(cmd):
    t = time.perf_counter()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return time.perf_counter() - t, out.strip()


def best_of(cmd, runs):
    best, value = float("inf"), None
    for _ in range(runs):
        t, value = run_once(cmd)
        best = min(best, t)
    return best, value


def normal(text):
    # The language writes exponents with at least three digits.
    return re.sub(r"e([+-])0*(\d+)\b", lambda m: "e" + m.group(1) + m.group(2).zfill(3), text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "build", "release", "tests", "tools", "evalcase")
    ap = argparse.ArgumentParser()
    ap.add_argument("--evalcase", default=default)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", default=None)
    args = ap.parse_args()

    lua = shutil.which("lua5.4")
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")
    if not lua or not python:
        sys.exit("compare.py: needs lua5.4 and python3")
    if not os.path.exists(args.evalcase):
        sys.exit("compare.py: no evalcase at " + args.evalcase)

    try:
        load = " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        load = "?"
    print("load average %s on %d cores; %s, %s; best of %d whole-process runs, start-up counted"
          % (load, os.cpu_count() or 0, lua, python, args.runs))
    start = [best_of(c, args.runs)[0] for c in ([args.evalcase, "0"], [lua, "-e", ""], [python, "-c", "pass"])]
    print("start-up s   ours %.3f  lua %.3f  python %.3f" % tuple(start))
    print("%-13s %9s %9s %9s %9s %9s" % ("work", "ours s", "lua s", "python s", "ours/lua", "ours/py"))
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for name, what, text, fns, lua_src, py_src in workloads(args.scale):
            if args.only and name != args.only:
                continue
            lua_file = os.path.join(tmp, name + ".lua")
            py_file = os.path.join(tmp, name + ".py")
            with open(lua_file, "w") as f:
                f.write(lua_src)
            with open(py_file, "w") as f:
                f.write(py_src)
            ours_cmd = [args.evalcase]
            for fname, body in fns:
                ours_cmd += ["--var", "%s=%s" % (fname, body)]
            ours_cmd.append(text)
            o = best_of(ours_cmd, args.runs)
            lu = best_of([lua, lua_file], args.runs)
            py = best_of([python, py_file], args.runs)
            same = normal(lu[1]) == o[1] and normal(py[1]) == o[1]
            failed |= not same
            print("%-13s %9.3f %9.3f %9.3f %9.2f %9.2f%s   (%s)" % (
                name, o[0], lu[0], py[0], o[0] / lu[0], o[0] / py[0], "" if same else "  VALUES DIFFER", what))
            if not same:
                print("    ours %r, lua %r, python %r" % (o[1], lu[1], py[1]))
    print("goals: ours/py below 1 everywhere; ours/lua at most 3 (SumLoop, UserCalls), 1.5 (Sieve), below 1 (StringAppend)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
