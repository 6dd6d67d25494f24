// Sample tables: every count read from the file is checked against the bytes
// its atom holds before anything is allocated, and every allocation is
// charged to the open's budget.
#include "quicktime/engine/parse/sample_table.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "quicktime/engine/parse/descriptions.h"

namespace vxqt::engine::parse {
namespace {

// Reads a full-atom table header (version/flags, count) and the entries.
template <size_t kEntryBytes>
ParseResult ReadTable(Reader r, const char* name, TableView<kEntryBytes>* table) {
  uint32_t vf = 0, count = 0;
  if (!r.U32(&vf) || !r.U32(&count)) return Fail(ParseStatus::kTruncated, std::string(name) + ": header truncated");
  if (!r.Table(count, table)) return Fail(ParseStatus::kTruncated, std::string(name) + ": entry count exceeds atom");
  return Ok();
}

bool IsUncompressedSound(uint32_t format) {
  switch (format) {
    case FourCC("NONE"): case FourCC("raw "): case FourCC("twos"): case FourCC("sowt"): case FourCC("in24"):
    case FourCC("in32"): case FourCC("fl32"): case FourCC("fl64"): case FourCC("lpcm"): case 0:
      return true;
    default:
      return false;
  }
}

// Bytes of one sample frame of uncompressed sound (and of the 8-bit log
// formats), from the description.
uint32_t UncompressedFrameBytes(const SampleDescriptionModel& d) {
  const uint32_t channels = std::max<uint32_t>(d.sound.channels, 1);
  if (d.sound.version == 2 && d.sound.constBytesPerPacket > 0 && d.sound.constFramesPerPacket == 1)
    return d.sound.constBytesPerPacket;
  if (d.sound.version == 1 && d.sound.bytesPerFrame > 0 && d.sound.samplesPerPacket == 1) return d.sound.bytesPerFrame;
  uint32_t bytes = 0;
  switch (d.format) {
    case FourCC("in24"): bytes = 3; break;
    case FourCC("in32"): case FourCC("fl32"): bytes = 4; break;
    case FourCC("fl64"): bytes = 8; break;
    case FourCC("ulaw"):
    case FourCC("alaw"):
    case 0x6D730006:
    case 0x6D730007: bytes = 1; break;
    default: bytes = d.sound.sampleSize > 0 ? (d.sound.sampleSize + 7) / 8 : 2; break;
  }
  return bytes * channels;
}

// One 'stsc' entry, with the chunk after its last one.
struct ChunkRun {
  uint64_t first;
  uint64_t end;
  uint64_t perChunk;
  uint16_t desc;
};

// stsc: first chunks strictly increasing from 1, description indexes valid.
// An entry repeating the one before it word for word says nothing new (some
// writers repeat "1 sample per chunk from chunk 1" for every chunk) and is
// dropped; any other entry out of order is an error.
ParseResult ReadChunkRuns(const StblTables& t, size_t descriptions, Budget* budget, std::vector<ChunkRun>* runs) {
  if (!budget->Take(t.stsc.count(), sizeof(ChunkRun))) return Fail(ParseStatus::kTooLarge, "stsc: over the allocation limit");
  runs->reserve(t.stsc.count());
  for (uint32_t i = 0; i < t.stsc.count(); ++i) {
    const uint32_t first = t.stsc.U32(i, 0), perChunk = t.stsc.U32(i, 1);
    uint32_t desc = t.stsc.U32(i, 2);
    // GStreamer's recovery of a crashed recording (qtmoovrecover) writes
    // index 0; with one description there is only one it can mean.
    if (desc == 0 && descriptions == 1) desc = 1;
    if (!runs->empty() && first == runs->back().first && perChunk == runs->back().perChunk && desc == runs->back().desc)
      continue;
    if (first == 0 || (!runs->empty() && first <= runs->back().first))
      return Fail(ParseStatus::kMalformed, "stsc: first chunks not increasing from 1");
    if (desc == 0 || desc > descriptions) return Fail(ParseStatus::kMalformed, "stsc: sample description index out of range");
    runs->push_back(ChunkRun{first, 0, perChunk, static_cast<uint16_t>(desc)});
  }
  const uint64_t afterLast = uint64_t{t.ChunkCount()} + 1;
  for (size_t e = 0; e < runs->size(); ++e)
    (*runs)[e].end = e + 1 < runs->size() ? std::min((*runs)[e + 1].first, afterLast) : afterLast;
  return Ok();
}

// What the tables can describe: samples that the chunks hold, the sizes
// list and the times cover, whichever is fewest.
struct Counts {
  uint64_t samples = 0;
  bool singleDuration = true;
  uint32_t firstDuration = 0;
};
Counts CountSamples(const StblTables& t, const std::vector<ChunkRun>& runs) {
  Counts c;
  uint64_t chunkSamples = 0;
  for (const ChunkRun& run : runs) {
    if (run.first > t.ChunkCount()) break;
    chunkSamples += (run.end - run.first) * run.perChunk;
  }
  uint64_t timedSamples = 0;
  c.firstDuration = t.stts.U32(0, 1);
  for (uint32_t i = 0; i < t.stts.count(); ++i) {
    const uint32_t count = t.stts.U32(i, 0), duration = t.stts.U32(i, 1);
    if (count != 0 && duration != c.firstDuration) c.singleDuration = false;
    timedSamples += count;
  }
  c.samples = std::min<uint64_t>({chunkSamples, timedSamples, t.sizes.count()});
  return c;
}

// Samples past the end of a file cut short can never be read: the table
// ends with the last one the file holds whole. Data in other files (never
// read) keeps its whole table.
bool TrimsToFile(const TrackModel& track) {
  return std::none_of(track.descriptions.begin(), track.descriptions.end(),
                      [](const SampleDescriptionModel& d) { return d.dataIsExternal; });
}

// Chunked sound: one entry per chunk of whole units.
ParseResult BuildChunkedSound(const StblTables& t, const std::vector<ChunkRun>& runs, uint64_t samples,
                              uint32_t tableSamplesPerUnit, uint32_t unitBytes, uint32_t unitDuration,
                              uint64_t fileSize, Budget* budget, TrackModel* track) {
  SampleTable& st = track->samples;
  if (!budget->Take(t.ChunkCount(), 8 + 4 + 8 + 4 + 1 + 2))
    return Fail(ParseStatus::kTooLarge, "stco: chunk table over the allocation limit");
  st.offset.reserve(t.ChunkCount());
  const bool trim = TrimsToFile(*track);
  bool cut = false;
  uint64_t remaining = samples;
  int64_t time = 0;
  for (size_t e = 0; e < runs.size() && remaining > 0; ++e) {
    for (uint64_t c = runs[e].first; c < runs[e].end && remaining > 0 && c <= t.ChunkCount(); ++c) {
      const uint64_t inChunk = std::min(runs[e].perChunk, remaining);
      remaining -= inChunk;
      uint64_t units = inChunk / tableSamplesPerUnit;
      if (units == 0) continue;
      const uint64_t offset = t.ChunkOffset(static_cast<uint32_t>(c - 1));
      // A file cut short keeps the whole units before the first it does not
      // hold; the rest of the table is counted as lost.
      if (trim) {
        const uint64_t inFile = cut || offset >= fileSize ? 0 : (fileSize - offset) / unitBytes;
        if (inFile < units) {
          cut = true;
          st.cutUnits += units - inFile;
          st.cutMediaDuration = static_cast<int64_t>(std::min<__int128>(
              __int128{st.cutMediaDuration} + __int128{units - inFile} * unitDuration, int64_t{1} << 62));
          const uint64_t end = units > (std::numeric_limits<uint64_t>::max() - offset) / unitBytes
                                   ? std::numeric_limits<uint64_t>::max()
                                   : offset + units * unitBytes;
          st.cutBytesNeeded = std::max(st.cutBytesNeeded, end);
          units = inFile;
          if (units == 0) continue;
        }
      }
      const uint64_t bytes = units * unitBytes;
      const uint64_t duration = units * unitDuration;
      if (bytes > std::numeric_limits<uint32_t>::max() || duration > std::numeric_limits<uint32_t>::max())
        return Fail(ParseStatus::kMalformed, "stsc: chunk larger than 4 GiB");
      st.offset.push_back(offset);
      st.size.push_back(static_cast<uint32_t>(bytes));
      st.mediaDecodeTime.push_back(time);
      st.mediaDuration.push_back(static_cast<uint32_t>(duration));
      st.sync.push_back(1);
      st.descIndex.push_back(runs[e].desc);
      if (time > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(duration))
        return Fail(ParseStatus::kMalformed, "stts: total duration overflows");
      time += static_cast<int64_t>(duration);
    }
  }
  track->unitBytes = unitBytes;
  track->unitDuration = unitDuration;
  st.mediaTotalDuration = time;
  st.mediaDisplayEnd = time;
  return Ok();
}

// Offsets, sizes and description indexes of the first n samples, chunk by chunk.
void PlaceSamples(const StblTables& t, const std::vector<ChunkRun>& runs, size_t n, SampleTable* st) {
  size_t i = 0;
  for (size_t e = 0; e < runs.size() && i < n; ++e) {
    for (uint64_t c = runs[e].first; c < runs[e].end && i < n && c <= t.ChunkCount(); ++c) {
      uint64_t offset = t.ChunkOffset(static_cast<uint32_t>(c - 1));
      for (uint64_t k = 0; k < runs[e].perChunk && i < n; ++k, ++i) {
        const uint32_t size = t.sizes.At(static_cast<uint32_t>(i));
        st->offset[i] = offset;
        st->size[i] = size;
        st->descIndex[i] = runs[e].desc;
        offset += size;  // 64-bit: 2^32 samples of 2^32 bytes cannot wrap
      }
    }
  }
}

// Keeps the samples before the first one the file does not hold whole.
void TrimToFile(uint64_t fileSize, SampleTable* st) {
  const size_t n = st->offset.size();
  size_t whole = 0;
  while (whole < n && st->offset[whole] <= fileSize && st->size[whole] <= fileSize - st->offset[whole]) ++whole;
  if (whole == n) return;
  st->cutSamples = n - whole;
  for (size_t i = whole; i < n; ++i)
    st->cutBytesNeeded = std::max<uint64_t>(st->cutBytesNeeded, st->offset[i] + st->size[i]);
  st->offset.resize(whole);
  st->size.resize(whole);
  st->mediaDecodeTime.resize(whole);
  st->mediaDuration.resize(whole);
  st->sync.resize(whole);
  st->descIndex.resize(whole);
}

// Decode times and durations from 'stts'.
void TimeSamples(const StblTables& t, SampleTable* st) {
  const size_t n = st->offset.size();
  int64_t time = 0;
  size_t i = 0;
  for (uint32_t e = 0; e < t.stts.count() && i < n; ++e) {
    const uint32_t count = t.stts.U32(e, 0), duration = t.stts.U32(e, 1);
    for (uint32_t k = 0; k < count && i < n; ++k, ++i) {
      st->mediaDecodeTime[i] = time;
      st->mediaDuration[i] = duration;
      time += duration;  // the budget keeps n under 2^22, so n × 2^32 fits
    }
  }
  st->mediaTotalDuration = time;
}

// Sync samples from 'stss': 1-based sample numbers; out-of-range ones are
// ignored. An empty table would make every sample undecodable on its own;
// writers mean "all sync" by it.
void MarkSync(const StblTables& t, SampleTable* st) {
  const size_t n = st->sync.size();
  for (uint32_t k = 0; k < t.stss.count(); ++k) {
    const uint32_t number = t.stss.U32(k);
    if (number >= 1 && number <= n) st->sync[number - 1] = 1;
  }
  if (t.stss.empty()) std::fill(st->sync.begin(), st->sync.end(), 1);
}

// Composition offsets from 'ctts', signed (ffmpeg writes negative ones in
// version 0 atoms too).
void CompositionOffsets(const StblTables& t, SampleTable* st) {
  const size_t n = st->offset.size();
  st->mediaCompositionOffset.assign(n, 0);
  size_t i = 0;
  for (uint32_t e = 0; e < t.ctts.count() && i < n; ++e) {
    const uint32_t count = t.ctts.U32(e, 0);
    const int32_t offset = static_cast<int32_t>(t.ctts.U32(e, 1));
    for (uint32_t k = 0; k < count && i < n; ++k, ++i) st->mediaCompositionOffset[i] = offset;
  }
}

}  // namespace

uint32_t SampleSizes::At(uint32_t i) const {
  if (m_constant != 0 || m_count == 0) return m_constant;
  switch (m_bits) {
    case 32: return LoadBe32(m_bytes.data() + size_t{i} * 4);
    case 16: return static_cast<uint32_t>((m_bytes[size_t{i} * 2] << 8) | m_bytes[size_t{i} * 2 + 1]);
    case 8: return m_bytes[i];
    default: {
      const uint8_t b = m_bytes[i / 2];
      return (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
    }
  }
}

ParseResult SampleSizes::FromStsz(Reader r, SampleSizes* out) {
  uint32_t vf = 0;
  if (!r.U32(&vf) || !r.U32(&out->m_constant) || !r.U32(&out->m_count))
    return Fail(ParseStatus::kTruncated, "stsz: header truncated");
  out->m_bits = 32;
  if (out->m_constant != 0) return Ok();
  const uint64_t need = uint64_t{out->m_count} * 4;
  if (need > r.Remaining() || !r.Bytes(static_cast<size_t>(need), &out->m_bytes))
    return Fail(ParseStatus::kTruncated, "stsz: sample count exceeds atom");
  return Ok();
}

ParseResult SampleSizes::FromStz2(Reader r, SampleSizes* out) {
  uint32_t vf = 0, reservedAndField = 0;
  if (!r.U32(&vf) || !r.U32(&reservedAndField) || !r.U32(&out->m_count))
    return Fail(ParseStatus::kTruncated, "stz2: header truncated");
  out->m_bits = reservedAndField & 0xFF;
  if (out->m_bits != 4 && out->m_bits != 8 && out->m_bits != 16)
    return Fail(ParseStatus::kMalformed, "stz2: field size not 4, 8 or 16");
  const uint64_t need = (uint64_t{out->m_count} * out->m_bits + 7) / 8;
  if (need > r.Remaining() || !r.Bytes(static_cast<size_t>(need), &out->m_bytes))
    return Fail(ParseStatus::kTruncated, "stz2: sample count exceeds atom");
  out->m_constant = 0;
  return Ok();
}

ParseResult ReadTableAtom(uint32_t type, Reader a, StblTables* t) {
  switch (type) {
    case FourCC("stts"):
      if (t->haveStts) return Ok();
      t->haveStts = true;
      return ReadTable(a, "stts", &t->stts);
    case FourCC("ctts"):
      if (t->haveCtts) return Ok();
      t->haveCtts = true;
      return ReadTable(a, "ctts", &t->ctts);
    case FourCC("stss"):
      if (t->haveStss) return Ok();
      t->haveStss = true;
      return ReadTable(a, "stss", &t->stss);
    case FourCC("stsc"):
      if (t->haveStsc) return Ok();
      t->haveStsc = true;
      return ReadTable(a, "stsc", &t->stsc);
    case FourCC("stsz"):
      if (t->haveStsz) return Ok();
      t->haveStsz = true;
      return SampleSizes::FromStsz(a, &t->sizes);
    case FourCC("stz2"):
      if (t->haveStsz) return Ok();
      t->haveStsz = true;
      return SampleSizes::FromStz2(a, &t->sizes);
    case FourCC("stco"):
    case FourCC("co64"):
      if (t->haveChunks) return Ok();
      t->haveChunks = true;
      t->co64 = type == FourCC("co64");
      return t->co64 ? ReadTable(a, "co64", &t->chunk64) : ReadTable(a, "stco", &t->stco);
    default:
      return Ok();
  }
}

bool SoundUnits(const SampleDescriptionModel& d, uint32_t stszSize, uint32_t sttsDuration, uint32_t* tableSamplesPerUnit,
                uint32_t* unitBytes, uint32_t* unitDuration) {
  if (stszSize > 1 || sttsDuration != 1) {
    // Each table sample is a whole frame or packet of stszSize bytes
    // (ffmpeg's PCM and constant-size packets).
    *tableSamplesPerUnit = 1;
    *unitBytes = stszSize;
    *unitDuration = sttsDuration;
    return stszSize > 0;
  }
  // Older QuickTime writers: sample size 1, one table sample per frame; the
  // description tells the packet size.
  if (IsUncompressedSound(d.format) || d.format == FourCC("ulaw") || d.format == FourCC("alaw") ||
      IsWaveFormatPcm(d.format)) {
    *tableSamplesPerUnit = 1;
    *unitBytes = UncompressedFrameBytes(d);
    *unitDuration = 1;
    return true;
  }
  uint32_t frames = 0, bytes = 0;
  if (d.sound.version == 1 && d.sound.samplesPerPacket > 0 && d.sound.bytesPerFrame > 0) {
    frames = d.sound.samplesPerPacket;
    bytes = d.sound.bytesPerFrame;
  } else if (d.sound.version == 2 && d.sound.constFramesPerPacket > 0 && d.sound.constBytesPerPacket > 0) {
    frames = d.sound.constFramesPerPacket;
    bytes = d.sound.constBytesPerPacket;
  } else if (auto packet = FixedSoundPacket(d.format, std::max<uint32_t>(d.sound.channels, 1))) {
    frames = packet->frames;
    bytes = packet->bytes;
  } else {
    return false;
  }
  *tableSamplesPerUnit = frames;
  *unitBytes = bytes;
  *unitDuration = frames;
  return true;
}

void FinishSampleTable(SampleTable* st) {
  const size_t n = st->offset.size();
  st->allSync = std::all_of(st->sync.begin(), st->sync.end(), [](uint8_t v) { return v != 0; });
  st->syncIndex.clear();
  if (!st->allSync) {
    st->syncIndex.reserve(static_cast<size_t>(std::count(st->sync.begin(), st->sync.end(), uint8_t{1})));
    for (size_t k = 0; k < n; ++k)
      if (st->sync[k]) st->syncIndex.push_back(static_cast<uint32_t>(k));
  }
  st->mediaDisplayEnd = st->mediaTotalDuration;
  if (st->mediaCompositionOffset.empty()) return;
  st->displayOrder.resize(n);
  std::iota(st->displayOrder.begin(), st->displayOrder.end(), 0u);
  std::stable_sort(st->displayOrder.begin(), st->displayOrder.end(),
                   [st](uint32_t a, uint32_t b) { return st->DisplayTime(a) < st->DisplayTime(b); });
  st->mediaDisplayTimeSorted.resize(n);
  int64_t end = 0;
  for (size_t k = 0; k < n; ++k) {
    st->mediaDisplayTimeSorted[k] = st->DisplayTime(st->displayOrder[k]);
    end = std::max(end, st->DisplayTime(k) + static_cast<int64_t>(st->mediaDuration[k]));
  }
  st->mediaDisplayEnd = end;
}

ParseResult BuildSampleTable(const StblTables& t, uint64_t fileSize, Budget* budget, TrackModel* track) {
  if (track->descriptions.empty() || !t.haveStsz || !t.haveStts || !t.haveStsc || !t.haveChunks) return Ok();
  if (t.sizes.count() == 0 || t.ChunkCount() == 0 || t.stsc.empty() || t.stts.empty()) return Ok();
  std::vector<ChunkRun> runs;
  VXQT_TRY(ReadChunkRuns(t, track->descriptions.size(), budget, &runs));
  const Counts counts = CountSamples(t, runs);
  if (counts.samples == 0) return Ok();

  uint32_t tableSamplesPerUnit = 0, unitBytes = 0, unitDuration = 0;
  if (track->IsSound() && t.sizes.constant() != 0 && counts.singleDuration &&
      SoundUnits(track->descriptions[runs[0].desc - 1], t.sizes.constant(), counts.firstDuration, &tableSamplesPerUnit,
                 &unitBytes, &unitDuration) &&
      unitBytes > 0 && unitDuration > 0)
    return BuildChunkedSound(t, runs, counts.samples, tableSamplesPerUnit, unitBytes, unitDuration, fileSize, budget,
                             track);

  // One entry per sample. A constant size claims no table bytes, so the
  // count must still be one the file can hold.
  if (t.sizes.constant() != 0 && counts.samples > fileSize)
    return Fail(ParseStatus::kMalformed, "stsz: more samples than the file has bytes");
  // offset, size, decode time, duration, sync, description; the sync index;
  // composition offset, display order and sorted display time.
  const uint64_t perSample = 8 + 4 + 8 + 4 + 1 + 2 + (t.haveStss ? 4 : 0) + (t.haveCtts && !t.ctts.empty() ? 4 + 4 + 8 : 0);
  if (!budget->Take(counts.samples, perSample))
    return Fail(ParseStatus::kTooLarge, "stsz: sample table over the allocation limit");
  // So few samples that summing their 32-bit durations cannot overflow.
  static_assert(ParseLimits::kMaxOpenAllocation / 27 < (uint64_t{1} << 31));
  SampleTable& st = track->samples;
  const size_t n = static_cast<size_t>(counts.samples);
  st.offset.resize(n);
  st.size.resize(n);
  st.mediaDecodeTime.resize(n);
  st.mediaDuration.resize(n);
  st.sync.assign(n, t.haveStss ? 0 : 1);
  st.descIndex.resize(n);
  PlaceSamples(t, runs, n, &st);
  if (TrimsToFile(*track)) TrimToFile(fileSize, &st);
  TimeSamples(t, &st);
  if (t.haveStss) MarkSync(t, &st);
  if (t.haveCtts && !t.ctts.empty()) CompositionOffsets(t, &st);
  FinishSampleTable(&st);
  return Ok();
}

}  // namespace vxqt::engine::parse
