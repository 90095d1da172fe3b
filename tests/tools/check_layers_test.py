#!/usr/bin/env python3
"""The layer check on small trees: layered ones pass, every kind of fault is
reported with the include, link or line that causes it."""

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


# The build's include folders as the project's CMake files name them: src/ for
# every library, tests/ for the test kit, the root for the fuzz entries.
BUILD_FILES = {
    "cmake/OrvantaTargets.cmake": "set(OV_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)\n"
                                  "function(ov_add_library name)\n"
                                  "  target_include_directories(${name} PUBLIC ${OV_SOURCE_ROOT})\n"
                                  "endfunction()\n",
    "tests/support/CMakeLists.txt": "add_library(ov_testsupport STATIC Kit.cpp)\n"
                                    "target_include_directories(ov_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests)\n",
    "fuzz/CMakeLists.txt": "target_include_directories(ov_fuzz_targets PUBLIC ${PROJECT_SOURCE_DIR})\n",
}
# The project's own order, for the cases about where its folders stand.
PROJECT_LAYERS = pathlib.Path(__file__).resolve().parents[2] / "src" / "layers.txt"

# A low folder's table made at build time, found in the build's folder of generated headers.
MADE_TABLE = ("ov_add_library(ov_low SOURCES L.cpp)\n"
              "add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/gen/low/Table.inc COMMAND table_gen)\n"
              "target_include_directories(ov_low PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/gen)\n")

