/*
 * Turns a wave format block and a run of sample bytes into a WAV file. Open settles the format
 * chunk, the header length and whether the target takes writes at an offset. On such a file Append
 * puts samples behind the header at an absolute position and UpdateSizes then writes the whole
 * header again at offset 0, which works because its length never changes with the data size. On a
 * pipe the header goes out once and the bytes follow in order. m_dataBytes is the shared count
 * that both the next write position and the sizes come from.
 */
#include "host/files/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "host/files/byte_order.h"

namespace vxqt::host {

namespace {

constexpr size_t kDs64Body = 28;  // riff size 8, data size 8, sample count 8, table length 4
constexpr uint16_t kWaveFormatPcm = 1;

// pwrite leaves the file position alone, so the caller names an absolute offset, which advances
// along with the data after a short write.
HRESULT WriteAll(int fd, const uint8_t* data, size_t bytes, uint64_t offset) {
  while (bytes > 0) {
    ssize_t n = pwrite(fd, data, bytes, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return HresultFromErrno(errno);
    }
    // Without this a write that makes no progress would loop forever; it is reported as a full
    // disk.
    if (n == 0) return HresultFromErrno(ENOSPC);
    data += n;
    bytes -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return S_OK;
}

}  // namespace

HRESULT HresultFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
      return E_ACCESSDENIED;
    case ENOMEM:
      return E_OUTOFMEMORY;
    case ENOSPC:
      return HRESULT_FROM_WIN32(112);  // ERROR_DISK_FULL
    default:
      return E_FAIL;
  }
}

HRESULT WriteAll(int fd, const uint8_t* data, size_t bytes) {
  while (bytes > 0) {
    ssize_t n = ::write(fd, data, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HresultFromErrno(errno);
    }
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return S_OK;
}

std::vector<uint8_t> WaveFormatChunkBody(const uint8_t* format, size_t formatBytes) {
  if (!format || formatBytes < 16) return {};
  uint16_t tag = GetLe16(format);
  // The extra size sits at bytes 16 and 17, so a 16-byte block counts as having none.
  size_t extra = formatBytes >= 18 ? GetLe16(format + 16) : 0;
  if (tag == kWaveFormatPcm && extra == 0) return std::vector<uint8_t>(format, format + 16);
  if (formatBytes < 18) return {};
  // A cbSize that claims more than the block holds is cut to what is there.
  if (extra > formatBytes - 18) extra = formatBytes - 18;
  std::vector<uint8_t> body(format, format + 18 + extra);
  // The size field must match the cut: a 40-byte block claiming 30 extra bytes is written with 22.
  PutLe16(body.data() + 16, static_cast<uint16_t>(extra));
  return body;
}

// The RIFF size leaves out its own first 8 bytes but counts the pad byte. With an 80-byte header,
// 4294967222 data bytes still fit; one more is odd, gains a pad byte and reaches 4294967296, so it
// needs RF64.
bool NeedsRf64(size_t headerBytes, uint64_t dataBytes) {
  uint64_t riff = static_cast<uint64_t>(headerBytes) - 8 + dataBytes + (dataBytes & 1);
  return riff > std::numeric_limits<uint32_t>::max();
}

std::vector<uint8_t> BuildWavHeader(const std::vector<uint8_t>& fmtBody, uint64_t dataBytes,
                                    uint32_t blockAlign) {
  // Chunks start at even offsets, so an odd body gets a zero byte behind it that its size field
  // does not count. A 16-byte body makes an 80-byte header.
  const size_t fmtPadded = fmtBody.size() + (fmtBody.size() & 1);
  const size_t headerBytes = 12 + (8 + kDs64Body) + (8 + fmtPadded) + 8;
  std::vector<uint8_t> h(headerBytes, 0);
  uint8_t* p = h.data();
  const bool rf64 = NeedsRf64(headerBytes, dataBytes);
  const uint64_t riff = static_cast<uint64_t>(headerBytes) - 8 + dataBytes + (dataBytes & 1);

  std::memcpy(p, rf64 ? "RF64" : "RIFF", 4);
  PutLe32(p + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riff));
  std::memcpy(p + 8, "WAVE", 4);
  p += 12;

  std::memcpy(p, rf64 ? "ds64" : "JUNK", 4);
  PutLe32(p + 4, kDs64Body);
  if (rf64) {
    PutLe64(p + 8, riff);
    PutLe64(p + 16, dataBytes);
    PutLe64(p + 24, blockAlign ? dataBytes / blockAlign : 0);
    PutLe32(p + 32, 0);  // no table of other chunk sizes
  }
  p += 8 + kDs64Body;

  std::memcpy(p, "fmt ", 4);
  PutLe32(p + 4, static_cast<uint32_t>(fmtBody.size()));
  std::memcpy(p + 8, fmtBody.data(), fmtBody.size());
  p += 8 + fmtPadded;

  std::memcpy(p, "data", 4);
  PutLe32(p + 4, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(dataBytes));
  return h;
}

