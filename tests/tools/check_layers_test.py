#!/usr/bin/env python3
"""The layer check on small trees: layered ones pass, every kind of fault is
reported with the include or the line that causes it."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"


def readme(*rows):
    """A README whose layout table has the given (folder, uses) rows."""
    lines = ["# Project", "", "| folder | what the layer holds | lower layers it uses |", "|---|---|---|"]
    lines += [f"| `src/{folder}` | something | {uses} |" for folder, uses in rows]
    lines += ["", "| folder | what |", "|---|---|", "| `tests/<folder>` | tests |"]
    return "\n".join(lines) + "\n"


# Each case: layers bottom-up, files under the root, whether the check passes,
# texts its output must hold and texts it must not.
CASES = [
    dict(name="layered tree passes",
         layers=["low", "mid", "high"],
         files={"src/low/L.h": '#pragma once\n#include <vector>\n#include "low/Other.h"\n',
                "src/mid/M.h": '#include "low/L.h"\n#include "nlohmann/json.hpp"\n',
                "src/high/H.cpp": '#include "high/H.h"\n#include "mid/M.h"\n  #  include "low/L.h"\n'},
         ok=True, says=["3 folders, 3 includes between folders, all downward"]),
    dict(name="two-way include is reported with the line and the cycle",
         layers=["low", "high"],
         files={"src/high/H.cpp": '#include "low/L.h"\n',
                "src/low/L.h": '#pragma once\n\n#include "high/H.h"\n'},
         ok=False, says=['src/low/L.h:3: #include "high/H.h": low may not include high, a layer above it',
                         "(folder cycle: low -> high -> low)"]),
    dict(name="upward include without a cycle is still reported",
         layers=["low", "high"],
         files={"src/low/L.cpp": "#include <high/H.h>\n", "src/high/H.h": "#pragma once\n"},
         ok=False, says=["src/low/L.cpp:1: #include <high/H.h>: low may not include high"], never=["cycle"]),
    dict(name="cycle through three folders is named whole",
         layers=["a", "b", "c"],
         files={"src/c/C.h": '#include "b/B.h"\n', "src/b/B.h": '#include "a/A.h"\n',
                "src/a/A.cpp": '#include "c/C.h"\n'},
         ok=False, says=["a may not include c", "(folder cycle: a -> c -> b -> a)"]),
    dict(name="commented-out includes and other projects' folders do not count",
         layers=["low", "high"],
         files={"src/low/L.h": '// #include "high/H.h"\n#include <fmt/format.h>\n#include "concurrentqueue/q.h"\n',
                "src/high/H.h": "#pragma once\n"},
         ok=True),
    dict(name="folder missing from the list",
         layers=["low"],
         files={"src/low/L.h": "", "src/extra/E.h": '#include "low/L.h"\n'},
         ok=False, says=["src/extra: folder missing from src/layers.txt"]),
    dict(name="listed folder that does not exist, folder listed twice",
         layers=["low", "gone", "low"],
         files={"src/low/L.h": ""},
         ok=False, says=["gone is listed but there is no folder src/gone", "low is listed twice"]),
    dict(name="README in order with the layers each uses passes",
         layers=["low", "high"],
         files={"src/low/L.h": "", "src/high/H.h": '#include "low/L.h"\n',
                "README.md": readme(("low", "none"), ("high", "low (its records)"))},
         ok=True),
    dict(name="README out of order",
         layers=["low", "high"],
         files={"src/low/L.h": "", "src/high/H.h": "",
                "README.md": readme(("high", "none"), ("low", "none"))},
         ok=False, says=["README.md: the layout table lists the src/ folders high, low; src/layers.txt has low, high"]),
    dict(name="README naming other layers than a folder uses",
         layers=["low", "high"],
         files={"src/low/L.h": "", "src/high/H.h": '#include "low/L.h"\n',
                "README.md": readme(("low", "none"), ("high", "none"))},
         ok=False, says=["row of src/high names the layers it uses as none; its includes use low"]),
]


def run_check(case, root):
    (root / "src").mkdir()
    (root / "src" / "layers.txt").write_text("# bottom-up\n" + "\n".join(case["layers"]) + "\n")
    for name, text in case["files"].items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case["name"]), tempfile.TemporaryDirectory() as tmp:
                result = run_check(case, pathlib.Path(tmp))
                self.assertEqual(result.returncode == 0, case["ok"], result.stdout + result.stderr)
                self.assertEqual(result.stderr, "")
                for text in case.get("says", []):
                    self.assertIn(text, result.stdout)
                for text in case.get("never", []):
                    self.assertNotIn(text, result.stdout)


if __name__ == "__main__":
    unittest.main()
