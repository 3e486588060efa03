#!/usr/bin/env python3
"""The layering check (CTest: Layering): reads every #include of the product
folders and fails on one that the layer table of the design does not allow,
naming the file and the line.

    tests/layering_check.py [SOURCE_DIR]

An include counts as ours when its first path part is a product folder
("core/rc.h", <lang/evl_expr.h>), or when it is a bare name in quotation marks
("evl_parser.hpp", the folder's own file). Every other include in angle
brackets is a system header: the standard library's, which every folder may
use, or one of the system headers the folder's own list allows.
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

# The C++ standard library, and the C library headers it takes over; every
# folder may use them.
STANDARD = set("""
    algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
    climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal cstdarg
    cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution expected
    filesystem format forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
    iterator latch limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue
    random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
    stdexcept stop_token streambuf string string_view syncstream system_error thread tuple type_traits typeindex
    typeinfo unordered_map unordered_set utility valarray variant vector version
    assert.h ctype.h errno.h fenv.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h stdarg.h
    stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h
""".split())

# The system's own interfaces (POSIX and its Linux kin), for the folders that
# know they run on Linux.
POSIX = ["arpa/*", "dirent.h", "dlfcn.h", "fcntl.h", "malloc.h", "netdb.h", "netinet/*", "poll.h", "pthread.h",
         "pwd.h", "sched.h", "spawn.h", "sys/*", "unistd.h"]

# The system headers each product folder may include besides the standard
# library: the layer table's "std, system libraries" for platform, the
# libraries the design names for the others. A name ending in "*" covers
# every header whose name begins so; Qt's are "Q*".
SYSTEM_MAY_USE = {
    "core": [],
    "lang": [],
    "html": [],
    # The PNG writer, on libpng.
    "template": ["png.h"],
    "runtime": [],
    "server": [],
    "ui": ["Q*"],
    # The tool bar's bitmaps and the icons are drawn from their pictures by Qt.
    "res": ["Q*"],
    "platform": ["*"],
    # The node daemon and its client (gRPC, and its C core's slices for the
    # pages a stream writes in their wire form; protobuf, OpenSSL), the trend
    # control's drawing (cairo) and the channel-selection dialog (Qt).
    "monitor": POSIX + ["grpcpp/*", "grpc/*", "google/protobuf/*", "absl/*", "openssl/*", "cairo.h", "Q*"],
    # The mail agent (libcurl) and the print host (Qt WebEngine, libcups).
    "tools": POSIX + ["curl/*", "cups/*", "Q*"],
}

# System headers that a folder's list does not name, allowed file by file:
# (including file, header).
SYSTEM_AMENDMENTS = [
    # The stack guard learns the calling thread's stack bounds, which the
    # standard library cannot tell, and reads the stack pointer in a line of
    # assembly: the evaluation in lang/ tests the stack on every step and may
    # use core/ alone.
    ("core/stack_guard.cpp", "pthread.h"),
    # The lock keys' lights come from the X server through Qt's X11 interface;
    # Qt has no call of its own for them.
    ("ui/key_state.cpp", "X11/XKBlib.h"),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def name_matches(pattern, name):
    return name.startswith(pattern[:-1]) if pattern.endswith("*") else name == pattern


def system_allowed(src, header):
    """src: the including file, relative to the source folder; header: a system header."""
    own = src.split("/", 1)[0]
    if header in STANDARD or any(name_matches(p, header) for p in SYSTEM_MAY_USE[own]):
        return True
    return (src, header) in SYSTEM_AMENDMENTS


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
                if not m:
                    continue
                bracket, target = m.group(1), m.group(2)
                ours = target.split("/", 1)[0] in MAY_USE or bracket == '"'
                if ours and not allowed(rel, target):
                    faults.append("%s:%d: includes %s, which its layer may not use" % (rel, number, target))
                elif not ours and not system_allowed(rel, target):
                    faults.append("%s:%d: includes <%s>, a system header its folder may not use" % (rel, number, target))
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print("layering: %d include(s) against the layer table (DESIGN.md, Folders and layers) or the folders' "
              "system headers (SYSTEM_MAY_USE)" % len(faults))
        return 1
    print("layering: every include of the product folders is allowed, system headers too")
    return 0


if __name__ == "__main__":
    sys.exit(main())
