#!/usr/bin/env python3
"""Checks that the folders under src/ stay layers.

src/layers.txt lists the folders under src/ bottom-up, one a line. A folder may
use its own code and that of the folders listed before it, never that of a
folder listed after it. The check holds every way code reaches other code:

- Includes. Each #include is resolved to the file it names, as the compiler
  finds it: a quoted include next to the including file first, then in the
  include folders the build uses (the target_include_directories of the CMake
  files); <...> includes in the include folders only. It is judged by the
  folder of that file, however the path is spelt ("../events/X.h",
  "simd/../camera/Y.h"). An include the check cannot resolve inside the tree
  (a misspelt name, another project's header in quotes, an include through a
  macro) is refused, as it could name anything; a <...> include found in no
  include folder is another project's and does not count.
- Generated files. A file the build makes (add_custom_command OUTPUT,
  configure_file) belongs to the folder whose CMakeLists.txt makes it. Its
  template (*.in) is read like any source; the check needs no build, so the
  made file itself is read only when --build names the build directory.
- Link lists. A library of src/<X> (the DEPS of the project's wrappers,
  target_link_libraries) links only libraries of X and the folders below it.
- Tests, benchmarks and fuzz entries. tests/<X> and bench/<X> belong to the
  folder X (TEST_LAYER names the few that also use one folder above); a fuzz
  entry belongs to the folder FUZZ_ENTRIES names for it. They include and link
  X, the folders below it, and the shared kit (KITS: the test kit, the
  benchmarks' and fuzz entries' common files, the tools); a kit header is
  judged by the highest folder it reaches.

Every folder under src/ has to be listed, and the README's layout table has to
name the same folders in the same order, each with the lower layers its
includes use. An upward include is reported with its file and line (and, when
the folders now reach each other, the cycle it closes).

Usage: check_layers.py [--root <project root>] [--build <build directory>]
Exit status 0 when the tree is layered, 1 with one line per fault otherwise.
"""

import argparse
import collections
import os
import pathlib
import re
import sys

LAYERS_FILE = pathlib.Path("src") / "layers.txt"
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".in", ".S"}
# The folders holding the project's code; an include reaching anything else is not the project's.
CODE_FOLDERS = ("src", "tests", "bench", "fuzz", "tools")
# Code no layer owns, shared by the tests, benchmarks and fuzz entries of every
# folder: the test kit, the kit's own tests and benchmark, the files directly in
# bench/ (timing helpers, the clip kit) and the tools (generators the tests link).
KITS = ("tests/support", "tests/testkit", "bench/testkit", "tools")
# The fuzz entries are flat files named after the input they take, so each one
# is assigned the folder of the parser it drives. FuzzMain.cpp and FuzzTargets.h
# are their common files; a new entry has to be added here.
FUZZ_ENTRIES = {
    "ImageFuzz.cpp": "frames",
    "TextFuzz.cpp": "config",
    "DatabaseFuzz.cpp": "database",
    "VideoFuzz.cpp": "camera",
    "CalibrationFuzz.cpp": "recalibration",
    "ModelFuzz.cpp": "events",
    "WebFuzz.cpp": "web",
}
FUZZ_KIT = {"FuzzMain.cpp", "FuzzTargets.h"}
# Tests and benchmarks of a folder that also use a folder above it, which they
# are judged with. The plug-ins are loaded at run time by the plug-in host, and
# their tests and benchmarks load them the same way, through the host. The
# sky-fit tests draw their star fields from the built-in catalogue. tests/fuzz
# replays every fuzz entry, so it stands with the top layer (None).
TEST_LAYER = {"plugins": "plugin_host", "skyfit": "catalog", "fuzz": None}

