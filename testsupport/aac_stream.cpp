/*
 * Prepares AAC for test movies: one function cuts an ADTS stream into bare frames, the other wraps
 * a decoder configuration in nested MPEG-4 descriptors as an 'esds' atom.
 */
#include "testsupport/aac_stream.h"

namespace vxqt::test {

std::vector<std::vector<uint8_t>> AdtsFrames(const std::vector<uint8_t>& adts) {
  std::vector<std::vector<uint8_t>> frames;
  size_t pos = 0;
  while (pos + 7 <= adts.size()) {
    const uint8_t* h = &adts[pos];
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
    const size_t header = (h[1] & 1) ? 7 : 9;  // no CRC: 7 bytes
    // The 13-bit length spans three bytes and includes the header: low bits 0, then 0x20 and 0x3F,
    // give 256 + 1 = 257.
    const size_t length = (size_t(h[3] & 3) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
    // A length shorter than its header or running past the input ends the walk, so a truncated
    // last frame is dropped.
    if (length < header || pos + length > adts.size()) break;
    frames.emplace_back(adts.begin() + long(pos + header), adts.begin() + long(pos + length));
    pos += length;
  }
  return frames;
}

Atom Esds(uint8_t objectType, const std::vector<uint8_t>& specific) {
  // Descriptors with one-byte lengths: tag, length, body.
  std::vector<uint8_t> dsi = {0x05, uint8_t(specific.size())};
  dsi.insert(dsi.end(), specific.begin(), specific.end());
  // 13 counts the fixed bytes of the body: the object type, 0x15 and eleven zeros.
  std::vector<uint8_t> config = {0x04, uint8_t(13 + dsi.size()), objectType, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  config.insert(config.end(), dsi.begin(), dsi.end());
  const std::vector<uint8_t> sl = {0x06, 0x01, 0x02};
  std::vector<uint8_t> es = {0x03, uint8_t(3 + config.size() + sl.size()), 0, 1, 0};
  es.insert(es.end(), config.begin(), config.end());
  es.insert(es.end(), sl.begin(), sl.end());
  Atom a("esds");
  a.FullHeader(0, 0).Raw(es);
  return a;
}

}  // namespace vxqt::test