# Each case: layers bottom-up ("project": those of src/layers.txt, each folder
# with one header), files under the root, arguments ({root} is the tree),
# whether the check passes, texts its output must hold and texts it must not.
CASES = [
    dict(name="layered tree passes",
         layers=["low", "mid", "high"],
         files={"src/low/L.h": '#pragma once\n#include <vector>\n#include "low/Other.h"\n#include "Other.h"\n',
                "src/low/Other.h": "",
                "src/mid/M.h": '#include "low/L.h"\n#include <nlohmann/json.hpp>\n',
                "src/high/H.h": "",
                "src/high/H.cpp": '#include "high/H.h"\n#include "mid/M.h"\n  #  include "low/L.h"\n'},
         ok=True, says=["3 folders, 3 includes between folders, all downward"]),
    dict(name="two-way include is reported with the line and the cycle",
         layers=["low", "high"],
         files={"src/high/H.h": "", "src/high/H.cpp": '#include "low/L.h"\n',
                "src/low/L.h": '#pragma once\n\n#include "high/H.h"\n'},
         ok=False, says=['src/low/L.h:3: #include "high/H.h": low may not include high, a layer above it',
                         "(folder cycle: low -> high -> low)"]),
    dict(name="upward include without a cycle is still reported",
         layers=["low", "high"],
         files={"src/low/L.cpp": "#include <high/H.h>\n", "src/high/H.h": "#pragma once\n"},
         ok=False, says=["src/low/L.cpp:1: #include <high/H.h>: low may not include high"], never=["cycle"]),
    dict(name="cycle through three folders is named whole",
         layers=["a", "b", "c"],
         files={"src/c/C.h": '#include "b/B.h"\n', "src/b/B.h": '#include "a/A.h"\n', "src/a/A.h": "",
                "src/a/A.cpp": '#include "c/C.h"\n'},
         ok=False, says=["a may not include c", "(folder cycle: a -> c -> b -> a)"]),
    dict(name="commented-out includes and other projects' headers do not count",
         layers=["low", "high"],
         files={"src/low/L.h": '// #include "high/H.h"\n#include <fmt/format.h>\n#include <concurrentqueue/q.h>\n',
                "src/high/H.h": "#pragma once\n"},
         ok=True),
    dict(name="paths through another folder are judged by the file they reach",
         layers=["simd", "camera", "events"],
         files={"src/simd/A.h": '#include "../events/EventSave.h"\n',
                "src/simd/B.h": '#include "simd/../camera/Cam.h"\n#include <simd/../camera/Cam.h>\n',
                "src/simd/C.h": '#include "../simd/A.h"\n',
                "src/camera/Cam.h": '#include "../simd/C.h"\n', "src/events/EventSave.h": ""},
         ok=False, says=['src/simd/A.h:1: #include "../events/EventSave.h": simd may not include events',
                         'src/simd/B.h:1: #include "simd/../camera/Cam.h": simd may not include camera',
                         'src/simd/B.h:2: #include <simd/../camera/Cam.h>: simd may not include camera'],
         never=["src/simd/C.h", "src/camera/Cam.h:"]),
    dict(name="an include through a macro or of no file in the tree is refused",
         layers=["low", "high"],
         files={"src/low/L.h": '#define HDR "high/H.h"\n#include HDR\n#include "Missing.h"\n'
                               '#include "nlohmann/json.hpp"\n',
                "src/high/H.h": ""},
         ok=False, says=["src/low/L.h:2: #include HDR: an include through a macro",
                         'src/low/L.h:3: #include "Missing.h": names no file of the project',
                         'src/low/L.h:4: #include "nlohmann/json.hpp": names no file of the project']),
    dict(name="a generated header belongs to the folder whose CMake file makes it",
         layers=["low", "high"],
         files={"src/high/CMakeLists.txt": "configure_file(Version.h.in ${CMAKE_BINARY_DIR}/generated/Version.h)\n"
                                           "target_include_directories(ov_high PUBLIC ${CMAKE_BINARY_DIR}/generated)\n",
                "src/high/Version.h.in": "#define VERSION \"@PROJECT_VERSION@\"\n",
                "src/low/L.cpp": '#include "Version.h"\n'},
         ok=False, says=['src/low/L.cpp:1: #include "Version.h": low may not include high']),
    dict(name="without a build a generated header is judged by its maker, unread",
         layers=["low", "high"],
         files={"src/low/CMakeLists.txt": MADE_TABLE, "src/low/L.cpp": '#include "low/Table.inc"\n',
                "src/high/H.h": "", "build/src/low/gen/low/Table.inc": '#include "high/H.h"\n'},
         ok=True),
    dict(name="with the build directory a generated header is read",
         layers=["low", "high"], args=["--build", "{root}/build"],
         files={"src/low/CMakeLists.txt": MADE_TABLE, "src/low/L.cpp": '#include "low/Table.inc"\n',
                "src/high/H.h": "", "build/src/low/gen/low/Table.inc": '{ 1, 2 },\n#include "high/H.h"\n'},
         ok=False, says=['<build>/src/low/gen/low/Table.inc:2: #include "high/H.h": low may not include high']),
    dict(name="a library linking a library of a higher folder",
         layers=["low", "high"],
         files={"src/low/CMakeLists.txt": "ov_add_library(ov_low\n  SOURCES L.cpp\n  DEPS ov_base_extra ov_high fmt::fmt)\n"
                                          "add_library(ov_low_more STATIC M.cpp)\n"
                                          "target_link_libraries(ov_low_more PRIVATE\n  ov_low ov_high)\n",
                "src/low/L.cpp": "namespace high { void Run(); }\nvoid Go() { high::Run(); }\n",
                "src/high/CMakeLists.txt": "ov_add_library(ov_high SOURCES H.cpp DEPS ov_low)\n"},
         ok=False, says=["src/low/CMakeLists.txt:3: ov_low links ov_high (src/high): low may not link high",
                         "src/low/CMakeLists.txt:6: ov_low_more links ov_high (src/high): low may not link high"],
         never=["high/CMakeLists.txt"]),
    dict(name="tests, benchmarks and fuzz entries use their folder, those below it and the kit",
         layers=["frames", "camera", "web"],
         files={"src/frames/F.h": "", "src/camera/C.h": "", "src/web/W.h": "",
                "tests/support/Kit.h": '#include "web/W.h"\n', "tests/support/Plain.h": '#include "frames/F.h"\n',
                "tests/frames/FramesKit.h": '#include "support/Plain.h"\n',
                "tests/camera/CamTest.cpp": '#include "../frames/FramesKit.h"\n#include "camera/C.h"\n'
                                            '#include "frames/F.h"\n#include "support/Plain.h"\n',
                "tests/web/WebTest.cpp": '#include "support/Kit.h"\n#include "web/W.h"\n',
                "bench/camera/CamBench.cpp": '#include "frames/F.h"\n',
                "fuzz/FuzzTargets.h": "", "fuzz/ImageFuzz.cpp": '#include "frames/F.h"\n#include "fuzz/FuzzTargets.h"\n',
                "tests/camera/CMakeLists.txt": "ov_add_test(camera_tests SOURCES CamTest.cpp DEPS ov_cam)\n",
                "src/camera/CMakeLists.txt": "ov_add_library(ov_cam SOURCES C.cpp)\n"},
         ok=True),
    dict(name="a test, benchmark or fuzz entry reaching above its folder",
         layers=["frames", "camera", "web"],
         files={"src/frames/F.h": "", "src/camera/C.h": "", "src/web/W.h": "",
                "tests/support/Kit.h": '#include "Deeper.h"\n', "tests/support/Deeper.h": '#include "web/W.h"\n',
                "tests/camera/CamKit.h": "",
                "tests/frames/A.cpp": '#include "camera/C.h"\n', "tests/frames/B.cpp": '#include "../camera/CamKit.h"\n',
                "tests/camera/C.cpp": '#include "support/Kit.h"\n',
                "bench/frames/FramesBench.cpp": '#include "web/W.h"\n',
                "fuzz/ImageFuzz.cpp": '#include "camera/C.h"\n', "fuzz/NewFuzz.cpp": "",
                "tests/extra/E.cpp": "",
                "tests/frames/CMakeLists.txt": "ov_add_test(frames_tests SOURCES A.cpp DEPS ov_web)\n",
                "src/web/CMakeLists.txt": "ov_add_library(ov_web SOURCES W.cpp)\n"},
         ok=False, says=['tests/frames/A.cpp:1: #include "camera/C.h": a test of frames may not include camera',
                         'tests/frames/B.cpp:1: #include "../camera/CamKit.h": a test of frames may not include camera',
                         'tests/camera/C.cpp:1: #include "support/Kit.h": a test of camera may not include it: '
                         'it reaches web (tests/support/Deeper.h:1), a layer above camera',
                         'bench/frames/FramesBench.cpp:1: #include "web/W.h": a benchmark of frames may not include web',
                         'fuzz/ImageFuzz.cpp:1: #include "camera/C.h": a fuzz entry of frames may not include camera',
                         "fuzz/NewFuzz.cpp: a fuzz entry of no folder",
                         "tests/extra: a folder of no layer",
                         "tests/frames/CMakeLists.txt:1: frames_tests links ov_web (src/web): "
                         "a test of frames may not link web"]),
    dict(name="src/ does not include test code",
         layers=["low"],
         files={"src/low/L.h": '#include "support/Kit.h"\n', "tests/support/Kit.h": ""},
         ok=False, says=['src/low/L.h:1: #include "support/Kit.h": src/ may not include tests/support/Kit.h']),
    dict(name="the plug-ins use the plug-in interface and base, nothing above",
         layers="project",
         files={"src/plugins/cam/Plugin.cpp": '#include "plugin_api/X.h"\n#include "base/X.h"\n'
                                              '#include "plugins/common/Runtime.h"\n',
                "src/plugins/common/Runtime.h": '#include "plugin_api/X.h"\n'},
         ok=True),
    dict(name="a plug-in including the host, the events or the database",
         layers="project",
         files={"src/plugins/cam/Plugin.cpp": '#include "plugin_host/X.h"\n#include "events/X.h"\n'
                                              '#include "database/X.h"\n'},
         ok=False, says=['#include "plugin_host/X.h": plugins may not include plugin_host',
                         '#include "events/X.h": plugins may not include events',
                         '#include "database/X.h": plugins may not include database']),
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
    layers = case["layers"]
    files = dict(BUILD_FILES)
    if layers == "project":
        layers = [line.split("#", 1)[0].strip() for line in PROJECT_LAYERS.read_text().splitlines()]
        layers = [name for name in layers if name]
        files.update({f"src/{name}/X.h": "" for name in layers})
    files.update(case["files"])
    (root / "src" / "layers.txt").write_text("# bottom-up\n" + "\n".join(layers) + "\n")
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    args = [arg.format(root=root) for arg in case.get("args", [])]
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root)] + args, capture_output=True, text=True)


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