INCLUDE = re.compile(r"^\s*#\s*include\b\s*(.*)$")
SPELLED = re.compile(r'^(?:"([^"]+)"|<([^>]+)>)')
VARIABLE = re.compile(r"\$\{([A-Za-z0-9_]+)\}")
# A row of the README's layout table: | `src/<folder>` | what it holds | lower layers it uses |
README_ROW = re.compile(r"^\|\s*`src/([^`/]+)/?`\s*\|[^|]*\|([^|]*)\|")
CUSTOM_COMMAND_KEYWORDS = {"OUTPUT", "COMMAND", "MAIN_DEPENDENCY", "DEPENDS", "BYPRODUCTS", "IMPLICIT_DEPENDS",
                           "WORKING_DIRECTORY", "COMMENT", "DEPFILE", "JOB_POOL", "JOB_SERVER_AWARE", "VERBATIM",
                           "APPEND", "USES_TERMINAL", "COMMAND_EXPAND_LISTS", "DEPENDS_EXPLICIT_ONLY", "CODEGEN"}
# The commands that make a target, the project's wrappers among them, and the keywords of the wrappers' arguments.
TARGET_COMMANDS = {"add_library", "add_executable", "ov_add_library", "ov_add_plugin", "ov_add_test",
                   "ov_add_test_plugin", "ov_add_bench"}
WRAPPER_KEYWORDS = {"SOURCES", "DEPS", "TSAN", "TIMEOUT", "DIR", "OUTPUT_NAME"}
INCLUDE_KEYWORDS = {"SYSTEM", "BEFORE", "AFTER", "PUBLIC", "PRIVATE", "INTERFACE"}
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES",
                 "debug", "optimized", "general"}

# What owns a piece of code: a folder under src/ ("src"), the tests,
# benchmarks or fuzz entries of a folder ("test", with how to name them), or
# the shared kit ("kit", folder None); rank is the highest layer it may use.
Owner = collections.namedtuple("Owner", "kind folder rank what")
KIT = Owner("kit", None, None, "")
# One include line, with the files it may name (none when it names no file in the tree).
Include = collections.namedtuple("Include", "path line text targets")
# One CMake argument and the line it stands on.
Token = collections.namedtuple("Token", "text line")


def read_layers(root):
    """The declared folders, bottom-up, and the faults of the list itself."""
    faults, layers = [], []
    for number, raw in enumerate((root / LAYERS_FILE).read_text().splitlines(), 1):
        name = raw.split("#", 1)[0].strip()
        if not name:
            continue
        if name in layers:
            faults.append(f"{LAYERS_FILE}:{number}: {name} is listed twice")
        else:
            layers.append(name)
    return layers, faults


# ---- CMake files -------------------------------------------------------------

def cmake_commands(text):
    """(name, argument tokens, line) of every command call in a CMake file."""
    commands, i, line = [], 0, 1
    name = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
    while i < len(text):
        char = text[i]
        if char == "#":
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
        elif char == "\n":
            line, i = line + 1, i + 1
        elif char.isalpha() or char == "_":
            word = name.match(text, i)
            j = word.end()
            while j < len(text) and text[j] in " \t":
                j += 1
            if j < len(text) and text[j] == "(":
                tokens, i, end_line = cmake_arguments(text, j + 1, line)
                commands.append((word.group().lower(), tokens, line))
                line = end_line
            else:
                i = j
        else:
            i += 1
    return commands


def cmake_arguments(text, i, line):
    """The tokens of one command's arguments from just after its "(" on."""
    tokens, depth = [], 0
    while i < len(text):
        char = text[i]
        if char == "\n":
            line, i = line + 1, i + 1
        elif char in " \t\r":
            i += 1
        elif char == "#":
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
        elif char == "(":
            depth, i = depth + 1, i + 1
        elif char == ")":
            if depth == 0:
                return tokens, i + 1, line
            depth, i = depth - 1, i + 1
        elif char == '"':
            end = i + 1
            while end < len(text) and text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            tokens.append(Token(text[i + 1:end], line))
            line += text.count("\n", i, end)
            i = end + 1
        else:
            end = i
            while end < len(text) and text[end] not in ' \t\r\n()#"':
                end += 1
            tokens.append(Token(text[i:end], line))
            i = end
    return tokens, i, line


