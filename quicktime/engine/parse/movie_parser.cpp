// The movie-file parser's traversal: finds the movie atom (before or after
// the media data, possibly compressed) and walks it down to the atoms the
// engine reads, then reads the movie's fragments in file order. Sample
// descriptions are parsed in descriptions.cpp, sample tables built in
// sample_table.cpp, fragments read in fragments.cpp.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/parse/descriptions.h"
#include "quicktime/engine/parse/fragments.h"
#include "quicktime/engine/parse/reader.h"
#include "quicktime/engine/parse/sample_table.h"
#include "quicktime/engine/parse/status.h"

namespace vxqt::engine {
namespace {

using namespace parse;

// ---------------------------------------------------------------------------
// Track atoms
// ---------------------------------------------------------------------------
ParseResult ReadTkhd(Reader a, TrackModel* track) {
  uint32_t vf = 0;
  if (!a.U32(&vf)) return Fail(ParseStatus::kTruncated, "tkhd: truncated");
  const uint8_t version = static_cast<uint8_t>(vf >> 24);
  track->enabled = (vf & 1) != 0;
  uint32_t id = 0;
  if (version == 1) {
    uint64_t duration = 0;
    if (!a.Skip(16) || !a.U32(&id) || !a.Skip(4) || !a.U64(&duration))
      return Fail(ParseStatus::kTruncated, "tkhd: truncated");
    track->trackDuration = TimeFrom64(duration);
  } else {
    uint32_t duration = 0;
    if (!a.Skip(8) || !a.U32(&id) || !a.Skip(4) || !a.U32(&duration))
      return Fail(ParseStatus::kTruncated, "tkhd: truncated");
    track->trackDuration = duration;
  }
  track->id = id;
  // Reserved (8), layer (2), alternate group (2), volume (2), reserved (2).
  if (!a.Skip(10) || !a.S16(&track->alternateGroup) || !a.Skip(4))
    return Fail(ParseStatus::kTruncated, "tkhd: truncated");
  for (int k = 0; k < 9; ++k)
    if (!a.S32(&track->matrix[k])) return Fail(ParseStatus::kTruncated, "tkhd: matrix truncated");
  if (!a.U32(&track->widthFixed) || !a.U32(&track->heightFixed))
    return Fail(ParseStatus::kTruncated, "tkhd: size truncated");
  return Ok();
}

ParseResult ReadElst(Reader a, Budget* budget, TrackModel* track) {
  uint8_t version = 0;
  uint32_t count = 0;
  uint32_t vf = 0;
  if (!a.U32(&vf) || !a.U32(&count)) return Fail(ParseStatus::kTruncated, "elst: header truncated");
  version = static_cast<uint8_t>(vf >> 24);
  const size_t entryBytes = version == 1 ? 20 : 12;
  // Some writers count more entries than the atom holds (FFmpeg's
  // invalid_elst_entry_count.mp4 sample): read the ones that are there.
  count = static_cast<uint32_t>(std::min<uint64_t>(count, a.Remaining() / entryBytes));
  if (!budget->Take(count, sizeof(EditSegment))) return Fail(ParseStatus::kTooLarge, "elst: over the allocation limit");
  track->edits.reserve(count);
  int64_t start = 0;
  for (uint32_t k = 0; k < count; ++k) {
    EditSegment e;
    int64_t duration = 0;
    if (version == 1) {
      uint64_t d = 0;
      int64_t m = 0;
      int32_t rate = 0;
      if (!a.U64(&d) || !a.S64(&m) || !a.S32(&rate)) return Fail(ParseStatus::kTruncated, "elst: truncated");
      duration = TimeFrom64(d);
      e.mediaTime = m;
      e.rate = rate;
    } else {
      uint32_t d = 0;
      int32_t m = 0, rate = 0;
      if (!a.U32(&d) || !a.S32(&m) || !a.S32(&rate)) return Fail(ParseStatus::kTruncated, "elst: truncated");
      duration = d;
      e.mediaTime = m;
      e.rate = rate;
    }
    // A duration beyond 63 bits (2^64 - 1: "to the end") runs to the end
    // of time; so does a sum that would overflow.
    if (duration < 0 || start > std::numeric_limits<int64_t>::max() - duration)
      duration = std::numeric_limits<int64_t>::max() - start;
    if (e.mediaTime < -1) e.mediaTime = -1;
    e.movieStart = start;
    e.movieDuration = duration;
    start += duration;
    track->edits.push_back(e);
  }
  return Ok();
}

ParseResult ReadMdhd(Reader a, TrackModel* track) {
  uint32_t vf = 0;
  if (!a.U32(&vf)) return Fail(ParseStatus::kTruncated, "mdhd: truncated");
  uint32_t scale = 0;
  if ((vf >> 24) == 1) {
    uint64_t duration = 0;
    if (!a.Skip(16) || !a.U32(&scale) || !a.U64(&duration)) return Fail(ParseStatus::kTruncated, "mdhd: truncated");
    track->mediaDuration = TimeFrom64(duration);
  } else {
    uint32_t duration = 0;
    if (!a.Skip(8) || !a.U32(&scale) || !a.U32(&duration)) return Fail(ParseStatus::kTruncated, "mdhd: truncated");
    track->mediaDuration = duration == 0xFFFFFFFFu ? -1 : duration;
  }
  track->mediaTimeScale = scale;
  if (!a.U16(&track->language)) track->language = 0;
  return Ok();
}

ParseResult ReadHdlr(Reader a, TrackModel* track) {
  uint32_t vf = 0, component = 0;
  if (!a.U32(&vf) || !a.U32(&component) || !a.U32(&track->mediaType))
    return Fail(ParseStatus::kTruncated, "hdlr: truncated");
  if (!a.U32(&track->handlerManufacturer) || !a.Skip(8)) return Ok();
  // QuickTime writes a Pascal string, ISO files a C string.
  const auto rest = a.Rest();
  if (!rest.empty()) {
    size_t len = rest[0];
    if (len + 1 <= rest.size() && len > 0 && component != 0) {
      track->handlerName.assign(reinterpret_cast<const char*>(rest.data() + 1), len);
    } else {
      size_t n = 0;
      while (n < rest.size() && rest[n] != 0) ++n;
      track->handlerName.assign(reinterpret_cast<const char*>(rest.data()), std::min<size_t>(n, 255));
    }
  }
  return Ok();
}

// Data references: true for each entry whose data lies outside this file.
ParseResult ReadDref(Reader a, std::vector<bool>* external) {
  uint32_t vf = 0, count = 0;
  if (!a.U32(&vf) || !a.U32(&count)) return Fail(ParseStatus::kTruncated, "dref: header truncated");
  if (static_cast<uint64_t>(count) * 12 > a.Remaining()) return Fail(ParseStatus::kTruncated, "dref: entry count exceeds atom");
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t type = 0;
    Reader e;
    const AtomStatus s = NextAtom(a, &type, &e, kMaxDepth);
    if (s != AtomStatus::kOk) return s == AtomStatus::kEnd ? Fail(ParseStatus::kTruncated, "dref: fewer entries than its count")
                                                          : FromAtomStatus(s, "dref");
    uint32_t flags = 0;
    if (!e.U32(&flags)) return Fail(ParseStatus::kTruncated, "dref: entry truncated");
    // Flag 1: the data is in the same file. A url without a location means
    // the same. Anything else names another file, which is never opened.
    const bool self = (flags & 1) != 0 || (type == FourCC("url ") && e.Remaining() == 0);
    external->push_back(!self);
  }
  return Ok();
}

// What one track's 'minf' holds for the build after the walk.
struct MediaAtoms {
  StblTables tables;
  std::vector<std::span<const uint8_t>> descs;
  std::vector<bool> external;  // per data reference
};

ParseResult ReadStbl(Reader stbl, MediaAtoms* m) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  while ((s = NextAtom(stbl, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == FourCC("stsd")) {
      if (m->descs.empty()) VXQT_TRY(ReadStsdEntries(a, &m->descs));  // the first one counts
    } else {
      VXQT_TRY(ReadTableAtom(type, a, &m->tables));
    }
  }
  return FromAtomStatus(s, "stbl");
}

ParseResult ReadMinf(Reader minf, MediaAtoms* m) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  while ((s = NextAtom(minf, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == FourCC("stbl")) {
      VXQT_TRY(ReadStbl(a, m));
    } else if (type == FourCC("dinf")) {
      uint32_t dt = 0;
      Reader d;
      AtomStatus ds;
      while ((ds = NextAtom(a, &dt, &d, kMaxDepth)) == AtomStatus::kOk)
        if (dt == FourCC("dref") && m->external.empty()) VXQT_TRY(ReadDref(d, &m->external));
      VXQT_TRY(FromAtomStatus(ds, "dinf"));
    }
  }
  return FromAtomStatus(s, "minf");
}

ParseResult ReadMdia(Reader mdia, TrackModel* track, MediaAtoms* m) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  bool haveMdhd = false;
  while ((s = NextAtom(mdia, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == FourCC("mdhd")) {
      VXQT_TRY(ReadMdhd(a, track));
      haveMdhd = true;
    } else if (type == FourCC("hdlr") && track->mediaType == 0) {
      VXQT_TRY(ReadHdlr(a, track));
    } else if (type == FourCC("minf")) {
      VXQT_TRY(ReadMinf(a, m));
    }
  }
  VXQT_TRY(FromAtomStatus(s, "mdia"));
  if (!haveMdhd) return Fail(ParseStatus::kMalformed, "mdia: no mdhd");
  return Ok();
}

// The track's sample descriptions, each checked against its data reference.
ParseResult BuildDescriptions(const MediaAtoms& m, Budget* budget, TrackModel* track) {
  // Each description is copied, and every 8 bytes of it can be one
  // extension atom listed at the top level and again inside 'wave'.
  uint64_t descBytes = 0;
  for (const auto& d : m.descs)
    descBytes += d.size() + 2 * (d.size() / 8) * sizeof(DescriptionAtom) + sizeof(SampleDescriptionModel);
  if (!budget->Take(descBytes, 1)) return Fail(ParseStatus::kTooLarge, "stsd: over the allocation limit");
  track->descriptions.resize(m.descs.size());
  for (size_t k = 0; k < m.descs.size(); ++k) {
    SampleDescriptionModel& d = track->descriptions[k];
    VXQT_TRY(ParseSampleDescription(track->mediaType, m.descs[k], &d));
    if (d.dataRefIndex >= 1 && d.dataRefIndex <= m.external.size()) d.dataIsExternal = m.external[d.dataRefIndex - 1];
  }
  return Ok();
}

ParseResult ReadTrak(Reader trak, uint64_t fileSize, Budget* budget, TrackModel* track) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  bool haveMdia = false;
  MediaAtoms media;
  while ((s = NextAtom(trak, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == FourCC("tkhd")) {
      VXQT_TRY(ReadTkhd(a, track));
    } else if (type == FourCC("edts")) {
      uint32_t et = 0;
      Reader e;
      AtomStatus es;
      while ((es = NextAtom(a, &et, &e, kMaxDepth)) == AtomStatus::kOk)
        if (et == FourCC("elst") && track->edits.empty()) VXQT_TRY(ReadElst(e, budget, track));
      VXQT_TRY(FromAtomStatus(es, "edts"));
    } else if (type == FourCC("mdia") && !haveMdia) {
      haveMdia = true;
      VXQT_TRY(ReadMdia(a, track, &media));
    }
  }
  VXQT_TRY(FromAtomStatus(s, "trak"));
  if (!haveMdia) return Fail(ParseStatus::kMalformed, "trak: no mdia");
  VXQT_TRY(BuildDescriptions(media, budget, track));
  VXQT_TRY(BuildSampleTable(media.tables, fileSize, budget, track));

  // A media duration the header does not give comes from the samples.
  if (track->mediaDuration < 0 || (track->mediaDuration == 0 && track->samples.mediaTotalDuration > 0))
    track->mediaDuration = track->samples.mediaTotalDuration;
  return Ok();
}

// Media ticks as movie time, rounded up so the last sample keeps its time.
int64_t MovieTimeOf(int64_t mediaTicks, int64_t movieScale, int64_t mediaScale) {
  int64_t duration = 0, back = 0;
  if (!MulDivFloor(mediaTicks, movieScale, mediaScale, &duration)) return std::numeric_limits<int64_t>::max();
  if (MulDivFloor(duration, mediaScale, movieScale, &back) && back < mediaTicks &&
      duration < std::numeric_limits<int64_t>::max())
    ++duration;
  return duration;
}

// Without an edit list a track plays its whole media once from movie time 0:
// with composition offsets, to the end of its last picture's display, which
// lies past the last decode time by the offsets (ffmpeg's fragments and
// movies without edit lists, F4V). Returns the movie time of the media's
// decode end when the pictures outlast it, else -1.
// `start`: the movie time the media starts at (see FragmentsStart).
int64_t DefaultEdits(int64_t movieScale, int64_t start, TrackModel* track) {
  if (!track->edits.empty()) return -1;
  EditSegment e;
  e.movieStart = 0;
  e.rate = 0x10000;
  const int64_t mediaScale = track->EffectiveMediaScale();
  if (start <= 0 || !MulDivFloor(start, mediaScale, movieScale, &e.mediaTime)) e.mediaTime = 0;
  const bool outlast = !track->samples.mediaCompositionOffset.empty() && track->samples.DisplayEnd() > track->mediaDuration;
  const int64_t end = outlast ? track->samples.DisplayEnd() : track->mediaDuration;
  e.movieDuration = MovieTimeOf(std::max<int64_t>(end - e.mediaTime, 0), movieScale, mediaScale);
  track->edits.push_back(e);
  return outlast ? MovieTimeOf(std::max<int64_t>(track->mediaDuration - e.mediaTime, 0), movieScale, mediaScale) : -1;
}

// A movie of fragments alone, none of whose tracks has edits, starts where
// its fragments do: a capture of a live stream is stamped from the
// stream's start, hours before its first picture, and without this would
// be hours of nothing (ffmpeg starts it there too). The tracks keep their
// offsets from one another. 0 for any other movie.
int64_t FragmentsStart(const MovieModel& movie) {
  const int64_t movieScale = movie.EffectiveTimeScale();
  int64_t start = std::numeric_limits<int64_t>::max();
  for (const TrackModel& t : movie.tracks) {
    if (!(t.IsVideo() || t.IsSound()) || t.samples.Count() == 0) continue;
    if (!t.edits.empty()) return 0;
    int64_t first = 0;
    if (!MulDivFloor(t.samples.mediaDecodeTime.front(), movieScale, t.EffectiveMediaScale(), &first)) return 0;
    start = std::min(start, first);
  }
  return start == std::numeric_limits<int64_t>::max() ? 0 : start;
}

ParseResult ReadMvhd(Reader a, MovieModel* movie) {
  uint32_t vf = 0;
  if (!a.U32(&vf)) return Fail(ParseStatus::kTruncated, "mvhd: truncated");
  uint32_t scale = 0;
  if ((vf >> 24) == 1) {
    uint64_t duration = 0;
    if (!a.Skip(16) || !a.U32(&scale) || !a.U64(&duration)) return Fail(ParseStatus::kTruncated, "mvhd: truncated");
    movie->movieDuration = TimeFrom64(duration);
  } else {
    uint32_t duration = 0;
    if (!a.Skip(8) || !a.U32(&scale) || !a.U32(&duration)) return Fail(ParseStatus::kTruncated, "mvhd: truncated");
    movie->movieDuration = duration;
  }
  movie->timeScale = scale;
  if (!a.S32(&movie->preferredRate) || !a.S16(&movie->preferredVolume) || !a.Skip(10)) return Ok();
  int32_t matrix[9];
  for (int k = 0; k < 9; ++k)
    if (!a.S32(&matrix[k])) return Ok();
  std::copy(matrix, matrix + 9, movie->matrix);
  return Ok();
}

ParseResult ReadMoov(Reader moov, uint64_t fileSize, Budget* budget, MovieModel* movie, MovieExtends* extends,
                     bool allowCmov);

// 'cmov': a zlib-compressed movie atom.
ParseResult ReadCmov(Reader cmov, uint64_t fileSize, Budget* budget, MovieModel* movie, MovieExtends* extends) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  uint32_t method = 0;
  std::span<const uint8_t> data;
  uint32_t declared = 0;
  bool haveData = false;
  while ((s = NextAtom(cmov, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == FourCC("dcom")) {
      if (!a.U32(&method)) return Fail(ParseStatus::kTruncated, "dcom: truncated");
    } else if (type == FourCC("cmvd")) {
      if (!a.U32(&declared)) return Fail(ParseStatus::kTruncated, "cmvd: truncated");
      data = a.Rest();
      haveData = true;
    }
  }
  VXQT_TRY(FromAtomStatus(s, "cmov"));
  if (method != FourCC("zlib")) return Fail(ParseStatus::kUnsupported, "dcom: compression other than zlib");
  if (!haveData) return Fail(ParseStatus::kMalformed, "cmov: no cmvd");
  if (declared > ParseLimits::kMaxInflatedMovieAtom)
    return Fail(ParseStatus::kTooLarge, "cmvd: inflated movie atom over 64 MiB");
  if (declared < 8) return Fail(ParseStatus::kMalformed, "cmvd: inflated size too small");
  if (!budget->Take(declared, 1)) return Fail(ParseStatus::kTooLarge, "cmvd: over the allocation limit");
  std::vector<uint8_t> inflated(declared);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Fail(ParseStatus::kUnsupported, "cmvd: zlib unavailable");
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), std::numeric_limits<uInt>::max()));
  z.next_out = inflated.data();
  z.avail_out = declared;
  const int zr = inflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  inflateEnd(&z);
  if (zr != Z_STREAM_END && !(zr == Z_BUF_ERROR && produced == declared) && zr != Z_OK)
    return Fail(ParseStatus::kMalformed, "cmvd: zlib data corrupt or short");
  inflated.resize(produced);
  Reader top(std::span<const uint8_t>(inflated), cmov.depth());
  uint32_t innerType = 0;
  Reader inner;
  const AtomStatus is = NextAtom(top, &innerType, &inner, kMaxDepth);
  if (is != AtomStatus::kOk) return is == AtomStatus::kEnd ? Fail(ParseStatus::kTruncated, "cmvd: no movie atom inside")
                                                           : FromAtomStatus(is, "cmvd");
  if (innerType != FourCC("moov")) return Fail(ParseStatus::kMalformed, "cmvd: inflated atom is not a movie atom");
  movie->compressedHeader = true;
  // The model copies what it keeps, so the inflated bytes may go.
  return ReadMoov(inner, fileSize, budget, movie, extends, false);
}

