// The movie object on the real engine, driven as the filter drives it: the
// open with its video and sound set-up, the format accessors the pins read,
// video frames and sound blocks, seeks (fine, negative, past the end, at
// the extremes) and stop positions, and production again after each.
//
// The last byte of an input steers the run (the rest is the movie file, so
// real movies seed it as they are): its low three bits choose the movie's
// time scale (0-3: the file's own; 4: 1; 5: 2^31 - 1; 6: 2^32 - 1; 7: the
// four bytes before it, big-endian), bit 3 gives every media that scale as
// well, bit 4 keeps the sound's own channels instead of the stereo mix-down,
// and the top three bits pick the seeks.
//
// The engine takes the sound path when it starts: with VXQT_AUDIO_EXTRACTION=0
// in the environment the movie object plays sound through the converter
// (scripts/ci_fuzz.sh gives each path half of the target's time).
//
// What the filter relies on is checked, and a breach aborts: every sound
// block lies in the buffer it was given and holds something or moves the
// position on (else the audio worker would ask again for ever), and no
// sample ends before it starts.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/qt_fuzz.h"
#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"

namespace {

constexpr REFERENCE_TIME kSecond = 10000000;
// Buffers the pins would take; larger ones only measure our allocation.
constexpr LONG kMaxFrameBytes = 64 << 20;
constexpr LONG kMaxBlockBytes = 8 << 20;
constexpr int kSamplesPerRun = 4;
// An input's work past the open: the budget cuts off long (or damaged,
// decoder-heavy) movies, which only give more of the same.
constexpr auto kBudget = std::chrono::milliseconds(100);

void Breach(const char* what, REFERENCE_TIME a, REFERENCE_TIME b) {
  std::fprintf(stderr, "fuzz_movie: %s (%lld, %lld)\n", what, static_cast<long long>(a), static_cast<long long>(b));
  std::abort();
}

uint32_t ReadBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Writes `scale` into the 'mvhd' (and, with `media`, every 'mdhd') found in
// the atoms of bytes [from, to), descending into moov, trak and mdia.
void PatchScales(std::vector<uint8_t>& file, size_t from, size_t to, uint32_t scale, bool media, int depth) {
  size_t at = from;
  while (depth < 4 && at + 8 <= to) {
    uint64_t size = ReadBe32(&file[at]);
    size_t header = 8;
    if (size == 1) {
      if (at + 16 > to) return;
      size = uint64_t(ReadBe32(&file[at + 8])) << 32 | ReadBe32(&file[at + 12]);
      header = 16;
    } else if (size == 0) {
      size = to - at;
    }
    if (size < header || size > to - at) return;
    const size_t end = at + size_t(size);
    const char* type = reinterpret_cast<const char*>(&file[at + 4]);
    const size_t body = at + header;
    if (std::memcmp(type, "moov", 4) == 0 || std::memcmp(type, "trak", 4) == 0 || std::memcmp(type, "mdia", 4) == 0) {
      PatchScales(file, body, end, scale, media, depth + 1);
    } else if (std::memcmp(type, "mvhd", 4) == 0 || (media && std::memcmp(type, "mdhd", 4) == 0)) {
      // Version and flags, two dates (32 or 64 bits each), then the scale.
      const size_t offset = body + 4 + (file[body] == 1 ? 16 : 8);
      if (body < end && offset + 4 <= end) WriteBe32(&file[offset], scale);
    }
    at = end;
  }
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class Run {
 public:
  explicit Run(CQTMovie* movie) : m_movie(movie), m_until(std::chrono::steady_clock::now() + kBudget) {
    if (m_movie->HasVideo()) {
      const LONG bytes = m_movie->GetImageSize();
      if (bytes > 0 && bytes <= kMaxFrameBytes) m_frame.resize(size_t(bytes) + 16);
    }
    if (m_movie->HasAudio()) {
      const LONG bytes = m_movie->GetAudioBufferSize();
      if (bytes > 0 && bytes <= kMaxBlockBytes) m_block.resize(size_t(bytes));
    }
  }

  // Up to kSamplesPerRun frames and blocks, taken in turn, as two workers
  // would take them.
  void Produce() {
    bool video = !m_frame.empty(), audio = !m_block.empty();
    for (int i = 0; i < kSamplesPerRun && (video || audio) && std::chrono::steady_clock::now() < m_until; ++i) {
      if (video) video = Frame();
      if (audio) audio = Block(i % 2 == 0 ? LONG(m_block.size()) : LONG(m_block.size()) / 3);
    }
  }

  void Seek(REFERENCE_TIME start) {
    REFERENCE_TIME taken = start;
    m_movie->SetStartPosition(&taken);
  }
  void Stop(REFERENCE_TIME stop) { m_movie->SetStopPosition(&stop); }

 private:
  bool Frame() {
    REFERENCE_TIME start = 0, stop = 0;
    const HRESULT hr = m_movie->GetVideoFrame(m_frame.data(), LONG(m_frame.size()), &start, &stop);
    if (hr != S_OK) return false;
    if (stop < start) Breach("a video frame ends before it starts", start, stop);
    return true;
  }

  bool Block(LONG capacity) {
    LONG size = -1;
    REFERENCE_TIME start = 0, stop = 0;
    const TimeValue before = m_movie->GetState()->m_audioTime;
    if (m_movie->GetAudioBlock(m_block.data(), capacity, &size, &start, &stop) != S_OK) return false;
    if (size < 0 || size > capacity) Breach("a sound block outside its buffer", size, capacity);
    if (stop < start) Breach("a sound block ends before it starts", start, stop);
    if (size == 0 && m_movie->GetState()->m_audioTime <= before)
      Breach("an empty sound block that does not move on", before, m_movie->GetState()->m_audioTime);
    return true;
  }

  CQTMovie* m_movie;
  std::chrono::steady_clock::time_point m_until;
  std::vector<uint8_t> m_frame, m_block;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* setting = std::getenv("VXQT_AUDIO_EXTRACTION");
  vxqt::fuzz::StartQuickTime(/*extraction=*/!(setting && std::strcmp(setting, "0") == 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[size - 1];
  std::vector<uint8_t> file(data, data + size);
  uint32_t scale = 0;
  switch (control & 7) {
    case 4: scale = 1; break;
    case 5: scale = 0x7FFFFFFF; break;
    case 6: scale = 0xFFFFFFFF; break;
    case 7: scale = size >= 5 ? ReadBe32(data + size - 5) : 1; break;
    default: break;
  }
  if (scale == 0 && (control & 7) == 7) scale = 1;
  if (scale != 0) PatchScales(file, 0, file.size(), scale, (control & 8) != 0, 0);

  std::unique_ptr<CQTMovie> movie = CQTMovie::Create();
  if (!movie) return 0;
  const int32_t downmix = (control & 16) ? 0 : 1;
  movie->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &downmix);
  const std::u16string path = Wide(vxqt::fuzz::WriteInput(file.data(), file.size()));
  if (FAILED(movie->Open(path.c_str()))) return 0;

  // What the pins and the loader read.
  BYTE source[18] = {};
  movie->GetProperty(QTSRC_PROP_SOURCE_AUDIO_FORMAT, source);
  LONG width = 0, height = 0, frameTime = 0;
  movie->GetFrameSize(&width, &height);
  movie->GetAvgFrameTime(&frameTime);
  BYTE format[40] = {};
  movie->GetAudioFormat(format);
  const REFERENCE_TIME duration = movie->GetReferenceDuration();
  if (duration < 0) Breach("a negative duration", duration, 0);
  if (!movie->HasVideo() && !movie->HasAudio()) return 0;

  Run run(movie.get());
  run.Produce();
  // Starts the filter lets through (none past the duration) and one past it.
  const REFERENCE_TIME starts[8] = {duration / 2, kSecond / 2,           -kSecond, duration, 1, duration + 1,
                                    INT64_MIN,    duration - kSecond / 3};
  const int pick = control >> 5;
  run.Seek(starts[pick]);
  run.Produce();
  run.Stop((pick & 1) ? duration / 3 : INT64_MAX);
  run.Seek(starts[(pick + 3) & 7]);
  run.Produce();
  run.Stop(duration);
  run.Seek(0);
  run.Produce();
  return 0;
}
