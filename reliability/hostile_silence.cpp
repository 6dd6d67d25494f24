#include "reliability/hostile_movies.h"

#include "testsupport/atom_builder.h"

namespace vxqt::reliability {

namespace {

// 16-bit stereo PCM at 8000 Hz whose samples lie only in fragments.
test::TrackSpec FragmentedSound(uint32_t mediaTimeScale) {
  test::TrackSpec a;
  a.handler = "soun";
  a.mediaTimeScale = mediaTimeScale;
  test::SoundEntryFields f;
  f.sampleRate = 8000;
  a.descriptions = {test::SoundEntry("sowt", f)};
  return a;
}

// One fragment of a second of that sound, at decode time `at`.
test::FragmentSpec SecondAt(int64_t at, uint32_t duration) {
  test::TrafSpec t;
  t.trackId = 1;
  t.tfhdFlags |= test::kTfhdFlags;
  t.defaultFlags = test::kSyncSample;
  t.decodeTime = at;
  test::TrunSpec r;
  r.flags = test::kTrunDataOffset | test::kTrunDuration | test::kTrunSize;
  r.samples = {{duration, 8000 * 4, 0, 0}};
  t.runs = {r};
  test::FragmentSpec f;
  f.trafs = {t};
  return f;
}

}  // namespace

// Movies that ask for days of silence, or more, around a second of sound.
std::vector<std::pair<std::string, std::vector<uint8_t>>> SilenceMovies(const test::TrackSpec& aacSecond) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  constexpr int64_t kDay = 86400;
  for (uint32_t scale : {600u, 1u}) {
    // One sound edit of 24 days over a second of AAC; the header agrees.
    test::TrackSpec t = aacSecond;
    t.edits = {{24 * kDay * scale, 0}};
    test::MovieSpec m;
    m.timeScale = scale;
    m.duration = 24 * kDay * scale;
    m.tracks = {t};
    out.emplace_back("hostile.silence-sound-edit-24-days-scale-" + std::to_string(scale), test::BuildMovie(m));
  }
  for (uint32_t scale : {8000u, 1u}) {
    // A second of sound in the movie's first fragment, and one in a
    // fragment whose decode time is 2^40 units on.
    test::FragmentedMovieSpec f;
    f.movie.timeScale = 600;
    f.movie.tracks = {FragmentedSound(scale)};
    f.fragments = {SecondAt(0, scale), SecondAt(int64_t(1) << 40, scale)};
    out.emplace_back("hostile.silence-fragment-tfdt-2to40-scale-" + std::to_string(scale),
                     test::BuildFragmentedMovie(f));
  }
  return out;
}

}  // namespace vxqt::reliability
