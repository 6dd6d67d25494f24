// The engine's open path: parse, then every question the movie object asks
// of a movie's structure (tracks, media, sample descriptions and their
// extensions, sample times) and raw sample reads by media time.
#include <cstddef>
#include <cstdint>

#include "fuzz/qt_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxqt::fuzz::StartQuickTime(/*extraction=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxqt::fuzz::OpenedMovie movie(vxqt::fuzz::WriteInput(data, size));
  if (!movie) return 0;
  vxqt::fuzz::AskAboutStructure(movie.movie());
  return 0;
}
