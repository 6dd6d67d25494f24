// WAV files of PCM audio as delivered, with the connected format.
//
// The header reserves a 28-byte "JUNK" chunk right after "WAVE", the size of
// an RF64 "ds64" chunk, so a stream that outgrows the 4 GiB limit of RIFF is
// turned into RF64 in place (EBU Tech 3306) instead of being cut. The sizes are
// rewritten after every append, so the file on disk is a valid WAV at every
// moment between appends, also when the graph stops early. A file that cannot
// be written at an offset (a pipe) gets a header of unknown length
// (0xFFFFFFFF in both sizes, as streaming writers give it) and the data after.
//
// Layout: "RIFF"/"RF64" size "WAVE" | "JUNK"/"ds64" 28 | "fmt " n fmt [pad] |
// "data" size samples [pad].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vxqt::host {

// The format chunk for a connected wave format block (WAVEFORMATEX, possibly
// followed by extra bytes as WAVEFORMATEXTENSIBLE is). Plain PCM without extra
// data is written as the 16-byte PCM form; any other block as all its 18 +
// cbSize bytes. Empty when the block is too short to be a wave format.
std::vector<uint8_t> WaveFormatChunkBody(const uint8_t* format, size_t formatBytes);

// The whole header, up to and including the data chunk's size field, for
// `dataBytes` of sample data. RF64 once the file would exceed the RIFF limit.
// `fmtBody` is what WaveFormatChunkBody made; `blockAlign` gives the ds64
// sample count. The header has the same length in both forms.
std::vector<uint8_t> BuildWavHeader(const std::vector<uint8_t>& fmtBody, uint64_t dataBytes,
                                    uint32_t blockAlign);

// True when `dataBytes` of data no longer fit a RIFF file with this header.
bool NeedsRf64(size_t headerBytes, uint64_t dataBytes);

// One open WAV file. Not thread-safe: its sink serialises calls.
class WavFileWriter {
 public:
  WavFileWriter() = default;
  ~WavFileWriter();
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  // Creates (truncates) the file and writes the header for no data.
  HRESULT Open(const std::string& path, const uint8_t* format, size_t formatBytes);
  bool IsOpen() const { return m_fd >= 0; }
  // Appends sample bytes and rewrites the sizes.
  HRESULT Append(const uint8_t* data, size_t bytes);
  // Rewrites the sizes (and the pad byte of an odd data chunk).
  HRESULT UpdateSizes();
  // UpdateSizes, then closes. Harmless when not open.
  HRESULT Close();

  uint64_t DataBytes() const { return m_dataBytes; }
  const std::string& Path() const { return m_path; }

 private:
  int m_fd = -1;
  std::string m_path;
  std::vector<uint8_t> m_fmtBody;
  uint32_t m_blockAlign = 0;
  size_t m_headerBytes = 0;
  uint64_t m_dataBytes = 0;
  bool m_streaming = false;

  std::vector<uint8_t> StreamingHeader() const;
};

// HRESULT for the errno of a failed file call.
HRESULT HresultFromErrno(int error);
// Writes all `bytes` at the file's position (a pipe's too), through short
// writes and interruptions.
HRESULT WriteAll(int fd, const uint8_t* data, size_t bytes);

}  // namespace vxqt::host