def expand(value, variables):
    """value with its ${...} replaced, or None when it names a variable not known here."""
    while True:
        match = VARIABLE.search(value)
        if not match:
            return value
        if match.group(1) not in variables:
            return None
        value = value[:match.start()] + variables[match.group(1)] + value[match.end():]


def set_variable(tokens, variables):
    """Follows a set() call: the variable takes its values, or is forgotten when one is unknown."""
    if not tokens:
        return
    values = []
    for token in tokens[1:]:
        if token.text in ("CACHE", "PARENT_SCOPE"):
            break
        values.append(expand(token.text, variables))
    if None in values:
        variables.pop(tokens[0].text, None)
    else:
        variables[tokens[0].text] = ";".join(values)


def section(tokens, keyword, keywords):
    """The tokens after keyword up to the next of keywords."""
    taken, inside = [], False
    for token in tokens:
        if token.text in keywords:
            inside = token.text == keyword
        elif inside:
            taken.append(token)
    return taken


class Build:
    """What the CMake files say about the build: include folders, generated files, libraries and their links."""

    def __init__(self, root, build_dir):
        self.root = root
        self.build_dir = build_dir
        self.include_folders = []         # in the order the CMake files name them
        self.generated = {}               # generated file -> CMakeLists.txt that makes it
        self.libraries = {}               # target -> CMakeLists.txt that defines it
        self.links = []                   # (CMakeLists.txt, target, linked token)
        top = {"PROJECT_SOURCE_DIR": str(root), "CMAKE_SOURCE_DIR": str(root), "CMAKE_BINARY_DIR": str(build_dir),
               "CMAKE_CURRENT_SOURCE_DIR": str(root), "CMAKE_CURRENT_BINARY_DIR": str(build_dir)}
        # The top file and its modules set what every folder sees (OV_SOURCE_ROOT).
        for path in [root / "CMakeLists.txt"] + sorted((root / "cmake").glob("*.cmake")):
            if path.is_file():
                self.read(path, top)
        for folder in CODE_FOLDERS:
            self.walk(root / folder, top)

    def walk(self, directory, inherited):
        """Reads directory's CMakeLists.txt, then those below it with what it sets."""
        if not directory.is_dir():
            return
        variables = dict(inherited)
        lists = directory / "CMakeLists.txt"
        if lists.is_file():
            relative = directory.relative_to(self.root)
            variables.update(CMAKE_CURRENT_SOURCE_DIR=str(directory),
                             CMAKE_CURRENT_BINARY_DIR=os.path.join(self.build_dir, relative))
            self.read(lists, variables)
        for sub in sorted(p for p in directory.iterdir() if p.is_dir()):
            self.walk(sub, variables)

    def read(self, lists, variables):
        """Takes in one CMake file's include folders, generated files, targets and links."""
        here = variables["CMAKE_CURRENT_BINARY_DIR"]
        for name, tokens, line in cmake_commands(lists.read_text(errors="replace")):
            args = [t.text for t in tokens]
            if name == "set":
                set_variable(tokens, variables)
            elif name == "target_include_directories":
                for token in tokens[1:]:
                    folder = expand(token.text, variables)
                    if folder and token.text not in INCLUDE_KEYWORDS and "$<" not in folder:
                        folder = os.path.normpath(os.path.join(lists.parent, folder))
                        if folder not in self.include_folders:
                            self.include_folders.append(folder)
            elif name == "add_custom_command" and "OUTPUT" in args:
                for token in section(tokens, "OUTPUT", CUSTOM_COMMAND_KEYWORDS):
                    self.add_generated(token.text, variables, here, lists)
            elif name == "configure_file" and len(tokens) >= 2:
                self.add_generated(tokens[1].text, variables, here, lists)
            elif name in TARGET_COMMANDS and tokens:
                target = expand(tokens[0].text, variables)
                if target:
                    self.libraries.setdefault(target, lists)
                    self.links += [(lists, target, t) for t in section(tokens, "DEPS", WRAPPER_KEYWORDS)]
            elif name == "target_link_libraries" and tokens:
                target = expand(tokens[0].text, variables)
                if target:
                    self.links += [(lists, target, t) for t in tokens[1:] if t.text not in LINK_KEYWORDS]

    def add_generated(self, output, variables, here, lists):
        """Notes a file the build makes; a relative path is one in the folder's build directory."""
        path = expand(output, variables)
        if path:
            self.generated[os.path.normpath(os.path.join(here, path))] = lists