ParseResult ReadMoov(Reader moov, uint64_t fileSize, Budget* budget, MovieModel* movie, MovieExtends* extends,
                     bool allowCmov) {
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  bool haveMvhd = false;
  while ((s = NextAtom(moov, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == FourCC("cmov")) {
      if (!allowCmov) return Fail(ParseStatus::kMalformed, "cmov: compressed movie atom inside a compressed one");
      return ReadCmov(a, fileSize, budget, movie, extends);
    }
    if (type == FourCC("mvhd") && !haveMvhd) {
      VXQT_TRY(ReadMvhd(a, movie));
      haveMvhd = true;
    } else if (type == FourCC("trak")) {
      if (movie->tracks.size() >= ParseLimits::kMaxTracks) return Fail(ParseStatus::kTooLarge, "moov: more than 1000 tracks");
      if (!budget->Take(1, sizeof(TrackModel))) return Fail(ParseStatus::kTooLarge, "trak: over the allocation limit");
      TrackModel track;
      VXQT_TRY(ReadTrak(a, fileSize, budget, &track));
      movie->tracks.push_back(std::move(track));
    } else if (type == FourCC("mvex") && !extends->present) {
      VXQT_TRY(ReadMvex(a, extends));
    }
  }
  VXQT_TRY(FromAtomStatus(s, "moov"));
  if (!haveMvhd) return Fail(ParseStatus::kMalformed, "moov: no mvhd");
  return Ok();
}

// In a fragmented movie a last edit of no duration stands for "until the
// end": its writer did not know how long the fragments would run (Bento4
// writes such edits). It runs to the end of the media's display.
void ExtendOpenEndedEdit(int64_t movieScale, TrackModel* track) {
  if (track->edits.empty()) return;
  EditSegment& e = track->edits.back();
  const int64_t end = std::max(track->mediaDuration, track->samples.DisplayEnd());
  if (e.movieDuration != 0 || e.Empty() || e.rate != 0x10000 || end <= e.mediaTime) return;
  const int64_t span = end - e.mediaTime, mediaScale = track->EffectiveMediaScale();
  int64_t duration = 0, back = 0;
  if (!MulDivFloor(span, movieScale, mediaScale, &duration)) return;
  // Rounded up, as for a track without edits, so the last sample keeps its time.
  if (MulDivFloor(duration, mediaScale, movieScale, &back) && back < span) ++duration;
  e.movieDuration = std::min(duration, std::numeric_limits<int64_t>::max() - e.movieStart);
}

// Edits, durations and the movie box, once every sample is known.
// `placed`: fragments added samples to the tracks.
ParseResult FinishMovie(const MovieExtends& extends, bool placed, MovieModel* movie) {
  const int64_t movieScale = movie->EffectiveTimeScale();
  int64_t longest = 0;
  // Tracks without edits whose pictures outlast their decode times: (movie
  // time of the decode end, of the display end).
  std::vector<std::pair<int64_t, int64_t>> outlasting;
  const int64_t start = extends.present && placed ? FragmentsStart(*movie) : 0;
  for (TrackModel& t : movie->tracks) {
    if (extends.present) ExtendOpenEndedEdit(movieScale, &t);
    const int64_t decodeEnd = DefaultEdits(movieScale, start, &t);
    if (decodeEnd >= 0) outlasting.emplace_back(decodeEnd, t.MovieEnd());
    longest = std::max(longest, t.MovieEnd());
  }
  if (extends.present) {
    // A fragmented movie lasts as long as its fragments: the movie header
    // knows only the movie atom's samples, and 'mehd' is what the writer
    // expected (a live writer's guess, a file re-fragmented without it
    // being written again). Without fragments, they say it.
    movie->fragmented = true;
    if (placed && longest > 0) {
      movie->movieDuration = longest;
    } else {
      movie->movieDuration = extends.fragmentDuration > 0 ? extends.fragmentDuration : std::max(movie->movieDuration, longest);
    }
  } else if (movie->movieDuration <= 0) {
    movie->movieDuration = longest;
  }
  // Their writers give the header the media's decode length, short of the
  // last pictures by the reordering: a movie that lasts that long runs on
  // to show them. (A header shorter than the media still ends the movie.)
  for (const auto& [decodeEnd, displayEnd] : outlasting)
    if (movie->movieDuration >= decodeEnd) movie->movieDuration = std::max(movie->movieDuration, displayEnd);
  // The movie box is the frame a client draws into: it obeys the same limit
  // as a sample description's frame, whatever sizes and matrices made it.
  int16_t top = 0, left = 0, bottom = 0, right = 0;
  movie->Box(&top, &left, &bottom, &right);
  if (right - left > ParseLimits::kMaxFrameDimension || bottom - top > ParseLimits::kMaxFrameDimension)
    return Fail(ParseStatus::kTooLarge, "tkhd: movie box larger than 16384 x 16384");
  if (int64_t(right - left) * (bottom - top) > ParseLimits::kMaxFramePixels)
    return Fail(ParseStatus::kTooLarge, "tkhd: movie box of more pixels than 8192 x 4320");
  return Ok();
}

// A top-level atom the scan found.
struct TopAtom {
  uint64_t offset;
  AtomHeader header;
};

// The file's top level: the movie atom and the fragments. `cut`: the scan
// ended inside an atom (the file was cut short) or at one it could not read.
struct TopLevel {
  bool haveMoov = false;
  TopAtom moov{};
  std::vector<TopAtom> moofs;
  bool cut = false;
  // A last 'moof' the file's end cuts (its header whole, its payload not).
  bool haveCutMoof = false;
  TopAtom cutMoof{};
};

// Steps over the top-level atoms from `pos`; stops after the movie atom
// unless `toEnd`. A problem before the movie atom is the file's; after it,
// the scan ends there as at a cut.
ParseResult ScanTopLevel(const ByteSource& source, uint64_t pos, bool toEnd, Budget* budget, TopLevel* top) {
  const uint64_t fileSize = source.Size();
  bool lastIsMoof = false;
  for (;;) {
    const uint64_t room = fileSize - pos;
    uint8_t head[16] = {};
    const size_t headBytes = static_cast<size_t>(std::min<uint64_t>(room, sizeof head));
    if (room >= 8 && !source.ReadAt(pos, head, headBytes)) return Fail(ParseStatus::kTruncated, "file: read failed");
    AtomHeader h;
    const AtomStatus s = ReadAtomHeader(std::span<const uint8_t>(head, headBytes), room, &h);
    if (s == AtomStatus::kEnd) {
      // A fragment's data follows it: a file that ends with one was cut
      // before its data.
      if (lastIsMoof) top->cut = true;
      return Ok();
    }
    if (s != AtomStatus::kOk && top->haveMoov) {
      if (s == AtomStatus::kTruncated && h.type == FourCC("moof") && h.headerBytes <= room) {
        top->haveCutMoof = true;
        top->cutMoof = TopAtom{pos, h};
      }
      top->cut = true;
      return Ok();
    }
    if (s == AtomStatus::kMalformed) return Fail(ParseStatus::kMalformed, "file: atom size smaller than its header");
    if (s == AtomStatus::kTruncated && h.headerBytes == 16 && room < 16)
      return Fail(ParseStatus::kTruncated, "file: 64-bit atom size truncated");
    if (h.type == FourCC("moov") && !top->haveMoov) {
      if (s != AtomStatus::kOk) return Fail(ParseStatus::kTruncated, "moov: runs past the end of the file");
      top->haveMoov = true;
      top->moov = TopAtom{pos, h};
      if (!toEnd) return Ok();
    } else if (h.type == FourCC("moof") && s == AtomStatus::kOk) {
      if (!budget->Take(1, sizeof(TopAtom))) return Fail(ParseStatus::kTooLarge, "moof: over the allocation limit");
      top->moofs.push_back(TopAtom{pos, h});
    }
    lastIsMoof = h.type == FourCC("moof");
    if (s != AtomStatus::kOk) {
      top->cut = true;  // a last atom cut short (often mdat)
      return Ok();
    }
    pos += h.size;
  }
}

ParseResult ReadFragments(const ByteSource& source, const TopLevel& top, const MovieExtends& extends, Budget* budget,
                          MovieModel* movie, bool* placed) {
  FragmentReader reader(movie, &extends, source.Size(), top.cut, budget);
  std::vector<uint8_t> bytes;
  for (const TopAtom& moof : top.moofs) {
    const uint64_t payload = moof.header.size - moof.header.headerBytes;
    if (payload > ParseLimits::kMaxOpenAllocation)
      return Fail(ParseStatus::kTooLarge, "moof: fragment over the allocation limit");
    bytes.resize(static_cast<size_t>(payload));
    if (!source.ReadAt(moof.offset + moof.header.headerBytes, bytes.data(), bytes.size()))
      return Fail(ParseStatus::kTruncated, "moof: read failed");
    VXQT_TRY(reader.ReadMoof(std::span<const uint8_t>(bytes), moof.offset));
  }
  if (top.haveCutMoof) {
    const TopAtom& moof = top.cutMoof;
    const uint64_t start = moof.offset + moof.header.headerBytes;
    const uint64_t present = source.Size() - start;
    if (present > ParseLimits::kMaxOpenAllocation)
      return Fail(ParseStatus::kTooLarge, "moof: fragment over the allocation limit");
    bytes.resize(static_cast<size_t>(present));
    if (!source.ReadAt(start, bytes.data(), bytes.size())) return Fail(ParseStatus::kTruncated, "moof: read failed");
    const uint64_t end = moof.header.size > std::numeric_limits<uint64_t>::max() - moof.offset
                             ? std::numeric_limits<uint64_t>::max()
                             : moof.offset + moof.header.size;
    VXQT_TRY(reader.ReadCutMoof(std::span<const uint8_t>(bytes), moof.offset, end));
  }
  *placed = reader.Placed();
  return reader.Finish();
}

}  // namespace

