#!/usr/bin/env python3
"""Runs check_sources.py on small trees made here: listed sources pass, and a
source that no CMakeLists.txt of its folder or above names fails, by name.

    scripts/check_sources_test.py path/to/check_sources.py
"""
import os
import subprocess
import sys
import tempfile

CLEAN = {
    "CMakeLists.txt": "add_subdirectory(movie)\nadd_subdirectory(fuzz)\n",
    "movie/CMakeLists.txt": "add_library(m OBJECT open.cpp)\nadd_executable(t tests/open_test.cpp)\n",
    "movie/open.cpp": "",
    "movie/tests/open_test.cpp": "",
    # A target made from a file of its own name.
    "fuzz/CMakeLists.txt": "foreach(name fuzz_open)\n  add_executable(${name} ${name}.cpp)\nendforeach()\n",
    "fuzz/fuzz_open.cpp": "",
    "build/CMakeFiles/generated.cpp": "",  # build folders are not read
}

# (what the case shows, the file added, the line that names it).
FAULTS = [
    ("a source its folder does not list", "movie/seek.cpp", "movie/seek.cpp: named in no CMakeLists.txt"),
    ("a test file left out", "movie/tests/seek_test.cpp", "movie/tests/seek_test.cpp: named in no CMakeLists.txt"),
    ("a name that only a longer one contains", "movie/pen.cpp", "movie/pen.cpp: named in no CMakeLists.txt"),
    ("a source named only in a comment", "fuzz/fuzz_seek.cpp", "fuzz/fuzz_seek.cpp: named in no CMakeLists.txt"),
]


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run(checker, root):
    done = subprocess.run([sys.executable, checker, root], capture_output=True, text=True)
    return done.returncode, done.stdout


def main(argv):
    checker = argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, CLEAN)
        code, out = run(checker, root)
        if code != 0:
            failures.append(f"the clean tree fails ({code}):\n{out}")
    for what, rel, expected in FAULTS:
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            make_tree(root, {rel: ""})
            with open(os.path.join(root, "fuzz/CMakeLists.txt"), "a") as f:
                f.write("# fuzz_seek is still to come\n")
            code, out = run(checker, root)
            if code != 1 or expected not in out or len(out.strip().splitlines()) != 1:
                failures.append(f"{what}: exit {code}, expected one line starting {expected!r}, got:\n{out}")
    for f in failures:
        print("FAIL", f)
    print(f"check_sources_test: {1 + len(FAULTS) - len(failures)} of {1 + len(FAULTS)} cases hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
