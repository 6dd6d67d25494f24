// Sample tables: the tables of one 'stbl' as typed views into the movie
// atom's bytes, and the build of a track's SampleTable from them.
#pragma once

#include <cstdint>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/parse/reader.h"
#include "quicktime/engine/parse/status.h"

namespace vxqt::engine::parse {

// 'stsz' (a constant size, or 32-bit sizes) or 'stz2' (4, 8 or 16 bits).
class SampleSizes {
 public:
  uint32_t count() const { return m_count; }
  // The size every sample has; 0 when they are listed one by one.
  uint32_t constant() const { return m_constant; }
  // Size of sample i (i < count()).
  uint32_t At(uint32_t i) const;

  static ParseResult FromStsz(Reader atom, SampleSizes* out);
  static ParseResult FromStz2(Reader atom, SampleSizes* out);

 private:
  std::span<const uint8_t> m_bytes;  // checked to hold m_count entries
  uint32_t m_count = 0;
  uint32_t m_constant = 0;
  uint32_t m_bits = 32;
};

struct StblTables {
  bool haveStsz = false;
  SampleSizes sizes;
  bool haveStts = false;
  TableView<8> stts;  // sample count, duration
  bool haveCtts = false;
  TableView<8> ctts;  // sample count, composition offset
  bool haveStss = false;
  TableView<4> stss;  // 1-based sync sample numbers
  bool haveStsc = false;
  TableView<12> stsc;  // first chunk, samples per chunk, description index
  bool haveChunks = false;
  bool co64 = false;
  TableView<4> stco;
  TableView<8> chunk64;

  uint32_t ChunkCount() const { return co64 ? chunk64.count() : stco.count(); }
  uint64_t ChunkOffset(uint32_t i) const { return co64 ? chunk64.U64(i) : stco.U32(i); }
};

// Takes in one child of 'stbl' when it is a sample table ('stts', 'ctts',
// 'stss', 'stsc', 'stsz', 'stz2', 'stco', 'co64'; the first of each kind
// counts); every other atom is left alone.
ParseResult ReadTableAtom(uint32_t type, Reader atom, StblTables* tables);

// Builds track->samples (and the chunked-sound units) from the tables, the
// track's descriptions being parsed already.
ParseResult BuildSampleTable(const StblTables& tables, uint64_t fileSize, Budget* budget, TrackModel* track);

// Sound units: how table entries of constant size `stszSize` and duration
// `sttsDuration` group into QuickTime media samples. False when they do not
// form fixed units (then every table sample is one media sample).
bool SoundUnits(const SampleDescriptionModel& d, uint32_t stszSize, uint32_t sttsDuration,
                uint32_t* tableSamplesPerUnit, uint32_t* unitBytes, uint32_t* unitDuration);

// Indexes over a table whose per-sample arrays are complete: the sync index,
// the display order and the end of display (their bytes are the caller's to
// charge: per sample, 4 for the sync index, 16 with composition offsets).
void FinishSampleTable(SampleTable* st);

}  // namespace vxqt::engine::parse
