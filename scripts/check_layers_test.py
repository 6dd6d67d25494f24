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
    "host/files/wav_writer.cpp": '#include "host/files/byte_order.h"\n',
    "host/graph/graph.cpp": '#include "qtsrc/IQTSrc.h"\n#include <libavcodec/avcodec.h>\n',
    "host/graph/sinks.cpp": '#include "host/graph/graph.h"\n#include "host/files/wav_writer.h"\n',
    "host/play/renderer.cpp": '#include "host/graph/graph.h"\n',
    "host/tool/play.cpp": '#include "host/play/renderer.h"\n#include "host/files/wav_writer.h"\n',
    "host/tests/graph_test.cpp": '#include "filter/CQTSrcFilter.h"\n#include "host/tool/tool.h"\n'
                                 '#include "testsupport/env.h"\n',
    "quicktime/engine/model.h": '#include "platform/types.h"\n',
    "quicktime/engine/parse/box.cpp": '#include "quicktime/engine/core/reader.h"\n'
                                      '#include "quicktime/engine/model.h"\n',
    "quicktime/engine/decode/video.cpp": '#include "quicktime/engine/parse/box.h"\n',
    "quicktime/engine/api/api_movie.cpp": '#include "quicktime/engine/decode/video.h"\n'
                                          '#include "quicktime/engine_api.h"\n',
    "quicktime/client/client.cpp": '#include "quicktime/engine_api.h"\n',
    "reliability/stress.cpp": '#include "host/graph/graph.h"\n#include "movie/CQTMovie.h"\n',
    "build/generated.cpp": '#include "host/graph/graph.h"\n',  # build folders are not read
}

# (what the case shows, the file added to the clean tree, its text, the line
# of the report that names the fault).
FAULTS = [
    ("an include one layer up", "platform/sync.h", '#pragma once\n#include "dshow/streams.h"\n',
     "platform/sync.h:2: platform/ may not include dshow/streams.h"),
    ("a host reaching into the system", "host/tool/info.cpp", '#include "movie/CQTMovie.h"\n',
     "host/tool/info.cpp:1: host/ may not include movie/CQTMovie.h"),
    ("a sink on the player", "host/graph/sinks.h", '#include "host/play/renderer.h"\n',
     "host/graph/sinks.h:1: host/graph/ may not include host/play/renderer.h"
     " (host/graph/ may include: host/files/)"),
    ("a file format on the graph", "host/files/png_writer.cpp", '#include "host/graph/graph.h"\n',
     "host/files/png_writer.cpp:1: host/files/ may not include host/graph/graph.h"),
    ("the player on the command", "host/play/keys.cpp", '#include "host/tool/tool.h"\n',
     "host/play/keys.cpp:1: host/play/ may not include host/tool/tool.h"),
    ("the parser on the decoders", "quicktime/engine/parse/esds.cpp",
     '#include "quicktime/engine/decode/codec_map.h"\n',
     "quicktime/engine/parse/esds.cpp:1: quicktime/engine/parse/ may not include "
     "quicktime/engine/decode/codec_map.h"),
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
    ("the decoders on the engine's boundary", "quicktime/engine/decode/sound.cpp",
     '#include "quicktime/engine/api/barrier.h"\n',
     "quicktime/engine/decode/sound.cpp:1: quicktime/engine/decode/ may not include "
     "quicktime/engine/api/barrier.h"),
    ("the calling table outside the client and the boundary", "quicktime/engine/core/model.cpp",
     '#include "quicktime/engine_api.h"\n',
     "quicktime/engine/core/model.cpp:1: only quicktime/client/ and quicktime/engine/api/ may include "
     "quicktime/engine_api.h"),
    ("the calling table in the movie object", "movie/open.cpp", '#include "quicktime/engine_api.h"\n',
     "movie/open.cpp:1: only quicktime/client/ and quicktime/engine/api/ may include quicktime/engine_api.h"),
    ("a quoted include of no layer", "host/graph/sinks.cpp", '#include "gui/window.h"\n',
     "host/graph/sinks.cpp:1: includes gui/window.h, which is in no layer"),
]


def main(argv):
    faults = [(what, {rel: text}, expected) for what, rel, text, expected in FAULTS]
    return run_cases("check_layers_test", argv[1], CLEAN, faults)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
