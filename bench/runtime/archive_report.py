#!/usr/bin/python3
"""The archive report: a project whose one node archives 10,000 values, a
Pagewell template that lists them as a table, and the same table as a Jinja2
template. Shared by the benchmark (which writes the files when run alone) and
by the Jinja2 comparison.

usage: archive_report.py FOLDER           writes the project and the template
       archive_report.py --compare [BENCH] times both on the same data, checks
                                          that both pages are the same and
                                          prints the ratios
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

ROWS = 10000
BASE = 1700000000
# The records a row shows: one a second on channel 3 (float32 values).
def value(i):
    return float(i % 997)


def pagewell_template(folder):
    return (
        "<HTML>\n<HEAD>\n<TITLE>Archive</TITLE>\n"
        "<!--$QV DOC PRJ='%s/report.qvp'-->\n"
        "<!--$QV VAR NAME=s VALUE=READVAL(CHAN('TEMP', 0, 'Bench'), %d, %d)-->\n"
        "</HEAD>\n<BODY>\n<TABLE>\n"
        "<TBODY><!--$QV ELT REPEAT=SIZE(@s)--><TR>"
        "<TD><!--$QV ELT VALUE=INT(TIME(@s[IDX()]))--></TD>"
        "<TD><!--$QV ELT VALUE=@s[IDX()]--></TD>"
        "<TD><!--$QV ELT VALUE=FORMAT('%%.2f', @s[IDX()] / 3.0)--></TD>"
        "</TR></TBODY>\n"
        "</TABLE>\n</BODY>\n</HTML>\n" % (folder, BASE, BASE + ROWS))


JINJA = (
    "<HTML>\n<HEAD>\n<TITLE>Archive</TITLE>\n</HEAD>\n<BODY>\n<TABLE>\n"
    "{% for r in rows %}<TBODY><TR><TD>{{ r[0] }}</TD><TD>{{ r[1]|int }}</TD>"
    "<TD>{{ '%.2f'|format(r[1] / 3.0) }}</TD></TR></TBODY>\n\n{% endfor %}"
    "</TABLE>\n</BODY>\n</HTML>\n")

RECORD = struct.Struct("<IHH4sBBH")


def write(folder):
    os.makedirs(folder + "/Bench", exist_ok=True)
    with open(folder + "/report.qvp", "w") as f:
        f.write("attribute 0 Value\nnode 0 Bench\nobject 0 Plant\nchannel 3 TEMP type=0\n")
    with open(folder + "/Bench/node.txt", "w") as f:
        f.write("time 2023-11-14T22:13:20\nvalue 3 0 f 1\n")
    with open(folder + "/Bench/archive.bin", "wb") as f:
        f.write(b"PWKNVARC\x01\x00\x00\x00\x10" + bytes(19))
        for i in range(ROWS):
            f.write(RECORD.pack(BASE + i, 0, 3, struct.pack("<f", value(i)), 0, 0, 0))
    with open(folder + "/report.html", "w", newline="\n") as f:
        f.write(pagewell_template(folder))


def jinja_rows(folder):
    # What our side does too: the node's archive file read for the period.
    rows = []
    with open(folder + "/Bench/archive.bin", "rb") as f:
        data = f.read()
    for seconds, _ms, channel, raw, _x, flags, _y in RECORD.iter_unpack(data[32:]):
        if channel == 3 and BASE <= seconds < BASE + ROWS:
            rows.append((seconds, struct.unpack("<f", raw)[0]))
    return rows


def best_ms(fn, runs=15):
    best = None
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        dt = (time.perf_counter() - t) * 1000.0
        best = dt if best is None or dt < best else best
    return best


def compare(bench):
    import jinja2

    work = tempfile.mkdtemp(prefix="pw-report-")
    write(work)
    out = subprocess.run([bench, "--benchmark_filter=ArchiveReport", "--benchmark_format=json",
                          "--benchmark_repetitions=5"],
                         env=dict(os.environ, PW_RUNTIME_BENCH_DIR=work),
                         check=True, capture_output=True, text=True).stdout
    ours = min(b["real_time"] for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration")
    env = jinja2.Environment(autoescape=False, newline_sequence="\r\n", keep_trailing_newline=True)

    def full():  # a task run: template read anew, data read, page written
        text = env.from_string(JINJA).render(rows=jinja_rows(work))
        with open(os.path.join(work, "jinja_report.html"), "w", newline="") as f:
            f.write(text)

    theirs = best_ms(full)
    with open(os.path.join(work, "report_page.html"), "rb") as a, open(os.path.join(work, "jinja_report.html"), "rb") as b:
        if a.read() != b.read():
            print("pages differ (in %s)" % work)
            return 1
    print("%-24s %12s %12s %8s" % ("case", "pagewell ms", "jinja2 ms", "ratio"))
    print("%-24s %12.2f %12.2f %7.1fx" % ("ArchiveReport", ours, theirs, theirs / ours))
    print("(pages identical; %d archive rows x 3 cells read through the data source)" % ROWS)
    for root, dirs, files in os.walk(work, topdown=False):
        for f in files:
            os.remove(os.path.join(root, f))
        for d in dirs:
            os.rmdir(os.path.join(root, d))
    os.rmdir(work)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--compare":
        here = os.path.dirname(os.path.abspath(__file__))
        sys.exit(compare(sys.argv[2] if len(sys.argv) > 2 else
                         os.path.join(here, "..", "..", "build", "release", "bench", "runtime", "bench_runtime_report")))
    write(sys.argv[1])
