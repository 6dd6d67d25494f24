// Movie fragments. Each fragment obeys the limits of the movie atom: every
// count is checked against its atom before it is read, every sample is
// charged to the open's budget before it is stored, and sample data outside
// the file is refused unless the file was cut short there.
#include "quicktime/engine/parse/fragments.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "quicktime/engine/parse/sample_table.h"

namespace vxqt::engine::parse {
namespace {

// 'tfhd' flags.
constexpr uint32_t kTfhdBaseDataOffset = 0x1;
constexpr uint32_t kTfhdDescIndex = 0x2;
constexpr uint32_t kTfhdDuration = 0x8;
constexpr uint32_t kTfhdSize = 0x10;
constexpr uint32_t kTfhdFlags = 0x20;
constexpr uint32_t kTfhdDurationIsEmpty = 0x10000;
constexpr uint32_t kTfhdBaseIsMoof = 0x20000;
// 'trun' flags.
constexpr uint32_t kTrunDataOffset = 0x1;
constexpr uint32_t kTrunFirstFlags = 0x4;
constexpr uint32_t kTrunDuration = 0x100;
constexpr uint32_t kTrunSize = 0x200;
constexpr uint32_t kTrunFlags = 0x400;
constexpr uint32_t kTrunComposition = 0x800;
// Sample flags: sample_is_non_sync_sample.
constexpr uint32_t kNonSync = 0x10000;

// The latest decode time a fragment may place a sample at: far past any real
// movie, and far enough from the end of int64 that a composition offset and
// a duration added to it cannot overflow.
constexpr int64_t kMaxDecodeTime = int64_t{1} << 62;

// offset, size, decode time, duration, sync, description, as for 'stsz'.
constexpr uint64_t kBytesPerSample = 8 + 4 + 8 + 4 + 1 + 2;

// How far back in decode order a picture may be shown after a later one.
constexpr size_t kReorderWindow = 32;
// Earlier samples that decode after a fragment's start and stay, at most:
// far more than a GOP a restart goes back into; a hostile file's thousands
// go instead of being moved again at every fragment.
constexpr size_t kMaxMoved = 4096;

void EraseSamples(SampleTable* st, size_t from, size_t to) {
  if (from >= to) return;
  const auto cut = [&](auto& v) {
    if (!v.empty()) v.erase(v.begin() + long(from), v.begin() + long(to));
  };
  cut(st->offset);
  cut(st->size);
  cut(st->mediaDecodeTime);
  cut(st->mediaDuration);
  cut(st->sync);
  cut(st->descIndex);
  cut(st->mediaCompositionOffset);
}

// The atom walker for the cut last fragment: an atom the file's end cuts
// hands out the bytes of it that are there. `cut`: this one reaches the end
// (what follows it is not in the file).
AtomStatus NextPresentAtom(Reader& parent, uint32_t* type, Reader* child, bool* cut) {
  AtomHeader h;
  const AtomStatus s = ReadAtomHeader(parent.Rest(), parent.Remaining(), &h);
  *cut = false;
  if (s != AtomStatus::kTruncated) return s == AtomStatus::kOk ? NextAtom(parent, type, child, kMaxDepth) : s;
  if (parent.depth() + 1 > kMaxDepth) return AtomStatus::kTooDeep;
  if (h.headerBytes > parent.Remaining() || !parent.Skip(h.headerBytes)) return AtomStatus::kEnd;
  std::span<const uint8_t> bytes;
  if (!parent.Bytes(parent.Remaining(), &bytes)) return AtomStatus::kEnd;
  *type = h.type;
  *child = Reader(bytes, parent.depth() + 1);
  *cut = true;
  return AtomStatus::kOk;
}

int64_t TableEnd(const SampleTable& st) {
  return st.Count() == 0 ? 0 : st.mediaDecodeTime.back() + static_cast<int64_t>(st.mediaDuration.back());
}

}  // namespace

const TrackExtends* MovieExtends::Find(uint32_t trackId) const {
  for (const TrackExtends& t : tracks)
    if (t.trackId == trackId) return &t;
  return nullptr;
}

ParseResult ReadMvex(Reader mvex, MovieExtends* out) {
  out->present = true;
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  while ((s = NextAtom(mvex, &type, &a, kMaxDepth)) == AtomStatus::kOk) {
    if (type == FourCC("mehd")) {
      uint32_t vf = 0;
      if (!a.U32(&vf)) return Fail(ParseStatus::kTruncated, "mehd: truncated");
      if ((vf >> 24) == 1) {
        uint64_t d = 0;
        if (!a.U64(&d)) return Fail(ParseStatus::kTruncated, "mehd: truncated");
        out->fragmentDuration = TimeFrom64(d);
      } else {
        uint32_t d = 0;
        if (!a.U32(&d)) return Fail(ParseStatus::kTruncated, "mehd: truncated");
        out->fragmentDuration = d;
      }
    } else if (type == FourCC("trex")) {
      TrackExtends t;
      uint32_t vf = 0;
      if (!a.U32(&vf) || !a.U32(&t.trackId) || !a.U32(&t.descIndex) || !a.U32(&t.duration) || !a.U32(&t.size) ||
          !a.U32(&t.flags))
        return Fail(ParseStatus::kTruncated, "trex: truncated");
      if (out->tracks.size() >= ParseLimits::kMaxTracks) return Fail(ParseStatus::kTooLarge, "mvex: more than 1000 trex");
      out->tracks.push_back(t);
    }
  }
  return FromAtomStatus(s, "mvex");
}

FragmentReader::FragmentReader(MovieModel* movie, const MovieExtends* extends, uint64_t fileSize, bool fileCut,
                               Budget* budget)
    : m_movie(movie), m_extends(extends), m_fileSize(fileSize), m_fileCut(fileCut), m_budget(budget) {
  m_state.resize(movie->tracks.size());
  for (size_t k = 0; k < m_state.size(); ++k) {
    const TrackModel& t = movie->tracks[k];
    if (t.IsSound() && t.samples.Count() > 0) m_state[k].chunked = t.unitBytes > 0 ? 1 : 0;
    m_state[k].composition = !t.samples.mediaCompositionOffset.empty();
  }
}

ParseResult FragmentReader::ReadMoof(std::span<const uint8_t> payload, uint64_t moofStart) {
  Reader moof(payload, 1);
  // Without a base of its own, the first traf's data is relative to the
  // moof and each later one's follows the data of the one before.
  uint64_t implicitBase = moofStart;
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  while ((s = NextAtom(moof, &type, &a, kMaxDepth)) == AtomStatus::kOk)
    if (type == FourCC("traf")) VXQT_TRY(ReadTraf(a, moofStart, &implicitBase));
  return FromAtomStatus(s, "moof");
}

ParseResult FragmentReader::ReadCutMoof(std::span<const uint8_t> present, uint64_t moofStart, uint64_t moofEnd) {
  m_inCut = true;
  m_cutEnd = moofEnd;
  Reader moof(present, 1);
  uint64_t implicitBase = moofStart;
  uint32_t type = 0;
  Reader a;
  bool cut = false;
  // What the cut fragment cannot give is lost, not the movie: a fault in
  // it ends the reading, and the samples placed before stay.
  ParseResult r = Ok();
  while (r.ok() && NextPresentAtom(moof, &type, &a, &cut) == AtomStatus::kOk)
    if (type == FourCC("traf")) r = ReadTraf(a, moofStart, &implicitBase);
  m_inCut = false;
  if (!m_cutCounted) {
    // Nothing says how many samples it held, nor of which tracks: each
    // track that may have fragments says the fragment was cut.
    for (TrackModel& t : m_movie->tracks) {
      if (!m_extends->Find(t.id)) continue;
      t.samples.lastFragmentCut = true;
      t.samples.cutBytesNeeded = std::max(t.samples.cutBytesNeeded, moofEnd);
    }
  }
  return Ok();
}

void FragmentReader::LoseUndescribed(size_t k, const TrafHeader& h, uint32_t trunFlags, uint64_t n) {
  if (n == 0) return;
  TrackModel& track = m_movie->tracks[k];
  SampleTable& st = track.samples;
  // The samples' data would follow the fragment: the file needed at least
  // the whole of it.
  st.cutBytesNeeded = std::max(st.cutBytesNeeded, m_cutEnd);
  const bool sizes = trunFlags & kTrunSize, durations = trunFlags & kTrunDuration;
  if (m_state[k].chunked == 1) {
    // Chunked sound counts frames or packets: known only when the run's
    // samples are all of the default size.
    if (sizes || track.unitBytes == 0) return;
    const uint64_t units = n * (h.size / track.unitBytes);
    st.cutUnits += units;
    st.cutMediaDuration = static_cast<int64_t>(
        std::min<__int128>(__int128{st.cutMediaDuration} + __int128{units} * track.unitDuration, kMaxDecodeTime));
    return;
  }
  st.cutSamples += n;
  if (!durations)
    st.cutMediaDuration = static_cast<int64_t>(
        std::min<__int128>(__int128{st.cutMediaDuration} + __int128{n} * h.duration, kMaxDecodeTime));
}

ParseResult FragmentReader::ReadTraf(Reader traf, uint64_t moofStart, uint64_t* implicitBase) {
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  size_t track = kNone;
  bool haveTfhd = false, ranAny = false;
  TrafHeader h;
  uint64_t dataPos = 0;
  int64_t tfdt = -1;
  int64_t decodeTime = -1;
  size_t restartFrom = kNone;  // a picture track's first sample of this fragment, when it starts earlier
  uint32_t type = 0;
  Reader a;
  AtomStatus s;
  bool cut = false;
  // In the cut last fragment, an atom the end cuts ends the traf: what it
  // would have said is not known.
  auto next = [&] { return m_inCut ? NextPresentAtom(traf, &type, &a, &cut) : NextAtom(traf, &type, &a, kMaxDepth); };
  while ((s = next()) == AtomStatus::kOk) {
    if (cut && type != FourCC("trun")) break;
    if (type == FourCC("tfhd") && !haveTfhd) {
      haveTfhd = true;
      VXQT_TRY(ReadTfhd(a, moofStart, *implicitBase, &track, &h));
      dataPos = h.base;
    } else if (type == FourCC("tfdt") && tfdt < 0) {
      uint32_t vf = 0;
      if (!a.U32(&vf)) return Fail(ParseStatus::kTruncated, "tfdt: truncated");
      if ((vf >> 24) == 1) {
        uint64_t t = 0;
        if (!a.U64(&t)) return Fail(ParseStatus::kTruncated, "tfdt: truncated");
        tfdt = TimeFrom64(t);
        if (tfdt < 0 || tfdt > kMaxDecodeTime) return Fail(ParseStatus::kMalformed, "tfdt: decode time out of range");
      } else {
        uint32_t t = 0;
        if (!a.U32(&t)) return Fail(ParseStatus::kTruncated, "tfdt: truncated");
        tfdt = t;
      }
    } else if (type == FourCC("trun")) {
      if (!haveTfhd) return Fail(ParseStatus::kMalformed, "traf: trun before tfhd");
      if (track == kNone || (h.flags & kTfhdDurationIsEmpty)) continue;
      if (decodeTime < 0) {
        // The fragment's own decode time; one that goes back over samples
        // already placed (a restarted or re-muxed stream) replaces them.
        // Pictures are replaced where the fragment's are shown, which
        // is known once its samples are.
        const TrackModel& t = m_movie->tracks[track];
        const int64_t end = TableEnd(t.samples);
        if (tfdt >= 0 && tfdt < end && !m_state[track].ended) {
          if (t.IsVideo()) {
            restartFrom = t.samples.Count();
          } else {
            CutFrom(track, tfdt);
          }
        }
        decodeTime = tfdt >= 0 ? tfdt : end;
      }
      VXQT_TRY(ReadTrun(a, track, h, &dataPos, &decodeTime));
      ranAny = true;
    }
  }
  if (!m_inCut) VXQT_TRY(FromAtomStatus(s, "traf"));
  if (restartFrom != kNone) ReplaceShownOver(track, restartFrom, tfdt);
  if (ranAny) *implicitBase = dataPos;
  return Ok();
}

ParseResult FragmentReader::ReadTfhd(Reader a, uint64_t moofStart, uint64_t implicitBase, size_t* track,
                                     TrafHeader* h) {
  uint32_t vf = 0, id = 0;
  if (!a.U32(&vf) || !a.U32(&id)) return Fail(ParseStatus::kTruncated, "tfhd: truncated");
  h->flags = vf & 0xFFFFFF;
  const TrackExtends* ex = m_extends->Find(id);
  const TrackExtends none;
  if (!ex) ex = &none;
  h->descIndex = ex->descIndex;
  h->duration = ex->duration;
  h->size = ex->size;
  h->sampleFlags = ex->flags;
  h->base = (h->flags & kTfhdBaseIsMoof) ? moofStart : implicitBase;
  if ((h->flags & kTfhdBaseDataOffset) && !a.U64(&h->base)) return Fail(ParseStatus::kTruncated, "tfhd: truncated");
  if ((h->flags & kTfhdDescIndex) && !a.U32(&h->descIndex)) return Fail(ParseStatus::kTruncated, "tfhd: truncated");
  if ((h->flags & kTfhdDuration) && !a.U32(&h->duration)) return Fail(ParseStatus::kTruncated, "tfhd: truncated");
  if ((h->flags & kTfhdSize) && !a.U32(&h->size)) return Fail(ParseStatus::kTruncated, "tfhd: truncated");
  if ((h->flags & kTfhdFlags) && !a.U32(&h->sampleFlags)) return Fail(ParseStatus::kTruncated, "tfhd: truncated");
  if (h->base > m_fileSize && !m_fileCut)
    return Fail(ParseStatus::kMalformed, "tfhd: base data offset outside the file");
  // A fragment of a track the movie does not have is passed over.
  *track = std::numeric_limits<size_t>::max();
  for (size_t k = 0; k < m_movie->tracks.size(); ++k)
    if (m_movie->tracks[k].id == id) *track = k;
  if (*track == std::numeric_limits<size_t>::max()) return Ok();
  if (h->descIndex == 0 || h->descIndex > m_movie->tracks[*track].descriptions.size())
    return Fail(ParseStatus::kMalformed, "tfhd: sample description index out of range");
  return Ok();
}

ParseResult FragmentReader::ReadTrun(Reader a, size_t track, const TrafHeader& h, uint64_t* dataPos,
                                     int64_t* decodeTime) {
  uint32_t vf = 0, count = 0;
  if (!a.U32(&vf) || !a.U32(&count)) {
    if (m_inCut) return Ok();  // how many it held is not known
    return Fail(ParseStatus::kTruncated, "trun: header truncated");
  }
  if (m_inCut) m_cutCounted = true;
  const uint32_t flags = vf & 0xFFFFFF;
  int32_t dataOffset = 0;
  uint32_t firstFlags = 0;
  if (((flags & kTrunDataOffset) && !a.S32(&dataOffset)) || ((flags & kTrunFirstFlags) && !a.U32(&firstFlags))) {
    if (!m_inCut) return Fail(ParseStatus::kTruncated, "trun: header truncated");
    LoseUndescribed(track, h, flags, count);
    return Ok();
  }
  const uint32_t fields = static_cast<uint32_t>(std::popcount(flags & 0xF00));
  if (m_inCut && fields > 0 && uint64_t{count} * fields * 4 > a.Remaining()) {
    // The entries the file holds whole are read; the rest are lost.
    const uint32_t whole = static_cast<uint32_t>(a.Remaining() / (fields * 4));
    LoseUndescribed(track, h, flags, count - whole);
    count = whole;
  }
  if (uint64_t{count} * fields * 4 > a.Remaining())
    return Fail(ParseStatus::kTruncated, "trun: sample count exceeds atom");
  if (!m_budget->Take(count, kBytesPerSample)) return Fail(ParseStatus::kTooLarge, "trun: over the allocation limit");
  if (flags & kTrunDataOffset) {
    const __int128 at = static_cast<__int128>(h.base) + dataOffset;
    if (at < 0 || (at > static_cast<__int128>(m_fileSize) && !m_fileCut))
      return Fail(ParseStatus::kMalformed, "trun: data offset outside the file");
    *dataPos = static_cast<uint64_t>(at);
  }
  SampleTable& st = m_movie->tracks[track].samples;
  const size_t need = st.Count() + count;
  if (st.offset.capacity() < need) {
    // Geometric growth: one fragment a second must not copy the table each time.
    const size_t cap = std::max(need, st.offset.capacity() * 2);
    st.offset.reserve(cap);
    st.size.reserve(cap);
    st.mediaDecodeTime.reserve(cap);
    st.mediaDuration.reserve(cap);
    st.sync.reserve(cap);
    st.descIndex.reserve(cap);
  }
  for (uint32_t i = 0; i < count; ++i) {
    Sample s{*dataPos, h.size, h.duration, h.sampleFlags, 0};
    bool ok = true;
    if (flags & kTrunDuration) ok = ok && a.U32(&s.duration);
    if (flags & kTrunSize) ok = ok && a.U32(&s.size);
    if (flags & kTrunFlags) ok = ok && a.U32(&s.flags);
    // Version 0 offsets are unsigned, but writers put negative ones there
    // too (as in 'ctts'): both are read signed.
    if (flags & kTrunComposition) ok = ok && a.S32(&s.compositionOffset);
    if (!ok) return Fail(ParseStatus::kTruncated, "trun: sample count exceeds atom");
    if (i == 0 && (flags & kTrunFirstFlags)) s.flags = firstFlags;
    VXQT_TRY(Append(track, h, s, decodeTime));
    *dataPos += s.size;  // the budget bounds the samples to a few million of at most 4 GiB: no wrap
  }
  return Ok();
}

void FragmentReader::CutFrom(size_t k, int64_t at) {
  TrackModel& track = m_movie->tracks[k];
  SampleTable& st = track.samples;
  m_state[k].touched = true;
  // Decode times only grow along the table: what lies at or after `at` is its tail.
  size_t keep =
      static_cast<size_t>(std::lower_bound(st.mediaDecodeTime.begin(), st.mediaDecodeTime.end(), at) - st.mediaDecodeTime.begin());
  // The last kept sample ends where the fragment starts: a run of sound
  // frames keeps its whole frames before it.
  if (keep > 0 && st.mediaDecodeTime[keep - 1] + static_cast<int64_t>(st.mediaDuration[keep - 1]) > at) {
    const size_t last = keep - 1;
    const int64_t room = at - st.mediaDecodeTime[last];
    if (track.IsSound() && track.unitBytes > 0) {
      const int64_t units = room / track.unitDuration;
      if (units == 0) {
        keep = last;
      } else {
        st.size[last] = static_cast<uint32_t>(units * track.unitBytes);
        st.mediaDuration[last] = static_cast<uint32_t>(units * track.unitDuration);
      }
    } else if (track.IsSound()) {
      // A compressed packet decodes whole, whatever its duration says: kept,
      // it would push the fragment's sound later by what it overlaps.
      keep = last;
    } else {
      st.mediaDuration[last] = static_cast<uint32_t>(room);
    }
  }
  st.offset.resize(keep);
  st.size.resize(keep);
  st.mediaDecodeTime.resize(keep);
  st.mediaDuration.resize(keep);
  st.sync.resize(keep);
  st.descIndex.resize(keep);
  if (!st.mediaCompositionOffset.empty()) st.mediaCompositionOffset.resize(keep);
}

void FragmentReader::ReplaceShownOver(size_t k, size_t first, int64_t at) {
  SampleTable& st = m_movie->tracks[k].samples;
  const size_t n = st.Count();
  if (first >= n) return;  // the fragment placed nothing: what it would overlap stays
  m_state[k].touched = true;
  int64_t from = std::numeric_limits<int64_t>::max();  // where the fragment's pictures are first shown
  for (size_t i = first; i < n; ++i) from = std::min(from, st.DisplayTime(i));
  // Only pictures decoded from shortly before the fragment's start on can be
  // shown after it (no codec reorders further than 16 pictures); decode
  // times only grow along the table.
  const auto decodeBegin = st.mediaDecodeTime.begin();
  const size_t overlapped = static_cast<size_t>(std::lower_bound(decodeBegin, decodeBegin + long(first), at) - decodeBegin);
  const size_t low = overlapped > kReorderWindow ? overlapped - kReorderWindow : 0;
  // The earlier samples up to the last one shown before `from` stay, to be
  // decoded (it may refer to any of them); those after it go, unless the
  // fragment goes on from them: it does not start at a key frame, or
  // pictures shown before its key frame (an open GOP's) refer to the GOP
  // before. Those that stay and decode at or after `at` move just before
  // it, one unit apart (decode times only grow along the table); without
  // room they go.
  size_t keep = first;
  if (st.sync[first] && st.DisplayTime(first) == from) {
    while (keep > low && st.DisplayTime(keep - 1) >= from) --keep;
  }
  const size_t moved = static_cast<size_t>(
      std::lower_bound(st.mediaDecodeTime.begin() + long(low), st.mediaDecodeTime.begin() + long(keep), at) -
      st.mediaDecodeTime.begin());
  if (keep - moved > kMaxMoved || at - static_cast<int64_t>(keep - moved) <= (moved > 0 ? st.mediaDecodeTime[moved - 1] : -1))
    keep = moved;
  // Those shown from `from` on are not shown: they take the time of the
  // last earlier picture, which is the one shown there.
  int64_t last = std::numeric_limits<int64_t>::min();
  for (size_t i = low; i < keep; ++i)
    if (st.DisplayTime(i) < from) last = std::max(last, st.DisplayTime(i));
  if (last == std::numeric_limits<int64_t>::min()) keep = low;  // none is shown: nothing to give way to
  std::vector<int64_t> shown(keep - low), decode(keep - low);
  bool fits = true, offsets = false;
  for (size_t i = low; i < keep; ++i) {
    shown[i - low] = st.DisplayTime(i) < from ? st.DisplayTime(i) : last;
    decode[i - low] = i < moved ? st.mediaDecodeTime[i] : at - static_cast<int64_t>(keep - i);
    const int64_t offset = shown[i - low] - decode[i - low];
    fits = fits && offset >= std::numeric_limits<int32_t>::min() && offset <= std::numeric_limits<int32_t>::max();
    offsets = offsets || offset != 0;
  }
  if (!fits) keep = low;  // offsets no table can hold (a hostile file): those pictures go
  if (fits && offsets && st.mediaCompositionOffset.empty()) st.mediaCompositionOffset.assign(n, 0);
  m_state[k].composition = !st.mediaCompositionOffset.empty();
  for (size_t i = low; i < keep; ++i) {
    st.mediaDecodeTime[i] = decode[i - low];
    if (!st.mediaCompositionOffset.empty())
      st.mediaCompositionOffset[i] = static_cast<int32_t>(shown[i - low] - decode[i - low]);
    // Each ends where the next starts to decode, the last where the fragment does.
    const int64_t next = i + 1 < keep ? decode[i + 1 - low] : at;
    st.mediaDuration[i] = static_cast<uint32_t>(std::min<int64_t>(st.mediaDuration[i], next - decode[i - low]));
  }
  EraseSamples(&st, keep, first);
}

bool FragmentReader::DecideUnits(TrackModel& track, const TrafHeader& h, const Sample& s) {
  uint32_t perUnit = 0, unitBytes = 0, unitDuration = 0;
  // What the description alone says a frame or packet is (as for tables
  // of sample size 1): each fragment sample is then a run of them.
  if (!SoundUnits(track.descriptions[h.descIndex - 1], 1, 1, &perUnit, &unitBytes, &unitDuration) || unitBytes == 0 ||
      unitDuration == 0 || s.duration == 0 || s.duration % unitDuration != 0 ||
      uint64_t{s.duration / unitDuration} * unitBytes != s.size)
    return false;
  track.unitBytes = unitBytes;
  track.unitDuration = unitDuration;
  return true;
}

ParseResult FragmentReader::Append(size_t k, const TrafHeader& h, const Sample& in, int64_t* decodeTime) {
  TrackModel& track = m_movie->tracks[k];
  TrackState& ts = m_state[k];
  SampleTable& st = track.samples;
  // What the file's cut took is counted, as the movie atom's tables count
  // theirs: samples, or the frames or packets of chunked sound.
  auto lose = [&](uint64_t units) {
    const __int128 duration = ts.chunked == 1 ? __int128{units} * track.unitDuration : __int128{in.duration};
    st.cutMediaDuration =
        static_cast<int64_t>(std::min<__int128>(__int128{st.cutMediaDuration} + duration, kMaxDecodeTime));
    if (ts.chunked == 1)
      st.cutUnits += units;
    else
      ++st.cutSamples;
    const uint64_t end = in.offset > std::numeric_limits<uint64_t>::max() - in.size
                             ? std::numeric_limits<uint64_t>::max()
                             : in.offset + in.size;
    st.cutBytesNeeded = std::max(st.cutBytesNeeded, end);
  };
  if (ts.ended) {
    lose(ts.chunked == 1 ? in.size / track.unitBytes : 0);
    return Ok();
  }
  ts.touched = true;
  Sample s = in;
  bool chunk = false;
  if (track.IsSound()) {
    if (ts.chunked < 0) ts.chunked = DecideUnits(track, h, s) ? 1 : 0;
    chunk = ts.chunked == 1;
  }
  if (chunk && (s.duration % track.unitDuration != 0 ||
                uint64_t{s.duration / track.unitDuration} * track.unitBytes != s.size))
    return Fail(ParseStatus::kMalformed, "trun: sound sample is not whole frames of its description");
  if (s.offset > m_fileSize || s.size > m_fileSize - s.offset) {
    if (!m_fileCut) return Fail(ParseStatus::kMalformed, "trun: sample data outside the file");
    // The file ends inside this sample: what came before stays, and a run
    // of sound frames keeps its whole frames.
    ts.ended = true;
    const uint64_t units = chunk && s.offset < m_fileSize ? (m_fileSize - s.offset) / track.unitBytes : 0;
    lose(chunk ? s.size / track.unitBytes - units : 0);
    if (units == 0) return Ok();
    s.size = static_cast<uint32_t>(units * track.unitBytes);
    s.duration = static_cast<uint32_t>(units * track.unitDuration);
  }
  if (*decodeTime > kMaxDecodeTime - int64_t{s.duration})
    return Fail(ParseStatus::kMalformed, "trun: decode time overflows");
  if (!ts.composition && s.compositionOffset != 0) {
    ts.composition = true;
    st.mediaCompositionOffset.assign(st.Count(), 0);
  }
  st.offset.push_back(s.offset);
  st.size.push_back(s.size);
  st.mediaDecodeTime.push_back(*decodeTime);
  st.mediaDuration.push_back(s.duration);
  st.sync.push_back(chunk || !(s.flags & kNonSync) ? 1 : 0);
  st.descIndex.push_back(static_cast<uint16_t>(h.descIndex));
  if (ts.composition) st.mediaCompositionOffset.push_back(s.compositionOffset);
  *decodeTime += s.duration;
  return Ok();
}

bool FragmentReader::Placed() const {
  return std::any_of(m_state.begin(), m_state.end(), [](const TrackState& t) { return t.touched; });
}

ParseResult FragmentReader::Finish() {
  for (size_t k = 0; k < m_state.size(); ++k) {
    if (!m_state[k].touched) continue;
    TrackModel& track = m_movie->tracks[k];
    SampleTable& st = track.samples;
    // The sync index, and the display order with composition offsets.
    const uint64_t extra = 4 + (m_state[k].composition ? 4 + 4 + 8 : 0);
    if (!m_budget->Take(st.Count(), extra)) return Fail(ParseStatus::kTooLarge, "trun: over the allocation limit");
    st.mediaTotalDuration = TableEnd(st);
    FinishSampleTable(&st);
    if (track.mediaDuration < st.mediaTotalDuration) track.mediaDuration = st.mediaTotalDuration;
  }
  return Ok();
}

}  // namespace vxqt::engine::parse
