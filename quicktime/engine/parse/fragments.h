// Movie fragments: the defaults of the movie atom's 'mvex' and the samples
// of each 'moof', appended in file order to the tracks' sample tables after
// the movie atom's own samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/parse/reader.h"
#include "quicktime/engine/parse/status.h"

namespace vxqt::engine::parse {

// 'trex': what a track's fragments leave unsaid.
struct TrackExtends {
  uint32_t trackId = 0;
  uint32_t descIndex = 1;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// 'mvex': present in every movie that may have fragments.
struct MovieExtends {
  bool present = false;
  int64_t fragmentDuration = -1;  // 'mehd', movie time; -1 when absent or unknown
  std::vector<TrackExtends> tracks;

  const TrackExtends* Find(uint32_t trackId) const;
};

ParseResult ReadMvex(Reader mvex, MovieExtends* out);

// Reads the fragments of one file into the model's tracks. `fileCut`: the
// file ends inside an atom, so samples past its end were cut off (they are
// dropped, as for a movie atom's tables); in a whole file a sample outside
// it is an error.
class FragmentReader {
 public:
  FragmentReader(MovieModel* movie, const MovieExtends* extends, uint64_t fileSize, bool fileCut, Budget* budget);

  // One 'moof': its payload, and the file offset of its first header byte.
  ParseResult ReadMoof(std::span<const uint8_t> payload, uint64_t moofStart);
  // The last 'moof', which the file's end cut: `present` its payload's
  // bytes that are in the file, `moofEnd` where it says it ends. Its
  // samples named in whole entries are placed as any others (those whose
  // data is past the end counted as lost), and those its runs declare
  // beyond the entries present are counted as lost.
  ParseResult ReadCutMoof(std::span<const uint8_t> present, uint64_t moofStart, uint64_t moofEnd);
  // After the last fragment: the indexes and media durations of the tracks
  // that fragments added to.
  ParseResult Finish();
  // Some fragment added samples to a track.
  bool Placed() const;

 private:
  struct TrackState {
    bool touched = false;
    bool ended = false;      // the file's cut was reached: nothing more for this track
    int chunked = -1;        // sound only: 1 entries are chunks of units, 0 one sample each, -1 not known yet
    bool composition = false;  // the table keeps composition offsets
  };
  // The 'tfhd' of the traf being read.
  struct TrafHeader {
    uint32_t flags = 0;
    uint64_t base = 0;  // data positions of its runs are relative to this
    uint32_t descIndex = 1;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t sampleFlags = 0;
  };
  struct Sample {
    uint64_t offset;
    uint32_t size;
    uint32_t duration;
    uint32_t flags;
    int32_t compositionOffset;
  };

  ParseResult ReadTraf(Reader traf, uint64_t moofStart, uint64_t* implicitBase);
  // Counts `n` samples a cut run declares but does not describe.
  void LoseUndescribed(size_t track, const TrafHeader& h, uint32_t trunFlags, uint64_t n);
  ParseResult ReadTfhd(Reader a, uint64_t moofStart, uint64_t implicitBase, size_t* track, TrafHeader* h);
  ParseResult ReadTrun(Reader a, size_t track, const TrafHeader& h, uint64_t* dataPos, int64_t* decodeTime);
  ParseResult Append(size_t track, const TrafHeader& h, const Sample& s, int64_t* decodeTime);
  // Drops the track's samples from decode time `at` on (a fragment that
  // starts earlier takes their place).
  void CutFrom(size_t track, int64_t at);
  // After a picture track's fragment that starts earlier (its samples from
  // `first` on, decoded from `at`): the earlier pictures shown from where
  // it is first shown on give way to it.
  void ReplaceShownOver(size_t track, size_t first, int64_t at);
  bool DecideUnits(TrackModel& track, const TrafHeader& h, const Sample& s);

  MovieModel* m_movie;
  const MovieExtends* m_extends;
  uint64_t m_fileSize;
  bool m_fileCut;
  // Reading the cut last fragment: its atoms may end early, and where the
  // bytes end nothing more of it is known. m_cutEnd: where it should end.
  bool m_inCut = false;
  uint64_t m_cutEnd = 0;
  bool m_cutCounted = false;  // a run's sample count was read from it
  Budget* m_budget;
  std::vector<TrackState> m_state;
};

}  // namespace vxqt::engine::parse
