#!/usr/bin/python3
"""Writes the benchmark's templates: the same table as a Pagewell template and
as a Jinja2 template with its values. Shared by the benchmark and the comparison."""
import sys

ROWS = 10000


def row_values(i):
    return {"a": i, "b": (i * 7) % 100 + 1}


def pagewell_rows_template():
    out = ["<HTML>\n<HEAD>\n<TITLE>Rows</TITLE>\n</HEAD>\n<BODY>\n<TABLE>\n"]
    for i in range(ROWS):
        v = row_values(i)
        a, b = v["a"], v["b"]
        out.append(
            "<TR><TD><!--$QV ELT VALUE=%d--></TD>"
            "<TD><!--$QV ELT VALUE=%d * %d--></TD>"
            "<TD><!--$QV ELT VALUE=FORMAT('%%.2f', %d / 3.0)--></TD>"
            "<TD><!--$QV ELT VALUE='r' + %d--></TD>"
            "<TD><!--$QV ELT VALUE=MAX(%d, %d) - MIN(%d, %d)--></TD></TR>\n"
            % (a, a, b, a * b, a, a, b, a, b))
    out.append("</TABLE>\n</BODY>\n</HTML>\n")
    return "".join(out)


JINJA_ROWS = (
    "<HTML>\r\n<HEAD>\r\n<TITLE>Rows</TITLE>\r\n</HEAD>\r\n<BODY>\r\n<TABLE>\r\n"
    "{% for r in rows %}<TR><TD>{{ r.a }}</TD><TD>{{ r.a * r.b }}</TD>"
    "<TD>{{ '%.2f'|format(r.a * r.b / 3.0) }}</TD><TD>r{{ r.a }}</TD>"
    "<TD>{{ [r.a, r.b]|max - [r.a, r.b]|min }}</TD></TR>\r\n{% endfor %}"
    "</TABLE>\r\n</BODY>\r\n</HTML>\r\n")

GRID_ROWS, GRID_COLS = 10000, 10

PAGEWELL_GRID = (
    "<HTML>\n<BODY>\n<TABLE>\n"
    "<TR><TD><!--$QV ELT ROWS=%d COLS=%d VALUE=ROW() * %d + COL()--></TD></TR>\n"
    "</TABLE>\n</BODY>\n</HTML>\n" % (GRID_ROWS, GRID_COLS, GRID_COLS))

JINJA_GRID = (
    "<HTML>\r\n<HEAD>\r\n</HEAD>\r\n<BODY>\r\n<TABLE>\r\n"
    "{% for r in range(nrows) %}<TR>{% for c in range(ncols) %}<TD>{{ r * ncols + c }}</TD>\r\n"
    "{% endfor %}</TR>\r\n\r\n{% endfor %}</TABLE>\r\n</BODY>\r\n</HTML>\r\n")


def write(folder):
    with open(folder + "/rows.html", "w", newline="\n") as f:
        f.write(pagewell_rows_template())
    with open(folder + "/grid.html", "w", newline="\n") as f:
        f.write(PAGEWELL_GRID)


if __name__ == "__main__":
    write(sys.argv[1])
