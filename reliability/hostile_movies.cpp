#include "reliability/hostile_movies.h"

#include <fstream>
#include <iterator>

#include "testsupport/atom_builder.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/movie_pieces.h"
#include "testsupport/track_specs.h"

namespace vxqt::reliability {
namespace {

using test::Atom;
using test::MovieSpec;
using test::TrackSpec;

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// `count` samples of one small PNG picture, described as `frame` square and
// shown in a box `box` square.
TrackSpec Pictures(const std::vector<uint8_t>& png, uint32_t count, uint16_t frame, double box) {
  TrackSpec t;
  t.handler = "vide";
  t.mediaTimeScale = 600;
  t.width = box;
  t.height = box;
  t.descriptions = {test::ImageEntry("png ", frame, frame, 24)};
  t.sizes.assign(count, uint32_t(png.size()));
  t.durations = {{count, 20}};
  t.samplesPerChunk = 64;
  for (uint32_t i = 0; i < count; ++i) t.data.insert(t.data.end(), png.begin(), png.end());
  return t;
}

// A track of one H.264 key frame followed by `rest` samples of `size` bytes
// that decode to no picture (the bytes the builder's pattern gives).
TrackSpec KeyThenNoPictures(const test::VideoPieces& key, uint32_t rest, uint32_t size) {
  TrackSpec t;
  t.handler = "vide";
  t.mediaTimeScale = 600;
  t.width = 64;
  t.height = 48;
  t.descriptions = {key.entry};
  t.sizes = {uint32_t(key.samples[0].size())};
  t.sizes.resize(1 + rest, size);
  t.durations = {{1 + rest, 24}};
  t.syncSamples = {1};
  t.samplesPerChunk = 64;
  t.data = key.samples[0];
  return t;
}

}  // namespace

std::vector<HostileMovie> MakeHostileMovies(const std::string& dir) {
  const std::string pngPath = test::MakeMovie(
      "hostile-picture.png", {"-f", "lavfi", "-i", "testsrc2=size=16x16", "-frames:v", "1", "-f", "image2"});
  const std::string adtsPath = test::MakeMovie(
      "hostile-stereo.aac", {"-f", "lavfi", "-i", "sine=duration=1:sample_rate=44100", "-ac", "2", "-c:a", "aac",
                             "-f", "adts"});
  const std::string keyPath = test::MakeMovie(
      "hostile-key-frame.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "1", "-c:v",
                                "libx264", "-pix_fmt", "yuv420p"});
  // Pictures far larger than any description of them, at 16 and 8 bits a
  // channel (one colour: a few hundred KB of PNG).
  const std::string hugePng48 = test::MakeMovie(
      "hostile-8192-rgb48.png", {"-f", "lavfi", "-i", "color=c=0x3060a0:size=8192x8192", "-frames:v", "1",
                                 "-pix_fmt", "rgb48be", "-f", "image2"});
  const std::string hugePng24 = test::MakeMovie(
      "hostile-8192-rgb24.png", {"-f", "lavfi", "-i", "color=c=0x3060a0:size=8192x8192", "-frames:v", "1",
                                 "-pix_fmt", "rgb24", "-f", "image2"});
  const std::string turnsPath =
      test::MakeMovie("hostile-2000-frames.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v",
                                                  "2000", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  if (pngPath.empty() || adtsPath.empty() || keyPath.empty() || hugePng48.empty() || hugePng24.empty() ||
      turnsPath.empty())
    return {};
  const std::vector<uint8_t> png = ReadBytes(pngPath), adts = ReadBytes(adtsPath);
  test::VideoPieces key;
  if (!test::TakeVideoPieces(keyPath, &key, 1)) return {};

  std::vector<std::pair<std::string, MovieSpec>> specs;
  {
    // A frame of 16384 x 16384 described, one small picture stored.
    MovieSpec m;
    m.tracks = {Pictures(png, 1, 16384, 16384)};
    specs.emplace_back("hostile.frame-16384-square", m);
  }
  {
    // 2,000 small pictures shown in a box of 16384 x 16384.
    MovieSpec m;
    m.tracks = {Pictures(png, 2000, 16, 16384)};
    specs.emplace_back("hostile.box-16384-2000-pictures", m);
  }
  {
    // The same within the sides' limit but past the pixel budget.
    MovieSpec m;
    m.tracks = {Pictures(png, 2000, 16, 0)};
    m.tracks[0].width = 16384;
    m.tracks[0].height = 4200;
    specs.emplace_back("hostile.box-16384x4200-2000-pictures", m);
  }
  // An AAC track of the stream, described as `channels` channels.
  auto aac = [&](int16_t channels, TrackSpec* t) {
    t->handler = "soun";
    t->mediaTimeScale = 44100;
    if (!test::TakeAdtsFrames(adts, t)) return false;
    t->durations = {{uint32_t(t->sizes.size()), 1024}};
    t->samplesPerChunk = 8;
    test::SoundEntryFields f;
    f.channels = channels;
    f.compressionId = -2;
    f.sampleRate = 44100;
    t->descriptions = {test::SoundEntry("mp4a", f)};
    return true;
  };
  {
    // 1,000 copies of one AAC sound track, all enabled: a decoder and a
    // resampler each, were they all mixed.
    TrackSpec t;
    if (!aac(2, &t)) return {};
    MovieSpec m;
    m.timeScale = 44100;
    m.tracks.assign(1000, t);
    specs.emplace_back("hostile.sound-1000-tracks", m);
  }
  {
    // A description of 12 channels over a stereo AAC stream.
    TrackSpec t;
    if (!aac(12, &t)) return {};
    MovieSpec m;
    m.timeScale = 44100;
    m.tracks = {t};
    specs.emplace_back("hostile.channels-12-over-2", m);
    // Beside a picture track, which plays whatever the sound does.
    TrackSpec v = test::RawVideoTrack(16, 16, 44100, 10, 4410);
    m.tracks.push_back(v);
    specs.emplace_back("hostile.channels-12-over-2-with-video", m);
  }
  {
    // The movie and its picture track in the largest 32-bit time scale,
    // 2^31 - 1, beside AAC: a second is the whole range, so a position moved
    // on by one leaves it (the movie layer saturates instead of wrapping).
    TrackSpec t;
    if (!aac(2, &t)) return {};
    MovieSpec m;
    m.timeScale = 0x7FFFFFFF;
    m.tracks = {t, test::RawVideoTrack(16, 16, 0x7FFFFFFF, 10, 0x7FFFFFFF / 10)};
    specs.emplace_back("hostile.timescale-2to31-minus-1", m);
  }
  {
    // A key frame, then 4,000 five-byte samples that give no picture.
    MovieSpec m;
    m.tracks = {KeyThenNoPictures(key, 4000, 5)};
    specs.emplace_back("hostile.nopicture-4000-after-key", m);
  }
  for (const auto& [name, path] : {std::pair{"hostile.bigpicture-8192-rgb48-in-64x48", hugePng48},
                                   std::pair{"hostile.bigpicture-8192-rgb24-in-64x48", hugePng24}}) {
    // A 64 x 48 track whose PNG samples hold 8192 x 8192 pictures.
    const std::vector<uint8_t> huge = ReadBytes(path);
    TrackSpec t = Pictures(huge, 16, 64, 0);
    t.width = 64;
    t.height = 48;
    t.descriptions = {test::ImageEntry("png ", 64, 48, 24)};
    MovieSpec m;
    m.tracks = {t};
    specs.emplace_back(name, m);
  }
  {
    // 2,000 H.264 samples whose two equal descriptions take turns (a
    // decoder reopened for each sample cost its opening per sample).
    test::VideoPieces turns;
    if (!test::TakeVideoPieces(turnsPath, &turns)) return {};
    specs.emplace_back("hostile.descriptions-2000-taking-turns", test::DescriptionPerSampleMovie(turns, 64, 48));
  }
  std::vector<HostileMovie> out;
  {
    // DCI 8K at 16 bits a channel, as ffmpeg writes it: a picture of more
    // bytes than one may have.
    const std::string deep = test::MakeMovie(
        "hostile.bigpicture-dci-rgb48.mov", {"-f", "lavfi", "-i", "color=c=0x3060a0:size=8192x4320:rate=5", "-frames:v",
                                             "4", "-c:v", "png", "-pix_fmt", "rgb48be"});
    if (deep.empty()) return {};
    out.push_back({"hostile.bigpicture-dci-rgb48", deep});
  }
  {
    // The key frame in the movie atom, then a fragment whose 20-byte 'trun'
    // claims 100,000 samples of no bytes.
    test::FragmentedMovieSpec f;
    f.movie.tracks = {KeyThenNoPictures(key, 0, 0)};
    test::TrafSpec traf;
    traf.tfhdFlags = test::kTfhdBaseIsMoof | test::kTfhdDuration | test::kTfhdSize | test::kTfhdFlags;
    traf.defaultDuration = 24;
    traf.defaultSize = 0;
    traf.defaultFlags = test::kNonSyncSample;
    test::TrunSpec run;
    run.flags = test::kTrunDataOffset;
    run.countLie = 100000;
    traf.runs = {run};
    test::FragmentSpec fragment;
    fragment.trafs = {traf};
    f.fragments = {fragment};
    HostileMovie h{"hostile.nopicture-trun-100000-empty", dir + "/hostile.nopicture-trun-100000-empty.mov"};
    if (!Write(h.path, test::BuildFragmentedMovie(f))) return {};
    out.push_back(std::move(h));
  }
  for (const auto& [name, spec] : specs) {
    HostileMovie h{name, dir + "/" + name + ".mov"};
    if (!Write(h.path, test::BuildMovie(spec))) return {};
    out.push_back(std::move(h));
  }
  {
    TrackSpec t;
    if (!aac(2, &t)) return {};
    for (const auto& [name, bytes] : SilenceMovies(t)) {
      HostileMovie h{name, dir + "/" + name + ".mov"};
      if (!Write(h.path, bytes)) return {};
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::vector<HostileMovie> MakeHeavyMovies(const std::string& dir) {
  const std::string pngPath = test::MakeMovie(
      "hostile-picture.png", {"-f", "lavfi", "-i", "testsrc2=size=16x16", "-frames:v", "1", "-f", "image2"});
  const std::string gopPath =
      test::MakeMovie("heavy-h264-20.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "20",
                                            "-c:v", "libx264", "-bf", "2", "-g", "20", "-pix_fmt", "yuv420p"});
  test::VideoPieces gop;
  if (pngPath.empty() || gopPath.empty() || !test::TakeVideoPieces(gopPath, &gop)) return {};
  const std::vector<uint8_t> png = ReadBytes(pngPath);
  std::vector<std::pair<std::string, MovieSpec>> specs;
  {
    MovieSpec m;
    m.tracks = {Pictures(png, 2000, 16, 4096)};
    specs.emplace_back("heavy.box-4096-2000-pictures", m);
  }
  {
    MovieSpec m;
    m.tracks = {test::RawVideoTrack(4, 4, 600, 100000, 6)};
    m.tracks[0].samplesPerChunk = 100000;
    specs.emplace_back("heavy.chunk-100000-samples", m);
  }
  {
    // The 20 pictures of one group (B-frames and all), shown 2,000 times over.
    TrackSpec t;
    t.mediaTimeScale = gop.timeScale;
    t.width = 64;
    t.height = 48;
    t.descriptions = {gop.entry};
    for (const auto& s : gop.samples) {
      t.sizes.push_back(uint32_t(s.size()));
      t.data.insert(t.data.end(), s.begin(), s.end());
    }
    t.durations = gop.durations;
    t.compositionOffsets = gop.compositionOffsets;
    t.syncSamples = gop.syncSamples;
    t.samplesPerChunk = 20;
    int64_t mediaDuration = 0;
    for (const auto& r : gop.durations) mediaDuration += int64_t(r.count) * r.value;
    int64_t first = gop.compositionOffsets.empty() ? 0 : gop.compositionOffsets[0].value;
    const int64_t movieDuration = mediaDuration * 600 / gop.timeScale;
    t.edits.assign(2000, {movieDuration, first});
    MovieSpec m;
    m.tracks = {t};
    specs.emplace_back("heavy.edits-2000-repeats-of-20", m);
  }
  std::vector<HostileMovie> out;
  for (const auto& [name, spec] : specs) {
    HostileMovie h{name, dir + "/" + name + ".mov"};
    if (!Write(h.path, test::BuildMovie(spec))) return {};
    out.push_back(std::move(h));
  }
  // DCI 8K, the largest frame that plays, as ffmpeg writes it: 8-bit PNG and H.264.
  const std::string dci = "color=c=0x3060a0:size=8192x4320:rate=5";
  for (const auto& [name, codec] : {std::pair{"heavy.frame-dci-png-20", std::vector<std::string>{"-c:v", "png", "-pix_fmt", "rgb24"}},
                                    std::pair{"heavy.frame-dci-h264-20", std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}}}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", dci, "-frames:v", "20"};
    args.insert(args.end(), codec.begin(), codec.end());
    const std::string path = test::MakeMovie(std::string(name) + ".mov", args);
    if (path.empty()) return {};
    out.push_back({name, path});
  }
  return out;
}

}  // namespace vxqt::reliability
