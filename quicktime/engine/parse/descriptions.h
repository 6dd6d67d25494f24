// Sample descriptions ('stsd' entries): the one parser of their fixed fields
// and extension atoms. The movie parser builds SampleDescriptionModel with it;
// the decoders read that model.
//
// To read more from a description, add the field to ImageFields or
// SoundFields (model.h, filled here from the fixed fields) or read it from an
// extension atom by its type (FindListAtom, SampleDescriptionModel::FindAtom).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/parse/reader.h"

namespace vxqt::engine::parse {

constexpr size_t kImageFixedBytes = 86;
constexpr size_t kSoundV0Bytes = 36;

// Both take one whole entry, its 4-byte size and format included, and cut it
// to its own size when that is smaller than the bytes given. `extensions`
// gets the bytes after the fixed fields; an indexed image's colour table
// stored there goes to `colourTable` instead (empty when there is none).
ParseResult ReadImageDescription(std::span<const uint8_t> entry, ImageFields* fields,
                                 std::span<const uint8_t>* colourTable, std::span<const uint8_t>* extensions);
ParseResult ReadSoundDescription(std::span<const uint8_t> entry, SoundFields* fields,
                                 std::span<const uint8_t>* extensions);

// An atom of a description's atom list.
struct ListAtom {
  uint32_t type = 0;
  std::span<const uint8_t> whole;    // header included
  std::span<const uint8_t> payload;  // after the header
};
// The atoms of a list in order, up to a terminator (a zero type), the end,
// or the first header that does not fit (writers end lists with a 4-byte
// zero or padding; anything after a damaged header is not atoms).
std::vector<ListAtom> ListAtoms(std::span<const uint8_t> bytes);
// Payload of the first atom of this type in the list, if any.
std::optional<std::span<const uint8_t>> FindListAtom(std::span<const uint8_t> bytes, uint32_t type);

// The entries of an 'stsd' atom (its payload in `stsd`), each whole with its
// header as QuickTime hands it out.
ParseResult ReadStsdEntries(Reader stsd, std::vector<std::span<const uint8_t>>* entries);

// Builds the model of one 'stsd' entry of a track of this media type.
ParseResult ParseSampleDescription(uint32_t mediaType, std::span<const uint8_t> entry, SampleDescriptionModel* d);

// A sound entry named by a WAVE format tag: 'ms' and the tag in its low 16 bits.
constexpr bool IsWaveFormatTag(uint32_t format) { return (format >> 16) == 0x6D73; }
// Its uncompressed tags: integer and float PCM, A-law and mu-law.
constexpr bool IsWaveFormatPcm(uint32_t format) {
  return IsWaveFormatTag(format) && ((format & 0xFFFF) == 0x0001 || (format & 0xFFFF) == 0x0003 ||
                                     (format & 0xFFFF) == 0x0006 || (format & 0xFFFF) == 0x0007);
}

// Sounds whose packets have a fixed size and frame count by their format
// alone (IMA 4:1, MACE 3:1 and 6:1, GSM): bytes of a packet of all channels.
struct SoundPacketGeometry {
  uint32_t bytes = 0;
  uint32_t frames = 0;
};
std::optional<SoundPacketGeometry> FixedSoundPacket(uint32_t format, uint32_t channels);

}  // namespace vxqt::engine::parse
