#!/usr/bin/env python3
"""Checks that the folders under src/ stay layers.

src/layers.txt lists the folders under src/ bottom-up, one a line. A file may
include headers of its own folder and of the folders listed before it; an
include of a folder listed after it breaks the layering and is reported with
its file and line (and, when the folders now reach each other, the cycle it
closes). Every folder under src/ has to be listed, and the README's layout
table has to name the same folders in the same order, each with the lower
layers its includes use.

Usage: check_layers.py [--root <project root>]
Exit status 0 when the tree is layered, 1 with one line per fault otherwise.
"""

import argparse
import collections
import pathlib
import re
import sys

LAYERS_FILE = pathlib.Path("src") / "layers.txt"
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".in", ".S"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
# A row of the README's layout table: | `src/<folder>` | what it holds | lower layers it uses |
README_ROW = re.compile(r"^\|\s*`src/([^`/]+)/?`\s*\|[^|]*\|([^|]*)\|")

# One include of another folder: where it stands and what it names.
Include = collections.namedtuple("Include", "path line text source target")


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


def folder_includes(root, folders):
    """Every include line under src/ that names another folder under src/."""
    found = []
    for path in sorted((root / "src").rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        relative = path.relative_to(root)
        source = relative.parts[1]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue
            target = match.group(1).split("/", 1)[0]
            if target in folders and target != source:
                found.append(Include(relative, number, line.strip(), source, target))
    return found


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


def check(root):
    faults = []
    layers, list_faults = read_layers(root)
    faults += list_faults
    folders = {p.name for p in (root / "src").iterdir() if p.is_dir()}
    for name in sorted(folders - set(layers)):
        faults.append(f"src/{name}: folder missing from {LAYERS_FILE}")
    for name in layers:
        if name not in folders:
            faults.append(f"{LAYERS_FILE}: {name} is listed but there is no folder src/{name}")

    rank = {name: i for i, name in enumerate(layers)}
    includes = folder_includes(root, folders)
    edges = collections.defaultdict(set)
    for inc in includes:
        edges[inc.source].add(inc.target)
    for inc in includes:
        if inc.source not in rank or inc.target not in rank or rank[inc.target] < rank[inc.source]:
            continue
        fault = f"{inc.path}:{inc.line}: {inc.text}: {inc.source} may not include {inc.target}, a layer above it"
        cycle = cycle_through(edges, inc.target, inc.source)
        if cycle:
            fault += f" (folder cycle: {inc.source} -> {' -> '.join(cycle)})"
        faults.append(fault)

    readme = root / "README.md"
    if readme.exists():
        faults += check_readme(readme, layers, edges)
    return faults, len(layers), len(includes)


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
    root = parser.parse_args().root
    faults, layer_count, include_count = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layers: {len(faults)} fault(s); the order is declared in {LAYERS_FILE}")
        return 1
    print(f"layers: {layer_count} folders, {include_count} includes between folders, all downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
