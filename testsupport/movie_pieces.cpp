/*
 * Takes a finished movie file or an ADTS stream apart into samples and tables, and describes new
 * movies built from the pieces. TakeVideoPieces walks the atom tree with Child and Path over byte
 * ranges of the loaded file, then turns sizes, chunk offsets and chunk runs into the bytes of each
 * sample. DescriptionPerSampleMovie works on that result, while JumpingEditsMovie gets its samples
 * through TakeAdtsFrames. Both return a MovieSpec and write no file themselves.
 */
#include "testsupport/movie_pieces.h"

#include <algorithm>

#include "testsupport/files.h"

namespace vxqt::test {
namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The children of an atom's body [begin, end), found by type.
struct Span {
  // Offsets into the whole file. An atom without a body gives begin == end, so it counts as
  // missing, just like the default span.
  size_t begin = 0, end = 0;
  bool empty() const { return begin >= end; }
};

Span Child(const std::vector<uint8_t>& f, Span in, const char* type, size_t skip = 0) {
  for (size_t at = in.begin + skip; at + 8 <= in.end;) {
    const uint32_t size = Be32(&f[at]);
    // The size includes the 8 header bytes. Stopping below 8 keeps the loop from standing still,
    // and it also covers 0 and 1, the markers for an atom that runs to the end and for a 64-bit
    // size.
    if (size < 8 || at + size > in.end) break;
    if (Be32(&f[at + 4]) == Fcc(type)) return {at + 8, at + size};
    at += size;
  }
  return {};
}

Span Path(const std::vector<uint8_t>& f, Span in, std::initializer_list<const char*> types) {
  for (const char* t : types) {
    in = Child(f, in, t);
    if (in.empty()) return {};
  }
  return in;
}

// A table of (count, value) runs after the full header and the entry count.
std::vector<TimeRun> Runs(const std::vector<uint8_t>& f, Span table) {
  std::vector<TimeRun> out;
  if (table.end - table.begin < 8) return out;
  const uint32_t n = Be32(&f[table.begin + 4]);
  // The entry count is only an upper bound: a run is read if its 8 bytes lie inside the table, so
  // a short table yields fewer runs.
  for (uint32_t i = 0; i < n && table.begin + 16 + size_t(i) * 8 <= table.end; ++i)
    out.push_back({Be32(&f[table.begin + 8 + i * 8]), int32_t(Be32(&f[table.begin + 12 + i * 8]))});
  return out;
}

}  // namespace

// Use `out` only after true: some failures come when the entry and samples have already been
// written.
bool TakeVideoPieces(const std::string& path, VideoPieces* out, size_t maxSamples) {
  const std::vector<uint8_t> f = ReadFileBytes(path);
  const Span moov = Child(f, {0, f.size()}, "moov");
  if (moov.empty()) return false;
  for (size_t at = moov.begin; at + 8 <= moov.end; at += Be32(&f[at])) {
    const uint32_t size = Be32(&f[at]);
    if (size < 8 || at + size > moov.end) return false;
    if (Be32(&f[at + 4]) != Fcc("trak")) continue;
    const Span trak{at + 8, at + size};
    const Span hdlr = Path(f, trak, {"mdia", "hdlr"});
    if (hdlr.end - hdlr.begin < 12 || Be32(&f[hdlr.begin + 8]) != Fcc("vide")) continue;
    const Span stbl = Path(f, trak, {"mdia", "minf", "stbl"});
    const Span stsd = Child(f, stbl, "stsd"), stsz = Child(f, stbl, "stsz"), stsc = Child(f, stbl, "stsc"),
               stco = Child(f, stbl, "stco");
    if (stsd.end - stsd.begin < 16 || stsz.end - stsz.begin < 12 || stsc.end - stsc.begin < 8 ||
        stco.end - stco.begin < 8)
      return false;
    const size_t entryAt = stsd.begin + 8, entrySize = Be32(&f[entryAt]);
    if (entrySize < 8 || entryAt + entrySize > stsd.end) return false;
    out->entry = Atom(Be32(&f[entryAt + 4]));
    out->entry.Raw(&f[entryAt + 8], entrySize - 8);
    // Sizes, chunk offsets and the chunks' sample counts, then each sample's place.
    const uint32_t constant = Be32(&f[stsz.begin + 4]), count = Be32(&f[stsz.begin + 8]);
    const uint32_t chunks = Be32(&f[stco.begin + 4]), runs = Be32(&f[stsc.begin + 4]);
    if (stco.begin + 8 + size_t(chunks) * 4 > stco.end || stsc.begin + 8 + size_t(runs) * 12 > stsc.end) return false;
    out->samples.clear();
    size_t sample = 0;
    for (uint32_t c = 0; c < chunks && sample < count && out->samples.size() < maxSamples; ++c) {
      uint32_t perChunk = 0;
      // Chunk numbers in 'stsc' start at 1 and a run holds until the next one begins, so the last
      // run starting at or before this chunk wins. With runs (from 1, 5 samples) and (from 3, 2
      // samples), c = 0 and 1 get 5 and c = 2 gets 2.
      for (uint32_t r = 0; r < runs; ++r)
        if (Be32(&f[stsc.begin + 8 + r * 12]) <= c + 1) perChunk = Be32(&f[stsc.begin + 12 + r * 12]);
      size_t offset = Be32(&f[stco.begin + 8 + c * 4]);
      for (uint32_t k = 0; k < perChunk && sample < count && out->samples.size() < maxSamples; ++k, ++sample) {
        // The size table is there only when the common size is 0. Its entries start 12 bytes in,
        // so sample 0 needs 16.
        if (!constant && stsz.begin + 16 + sample * 4 > stsz.end) return false;
        const size_t bytes = constant ? constant : Be32(&f[stsz.begin + 12 + sample * 4]);
        if (offset + bytes > f.size()) return false;
        out->samples.emplace_back(f.begin() + long(offset), f.begin() + long(offset + bytes));
        offset += bytes;
      }
    }
    const Span mdhd = Path(f, trak, {"mdia", "mdhd"});
    if (mdhd.end - mdhd.begin < 24 || f[mdhd.begin] != 0) return false;
    out->timeScale = Be32(&f[mdhd.begin + 12]);
    out->durations = Runs(f, Child(f, stbl, "stts"));
    out->compositionOffsets = Runs(f, Child(f, stbl, "ctts"));
    out->syncSamples.clear();
    const Span stss = Child(f, stbl, "stss");
    for (size_t k = 8; !stss.empty() && stss.begin + k + 4 <= stss.end; k += 4)
      out->syncSamples.push_back(Be32(&f[stss.begin + k]));
    return !out->samples.empty();
  }
  return false;
}

