#!/usr/bin/python3
"""Times the template benchmark beside Jinja2 on the same tables and values, in
the same run, checks that both write the same page, and prints the ratios.

usage: compare_jinja.py [BENCH_BINARY]   (default: build/release/bench/template/bench_template)
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import jinja2

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_templates as g  # noqa: E402


def best_ms(fn, runs=15):
    best = None
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        dt = (time.perf_counter() - t) * 1000.0
        best = dt if best is None or dt < best else best
    return best


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        HERE, "..", "..", "build", "release", "bench", "template", "bench_template")
    work = tempfile.mkdtemp(prefix="pw-jinja-")
    g.write(work)
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_repetitions=5"],
                         env=dict(os.environ, PW_TEMPLATE_BENCH_DIR=work),
                         check=True, capture_output=True, text=True).stdout
    ours = {}
    # The best repetition on each side: the machine may be shared.
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].replace("BM_", "")
        ours[name] = min(ours.get(name, b["real_time"]), b["real_time"])  # milliseconds

    env = jinja2.Environment(autoescape=False, newline_sequence="\r\n", keep_trailing_newline=True)
    rows = [g.row_values(i) for i in range(g.ROWS)]

    def write(name, text):
        with open(os.path.join(work, name), "w", newline="") as f:
            f.write(text)

    def rows_full():  # a task run: the template is read anew, then the page written
        write("jinja_rows.html", env.from_string(g.JINJA_ROWS).render(rows=rows))

    rows_t = env.from_string(g.JINJA_ROWS)

    def rows_render():
        write("jinja_rows.html", rows_t.render(rows=rows))

    def grid_full():
        write("jinja_grid.html", env.from_string(g.JINJA_GRID).render(nrows=g.GRID_ROWS, ncols=g.GRID_COLS))

    grid_t = env.from_string(g.JINJA_GRID)

    def grid_render():
        write("jinja_grid.html", grid_t.render(nrows=g.GRID_ROWS, ncols=g.GRID_COLS))

    theirs = {
        "RowsProcessAndWrite": best_ms(rows_full),
        "RowsWrite": best_ms(rows_render),
        "GridProcessAndWrite": best_ms(grid_full),
        "GridWrite": best_ms(grid_render),
    }
    for ours_page, their_page in (("rows_page.html", "jinja_rows.html"), ("grid_page.html", "jinja_grid.html")):
        with open(os.path.join(work, ours_page), "rb") as a, open(os.path.join(work, their_page), "rb") as b:
            if a.read() != b.read():
                print("pages differ: %s %s (in %s)" % (ours_page, their_page, work))
                return 1

    print("%-22s %12s %12s %8s" % ("case", "pagewell ms", "jinja2 ms", "ratio"))
    for name in ("RowsProcessAndWrite", "RowsWrite", "GridProcessAndWrite", "GridWrite"):
        print("%-22s %12.2f %12.2f %7.1fx" % (name, ours[name], theirs[name], theirs[name] / ours[name]))
    print("(pages identical; rows: %d rows x 5 computed cells; grid: %d x %d cells by ROWS and COLS)"
          % (g.ROWS, g.GRID_ROWS, g.GRID_COLS))
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    os.rmdir(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
