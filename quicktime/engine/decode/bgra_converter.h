// Pixel conversion of decoded pictures to 32-bit BGRA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quicktime/engine/decode/ffmpeg_ptr.h"

namespace vxqt::engine::decode {

// Pixel conversion to 32-bit BGRA with libswscale, reusing its context.
class BgraConverter {
 public:
  // Writes `frame` scaled to width × height into rows of `rowBytes` bytes, top
  // first (negative: each row below the one before in memory, `dst` the top row).
  bool Convert(const AVFrame* frame, uint8_t* dst, int width, int height, int rowBytes);

 private:
  bool Configure(const AVFrame* frame, AVPixelFormat format, int width, int height);
  bool ConvertThreaded(const AVFrame* frame, uint8_t* dst, int width, int height, int rowBytes);

  SwsPtr m_sws;
  int m_srcW = 0, m_srcH = 0, m_srcFormat = -1, m_dstW = 0, m_dstH = 0;
  int m_colorspace = -1, m_range = -1;
  int m_threads = 1;  // libswscale's slice threads for this size
  // The caller's pixels as a frame libswscale's threaded entry writes into:
  // made again only when the memory or its shape changes.
  FramePtr m_target;
  const uint8_t* m_targetPixels = nullptr;
  int m_targetRowBytes = 0;
  struct AvFree {
    void operator()(uint8_t* p) const { av_free(p); }
  };
  std::unique_ptr<uint8_t, AvFree> m_scratch;
  size_t m_scratchSize = 0;
};

}  // namespace vxqt::engine::decode
