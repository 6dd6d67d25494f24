// The sinks' file formats: WAV/RF64 headers byte for byte, WAV and PNG files
// read back by ffmpeg, and the TSV log form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/files/byte_order.h"
#include "host/files/png_writer.h"
#include "host/files/sample_log.h"
#include "host/files/wav_writer.h"
#include "testsupport/ffmpeg_fixture.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using namespace vxqt::host;

namespace {

// Takes ints and narrows each one, so callers can write plain hex literals; a value above 255
// would lose its high bits without warning.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// Copies exactly four characters and no terminator, so the tag must be padded to four, as "fmt "
// is with its trailing space.
void Put(std::vector<uint8_t>* v, const char* four) { v->insert(v->end(), four, four + 4); }
// Low byte first, as RIFF stores its numbers: 28 becomes 1C 00 00 00.
void Put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put64(std::vector<uint8_t>* v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// WAVEFORMATEX: 16-bit stereo 44.1 kHz PCM.
const std::vector<uint8_t> kStereoPcm = Bytes({0x01, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1, 0x02,
                                               0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00});

// WAVEFORMATEXTENSIBLE: six 16-bit channels at 48 kHz, mask 0x3F, PCM.
std::vector<uint8_t> SixChannelExtensible() {
  // The average byte rate must agree with the other fields: 48000 frames of 12 bytes give 576000,
  // stored as 00 C9 08 00.
  std::vector<uint8_t> f = Bytes({0xFE, 0xFF, 0x06, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0xC9, 0x08, 0x00,
                                  0x0C, 0x00, 0x10, 0x00, 0x16, 0x00,  // cbSize 22
                                  0x10, 0x00,                          // valid bits
                                  0x3F, 0x00, 0x00, 0x00});            // channel mask
  // These 16 bytes follow the 24 above and bring the block to 40, which is the 18-byte base plus
  // the 22 that cbSize announces.
  std::vector<uint8_t> sub = Bytes({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00,
                                    0x38, 0x9B, 0x71});
  f.insert(f.end(), sub.begin(), sub.end());
  return f;
}

// Builds the header independently of BuildWavHeader, so the tests compare two separate
// derivations. align is the frame size in bytes; it is used only for RF64, where it must not be
// zero.
std::vector<uint8_t> ExpectedHeader(bool rf64, const std::vector<uint8_t>& fmt, uint64_t data, uint32_t align) {
  std::vector<uint8_t> h;
  // RIFF id, size and WAVE take 12 bytes, the JUNK or ds64 chunk 8 + 28, the fmt chunk header 8,
  // then the body rounded up to even, then 8 for the data chunk header. A 16-byte body gives 80, a
  // 40-byte one 104.
  const uint64_t header = 12 + 36 + 8 + fmt.size() + (fmt.size() & 1) + 8;
  // The RIFF size leaves out its own id and size field, hence the 8, but counts the pad byte after
  // odd data. With a 19-byte body and 7 data bytes it is 84 - 8 + 7 + 1 = 84.
  const uint64_t riff = header - 8 + data + (data & 1);
  Put(&h, rf64 ? "RF64" : "RIFF");
  // All ones tells an RF64 reader to take the real 64-bit size from the ds64 chunk.
  Put32(&h, rf64 ? 0xFFFFFFFF : static_cast<uint32_t>(riff));
  Put(&h, "WAVE");
  Put(&h, rf64 ? "ds64" : "JUNK");
  // Both chunk kinds have a 28-byte body (three 64-bit values and one 32-bit), so everything after
  // them sits at the same offset in either form.
  Put32(&h, 28);
  if (rf64) {
    Put64(&h, riff);
    Put64(&h, data);
    // The sample count is in whole frames, not in single channel samples.
    Put64(&h, data / align);
    // No entries in the table of further chunk sizes.
    Put32(&h, 0);
  } else {
    h.insert(h.end(), 28, 0);
  }
  Put(&h, "fmt ");
  Put32(&h, static_cast<uint32_t>(fmt.size()));
  h.insert(h.end(), fmt.begin(), fmt.end());
  // The pad byte keeps the next chunk on an even offset and is not part of the size written above.
  if (fmt.size() & 1) h.push_back(0);
  Put(&h, "data");
  Put32(&h, rf64 ? 0xFFFFFFFF : static_cast<uint32_t>(data));
  return h;
}

using vxqt::test::ReadFileBytes;

using vxqt::test::TempDir;

}  // namespace

TEST(WavHeader, PlainPcmIsTheSixteenByteFormWithReservedJunk) {
  std::vector<uint8_t> body = WaveFormatChunkBody(kStereoPcm.data(), kStereoPcm.size());
  // For the plain PCM tag the trailing cbSize field is dropped, leaving 16 of the 18 bytes.
  ASSERT_EQ(body, std::vector<uint8_t>(kStereoPcm.begin(), kStereoPcm.begin() + 16));
  std::vector<uint8_t> header = BuildWavHeader(body, 1000, 4);
  EXPECT_EQ(header.size(), 80u);
  EXPECT_EQ(header, ExpectedHeader(false, body, 1000, 4));
  // The fields a reader relies on, spelled out once.
  EXPECT_EQ(GetLe32(header.data() + 4), 80u - 8 + 1000);
  // The fmt chunk starts at 12 + 36 = 48. memcmp with an explicit length is needed because the
  // expected text holds zero bytes.
  EXPECT_EQ(std::memcmp(header.data() + 48, "fmt \x10\0\0\0", 8), 0);
  EXPECT_EQ(GetLe32(header.data() + 76), 1000u);
}

TEST(WavHeader, ExtensibleKeepsAllFortyBytes) {
  std::vector<uint8_t> fmt = SixChannelExtensible();
  std::vector<uint8_t> body = WaveFormatChunkBody(fmt.data(), fmt.size());
  ASSERT_EQ(body, fmt);
  EXPECT_EQ(BuildWavHeader(body, 576000, 12), ExpectedHeader(false, fmt, 576000, 12));
}

TEST(WavHeader, OddSizesArePadded) {
  // A non-PCM tag with one extra byte makes a 19-byte body; odd data gets a
  // pad byte counted in the RIFF size but not in the data size.
  std::vector<uint8_t> fmt = kStereoPcm;
  // Any tag other than plain PCM keeps cbSize, so the extra byte announced at offset 16 stays in
  // the body: 18 + 1 = 19.
  fmt[0] = 0x03;
  fmt[16] = 1;
  fmt.push_back(0xAB);
  std::vector<uint8_t> body = WaveFormatChunkBody(fmt.data(), fmt.size());
  ASSERT_EQ(body.size(), 19u);
  EXPECT_EQ(BuildWavHeader(body, 7, 4), ExpectedHeader(false, body, 7, 4));
}

TEST(WavHeader, RefusesBlocksTooShortAndCutsAnOverlongCbSize) {
  // One byte short of the 16 that the smallest format block needs; refusal is reported as an empty
  // body.
  EXPECT_TRUE(WaveFormatChunkBody(kStereoPcm.data(), 15).empty());
  EXPECT_TRUE(WaveFormatChunkBody(nullptr, 18).empty());
  std::vector<uint8_t> fmt = kStereoPcm;
  fmt[0] = 0x03;
  fmt[16] = 200;  // claims 200 extra bytes that are not there
  std::vector<uint8_t> body = WaveFormatChunkBody(fmt.data(), fmt.size());
  ASSERT_EQ(body.size(), 18u);
  // The field is rewritten to match the bytes really present, here none, so the body never
  // promises more than it holds.
  EXPECT_EQ(GetLe16(body.data() + 16), 0u);
}

TEST(WavHeader, TurnsIntoRf64PastTheRiffLimit) {
  std::vector<uint8_t> body(kStereoPcm.begin(), kStereoPcm.begin() + 16);
  const size_t headerBytes = 80;
  // The largest data size whose RIFF size still fits 32 bits.
  const uint64_t lastRiff = 0xFFFFFFFFull - (headerBytes - 8);
  EXPECT_FALSE(NeedsRf64(headerBytes, lastRiff - 1));  // fits exactly
  EXPECT_TRUE(NeedsRf64(headerBytes, lastRiff));       // odd: its pad byte crosses the limit
  EXPECT_EQ(BuildWavHeader(body, lastRiff - 1, 4), ExpectedHeader(false, body, lastRiff - 1, 4));

  const uint64_t fiveGiB = 5ull << 30;
  std::vector<uint8_t> header = BuildWavHeader(body, fiveGiB, 4);
  EXPECT_EQ(header, ExpectedHeader(true, body, fiveGiB, 4));
  EXPECT_EQ(header.size(), headerBytes);  // the same length, so it is rewritten in place
  // The ds64 body starts at 12 + 8 = 20 and holds the RIFF size, data size and frame count, 8
  // bytes each: 5368709192, 5368709120 and 1342177280 here.
  EXPECT_EQ(GetLe64(header.data() + 20), fiveGiB + headerBytes - 8);
  EXPECT_EQ(GetLe64(header.data() + 28), fiveGiB);
  EXPECT_EQ(GetLe64(header.data() + 36), fiveGiB / 4);
}

TEST(WavFile, FfmpegReadsBackTheDataAfterAnEarlyClose) {
  TempDir dir;
  std::string path = dir / "early.wav";
  std::vector<uint8_t> data(44100 * 4 / 10 + 2);  // a tenth of a second and half a frame
  // i * 7 alone would repeat every 256 bytes; adding i >> 8 makes each such block differ, so a
  // misplaced or repeated block shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  {
    WavFileWriter writer;
    ASSERT_EQ(writer.Open(path, kStereoPcm.data(), kStereoPcm.size()), S_OK);
    ASSERT_EQ(writer.Append(data.data(), 1000), S_OK);
    // Split into two unequal appends so that the sizes on disk must be the running total, not the
    // size of the last call.
    ASSERT_EQ(writer.Append(data.data() + 1000, data.size() - 1000), S_OK);
    // The sizes are right on disk before any close: a stopped graph leaves a
    // valid file.
    std::vector<uint8_t> onDisk = ReadFileBytes(path);
    ASSERT_GE(onDisk.size(), 80u);
    EXPECT_EQ(GetLe32(onDisk.data() + 76), data.size());
    // 17642 data bytes are even, so no pad byte follows and the RIFF size is simply the file
    // length less 8.
    EXPECT_EQ(GetLe32(onDisk.data() + 4), onDisk.size() - 8);
  }
  bool ok = false;
  std::string err;
  // Raw s16le output has no header, so the decoded bytes can be compared with the input directly.
  std::vector<uint8_t> decoded = vxqt::test::RunCapture(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-f", "s16le", "-"}, &ok, &err);
  ASSERT_TRUE(ok) << err;
  // ffmpeg drops the trailing half frame; the whole frames are exact.
  ASSERT_EQ(decoded.size(), data.size() / 4 * 4);
  EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), data.begin()));
}

