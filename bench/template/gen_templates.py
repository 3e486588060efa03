#!/usr/bin/python3
"""Writes the benchmark's templates: the same table as a Pagewell template and
as a Jinja2 template with its values. Shared by the benchmark and the comparison."""
import sys

ROWS = 10000


def row_values(i):
    return {"a": i, "b": (i * 7) % 100 + 1}


def pagewell_rows_template():
    # The values travel in the template as two lists; the row is written once
    # and repeated over them.
    a = ",".join(str(row_values(i)["a"]) for i in range(ROWS))
    b = ",".join(str(row_values(i)["b"]) for i in range(ROWS))
    return (
        "<HTML>\n<HEAD>\n<TITLE>Rows</TITLE>\n"
        "<!--$QV VAR NAME=a VALUE=LIST(%s)-->\n"
        "<!--$QV VAR NAME=b VALUE=LIST(%s)-->\n"
        "</HEAD>\n<BODY>\n<TABLE>\n"
        "<TBODY><!--$QV ELT REPEAT=SIZE(@a)--><TR>"
        "<TD><!--$QV ELT VALUE=@a[IDX()]--></TD>"
        "<TD><!--$QV ELT VALUE=@a[IDX()] * @b[IDX()]--></TD>"
        "<TD><!--$QV ELT VALUE=FORMAT('%%.2f', @a[IDX()] * @b[IDX()] / 3.0)--></TD>"
        "<TD><!--$QV ELT VALUE='r' + @a[IDX()]--></TD>"
        "<TD><!--$QV ELT VALUE=MAX(@a[IDX()], @b[IDX()]) - MIN(@a[IDX()], @b[IDX()])--></TD>"
        "</TR></TBODY>\n"
        "</TABLE>\n</BODY>\n</HTML>\n" % (a, b))


JINJA_ROWS = (
    "<HTML>\n<HEAD>\n<TITLE>Rows</TITLE>\n</HEAD>\n<BODY>\n<TABLE>\n"
    "{% for r in rows %}<TBODY><TR><TD>{{ r.a }}</TD><TD>{{ r.a * r.b }}</TD>"
    "<TD>{{ '%.2f'|format(r.a * r.b / 3.0) }}</TD><TD>r{{ r.a }}</TD>"
    "<TD>{{ [r.a, r.b]|max - [r.a, r.b]|min }}</TD></TR></TBODY>\n\n{% endfor %}"
    "</TABLE>\n</BODY>\n</HTML>\n")

GRID_ROWS, GRID_COLS = 10000, 10

# INT(): the language's arithmetic gives floats, and the cells show whole numbers.
PAGEWELL_GRID = (
    "<HTML>\n<BODY>\n<TABLE>\n"
    "<TR><TD><!--$QV ELT ROWS=%d COLS=%d VALUE=INT(ROW() * %d + COL())--></TD></TR>\n"
    "</TABLE>\n</BODY>\n</HTML>\n" % (GRID_ROWS, GRID_COLS, GRID_COLS))

# Written with newline_sequence CR LF, as the page writer ends its lines.
JINJA_GRID = (
    "<HTML>\n<HEAD>\n</HEAD>\n<BODY>\n<TABLE>\n"
    "{% for r in range(nrows) %}<TR>{% for c in range(ncols) %}<TD>{{ r * ncols + c }}</TD>\n"
    "{% endfor %}</TR>\n\n{% endfor %}</TABLE>\n</BODY>\n</HTML>\n")


def write(folder):
    with open(folder + "/rows.html", "w", newline="\n") as f:
        f.write(pagewell_rows_template())
    with open(folder + "/grid.html", "w", newline="\n") as f:
        f.write(PAGEWELL_GRID)


if __name__ == "__main__":
    write(sys.argv[1])
