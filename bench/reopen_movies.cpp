// Writes the movies of the reopen group of bench/run.sh: decoders made to
// start over often (see DescriptionPerSampleMovie, JumpingEditsMovie).
//
//   vxqt_reopen_movies VIDEO.mov STEREO.aac OUT_DIR
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "testsupport/movie_pieces.h"

namespace {

// A failed open leaves the stream in a failed state that the write does not clear, so the one test
// at the end covers both.
bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s VIDEO.mov STEREO.aac OUT_DIR\n", argv[0]);
    return 2;
  }
  vxqt::test::VideoPieces video;
  if (!vxqt::test::TakeVideoPieces(argv[1], &video)) {
    std::fprintf(stderr, "%s: no video track laid out as ffmpeg writes short movies\n", argv[1]);
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  // The parentheses around the first iterator keep this from parsing as a function declaration. A
  // file that cannot be opened gives an empty vector, not an error.
  const std::vector<uint8_t> adts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An optional fourth argument replaces 1024; atoi turns text that is not a number into 0, and -1
  // wraps to 4294967295.
  const uint32_t frames = argc > 4 ? uint32_t(std::atoi(argv[4])) : 1024;
  const vxqt::test::MovieSpec sound = vxqt::test::JumpingEditsMovie(adts, 80000, frames);
  if (sound.tracks.empty()) {
    std::fprintf(stderr, "%s: no ADTS frames\n", argv[2]);
    return 1;
  }
  const std::string dir = argv[3];
  // Both inputs are checked before this first write. The directory must exist, since ofstream
  // creates none; if the first movie fails, the second is not tried.
  if (!Write(dir + "/reopen_descriptions.mov",
             vxqt::test::BuildMovie(vxqt::test::DescriptionPerSampleMovie(video, 640, 360))) ||
      !Write(dir + "/reopen_edits.mov", vxqt::test::BuildMovie(sound))) {
    std::fprintf(stderr, "%s: cannot write\n", argv[3]);
    return 1;
  }
  return 0;
}