TEST(WavFile, OpenReportsAnUnwritablePath) {
  WavFileWriter writer;
  EXPECT_TRUE(FAILED(writer.Open("/nonexistent-dir/x.wav", kStereoPcm.data(), kStereoPcm.size())));
  EXPECT_FALSE(writer.IsOpen());
  // After a failed open the writer stays closed, and appending reports that instead of writing.
  EXPECT_EQ(writer.Append(kStereoPcm.data(), 4), E_UNEXPECTED);
}

TEST(Png, PicturesAreUprightAndExact) {
  // 5 x 3 frame, bottom-up in memory, stride padded to 24 bytes: the pixel
  // value tells its picture row and column.
  FrameLayout layout{5, 3, true, 24};
  // The fill value remains in the 4 bytes of padding after each 20-byte row, so an encoder that
  // ignored the stride would put it into the picture.
  std::vector<uint8_t> frame(layout.FrameBytes(), 0xEE);
  // Bottom-up memory holds the last picture row first: row 0 is at offset 48, row 2 at offset 0.
  auto pixelAt = [&](int row, int col) { return frame.data() + (2 - row) * 24 + col * 4; };
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 5; ++col) {
      uint8_t* p = pixelAt(row, col);
      // Blue runs from 0 to 24, green from 100 to 124 and red from 200 to 206. The ranges do not
      // overlap, so swapped channels are noticed as well as swapped rows or columns.
      p[0] = static_cast<uint8_t>(10 * row + col);        // blue
      p[1] = static_cast<uint8_t>(100 + 10 * row + col);  // green
      p[2] = static_cast<uint8_t>(200 + row + col);       // red
      p[3] = 0x55;
    }
  TempDir dir;
  std::vector<uint8_t> png;
  PngEncoder encoder;
  ASSERT_EQ(encoder.Encode(layout, frame.data(), &png), S_OK);
  ASSERT_EQ(WriteWholeFile(dir / "f.png", png.data(), png.size()), S_OK);
  std::vector<uint8_t> bgra = vxqt::test::DecodeBgra(dir / "f.png");
  ASSERT_EQ(bgra.size(), 5u * 3 * 4);
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 5; ++col) {
      // The decoded picture is tightly packed at 20 bytes a row and top-down, unlike the source
      // frame.
      const uint8_t* got = bgra.data() + (row * 5 + col) * 4;
      const uint8_t* want = pixelAt(row, col);
      // Only blue, green and red are compared; the 0x55 in the fourth byte is not expected to
      // survive.
      EXPECT_EQ(std::memcmp(got, want, 3), 0) << "row " << row << " col " << col;
    }

  // Top-down memory gives the same picture.
  FrameLayout topDown{5, 3, false, 24};
  std::vector<uint8_t> flipped(frame.size());
  for (int r = 0; r < 3; ++r) std::memcpy(flipped.data() + r * 24, frame.data() + (2 - r) * 24, 24);
  std::vector<uint8_t> png2;
  ASSERT_EQ(encoder.Encode(topDown, flipped.data(), &png2), S_OK);
  // Equal to the byte, which also shows that reusing the encoder carries nothing over from the
  // first picture.
  EXPECT_EQ(png2, png);
}

