#include "movie/tests/movie_fixture.h"

#include <cstdlib>

namespace vxqt::movie_test {

void UseEngine() {
  static const bool once = [] {
    const std::string engine = test::BinDir() + "/libvxquicktime.so";
    setenv("VXQT_QUICKTIME", engine.c_str(), 1);
    return true;
  }();
  (void)once;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

MoviePtr OpenMovie(const std::string& path, HRESULT* hr, int32_t downmix) {
  UseEngine();
  MoviePtr movie(CQTMovie::Create());
  if (!movie) return movie;
  movie->SetProperty(QTSRC_PROP_DOWNMIX_STEREO, &downmix);
  const std::u16string wide = Wide(path);
  const HRESULT result = movie->Open(wide.c_str());
  if (hr != nullptr) *hr = result;
  return movie;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  if (const char* old = std::getenv(name)) {
    m_had = true;
    m_old = old;
  }
  setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
  if (m_had)
    setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    unsetenv(m_name.c_str());
}

test::TrackSpec RawVideoTrack(uint16_t w, uint16_t h, uint32_t scale, uint32_t count, int32_t step) {
  test::TrackSpec t;
  t.handler = "vide";
  t.mediaTimeScale = scale;
  t.width = w;
  t.height = h;
  t.descriptions = {test::ImageEntry("raw ", w, h, 24)};
  t.constantSize = static_cast<uint32_t>(w) * h * 3;
  t.constantCount = count;
  t.durations = {{count, step}};
  return t;
}

test::TrackSpec PcmSoundTrack(int channels, uint32_t rate, uint32_t frames, const std::vector<uint8_t>& data,
                              const std::vector<test::Atom>& extensions) {
  test::TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = rate;
  test::SoundEntryFields f;
  f.channels = static_cast<int16_t>(channels);
  f.sampleSize = 16;
  f.sampleRate = rate;
  t.descriptions = {test::SoundEntry("sowt", f, extensions)};
  t.constantSize = static_cast<uint32_t>(channels) * 2;
  t.constantCount = frames;
  t.durations = {{frames, 1}};
  t.samplesPerChunk = 4096;
  t.data = data;
  return t;
}

AudioRun ReadAllAudio(CQTMovie* movie, LONG capacity, int maxBlocks) {
  AudioRun run;
  const LONG bufferSize = capacity > 0 ? capacity : movie->GetAudioBufferSize();
  if (bufferSize <= 0) return run;
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
  for (int i = 0; i < maxBlocks; ++i) {
    LONG size = -1;
    REFERENCE_TIME start = -1, stop = -1;
    if (movie->GetAudioBlock(buffer.data(), bufferSize, &size, &start, &stop) != S_OK) break;
    run.bytes.insert(run.bytes.end(), buffer.begin(), buffer.begin() + size);
    run.sizes.push_back(size);
    run.starts.push_back(start);
    run.stops.push_back(stop);
  }
  return run;
}

}  // namespace vxqt::movie_test
