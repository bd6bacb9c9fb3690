"""scripts/check-layers against small trees: it passes includes that run down or stay in
their layer, and fails each way an include can run upward or leave the layers, naming the
file, the line and the include."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")


def run(files):
    root = tempfile.mkdtemp(prefix="check-layers-")
    try:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stderr
    finally:
        shutil.rmtree(root)


# Every layer with one header, each including the one below it, the way the tree is built.
BASE = {
    "core/support/error.h": "#pragma once\n",
    "core/text/json.h": '#include "support/error.h"\n',
    "core/system/command.h": '#include "text/json.h"\n',
    "core/preparation/params.h": '#include "system/command.h"\n',
    "core/catalogue/filters.h": '#include "preparation/params.h"\n',
    "core/catalogue/catalogue.h": '#include "filters.h"\n#include "catalogue/filters.h"\n',
    "core/parsers/reader.h": '#include "catalogue/catalogue.h"\n',
    "core/classification/parser.cpp": '#include "parsers/reader.h"\n',
    "core/destinations/prevlogin/history.cpp": '#include "classification/parser.cpp"\n',
    "core/sources/monitor.h": '#include "destinations/prevlogin/history.cpp"\n',
    "binding/kit.h": '#include "sources/monitor.h"\n',
    "modules/parsers/reader_parser.h": '#include "kit.h"\n',
    "modules/parsers/mod.cpp": '#include "reader_parser.h"\n#include "support/error.h"\n#include <Python.h>\n',
}


class CheckLayers(unittest.TestCase):
    def test_includes_down_or_within_a_layer_pass(self):
        code, err = run(BASE)
        self.assertEqual((code, err), (0, ""))

    def test_each_fault_fails_naming_the_file_and_include(self):
        cases = [
            # (added files, the fault's line)
            ({"core/support/message.h": '#pragma once\n#include "text/json.h"\n'},
             'core/support/message.h:2: #include "text/json.h" runs upward: support includes text'),
            # a project header through the angle-bracket form
            ({"core/text/number.cpp": '#include <preparation/params.h>\n'},
             'core/text/number.cpp:1: #include <preparation/params.h> runs upward: text includes preparation'),
            ({"core/text/number.cpp": '#include "preparation/params.h"\n'},
             'core/text/number.cpp:1: #include "preparation/params.h" runs upward: text includes preparation'),
            ({"core/catalogue/more.h": '#include "classification/parser.cpp"\n'},
             'core/catalogue/more.h:1: #include "classification/parser.cpp" runs upward: catalogue includes classification'),
            # a header of the binding, found through its include path from the core
            ({"core/sources/probe.cpp": '#include "kit.h"\n'},
             'core/sources/probe.cpp:1: #include "kit.h" runs upward: sources includes binding'),
            ({"binding/view.cpp": '#  include "../modules/parsers/reader_parser.h"\n'},
             'binding/view.cpp:1: #include "../modules/parsers/reader_parser.h" runs upward: binding includes modules'),
            ({"core/shared/thing.h": "#pragma once\n"},
             "core/shared/thing.h: core/shared/ has no place in the layer order"),
            ({"core/text/py.cpp": '#include "text/missing.h"\n'},
             'core/text/py.cpp:1: #include "text/missing.h" names no file of the tree'),
            ({"core/text/up.cpp": '#include "../../tests/core/test_support.h"\n',
              "tests/core/test_support.h": "#pragma once\n"},
             'core/text/up.cpp:1: #include "../../tests/core/test_support.h" reaches tests/core/test_support.h, outside the layers'),
        ]
        for added, fault in cases:
            with self.subTest(fault=fault):
                files = dict(BASE)
                files.update(added)
                code, err = run(files)
                self.assertEqual(code, 1)
                self.assertIn(fault, err)
                self.assertEqual(len([l for l in err.splitlines() if l.startswith(("core/", "binding/", "modules/"))]), 1, err)


if __name__ == "__main__":
    unittest.main()