TEST(Png, RefusesUnusableLayouts) {
  PngEncoder encoder;
  std::vector<uint8_t> png;
  uint8_t pixels[64] = {};
  EXPECT_EQ(encoder.Encode(FrameLayout{0, 2, true, 8}, pixels, &png), E_INVALIDARG);
  EXPECT_EQ(encoder.Encode(FrameLayout{4, 2, true, 8}, pixels, &png), E_INVALIDARG);  // stride < width * 4
  // The layout itself is usable here (2 * 4 = 8), so the null pixel pointer is the one reason for
  // refusal.
  EXPECT_EQ(encoder.Encode(FrameLayout{2, 2, true, 8}, nullptr, &png), E_INVALIDARG);
}

TEST(SampleLogTsv, FormatsEachEventWithItsFieldsAndReadsBack) {
  SampleLog log;
  // An empty initializer means the field is absent and prints as an empty cell, which is distinct
  // from 0 or false; both of those print as 0.
  LogRecord seg{"video", LogEvent::kNewSegment, 0, 25000000, {}, {}, {}, {}, {}, 1.5};
  LogRecord sample{"video", LogEvent::kSample, 333333, 666666, 333333, 666666, true, false, 307200, {}};
  LogRecord noMedia{"audio", LogEvent::kSample, -5, {}, {}, {}, false, true, 0, {}};
  LogRecord eos{"audio", LogEvent::kEndOfStream, {}, {}, {}, {}, {}, {}, {}, {}};
  for (const auto& r : {seg, sample, noMedia, eos}) log.Append(r);
  log.Append({"video", LogEvent::kBeginFlush, {}, {}, {}, {}, {}, {}, {}, {}});
  log.Append({"video", LogEvent::kEndFlush, {}, {}, {}, {}, {}, {}, {}, {}});

  const std::string tsv = log.ToTsv();
  EXPECT_EQ(tsv,
            "pin\tevent\tstart\tstop\tmstart\tmstop\tsync\tdiscont\tlength\trate\n"
            "video\tnewsegment\t0\t25000000\t\t\t\t\t\t1.5\n"
            "video\tsample\t333333\t666666\t333333\t666666\t1\t0\t307200\t\n"
            "audio\tsample\t-5\t\t\t\t0\t1\t0\t\n"
            "audio\teos\t\t\t\t\t\t\t\t\n"
            "video\tbeginflush\t\t\t\t\t\t\t\t\n"
            "video\tendflush\t\t\t\t\t\t\t\t\n");
  std::vector<LogRecord> back;
  ASSERT_TRUE(ParseTsv(tsv, &back));
  // The round trip must also keep absent fields absent, since the records are compared whole.
  EXPECT_EQ(back, log.Snapshot());
  EXPECT_EQ(log.Count("video", LogEvent::kSample), 1u);

  size_t badLine = 0;
  EXPECT_FALSE(ParseTsv(tsv + "video\tsample\tx\t\t\t\t\t\t\t\n", &back, &badLine));
  EXPECT_EQ(badLine, 8u);
  // A heading without the full set of columns is rejected even with no rows after it.
  EXPECT_FALSE(ParseTsv("pin\tevent\n", &back));
}

TEST(SampleLogTsv, WaitUntilSeesRecordsFromAnotherThread) {
  SampleLog log;
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) log.Append({"audio", LogEvent::kSample, i, i + 1, {}, {}, true, false, 4, {}});
  });
  // EXPECT rather than ASSERT matters here: a fatal assertion would leave the function before
  // join, and destroying a joinable std::thread terminates the program.
  EXPECT_TRUE(log.WaitUntil([](const std::vector<LogRecord>& r) { return r.size() == 50; },
                            std::chrono::seconds(10)));
  writer.join();
  // All 50 records are in and the writer has finished, so this condition cannot come true and the
  // wait has to end by its timeout.
  EXPECT_FALSE(log.WaitUntil([](const std::vector<LogRecord>& r) { return r.size() > 50; },
                             std::chrono::milliseconds(20)));
}
