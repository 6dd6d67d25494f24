// Movie fragments alone: every input follows one fixed movie atom that
// declares fragments ('mvex') for a raw video track (id 1) and a 16-bit
// stereo PCM track (id 2) with no samples of their own, so each input is
// read as the top-level atoms after it: 'moof', 'mdat', 'sidx'... Then the
// same questions as the open target. Seeds: fragmented movies whose data
// offsets count from their moof (default_base_moof, omit_tfhd_offset).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/qt_fuzz.h"

namespace {

// A big-endian atom writer just large enough for the fixed movie atom.
struct Box {
  explicit Box(const char* type) { Four(type); }
  Box& U16(uint16_t v) { return Byte(v >> 8).Byte(v); }
  Box& U32(uint32_t v) { return U16(uint16_t(v >> 16)).U16(uint16_t(v)); }
  Box& Four(const char* s) { return Byte(s[0]).Byte(s[1]).Byte(s[2]).Byte(s[3]); }
  Box& Zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  Box& Byte(uint32_t v) {
    bytes.push_back(uint8_t(v));
    return *this;
  }
  Box& Add(const Box& child) {
    const std::vector<uint8_t> b = child.Build();
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> out;
    const uint32_t size = uint32_t(bytes.size() + 4);
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(size >> s));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  }
  std::vector<uint8_t> bytes;  // type, then the payload
};

Box EmptyTables(const Box& sampleEntry) {
  Box stbl("stbl");
  stbl.Add(Box("stsd").U32(0).U32(1).Add(sampleEntry));
  for (const char* t : {"stts", "stsc", "stco"}) stbl.Add(Box(t).U32(0).U32(0));
  stbl.Add(Box("stsz").U32(0).U32(0).U32(0));
  return stbl;
}

Box Track(uint32_t id, const char* handler, uint32_t scale, const Box& entry, uint16_t w, uint16_t h) {
  Box tkhd("tkhd");
  tkhd.U32(1).Zeros(8).U32(id).Zeros(4).U32(0).Zeros(16);
  for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) tkhd.U32(m);
  tkhd.U32(uint32_t(w) << 16).U32(uint32_t(h) << 16);
  Box mdia("mdia");
  mdia.Add(Box("mdhd").U32(0).Zeros(8).U32(scale).U32(0).U32(0));
  mdia.Add(Box("hdlr").U32(0).Four("mhlr").Four(handler).Zeros(12).Byte(0));
  Box dinf("dinf");
  dinf.Add(Box("dref").U32(0).U32(1).Add(Box("url ").U32(1)));
  mdia.Add(Box("minf").Add(dinf).Add(EmptyTables(entry)));
  return Box("trak").Add(tkhd).Add(mdia);
}

std::vector<uint8_t> MovieAtom() {
  Box image("raw ");
  image.Zeros(6).U16(1).Zeros(16).U16(16).U16(16).U32(0x480000).U32(0x480000).U32(0).U16(1).Zeros(32).U16(24).U16(0xFFFF);
  Box sound("sowt");
  sound.Zeros(6).U16(1).Zeros(8).U16(2).U16(16).U16(0).U16(0).U32(8000u << 16);
  Box mvhd("mvhd");
  mvhd.U32(0).Zeros(8).U32(600).U32(0).U32(0x10000).U16(0x100).Zeros(10);
  for (uint32_t m : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) mvhd.U32(m);
  mvhd.Zeros(24).U32(3);
  Box mvex("mvex");
  mvex.Add(Box("trex").U32(0).U32(1).U32(1).U32(60).U32(768).U32(0x01010000));
  mvex.Add(Box("trex").U32(0).U32(2).U32(1).U32(1).U32(4).U32(0x02000000));
  Box moov("moov");
  moov.Add(mvhd).Add(Track(1, "vide", 600, image, 16, 16)).Add(Track(2, "soun", 8000, sound, 0, 0)).Add(mvex);
  std::vector<uint8_t> out = Box("ftyp").Four("isom").U32(0).Four("isom").Build();
  const std::vector<uint8_t> m = moov.Build();
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxqt::fuzz::StartQuickTime(/*extraction=*/true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> prefix = MovieAtom();
  vxqt::fuzz::OpenedMovie movie(vxqt::fuzz::WriteInput(data, size, prefix));
  if (!movie) return 0;
  vxqt::fuzz::AskAboutStructure(movie.movie());
  return 0;
}
