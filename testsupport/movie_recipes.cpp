/*
 * Builds the ffmpeg arguments for a synthesised six-channel tone file; `seconds` is spliced as is
 * into the source's d= option.
 */
#include "testsupport/movie_recipes.h"

namespace vxqt::test {

std::vector<std::string> SurroundPcmArgs(const std::string& seconds) {
  return {"-f",
          "lavfi",
          "-i",
          "aevalsrc=sin(2*PI*220*t)|sin(2*PI*330*t)|sin(2*PI*440*t)|0.5*sin(2*PI*50*t)|"
          "sin(2*PI*550*t)|sin(2*PI*660*t):s=48000:d=" +
              seconds + ":c=5.1",
          "-c:a",
          "pcm_s16le"};
}

}  // namespace vxqt::test
