#!/usr/bin/env python3
"""Checks that every C and C++ source file of the tree is named in a
CMakeLists.txt of its folder or of a folder above it.

    scripts/check_sources.py [ROOT]

Sources are listed by hand, so a file added without its line would silently
drop out of the build (a test file: its tests would never run). A file counts
as named when its name without the suffix stands as a word in one of those
CMakeLists.txt files ("seek.cpp", "tests/seek.cpp", or a target name the file
is made from, as fuzz/ does), outside comments. Build folders and hidden ones
are left out.
Prints one line a file not named and exits 1 when there is any, else 0.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp")


def skipped(folder):
    return folder.startswith(".") or folder.startswith("build")


def check_tree(root):
    root = os.path.abspath(root)
    lists = {}  # folder -> text of its CMakeLists.txt
    missing = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not skipped(d))
        if "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                # Comments do not list anything.
                lists[folder] = "\n".join(line.split("#", 1)[0] for line in f)
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not skipped(d))
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            stem = re.escape(os.path.splitext(name)[0])
            word = re.compile(r"(?<![\w.-])" + stem + r"(?![\w-])")
            here, named = folder, False
            while not named:
                named = here in lists and word.search(lists[here]) is not None
                if here == root:
                    break
                here = os.path.dirname(here)
            if not named:
                missing.append(os.path.relpath(os.path.join(folder, name), root))
    return missing


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    missing = check_tree(root)
    for m in missing:
        print(f"{m}: named in no CMakeLists.txt of its folder or above it")
    if missing:
        print(f"check_sources: {len(missing)} source(s) outside the build", file=sys.stderr)
        return 1
    print("check_sources: every source is listed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
