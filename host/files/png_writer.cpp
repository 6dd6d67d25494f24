/*
 * Turns a 32-bit frame in memory into the bytes of a PNG file, and puts byte buffers into files.
 * Encode filters the rows into m_filtered, deflates that into m_deflated and wraps the result as a
 * single IDAT chunk between IHDR and IEND. The two file writers differ in how they open the name,
 * then share one helper that writes and closes.
 */
#include "host/files/png_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "host/files/byte_order.h"
#include "host/files/wav_writer.h"

namespace vxqt::host {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t kFilterSub = 1;
// Speed over size: frames of a whole movie are written.
constexpr int kDeflateLevel = 2;

// The 12 extra bytes are length, type and CRC, 4 each, so an IEND without data takes exactly 12.
// The length counts the data alone, while the CRC covers type and data.
void AppendChunk(std::vector<uint8_t>* out, const char type[4], const uint8_t* data, size_t bytes) {
  size_t at = out->size();
  out->resize(at + 12 + bytes);
  uint8_t* p = out->data() + at;
  PutBe32(p, static_cast<uint32_t>(bytes));
  std::memcpy(p + 4, type, 4);
  if (bytes) std::memcpy(p + 8, data, bytes);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, p + 4, static_cast<uInt>(4 + bytes));
  PutBe32(p + 8 + bytes, static_cast<uint32_t>(crc));
}

}  // namespace

size_t FrameLayout::FrameBytes() const {
  if (width <= 0 || height <= 0) return 0;
  // A pixel takes 4 bytes, so a 16-pixel row needs a stride of at least 64; anything beyond that
  // is padding, which Encode steps over.
  if (stride < static_cast<size_t>(width) * 4) return 0;
  return stride * static_cast<size_t>(height);
}

HRESULT PngEncoder::Encode(const FrameLayout& layout, const uint8_t* pixels, std::vector<uint8_t>* png) {
  if (!pixels || !png || layout.FrameBytes() == 0) return E_INVALIDARG;
  const size_t w = static_cast<size_t>(layout.width);
  const size_t h = static_cast<size_t>(layout.height);
  const size_t rowBytes = 1 + w * 3;
  // An IDAT chunk length is 32-bit; pictures that large are not frames.
  if (rowBytes > std::numeric_limits<uint32_t>::max() / h) return E_INVALIDARG;
  try {
    m_filtered.resize(rowBytes * h);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (size_t y = 0; y < h; ++y) {
    // With 4 rows stored bottom up, output row 0 reads memory row 3 and output row 3 reads memory
    // row 0.
    const size_t memRow = layout.bottomUp ? h - 1 - y : y;
    const uint8_t* src = pixels + memRow * layout.stride;
    uint8_t* dst = m_filtered.data() + y * rowBytes;
    *dst++ = kFilterSub;
    uint8_t prevR = 0, prevG = 0, prevB = 0;
    for (size_t x = 0; x < w; ++x) {
      const uint8_t b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
      // Differences wrap modulo 256: 10 after 250 is stored as 16, and a reader adding 250 gets
      // 266, which is 10 again. The first pixel of a row is stored unchanged because prev starts
      // at 0.
      dst[3 * x] = static_cast<uint8_t>(r - prevR);
      dst[3 * x + 1] = static_cast<uint8_t>(g - prevG);
      dst[3 * x + 2] = static_cast<uint8_t>(b - prevB);
      prevR = r;
      prevG = g;
      prevB = b;
    }
  }
  // This is zlib's worst case, so compress2 cannot run out of room. It then overwrites
  // deflatedBytes with the real length, which must be used from there on because m_deflated keeps
  // the larger size.
  uLongf deflatedBytes = compressBound(static_cast<uLong>(m_filtered.size()));
  try {
    m_deflated.resize(deflatedBytes);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (compress2(m_deflated.data(), &deflatedBytes, m_filtered.data(), static_cast<uLong>(m_filtered.size()),
                kDeflateLevel) != Z_OK)
    return E_FAIL;

  uint8_t ihdr[13];
  PutBe32(ihdr, static_cast<uint32_t>(w));
  PutBe32(ihdr + 4, static_cast<uint32_t>(h));
  ihdr[8] = 8;   // bits per channel
  ihdr[9] = 2;   // RGB
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // not interlaced
  try {
    png->clear();
    png->reserve(8 + 25 + 12 + deflatedBytes + 12);
    png->insert(png->end(), kSignature, kSignature + 8);
    AppendChunk(png, "IHDR", ihdr, sizeof ihdr);
    AppendChunk(png, "IDAT", m_deflated.data(), deflatedBytes);
    AppendChunk(png, "IEND", nullptr, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

namespace {

HRESULT WriteOpened(int fd, const uint8_t* data, size_t bytes);

}  // namespace

HRESULT WriteNewFile(const std::string& path, const uint8_t* data, size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? HRESULT_FROM_WIN32(80) : HresultFromErrno(errno);  // ERROR_FILE_EXISTS
  return WriteOpened(fd, data, bytes);
}

HRESULT WriteWholeFile(const std::string& path, const uint8_t* data, size_t bytes) {
  // O_TRUNC empties an existing file at once, so its old content is gone even if the write then
  // fails.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return HresultFromErrno(errno);
  return WriteOpened(fd, data, bytes);
}

namespace {

HRESULT WriteOpened(int fd, const uint8_t* data, size_t bytes) {
  HRESULT hr = WriteAll(fd, data, bytes);
  // A failed close can be the first report of lost data, so it counts as a failure, but it does
  // not hide an earlier write error.
  if (::close(fd) != 0 && SUCCEEDED(hr)) hr = HresultFromErrno(errno);
  return hr;
}

}  // namespace

}  // namespace vxqt::host
