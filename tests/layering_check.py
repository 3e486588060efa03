#!/usr/bin/env python3
"""The layering check (CTest: Layering): reads every #include of the product
folders and fails on one that the layer table of the design does not allow,
naming the file and the line.

    tests/layering_check.py [SOURCE_DIR]

An include counts when its first path part is a product folder ("core/rc.h",
<lang/evl_expr.h>); a bare name ("evl_parser.hpp") is the folder's own file.
Exit status 0 when every include is allowed, 1 otherwise.
"""
import os
import re
import sys

# The product folders, and the folders each may include besides its own:
# the layer table of the design, word for word where it names folders.
# server uses "everything above" it; ui builds on server, so what server
# may use ui may use too.
ABOVE_SERVER = {"core", "lang", "html", "template", "runtime"}
MAY_USE = {
    "core": set(),
    "lang": {"core"},
    "html": {"core"},
    "template": {"core", "lang", "html", "platform"},
    "runtime": {"core", "lang", "template", "platform"},
    "server": ABOVE_SERVER | {"platform"},
    "ui": {"server", "platform", "res"} | ABOVE_SERVER,
    "res": set(),
    "platform": set(),
    "monitor": {"core", "platform"},
    "tools": {"platform"},
}

# Every product folder reaches the runtime's servers through their interface
# declarations only: monitor/api/ (the "type library"), never the rest of monitor/.
INTERFACES = "monitor/api/"

# Includes that the table does not name, allowed one by one: (including
# file or folder, included file). A file or folder ending in "/" covers
# everything below it.
AMENDMENTS = [
    # Inline styles parse fonts and colours into the drawing surface's
    # LOGFONT and COLORREF.
    ("html/css.h", "platform/gdi/gdi_types.h"),
    # The trend control reads its font properties as inline styles write fonts.
    ("runtime/ocx_elt_site_trend.cpp", "html/css.h"),
    # The registry's .reg import reads text files through the one reader
    # that folds line ends and byte-order marks.
    ("platform/registry/regfile.cpp", "core/text_file.h"),
    # BSTR and the narrow charset convert in the one place the design names.
    ("platform/com/com.cpp", "core/charset.h"),
    # The mail agent reads its INI files through the same reader and folds
    # case and blanks with the same ASCII helpers.
    ("tools/wirepost/wirepost.cpp", "core/text_file.h"),
    ("tools/wirepost/wirepost.cpp", "core/ascii.h"),
    ("tools/wirepost/mime_text.cpp", "core/ascii.h"),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def covers(pattern, path):
    return path.startswith(pattern) if pattern.endswith("/") else path == pattern


def allowed(src, target):
    """src: the including file, relative to the source folder; target: the include."""
    own, first = src.split("/", 1)[0], target.split("/", 1)[0]
    if "/" not in target or first not in MAY_USE or first == own:
        return True
    if target.startswith(INTERFACES) and own != "monitor":
        return True
    if first in MAY_USE[own] and not (first == "monitor" and not target.startswith(INTERFACES)):
        return True
    return any(covers(s, src) and covers(t, target) for s, t in AMENDMENTS)


def product_files(root):
    for folder in sorted(MAY_USE):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, name)
                    yield path, os.path.relpath(path, root).replace(os.sep, "/")


def check(root):
    faults = []
    for path, rel in product_files(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and not allowed(rel, m.group(2)):
                    faults.append("%s:%d: includes %s, which its layer may not use" % (rel, number, m.group(2)))
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print("layering: %d include(s) against the layer table (DESIGN.md, Folders and layers)" % len(faults))
        return 1
    print("layering: every include of the product folders is allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
