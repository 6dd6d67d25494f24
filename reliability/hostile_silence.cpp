#include "reliability/hostile_movies.h"

#include "testsupport/atom_builder.h"

namespace vxqt::reliability {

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
    f.movie.tracks = {test::FragmentedPcmTrack(scale)};
    f.fragments = {test::PcmSecondFragment(0, scale), test::PcmSecondFragment(int64_t(1) << 40, scale)};
    out.emplace_back("hostile.silence-fragment-tfdt-2to40-scale-" + std::to_string(scale),
                     test::BuildFragmentedMovie(f));
  }
  return out;
}

}  // namespace vxqt::reliability
