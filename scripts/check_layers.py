#!/usr/bin/env python3
"""Checks that each layer of the tree includes only the layers below it.

    scripts/check_layers.py [ROOT]

Reads every C and C++ file below ROOT (default: the tree this script is in),
build folders and hidden ones left out, and takes each #include of a
"folder/..." header as an edge from the file's folder to that folder. Prints
one line a forbidden edge (file:line: what it includes and why it may not)
and exits 1 when there is any, else 0.
"""
import os
import re
import sys

# The system: one library in five folders (see the top CMakeLists.txt).
SYSTEM = ["filter", "video", "audio", "control", "movie"]

# What each product folder may include besides itself. The arrows point
# down: platform <- dshow <- quicktime <- system <- host, with the filter's
# published interface (qtsrc) on platform alone.
ALLOWED = {
    "platform": [],
    "dshow": ["platform"],
    "quicktime": ["dshow", "platform"],
    "qtsrc": ["platform"],
    # The movie object never calls out to the filter or its pins, and it is
    # the only part of the system that calls QuickTime.
    "movie": ["qtsrc", "quicktime", "dshow", "platform"],
    "filter": SYSTEM + ["qtsrc", "dshow", "platform"],
    "video": SYSTEM + ["qtsrc", "dshow", "platform"],
    "audio": SYSTEM + ["qtsrc", "dshow", "platform"],
    "control": SYSTEM + ["qtsrc", "dshow", "platform"],
    "host": ["qtsrc", "dshow", "platform"],
}

# Layers inside a layer, bottom up: a folder may include its own and those
# before it, never one after it. Files of the outer folder that stand in no
# sub-layer (the engine's shared headers) are open to all of them.
SUBLAYERS = {
    "host": ["files", "graph", "play", "tool"],
    "quicktime/engine": ["core", "parse", "decode", "api"],
}

# Headers only some folders may include: the engine's calling table is the
# client's and the engine boundary's business alone.
PRIVATE_HEADERS = {
    "quicktime/engine_api.h": ["quicktime/client/", "quicktime/engine/api/"],
}

# Test-side code may use what it tests, whatever the layer; product code may
# never include it. A layer's own tests/ and bench/ folders are test side.
TEST_SIDE = ["testsupport", "fuzz", "bench", "reliability"]
TEST_SUBFOLDERS = ["tests", "bench"]

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')


def skipped(folder):
    return folder.startswith(".") or folder.startswith("build")


def sublayer(path):
    """(outer folder, the sub-layers in order, this path's index) or None."""
    for outer, order in SUBLAYERS.items():
        prefix = outer + "/"
        if path.startswith(prefix):
            inner = path[len(prefix):].split("/")
            if len(inner) > 1 and inner[0] in order:
                return outer, order, order.index(inner[0])
    return None


def check_sublayers(rel, number, header, problems):
    mine, theirs = sublayer(rel), sublayer(header)
    if not mine or not theirs or mine[0] != theirs[0] or theirs[2] <= mine[2]:
        return
    outer, order, index = mine
    below = ", ".join(f"{outer}/{o}/" for o in order[:index]) or "nothing else"
    problems.append(f"{rel}:{number}: {outer}/{order[index]}/ may not include {header} "
                    f"({outer}/{order[index]}/ may include: {below})")


def check_file(root, path, problems):
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    parts = rel.split("/")
    layer = parts[0]
    test_side = layer in TEST_SIDE or any(p in TEST_SUBFOLDERS for p in parts[1:-1])
    if layer not in ALLOWED and layer not in TEST_SIDE:
        problems.append(f"{rel}: the folder {layer}/ is in no layer (add it to {os.path.basename(__file__)})")
        return
    known = set(ALLOWED) | set(TEST_SIDE)
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(2):
                continue
            header = m.group(2)
            target = header.split("/")[0]
            if target not in known:
                # <libavcodec/avcodec.h> and the like are outside the tree.
                if m.group(1) == '"':
                    problems.append(f"{rel}:{number}: includes {header}, which is in no layer")
                continue
            if test_side:
                continue
            owners = PRIVATE_HEADERS.get(header)
            if owners and not any(rel.startswith(o) for o in owners):
                problems.append(f"{rel}:{number}: only {' and '.join(owners)} may include {header}")
                continue
            if target == layer:
                check_sublayers(rel, number, header, problems)
                continue
            if target in TEST_SIDE:
                problems.append(f"{rel}:{number}: product code includes test-side {header}")
            elif target not in ALLOWED[layer]:
                problems.append(f"{rel}:{number}: {layer}/ may not include {header} "
                                f"({layer}/ may include: {', '.join(ALLOWED[layer]) or 'nothing else'})")


def check_tree(root):
    problems = []
    for top in sorted(os.listdir(root)):
        top_path = os.path.join(root, top)
        if not os.path.isdir(top_path) or skipped(top):
            continue
        for folder, dirs, files in os.walk(top_path):
            dirs[:] = sorted(d for d in dirs if not skipped(d))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    check_file(root, os.path.join(folder, name), problems)
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check_tree(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the layers", file=sys.stderr)
        return 1
    print("check_layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
