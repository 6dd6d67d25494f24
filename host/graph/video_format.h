// What a sink needs of an RGB32 video connection: the rows' layout in memory
// and the frame time the format gives. One reading for every video sink, so
// they accept and lay out the same formats.
#pragma once

#include "dshow/mtype.h"
#include "host/files/png_writer.h"

namespace vxqt::host {

struct Rgb32Format {
  FrameLayout layout;
  REFERENCE_TIME avgTimePerFrame = 0;  // 0 when the format does not say
};

// S_OK with *out filled for an RGB32 VIDEOINFOHEADER type whose layout is
// usable; VFW_E_TYPE_NOT_ACCEPTED for anything else.
HRESULT ReadRgb32Format(const CMediaType& mt, Rgb32Format* out);

}  // namespace vxqt::host
