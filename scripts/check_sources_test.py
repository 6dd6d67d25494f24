#!/usr/bin/env python3
"""Runs check_sources.py on small trees made here: listed sources pass, and a
source that no CMakeLists.txt of its folder or above names fails, by name.

    scripts/check_sources_test.py path/to/check_sources.py
"""
import sys

from checker_cases import run_cases

CLEAN = {
    "CMakeLists.txt": "add_subdirectory(movie)\nadd_subdirectory(fuzz)\n",
    "movie/CMakeLists.txt": "add_library(m OBJECT open.cpp)\nadd_executable(t tests/open_test.cpp)\n",
    "movie/open.cpp": "",
    "movie/tests/open_test.cpp": "",
    # A target made from a file of its own name.
    "fuzz/CMakeLists.txt": "foreach(name fuzz_open)\n  add_executable(${name} ${name}.cpp)\nendforeach()\n"
                          "# fuzz_seek is still to come\n",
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


def main(argv):
    faults = [(what, {rel: ""}, expected) for what, rel, expected in FAULTS]
    return run_cases("check_sources_test", argv[1], CLEAN, faults)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