# ---- Who owns what -----------------------------------------------------------

class Tree:
    """The project's code: who owns each file, and what each include names."""

    def __init__(self, root, build_dir, layers):
        self.root = str(root)
        self.build = Build(root, build_dir)
        self.rank = {name: i for i, name in enumerate(layers)}
        self.layers = layers
        self.faults = []
        self.stray = set()
        self.known = {}  # path -> whether it is a file of the project's code

    def display(self, path):
        """path as the reports show it: from the build directory (which may lie in the root), or from the root."""
        for base, prefix in ((str(self.build.build_dir), "<build>/"), (self.root, "")):
            if path.startswith(base + os.sep):
                return prefix + os.path.relpath(path, base)
        return path

    def owner(self, path):
        """Who owns path, or None for a file outside the project's code."""
        if path in self.build.generated:
            return self.owner(str(self.build.generated[path]))
        relative = self.display(path)
        parts = relative.split("/")
        if relative.startswith("<build>/") or parts[0] not in CODE_FOLDERS:
            return None
        if any(relative == kit or relative.startswith(kit + "/") for kit in KITS):
            return KIT
        top, rest = parts[0], parts[1:]
        if top == "src":
            return Owner("src", rest[0], self.rank.get(rest[0]), "") if len(rest) > 1 else KIT
        if top == "fuzz":
            name = rest[-1]
            if name in FUZZ_ENTRIES and len(rest) == 1:
                return self.test(FUZZ_ENTRIES[name], "a fuzz entry of")
            if name in FUZZ_KIT or name == "CMakeLists.txt":
                return KIT
            return self.stray_file("fuzz/" + "/".join(rest), "a fuzz entry of no folder: "
                                   "add it to FUZZ_ENTRIES in tools/check_layers.py")
        if len(rest) < 2:  # tests/CMakeLists.txt, bench/BenchUtil.h
            return KIT
        what = "a test of" if top == "tests" else "a benchmark of"
        if rest[0] in self.rank or rest[0] in TEST_LAYER:
            return self.test(rest[0], what)
        return self.stray_file(f"{top}/{rest[0]}", f"a folder of no layer: name it after a folder under src/, "
                                                  f"or declare it in tools/check_layers.py")

    def test(self, folder, what):
        """The owner of the tests, benchmarks or fuzz entries of folder."""
        ranks = [self.rank.get(folder, -1)]
        if folder in TEST_LAYER:
            also = TEST_LAYER[folder]
            ranks.append(self.rank.get(also, -1) if also else len(self.layers) - 1)
        return Owner("test", folder, max(ranks), what)

    def stray_file(self, name, why):
        if name not in self.stray:
            self.stray.add(name)
            self.faults.append(f"{name}: {why}")
        return KIT

    def is_code(self, path):
        if path not in self.known:
            self.known[path] = path in self.build.generated or (os.path.isfile(path) and self.owner(path) is not None)
        return self.known[path]

    def resolve(self, path, spelled, quoted):
        """The files an include may name: next to the including file, else in the include folders."""
        if quoted:
            beside = os.path.normpath(os.path.join(os.path.dirname(path), spelled))
            if self.is_code(beside):
                return [beside]
        found = []
        for folder in self.build.include_folders:
            candidate = os.path.normpath(os.path.join(folder, spelled))
            if candidate not in found and self.is_code(candidate):
                found.append(candidate)
        return found

    def sources(self):
        """Every source file of the project, and the generated ones the build directory holds."""
        for folder in CODE_FOLDERS:
            for path in sorted((pathlib.Path(self.root) / folder).rglob("*")):
                if path.is_file() and path.suffix in SOURCE_SUFFIXES:
                    yield str(path)
        for path in sorted(self.build.generated):
            if os.path.isfile(path) and pathlib.Path(path).suffix in SOURCE_SUFFIXES:
                yield path

    def includes(self):
        """Every project include of every source, resolved; faults for those that name nothing."""
        found = collections.defaultdict(list)
        for path in self.sources():
            self.owner(path)  # names test code of no folder, whether it includes anything or not
            with open(path, errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    include = Include(path, number, line.strip(), [])
                    spelled = SPELLED.match(match.group(1))
                    where = f"{self.display(path)}:{number}: {include.text}"
                    if not spelled:
                        self.faults.append(f"{where}: an include through a macro; name the header, "
                                           f"so that the layers can be checked")
                        continue
                    quoted = spelled.group(1) is not None
                    include.targets.extend(self.resolve(path, spelled.group(1) or spelled.group(2), quoted))
                    if include.targets:
                        found[path].append(include)
                    elif quoted:
                        self.faults.append(f"{where}: names no file of the project (looked beside the file "
                                           f"and in the include folders); include another project's headers "
                                           f"with <...>")
        return found


# ---- The checks --------------------------------------------------------------

def cycle_through(edges, start, goal):
    """The folders on a shortest include path from start to goal, or None."""
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        folder = queue.popleft()
        if folder == goal:
            path = []
            while folder is not None:
                path.append(folder)
                folder = previous[folder]
            return path[::-1]
        for after in sorted(edges[folder]):
            if after not in previous:
                previous[after] = folder
                queue.append(after)
    return None


class Reach:
    """The highest folder a kit file reaches through its includes, and the include that reaches it."""

    def __init__(self, tree, includes):
        self.tree, self.includes, self.known = tree, includes, {}

    def of(self, path, seen=None):
        """(rank, folder, where) for path, or None when it reaches no folder."""
        owner = self.tree.owner(path)
        if owner.kind != "kit":
            return (-1 if owner.rank is None else owner.rank), owner.folder, None
        if path in self.known:
            return self.known[path]
        first = seen is None
        seen = set() if first else seen
        if path in seen:
            return None  # a kit include cycle: the file's own walk covers what it reaches
        seen.add(path)
        best = None
        for include in self.includes.get(path, []):
            for target in include.targets:
                reached = self.of(target, seen)
                if reached and (best is None or reached[0] > best[0]):
                    where = reached[2] or f"{self.tree.display(include.path)}:{include.line}"
                    best = (reached[0], reached[1], where)
        if first:  # a walk begun inside another may have left out what that one covers
            self.known[path] = best
        return best


def check_includes(tree, includes):
    """Faults of includes that reach above what their file may use; the src/ folder edges and their count."""
    faults, upward, edges, between, checked = [], [], collections.defaultdict(set), 0, 0
    reach = Reach(tree, includes)
    for path in sorted(includes):
        source = tree.owner(path)
        if source.kind == "kit":
            continue
        for include in includes[path]:
            where = f"{tree.display(path)}:{include.line}: {include.text}"
            checked += 1
            for target in include.targets:
                if source.kind == "src" and tree.owner(target).kind != "src":
                    faults.append(f"{where}: src/ may not include {tree.display(target)}, code outside src/")
                    continue
                reached = reach.of(target)
                if reached is None or reached[1] == source.folder:
                    continue
                rank, folder, via = reached
                if source.kind == "src":
                    edges[source.folder].add(folder)
                    between += 1
                if source.rank is not None and folder in tree.rank and rank > source.rank:
                    upward.append((where, source, folder, via))
    for where, source, folder, via in upward:
        who = source.folder if source.kind == "src" else f"{source.what} {source.folder}"
        if via is None:
            fault = f"{where}: {who} may not include {folder}, a layer above it"
        else:
            fault = f"{where}: {who} may not include it: it reaches {folder} ({via}), a layer above {source.folder}"
        cycle = cycle_through(edges, folder, source.folder) if source.kind == "src" else None
        if cycle:
            fault += f" (folder cycle: {source.folder} -> {' -> '.join(cycle)})"
        faults.append(fault)
    return faults, edges, between, checked


def check_links(tree):
    """Faults of libraries and programs that link a library of src/ above what they may use."""
    faults, count = [], 0
    libraries = tree.build.libraries
    if not libraries:
        return faults, count
    names = re.compile(r"(?<![A-Za-z0-9_:])(" + "|".join(map(re.escape, sorted(libraries, key=len, reverse=True)))
                       + r")(?![A-Za-z0-9_:])")
    for lists, target, token in tree.build.links:
        source = tree.owner(str(lists))
        if source is None or source.rank is None:
            continue
        for linked in names.findall(token.text):
            owner = tree.owner(str(libraries[linked]))
            if owner is None or owner.kind != "src" or owner.folder == source.folder:
                continue
            count += 1
            if owner.rank is not None and owner.rank > source.rank:
                who = source.folder if source.kind == "src" else f"{source.what} {source.folder}"
                faults.append(f"{tree.display(str(lists))}:{token.line}: {target} links {linked} "
                              f"(src/{owner.folder}): {who} may not link {owner.folder}, a layer above it")
    return faults, count


def check(root, build_dir=None):
    faults = []
    layers, list_faults = read_layers(root)
    faults += list_faults
    folders = {p.name for p in (root / "src").iterdir() if p.is_dir()}
    for name in sorted(folders - set(layers)):
        faults.append(f"src/{name}: folder missing from {LAYERS_FILE}")
    for name in layers:
        if name not in folders:
            faults.append(f"{LAYERS_FILE}: {name} is listed but there is no folder src/{name}")

    tree = Tree(root, build_dir or root / "<build>", layers)
    includes = tree.includes()
    include_faults, edges, between, checked = check_includes(tree, includes)
    link_faults, links = check_links(tree)
    faults += tree.faults + include_faults + link_faults

    readme = root / "README.md"
    if readme.exists():
        faults += check_readme(readme, layers, edges)
    return faults, f"{len(layers)} folders, {between} includes between folders, all downward; " \
                   f"{links} links between folders; {checked} includes of src/, tests, benchmarks and fuzz " \
                   f"entries resolved"


def check_readme(readme, layers, edges):
    """The layout table names the layers in order, each with the layers it uses."""
    rows = [m for m in map(README_ROW.match, readme.read_text().splitlines()) if m]
    listed = [row.group(1) for row in rows]
    if listed != layers:
        return [f"README.md: the layout table lists the src/ folders {', '.join(listed) or 'nothing'}; "
                f"{LAYERS_FILE} has {', '.join(layers)}"]
    faults = []
    for row in rows:
        folder = row.group(1)
        # "none", or folder names separated by commas, each perhaps with a note in brackets.
        named = {re.sub(r"\(.*?\)", "", word).strip() for word in row.group(2).split(",")} - {"none", ""}
        if named != edges[folder]:
            uses = ", ".join(sorted(edges[folder])) or "none"
            faults.append(f"README.md: the layout table's row of src/{folder} names the layers it uses as "
                          f"{row.group(2).strip()}; its includes use {uses}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent,
                        help="project root holding src/ (default: this script's project)")
    parser.add_argument("--build", type=pathlib.Path,
                        help="build directory whose generated files are read too (default: none)")
    args = parser.parse_args()
    if args.build and not args.build.is_dir():
        parser.error(f"no build directory {args.build}")
    root = args.root.resolve()
    faults, summary = check(root, args.build.resolve() if args.build else None)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layers: {len(faults)} fault(s); the order is declared in {LAYERS_FILE}")
        return 1
    print(f"layers: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