WavFileWriter::~WavFileWriter() { Close(); }

HRESULT WavFileWriter::Open(const std::string& path, const uint8_t* format, size_t formatBytes) {
  Close();
  std::vector<uint8_t> body = WaveFormatChunkBody(format, formatBytes);
  // Checked before the file is opened, so a bad format does not truncate an existing file.
  if (body.empty()) return VFW_E_INVALIDMEDIATYPE;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return HresultFromErrno(errno);
  m_fd = fd;
  m_path = path;
  m_fmtBody = std::move(body);
  m_blockAlign = GetLe16(m_fmtBody.data() + 12);
  m_dataBytes = 0;
  m_headerBytes = BuildWavHeader(m_fmtBody, 0, m_blockAlign).size();
  // A pipe or a terminal cannot be written at an offset: the header goes
  // out once, saying the length is not known, and the data follows it.
  m_streaming = ::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE;
  HRESULT hr = m_streaming ? WriteAll(m_fd, StreamingHeader().data(), m_headerBytes) : UpdateSizes();
  if (FAILED(hr)) {
    ::close(m_fd);
    m_fd = -1;
  }
  return hr;
}

std::vector<uint8_t> WavFileWriter::StreamingHeader() const {
  std::vector<uint8_t> h = BuildWavHeader(m_fmtBody, 0, m_blockAlign);
  PutLe32(h.data() + 4, 0xFFFFFFFFu);             // RIFF size: to the end of the stream
  // The data size is the last field of the header, hence its final four bytes.
  PutLe32(h.data() + h.size() - 4, 0xFFFFFFFFu);  // data size likewise
  return h;
}

HRESULT WavFileWriter::Append(const uint8_t* data, size_t bytes) {
  if (m_fd < 0) return E_UNEXPECTED;
  if (bytes == 0) return S_OK;
  if (m_streaming) {
    HRESULT hr = WriteAll(m_fd, data, bytes);
    if (SUCCEEDED(hr)) m_dataBytes += bytes;
    return hr;
  }
  // The count grows only after a complete write, so an append after a failed one starts at the
  // same place. It also overwrites an earlier pad byte: after 3 bytes behind an 80-byte header the
  // pad is at 83, where the next samples go.
  HRESULT hr = WriteAll(m_fd, data, bytes, m_headerBytes + m_dataBytes);
  if (FAILED(hr)) return hr;
  m_dataBytes += bytes;
  return UpdateSizes();
}

HRESULT WavFileWriter::UpdateSizes() {
  if (m_fd < 0 || m_streaming) return S_OK;
  std::vector<uint8_t> header = BuildWavHeader(m_fmtBody, m_dataBytes, m_blockAlign);
  HRESULT hr = WriteAll(m_fd, header.data(), header.size(), 0);
  if (FAILED(hr)) return hr;
  if (m_dataBytes & 1) {
    const uint8_t pad = 0;
    hr = WriteAll(m_fd, &pad, 1, m_headerBytes + m_dataBytes);
  }
  return hr;
}

HRESULT WavFileWriter::Close() {
  if (m_fd < 0) return S_OK;
  HRESULT hr = UpdateSizes();
  // An error from the size update takes precedence over one from close, and the descriptor is
  // given up either way.
  if (::close(m_fd) != 0 && SUCCEEDED(hr)) hr = HresultFromErrno(errno);
  m_fd = -1;
  return hr;
}

}  // namespace vxqt::host
