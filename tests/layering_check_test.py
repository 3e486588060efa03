#!/usr/bin/env python3
"""The layering check on a small tree of its own (CTest: LayeringCheck): what
it must refuse, with file and line, and what it must let pass."""
import os
import sys
import tempfile
import unittest

# No compiled copy of the check is left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering_check  # noqa: E402

FILES = {
    # The standard library, our own layers below, the folder's own system headers.
    "core/rc.cpp": "#include <vector>\n#include <stdio.h>\n#include \"core/rc.h\"\n",
    "template/png_coder.cpp": "#include <png.h>\n#include \"lang/evl_expr.h\"\n",
    "monitor/node/x.cpp": "#include <grpcpp/grpcpp.h>\n#include <sys/stat.h>\n",
    "platform/gdi/gdi.cpp": "#include <cairo.h>\n#include <sqlite3.h>\n",
    # An amendment names the one file it allows.
    "core/stack_guard.cpp": "#include <pthread.h>\n",
    # Refused: a system header beyond the folder's list, in either form of include.
    "core/numtext.cpp": "#include <cstdint>\n\n  #  include <pthread.h>\n",
    "lang/evl_format.cpp": "#include <QString>\n",
    "template/htdoc_processor.cpp": "#include <curl/curl.h>\n",
    "server/mail.cpp": "#include <unistd.h>\n",
    # Refused: one of our folders the layer table does not allow.
    "html/html_parser.cpp": "#include <lang/evl_expr.h>\n",
}


class LayeringCheckTest(unittest.TestCase):
    def test_faults_name_file_and_line(self):
        with tempfile.TemporaryDirectory() as root:
            for rel, text in FILES.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)
            self.assertEqual(sorted(layering_check.check(root)), [
                "core/numtext.cpp:3: includes <pthread.h>, a system header its folder may not use",
                "html/html_parser.cpp:1: includes lang/evl_expr.h, which its layer may not use",
                "lang/evl_format.cpp:1: includes <QString>, a system header its folder may not use",
                "server/mail.cpp:1: includes <unistd.h>, a system header its folder may not use",
                "template/htdoc_processor.cpp:1: includes <curl/curl.h>, a system header its folder may not use",
            ])


if __name__ == "__main__":
    unittest.main()
