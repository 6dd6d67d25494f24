/*
 * Turns a connection's media type into a row layout and frame time, refusing what it cannot
 * describe. The result is stored last, so a refused type leaves the caller's struct untouched.
 */
#include "host/graph/video_format.h"

#include <cstdint>
#include <cstring>

#include "dshow/guids.h"

namespace vxqt::host {

HRESULT ReadRgb32Format(const CMediaType& mt, Rgb32Format* out) {
  if (mt.majortype != MEDIATYPE_Video || mt.subtype != MEDIASUBTYPE_RGB32 || mt.formattype != FORMAT_VideoInfo)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (!mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER)) return VFW_E_TYPE_NOT_ACCEPTED;
  VIDEOINFOHEADER vih;
  std::memcpy(&vih, mt.pbFormat, sizeof vih);
  const BITMAPINFOHEADER& bi = vih.bmiHeader;
  // INT32_MIN is refused because negating it below would overflow.
  if (bi.biBitCount != 32 || bi.biWidth <= 0 || bi.biHeight == 0 || bi.biHeight == INT32_MIN)
    return VFW_E_TYPE_NOT_ACCEPTED;
  Rgb32Format format;
  format.layout.width = bi.biWidth;
  // A negative height means rows stored top down: -480 gives height 480 and bottomUp false.
  format.layout.height = bi.biHeight > 0 ? bi.biHeight : -bi.biHeight;
  format.layout.bottomUp = bi.biHeight > 0;
  format.layout.stride = DIBWIDTHBYTES(bi);
  format.avgTimePerFrame = vih.AvgTimePerFrame > 0 ? vih.AvgTimePerFrame : 0;
  if (format.layout.FrameBytes() == 0) return VFW_E_TYPE_NOT_ACCEPTED;
  if (out) *out = format;
  return S_OK;
}

}  // namespace vxqt::host