bool TakeAdtsFrames(const std::vector<uint8_t>& adts, TrackSpec* t) {
  for (size_t at = 0; at + 7 <= adts.size();) {
    if (adts[at] != 0xFF || (adts[at + 1] & 0xF0) != 0xF0) break;
    // The length has 13 bits spread over three bytes and includes the header. Bytes 0x80, 0x2E,
    // 0x7F give 0 + (46 << 3) + 3 = 371.
    uint32_t len = (uint32_t(adts[at + 3] & 3) << 11) | (uint32_t(adts[at + 4]) << 3) | (adts[at + 5] >> 5);
    if (len < 7 || at + len > adts.size()) break;
    t->data.insert(t->data.end(), adts.begin() + long(at), adts.begin() + long(at + len));
    t->sizes.push_back(len);
    at += len;
  }
  return !t->sizes.empty();
}

MovieSpec DescriptionPerSampleMovie(const VideoPieces& video, double width, double height) {
  TrackSpec t;
  t.handler = "vide";
  t.width = width;
  t.height = height;
  t.mediaTimeScale = video.timeScale;
  t.descriptions = {video.entry, video.entry};
  for (const auto& s : video.samples) {
    t.data.insert(t.data.end(), s.begin(), s.end());
    t.sizes.push_back(uint32_t(s.size()));
    // `sizes` already counts this sample, so the runs come out as {1, 1, 1}, {2, 1, 2}, {3, 1, 1}:
    // one sample each, the last number alternating.
    t.chunkRuns.push_back({uint32_t(t.sizes.size()), 1, uint32_t(1 + (t.sizes.size() - 1) % 2)});
  }
  t.durations = video.durations;
  t.compositionOffsets = video.compositionOffsets;
  t.syncSamples = video.syncSamples;
  // From the first picture's time, as ffmpeg's edit puts it.
  int64_t total = 0;
  for (const TimeRun& r : video.durations) total += int64_t(r.count) * r.value;
  const int64_t first = video.compositionOffsets.empty() ? 0 : video.compositionOffsets[0].value;
  t.edits = {{total, first}};
  MovieSpec m;
  // The edit's length above was summed in media units, so the movie must use the same scale.
  m.timeScale = video.timeScale;
  m.tracks = {t};
  return m;
}

MovieSpec JumpingEditsMovie(const std::vector<uint8_t>& adts, uint32_t edits, uint32_t frames) {
  TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = 44100;
  MovieSpec m;
  if (!TakeAdtsFrames(adts, &t)) return m;
  t.durations = {{uint32_t(t.sizes.size()), 1024}};
  t.samplesPerChunk = 8;
  SoundEntryFields f;
  f.channels = 2;
  f.compressionId = -2;
  f.sampleRate = 44100;
  t.descriptions = {SoundEntry("mp4a", f)};
  // Keeps each edit inside the stream: 100 ADTS frames and edits of 4410 give 102400 - 4410 =
  // 97990, so media times run from 0 to 97989. The stream must be longer than one edit, since this
  // is the divisor below.
  const int64_t span = int64_t(t.sizes.size()) * 1024 - frames;
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < edits; ++i) {
    seed = seed * 1103515245u + 12345u;
    t.edits.push_back({frames, int64_t(seed >> 8) % span});
  }
  m.timeScale = 44100;
  m.tracks = {t};
  return m;
}

}  // namespace vxqt::test
