#!/usr/bin/env python3
"""Runs check_layers.py on small trees made here: a tree whose includes all
point down passes, and each kind of forbidden include fails, naming the file
and line.

    scripts/check_layers_test.py path/to/check_layers.py
"""
import sys

from checker_cases import run_cases

# A tree of one file a layer, each including the layer below it, with the
# test-side code that may include anything.
CLEAN = {
    "platform/types.h": "#pragma once\n#include <cstdint>\n",
    "dshow/streams.h": '#include "platform/types.h"\n',
    "quicktime/QuickTime.h": '#include "dshow/streams.h"\n',
    "qtsrc/IQTSrc.h": '#include "platform/types.h"\n',
    "movie/CQTMovie.cpp": '#include "quicktime/QuickTime.h"\n#include "qtsrc/IQTSrc.h"\n',
    "filter/CQTSrcFilter.cpp": '#include "video/CQTVideoStream.h"\n#include "movie/CQTMovie.h"\n',
    "video/CQTVideoStream.cpp": '#include "filter/CQTSrcFilter.h"\n',
    "host/graph.cpp": '#include "qtsrc/IQTSrc.h"\n#include <libavcodec/avcodec.h>\n',
    "host/tests/graph_test.cpp": '#include "filter/CQTSrcFilter.h"\n#include "testsupport/env.h"\n',
    "reliability/stress.cpp": '#include "host/graph.h"\n#include "movie/CQTMovie.h"\n',
    "build/generated.cpp": '#include "host/graph.h"\n',  # build folders are not read
}

# (what the case shows, the file added to the clean tree, its text, the line
# of the report that names the fault).
FAULTS = [
    ("an include one layer up", "platform/sync.h", '#pragma once\n#include "dshow/streams.h"\n',
     "platform/sync.h:2: platform/ may not include dshow/streams.h"),
    ("a host reaching into the system", "host/info.cpp", '#include "movie/CQTMovie.h"\n',
     "host/info.cpp:1: host/ may not include movie/CQTMovie.h"),
    ("a pin calling QuickTime", "video/draw.cpp", '#include "quicktime/QuickTime.h"\n',
     "video/draw.cpp:1: video/ may not include quicktime/QuickTime.h"),
    ("the movie object calling out to its filter", "movie/open.cpp", '#include "filter/CQTSrcFilter.h"\n',
     "movie/open.cpp:1: movie/ may not include filter/CQTSrcFilter.h"),
    ("the published interface on more than platform", "qtsrc/QTSrcGuids.h", '#include "dshow/guids.h"\n',
     "qtsrc/QTSrcGuids.h:1: qtsrc/ may not include dshow/guids.h"),
    ("product code on test helpers", "dshow/allocator.cpp", '#include "testsupport/env.h"\n',
     "dshow/allocator.cpp:1: product code includes test-side testsupport/env.h"),
    ("a folder in no layer", "extras/x.cpp", '#include "platform/types.h"\n',
     "extras/x.cpp: the folder extras/ is in no layer"),
    ("a quoted include of no layer", "host/sinks.cpp", '#include "gui/window.h"\n',
     "host/sinks.cpp:1: includes gui/window.h, which is in no layer"),
]


def main(argv):
    faults = [(what, {rel: text}, expected) for what, rel, text, expected in FAULTS]
    return run_cases("check_layers_test", argv[1], CLEAN, faults)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