ParseResult ParseMovie(const ByteSource& source, MovieModel* movie) {
  *movie = MovieModel{};
  const uint64_t fileSize = source.Size();
  // What the movie atom does not use the fragments' records may.
  Budget budget(ParseLimits::kMaxOpenAllocation);
  TopLevel top;
  VXQT_TRY(ScanTopLevel(source, 0, false, &budget, &top));
  if (!top.haveMoov) return Fail(ParseStatus::kNoMovie, "file: no movie atom");
  const uint64_t payload = top.moov.header.size - top.moov.header.headerBytes;
  if (payload > ParseLimits::kMaxOpenAllocation || !budget.Take(payload, 1))
    return Fail(ParseStatus::kTooLarge, "moov: movie atom over the allocation limit");
  MovieModel parsed;
  MovieExtends extends;
  {
    std::vector<uint8_t> bytes(static_cast<size_t>(payload));
    if (!source.ReadAt(top.moov.offset + top.moov.header.headerBytes, bytes.data(), bytes.size()))
      return Fail(ParseStatus::kTruncated, "moov: read failed");
    VXQT_TRY(ReadMoov(Reader(std::span<const uint8_t>(bytes), 1), fileSize, &budget, &parsed, &extends, true));
  }
  bool placed = false;
  if (extends.present) {
    // Fragments may follow the movie atom anywhere up to the end of the file.
    VXQT_TRY(ScanTopLevel(source, top.moov.offset + top.moov.header.size, true, &budget, &top));
    VXQT_TRY(ReadFragments(source, top, extends, &budget, &parsed, &placed));
  }
  VXQT_TRY(FinishMovie(extends, placed, &parsed));
  parsed.movieAtomOffset = top.moov.offset;
  parsed.movieAtomSize = top.moov.header.size;
  *movie = std::move(parsed);
  return Ok();
}

}  // namespace vxqt::engine
