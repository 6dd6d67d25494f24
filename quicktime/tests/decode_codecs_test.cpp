// Breadth: one movie per codec that the installed libavcodec decodes and a
// QuickTime or ISO file can carry, made by ffmpeg at test time, each drawn
// or extracted and compared with ffmpeg's decode of the same file. Codecs
// this ffmpeg cannot write are skipped.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/atom_builder.h"

namespace vxqt::decodetest {
namespace {

// Filled positionally as an aggregate, so the order of the fields matters to the table below.
// `size` comes last with a default, and a case names a size only when 160x120 will not do.
struct VideoCodecCase {
  const char* name;     // also the file name; its extension picks the container
  const char* encoder;  // must be present, else the case is skipped
  std::vector<std::string> args;
  // Used as a lower bound in dB. Two equal pictures have no error and so an infinite ratio, which
  // is why INFINITY passes with `>=` for an exact match and fails on a single differing value.
  double minPsnr;       // INFINITY: lossless
  const char* size = "160x120";
};
// googletest finds this overload by argument-dependent lookup when it prints a parameter, so a
// failure shows the codec's name instead of a dump of the struct's bytes. It has to stay in the
// same namespace as the struct.
void PrintTo(const VideoCodecCase& c, std::ostream* os) { *os << c.name; }

class VideoBreadth : public ::testing::TestWithParam<VideoCodecCase> {};

TEST_P(VideoBreadth, EveryFrameAsFfmpeg) {
  const VideoCodecCase& c = GetParam();
  // The encoder is looked up before anything is written, so a failure further down to make the
  // file is a real failure and not a missing codec.
  if (!HasEncoder(c.encoder)) GTEST_SKIP() << "this ffmpeg has no " << c.encoder;
  // One second at 10 frames a second gives ten pictures. `-strict -2` lets ffmpeg use encoders it
  // marks experimental. The case's own options are appended after the input, where ffmpeg reads
  // them as output options.
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   std::string("testsrc2=size=") + c.size + ":rate=10:duration=1", "-strict", "-2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string file = test::MakeMovie(std::string("breadth_") + c.name, args);
  ASSERT_FALSE(file.empty()) << "ffmpeg could not write " << c.name;
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  // Guards the division by `frameBytes()` below.
  ASSERT_GT(canvas.frameBytes(), 0u);
  // `passthrough` keeps ffmpeg from repeating or dropping pictures to hold a steady rate, which
  // would break the pairing of reference pictures with sample times by index.
  std::vector<uint8_t> ref = test::DecodeBgra(file, {"-vsync", "passthrough"});
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  // An empty first edit (F4V's) shows nothing before the first picture; ffmpeg has no frame for it.
  if (times.size() == ref.size() / canvas.frameBytes() + 1) times.erase(times.begin());
  // The loop indexes `ref` by the position in `times`, so this equality also keeps its reads in
  // range. It runs after the extra first time, if there was one, has been removed: 11 times
  // against 10 reference pictures become 10 and 10.
  ASSERT_EQ(ref.size(), times.size() * canvas.frameBytes()) << "one reference frame per sample";
  const size_t pixels = size_t(canvas.width()) * canvas.height();
  for (size_t i = 0; i < times.size(); ++i) {
    const auto& got = canvas.DrawAt(times[i]);
    // The reference pictures lie end to end, so picture i starts at i times the frame size. At
    // 160x120 with 4 bytes a pixel a frame is 76,800 bytes, and picture 3 starts at byte 230,400.
    ASSERT_GE(test::PsnrBgr(got.data(), ref.data() + i * canvas.frameBytes(), pixels), c.minPsnr) << "frame " << i;
  }
}

// A size is given where the format allows few: H.263 has a short list of standard pictures,
// 176x144 among them, and DV is 720x480 or 720x576. Cases marked INFINITY must match ffmpeg
// exactly, while those at 45 dB leave room for small rounding differences in decoding or colour
// conversion.
INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoBreadth,
    ::testing::Values(
        VideoCodecCase{"h263.mov", "h263", {"-c:v", "h263"}, 45, "176x144"},
        VideoCodecCase{"mpeg1.mp4", "mpeg1video", {"-c:v", "mpeg1video", "-q:v", "2"}, 45},
        VideoCodecCase{"mpeg2.mp4", "mpeg2video", {"-c:v", "mpeg2video", "-q:v", "2", "-bf", "2"}, 45},
        VideoCodecCase{"mpeg2.mov", "mpeg2video", {"-c:v", "mpeg2video", "-q:v", "2"}, 45},
        VideoCodecCase{"dnxhd.mov", "dnxhd", {"-c:v", "dnxhd", "-profile:v", "dnxhr_sq", "-pix_fmt", "yuv422p"}, 45, "256x144"},
        VideoCodecCase{"dv.mov", "dvvideo", {"-c:v", "dvvideo", "-pix_fmt", "yuv411p"}, 45, "720x480"},
        VideoCodecCase{"dv_pal.mov", "dvvideo", {"-c:v", "dvvideo", "-pix_fmt", "yuv420p"}, 45, "720x576"},
        VideoCodecCase{"dvcpro50.mov", "dvvideo", {"-c:v", "dvvideo", "-pix_fmt", "yuv422p", "-b:v", "50M"}, 45, "720x576"},
        VideoCodecCase{"prores_proxy.mov", "prores_ks", {"-c:v", "prores_ks", "-profile:v", "0"}, 45},
        VideoCodecCase{"speedhq.mov", "speedhq", {"-c:v", "speedhq"}, 45},
        VideoCodecCase{"avrp.mov", "avrp", {"-c:v", "avrp"}, 45},
        VideoCodecCase{"rpza.mov", "rpza", {"-c:v", "rpza"}, INFINITY, "128x96"},
        VideoCodecCase{"smc.mov", "smc", {"-c:v", "smc"}, INFINITY},
        VideoCodecCase{"r210.mov", "r210", {"-c:v", "r210"}, 45},
        VideoCodecCase{"r10k.mov", "r10k", {"-c:v", "r10k"}, 45},
        VideoCodecCase{"v308.mov", "v308", {"-c:v", "v308"}, 45},
        VideoCodecCase{"v408.mov", "v408", {"-c:v", "v408"}, 45},
        VideoCodecCase{"v410.mov", "v410", {"-c:v", "v410"}, 45},
        VideoCodecCase{"yuv2.mov", "rawvideo", {"-c:v", "rawvideo", "-pix_fmt", "yuyv422"}, 45},
        VideoCodecCase{"qtrle_argb.mov", "qtrle", {"-c:v", "qtrle", "-pix_fmt", "argb"}, INFINITY},
        VideoCodecCase{"qtrle_555.mov", "qtrle", {"-c:v", "qtrle", "-pix_fmt", "rgb555be"}, INFINITY},
        VideoCodecCase{"gif.mov", "gif", {"-c:v", "gif"}, INFINITY},
        VideoCodecCase{"tiff.mov", "tiff", {"-c:v", "tiff"}, INFINITY},
        VideoCodecCase{"targa.mov", "targa", {"-c:v", "targa"}, INFINITY},
        VideoCodecCase{"sgi.mov", "sgi", {"-c:v", "sgi"}, INFINITY},
        VideoCodecCase{"jpeg2000.mov", "jpeg2000", {"-c:v", "jpeg2000"}, 45},
        VideoCodecCase{"mjpeg.mp4", "mjpeg", {"-c:v", "mjpeg", "-q:v", "2"}, 45},
        VideoCodecCase{"avui.mov", "avui", {"-c:v", "avui"}, 45, "720x486"},
        VideoCodecCase{"hap.mov", "hap", {"-c:v", "hap"}, 45},
        VideoCodecCase{"ffv1.mov", "ffv1", {"-c:v", "ffv1"}, INFINITY},
        VideoCodecCase{"vp9.mp4", "libvpx-vp9", {"-c:v", "libvpx-vp9", "-b:v", "1M", "-deadline", "realtime"}, 45},
        VideoCodecCase{"av1.mp4", "libaom-av1", {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "500k"}, 45},
        VideoCodecCase{"prores_4444.mov", "prores_ks", {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}, 45},
        VideoCodecCase{"h264_high422.mov", "libx264", {"-c:v", "libx264", "-pix_fmt", "yuv422p"}, 45},
        VideoCodecCase{"hevc.mp4", "libx265", {"-c:v", "libx265", "-tag:v", "hev1", "-x265-params", "log-level=none"}, 45},
        VideoCodecCase{"h264_avc3.mp4", "libx264", {"-c:v", "libx264", "-tag:v", "avc3"}, 45},
        VideoCodecCase{"mpeg4.3gp", "mpeg4", {"-c:v", "mpeg4", "-q:v", "2"}, 45, "176x144"},
        VideoCodecCase{"h263.3g2", "h263", {"-c:v", "h263"}, 45, "176x144"},
        VideoCodecCase{"h264.f4v", "libx264", {"-c:v", "libx264"}, 45},
        VideoCodecCase{"h264.m4v", "libx264", {"-c:v", "libx264", "-f", "ipod"}, 45}),
    [](const auto& info) {
      // googletest accepts only letters, digits and underscores in a test name, and names in a
      // suite must differ. The extension is therefore kept and only its dot replaced: mpeg2.mp4
      // and mpeg2.mov become mpeg2_mp4 and mpeg2_mov.
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

// The movie's end may come a packet before or after ffmpeg's last sample,
// and the last edit ends inside ffmpeg's last packet: after it comes
// silence to the movie's end, where ffmpeg plays the packet out. Alike to
// `maxStep` before that.
void ExpectLikeFfmpeg(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int channels,
                      int maxStep) {
  // Sizes are in bytes, so the allowance is 2048 sample frames of 16 bits per channel: 8,192 bytes
  // for stereo, 4,096 for mono.
  EXPECT_NEAR(double(got.size()), double(want.size()), 2.0 * channels * 2048);
  const size_t tail = size_t(channels) * 2 * 2048;
  const size_t common = std::min(got.size(), want.size());
  // `common - tail` below is unsigned and would wrap if the shorter buffer were less than a tail.
  // Asking for two tails also leaves more than one tail's worth of sound to compare. A failed
  // assertion returns from this helper but not from the test that called it.
  ASSERT_GT(common, 2 * tail);
  // With both buffers at 1.5 s of 44.1 kHz stereo, 264,600 bytes, the first 256,408 are compared.
  // The tail is a whole number of sample frames, so the cut does not split one.
  EXPECT_LE(MaxStep({got.begin(), got.begin() + long(common - tail)}, {want.begin(), want.begin() + long(common - tail)}),
            maxStep);
}

struct SoundCodecCase {
  const char* name;  // the file name; its extension picks the container
  const char* encoder;
  std::vector<std::string> args;
  // Zero asks for identical samples.
  int maxStep;       // largest difference from ffmpeg's decode, 16-bit steps
  // These two must suit the encoder and also drive the test: `rate` sets the generated tone, and
  // `channels` sets both the `-ac` option and the length allowance of the comparison.
  int channels = 2;
  int rate = 44100;
};
void PrintTo(const SoundCodecCase& c, std::ostream* os) { *os << c.name; }

class SoundBreadth : public ::testing::TestWithParam<SoundCodecCase> {};

TEST_P(SoundBreadth, ExtractionAsFfmpeg) {
  const SoundCodecCase& c = GetParam();
  if (!HasEncoder(c.encoder)) GTEST_SKIP() << "this ffmpeg has no " << c.encoder;
  // The tone is generated at the case's rate, so ffmpeg need not resample it for a codec tied to a
  // rate, such as GSM at 8000.
  const std::string src = "sine=frequency=440:duration=1.5:sample_rate=" + std::to_string(c.rate);
  // The sine source is mono, so `-ac` is what makes the stereo cases stereo.
  std::vector<std::string> args = {"-f", "lavfi", "-i", src, "-strict", "-2", "-ac", std::to_string(c.channels)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string file = test::MakeMovie(std::string("breadth_") + c.name, args);
  ASSERT_FALSE(file.empty()) << "ffmpeg could not write " << c.name;
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
  std::vector<uint8_t> want = test::DecodeS16(file);
  // Checked apart from the comparison so that a failure tells which side gave no sound: ffmpeg's
  // decode here, the extraction on the next line.
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE(got.empty());
  ExpectLikeFfmpeg(got, want, c.channels, c.maxStep);
}

// The PCM, FLAC, ALAC, TrueHD, ADPCM and GSM cases must match sample for sample. The other codecs
// may differ by two steps of 16 bits, enough for rounding to differ between two decodes. Opus is
// given 48000 because its decoders work at that rate.
INSTANTIATE_TEST_SUITE_P(
    Codecs, SoundBreadth,
    ::testing::Values(SoundCodecCase{"mp2.mov", "mp2", {"-c:a", "mp2"}, 2},
                      SoundCodecCase{"eac3.mp4", "eac3", {"-c:a", "eac3"}, 2, 2, 48000},
                      SoundCodecCase{"ac3.mp4", "ac3", {"-c:a", "ac3"}, 2, 2, 48000},
                      SoundCodecCase{"opus.mp4", "libopus", {"-c:a", "libopus"}, 2, 2, 48000},
                      SoundCodecCase{"flac.mp4", "flac", {"-c:a", "flac"}, 0},
                      SoundCodecCase{"alac.m4a", "alac", {"-c:a", "alac"}, 0},
                      SoundCodecCase{"aac.m4a", "aac", {"-c:a", "aac"}, 2},
                      SoundCodecCase{"aac.m4b", "aac", {"-c:a", "aac", "-f", "ipod"}, 2},
                      SoundCodecCase{"aac_mono.3gp", "aac", {"-c:a", "aac", "-b:a", "32k"}, 2, 1, 16000},
                      SoundCodecCase{"aac.f4v", "aac", {"-c:a", "aac"}, 2},
                      SoundCodecCase{"gsm.mov", "libgsm", {"-c:a", "libgsm"}, 0, 1, 8000},
                      SoundCodecCase{"adpcm_ms.mov", "adpcm_ms", {"-c:a", "adpcm_ms"}, 0},
                      SoundCodecCase{"adpcm_ima_wav.mov", "adpcm_ima_wav", {"-c:a", "adpcm_ima_wav"}, 0},
                      SoundCodecCase{"pcm_u8.mov", "pcm_u8", {"-c:a", "pcm_u8"}, 0},
                      SoundCodecCase{"pcm_s8.mov", "pcm_s8", {"-c:a", "pcm_s8"}, 0},
                      SoundCodecCase{"pcm_f64le.mov", "pcm_f64le", {"-c:a", "pcm_f64le"}, 0},
                      SoundCodecCase{"pcm_s24le.mov", "pcm_s24le", {"-c:a", "pcm_s24le"}, 0},
                      SoundCodecCase{"nellymoser.mov", "nellymoser", {"-c:a", "nellymoser"}, 2, 1},
                      SoundCodecCase{"pcm_f32le.mov", "pcm_f32le", {"-c:a", "pcm_f32le"}, 0},
                      SoundCodecCase{"pcm_s32be.mov", "pcm_s32be", {"-c:a", "pcm_s32be"}, 0},
                      SoundCodecCase{"mp3.mp4", "libmp3lame", {"-c:a", "libmp3lame"}, 2},
                      SoundCodecCase{"vorbis.mp4", "libvorbis", {"-c:a", "libvorbis"}, 2},
                      SoundCodecCase{"speex.mov", "libspeex", {"-c:a", "libspeex"}, 2, 1, 16000},
                      SoundCodecCase{"truehd.mp4", "truehd", {"-c:a", "truehd"}, 0, 2, 48000},
                      SoundCodecCase{"dts.mp4", "dca", {"-c:a", "dca"}, 2, 2, 48000}),
    [](const auto& info) {
      // The extension stays in the name here too, since aac.m4a, aac.m4b and aac.f4v would
      // otherwise collide.
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

// --- Containers ---------------------------------------------------------------

std::vector<uint8_t> ReadAll(const std::string& path) {
  // A file that cannot be opened gives an empty vector and no error, so callers have to check what
  // they got. Binary mode and the stream buffer iterators keep each byte as it is, white space
  // included.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// --- Sound entries by WAVE format tag ---------------------------------------

// 'ms' and a WAVE format tag name the codec as a WAVE file would. ffmpeg's
// muxer writes that form for codecs QuickTime has no code of its own for;
// for the others the test rewrites the entry ffmpeg wrote (its format, and
// the 'frma' naming it) to the tag, as other writers store them. The sound
// is held to ffmpeg's decode of the file it wrote (it reads the rewritten
// ones alike, but knows no Ogg Vorbis mode tags).
struct WaveTagCase {
  // Used unchanged as the test name, so it may hold only letters, digits and underscores; the test
  // adds the .mov itself.
  const char* name;
  const char* encoder;
  std::vector<std::string> args;
  // Compared as exactly four bytes, so a string given here needs four characters.
  const char* written;  // the format ffmpeg writes, rewritten to 'ms' + tag; null: written so
  uint16_t tag;
  int maxStep;
  int channels = 2;
  int rate = 44100;
};
void PrintTo(const WaveTagCase& c, std::ostream* os) { *os << c.name; }

class WaveTagSound : public ::testing::TestWithParam<WaveTagCase> {};

TEST_P(WaveTagSound, ExtractionAsFfmpeg) {
  const WaveTagCase& c = GetParam();
  if (!HasEncoder(c.encoder)) GTEST_SKIP() << "this ffmpeg has no " << c.encoder;
  const std::string src = "sine=frequency=440:duration=1.5:sample_rate=" + std::to_string(c.rate);
  std::vector<std::string> args = {"-f", "lavfi", "-i", src, "-strict", "-2", "-ac", std::to_string(c.channels)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string file = test::MakeMovie(std::string("wavetag_made_") + c.name + ".mov", args);
  ASSERT_FALSE(file.empty()) << "ffmpeg could not write " << c.name;
  // The reference has to be decoded before the rewrite, because `file` is later pointed at the
  // rewritten movie.
  std::vector<uint8_t> want = test::DecodeS16(file);
  std::vector<uint8_t> bytes = ReadAll(file);
  // The tag is stored high byte first after the two letters, so 0x0055 gives the bytes 'm', 's',
  // 0x00, 0x55.
  const uint8_t tag[4] = {'m', 's', uint8_t(c.tag >> 8), uint8_t(c.tag)};
  const char stsd[4] = {'s', 't', 's', 'd'};
  auto at = std::search(bytes.begin(), bytes.end(), stsd, stsd + 4);
  ASSERT_NE(at, bytes.end());
  // An atom begins with its four-byte size, and its type follows. A type found at offset 100
  // therefore means an atom starting at 96.
  const size_t start = size_t(at - bytes.begin()) - 4;
  // The size is big-endian and counts the atom from its own first byte, so adding it to `start`
  // gives the end. The first byte is widened before the shift by 24, which could otherwise
  // overflow an int.
  const size_t end =
      start + ((size_t(bytes[start]) << 24) | (bytes[start + 1] << 16) | (bytes[start + 2] << 8) | bytes[start + 3]);
  ASSERT_LE(end, bytes.size());
  if (c.written) {
    // The scan tries each byte offset because the format appears both as the entry's type and
    // inside a nested 'frma'. It stays within the sample descriptions, so the same four bytes in
    // the sound data are left alone. Old and new codes have equal length, so atom sizes and chunk
    // offsets remain valid.
    for (size_t i = start; i + 4 <= end; ++i)
      if (std::memcmp(&bytes[i], c.written, 4) == 0) std::memcpy(&bytes[i], tag, 4);
    file = test::WriteTestFile(std::string("wavetag_") + c.name + ".mov", bytes);
  }
  // Checked for rewritten and untouched files alike. Without it, an ffmpeg that stored the codec
  // under another code would leave the test passing without having exercised the tag.
  ASSERT_NE(std::search(bytes.begin() + start, bytes.begin() + end, tag, tag + 4), bytes.begin() + end)
      << "no entry of that tag";
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE(got.empty());
  ExpectLikeFfmpeg(got, want, c.channels, c.maxStep);
}

// The first six cases use the file as ffmpeg wrote it. The tag 0x566F is the letters "Vo", so
// ffmpeg's own Vorbis entry reads "msVo"; vorbis_mode1 replaces exactly that with 0x674F, giving
// "msgO".
INSTANTIATE_TEST_SUITE_P(
    Tags, WaveTagSound,
    ::testing::Values(WaveTagCase{"gsm_ms", "libgsm_ms", {"-c:a", "libgsm_ms"}, nullptr, 0x0031, 0, 1, 8000},
                      WaveTagCase{"g726", "g726", {"-c:a", "g726"}, nullptr, 0x0045, 0, 1, 8000},
                      WaveTagCase{"g722", "g722", {"-c:a", "g722"}, nullptr, 0x028F, 0, 1, 16000},
                      WaveTagCase{"g723_1", "g723_1", {"-c:a", "g723_1", "-b:a", "6300"}, nullptr, 0x0042, 0, 1, 8000},
                      WaveTagCase{"adpcm_yamaha", "adpcm_yamaha", {"-c:a", "adpcm_yamaha"}, nullptr, 0x0020, 0},
                      WaveTagCase{"vorbis", "libvorbis", {"-c:a", "libvorbis"}, nullptr, 0x566F, 2},
                      WaveTagCase{"vorbis_mode1", "libvorbis", {"-c:a", "libvorbis"}, "msVo", 0x674F, 2},
                      WaveTagCase{"mp3", "libmp3lame", {"-c:a", "libmp3lame"}, ".mp3", 0x0055, 2},
                      WaveTagCase{"mp2", "mp2", {"-c:a", "mp2"}, ".mp2", 0x0050, 2},
                      WaveTagCase{"aac", "aac", {"-c:a", "aac"}, "mp4a", 0x00FF, 2},
                      WaveTagCase{"alaw", "pcm_alaw", {"-c:a", "pcm_alaw"}, "alaw", 0x0006, 0, 1},
                      WaveTagCase{"mulaw", "pcm_mulaw", {"-c:a", "pcm_mulaw"}, "ulaw", 0x0007, 0},
                      WaveTagCase{"pcm_s16le", "pcm_s16le", {"-c:a", "pcm_s16le"}, "sowt", 0x0001, 0},
                      WaveTagCase{"pcm_f32le", "pcm_f32le", {"-c:a", "pcm_f32le"}, "fl32", 0x0003, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Two chapters of one second, as ffmpeg reads them from its metadata file.
std::string ChapterFile() {
  // The first line is the signature by which ffmpeg recognises a metadata file, so it must stay at
  // the very start. Times count in the given timebase: 1000 units of 1/1000 are one second.
  const std::string text =
      ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
      "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n";
  return test::WriteTestFile("chapters.txt", std::vector<uint8_t>(text.begin(), text.end()));
}

// An audiobook: sound, a chapter text track and Nero 'chpl' chapters. The
// sound plays; the chapters are no stream.
TEST(Containers, AudiobookWithChaptersPlaysItsSound) {
  // Inputs are numbered from zero: the tone is 0 and the chapter file 1. `-map 0:a` takes the
  // sound from the first and `-map_chapters 1` the chapters from the second.
  std::string file = test::MakeMovie("book.m4b", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-i",
                                                  ChapterFile(), "-map", "0:a", "-map_chapters", "1", "-c:a", "aac",
                                                  "-f", "ipod"});
  ASSERT_FALSE(file.empty());
  const std::vector<uint8_t> bytes = ReadAll(file);
  const char chpl[4] = {'c', 'h', 'p', 'l'};
  // A precondition of the test: without this atom the movie would no longer have both kinds of
  // chapters.
  ASSERT_NE(std::search(bytes.begin(), bytes.end(), chpl, chpl + 4), bytes.end()) << "ffmpeg wrote no 'chpl'";
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // The sound and the chapter text track. The 'chpl' list is not a track and must not add to the
  // count.
  EXPECT_EQ(GetMovieTrackCount(movie.movie()), 2);
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
  std::vector<uint8_t> want = test::DecodeS16(file);
  // The tone is mono here, so 4,096 bytes are 2048 samples, the allowance for where the last
  // packet ends.
  EXPECT_NEAR(double(got.size()), double(want.size()), 2.0 * 2048);
  EXPECT_LE(MaxStep(got, want), 2);
}

// An enhanced podcast: a picture track of one JPEG per chapter beside the
// sound; the picture shown changes with the chapter.
TEST(Containers, PodcastPictureChangesPerChapter) {
  // The colour source has no end of its own, so `-frames:v 1` is what stops it after one picture.
  std::string red = test::MakeMovie("pod_red.jpg", {"-f", "lavfi", "-i", "color=red:s=160x120", "-frames:v", "1"});
  std::string blue = test::MakeMovie("pod_blue.jpg", {"-f", "lavfi", "-i", "color=blue:s=160x120", "-frames:v", "1"});
  ASSERT_FALSE(red.empty() || blue.empty());
  // The blue picture is listed once more without a duration. That entry falls at 2 s and so bounds
  // the second picture's span at one second.
  const std::string list = "ffconcat version 1.0\nfile '" + red + "'\nduration 1\nfile '" + blue +
                           "'\nduration 1\nfile '" + blue + "'\n";
  std::string concat = test::WriteTestFile("pod_pictures.txt", std::vector<uint8_t>(list.begin(), list.end()));
  // `-safe 0` lets the list name files by absolute path. The inputs are pictures, tone and
  // chapters as 0, 1 and 2. The video is copied, so the JPEGs go in as they are, and `-f mov`
  // overrides the muxer that the .m4a name would choose.
  std::string file = test::MakeMovie("podcast.m4a", {"-f", "concat", "-safe", "0", "-i", concat, "-f", "lavfi", "-i",
                                                     "sine=frequency=440:duration=2", "-i", ChapterFile(), "-map",
                                                     "0:v", "-map", "1:a", "-map_chapters", "2", "-c:v", "copy",
                                                     "-c:a", "aac", "-vsync", "vfr", "-f", "mov"});
  ASSERT_FALSE(file.empty());
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  // The pixel offset below is written for rows of 160 pixels.
  ASSERT_EQ(canvas.width(), 160);
  const TimeScale scale = GetMovieTimeScale(movie.movie());
  auto centre = [&](TimeValue t) {
    const auto& px = canvas.DrawAt(t);
    // Row 60, column 80: pixel 9,680, byte 38,720. The bytes run blue, green, red, so the return
    // reverses them. It returns copied values, so the first colour does not depend on what the
    // second draw does to the buffer.
    const uint8_t* p = &px[(size_t(60) * 160 + 80) * 4];
    return std::vector<int>{p[2], p[1], p[0]};  // red, green, blue
  };
  // Half a second and one and a half seconds in movie time, each mid-chapter and so away from the
  // change at 1 s. With a time scale of 600 these are 300 and 900.
  std::vector<int> first = centre(scale / 2), second = centre(scale * 3 / 2);
  // The limits are wide because JPEG and the conversion from YUV do not return pure red or blue.
  EXPECT_GT(first[0], 200);
  EXPECT_LT(first[2], 60);
  EXPECT_LT(second[0], 60);
  EXPECT_GT(second[2], 200);
  // At least 1.9 of the 2 seconds: 167,580 bytes of 16-bit mono at 44.1 kHz.
  EXPECT_GT(ExtractS16(movie.movie(), 0).size(), size_t(44100) * 2 * 19 / 10);
}

// Whatever brand the file type names (3GPP, F4V, ISO, Apple, camera makers),
// the movie opens, draws and sounds.
TEST(Containers, EveryBrandOpens) {
  std::string file = test::MakeMovie("brand_base.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=1",
                                                        "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v",
                                                        "mpeg4", "-c:a", "aac"});
  ASSERT_FALSE(file.empty());
  const std::vector<uint8_t> base = ReadAll(file);
  ASSERT_GT(base.size(), 24u);
  ASSERT_EQ(std::string(base.begin() + 4, base.begin() + 8), "ftyp");
  // Bounds the brand rewriting to the file type atom. In that atom the major brand is at byte 8,
  // the minor version at 12 and the compatible brands from 16 on.
  const uint32_t ftypSize = uint32_t(base[0]) << 24 | base[1] << 16 | base[2] << 8 | base[3];
  const std::vector<uint8_t> ref = test::DecodeBgra(file, {"-frames:v", "1"});
  ASSERT_EQ(ref.size(), size_t(160) * 120 * 4);
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  // Brands are four bytes, padded with spaces where shorter; the padding matters because four
  // bytes are copied from each string.
  for (const char* brand : {"3gp4", "3gp5", "3gp6", "3gp7", "3gs7", "3ge6", "3g2a", "3g2b", "3g2c", "f4v ", "f4p ",
                            "f4a ", "f4b ", "isom", "iso2", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "M4A ",
                            "M4B ", "M4P ", "M4V ", "M4VH", "qt  ", "dash", "msnv", "XAVC", "MSNV", "mmp4", "kddi"}) {
    SCOPED_TRACE(brand);
    // Each round starts from a fresh copy. The loop below visits 8, 16, 20 and so on, stepping
    // over the minor version at 12. Brands are overwritten in place, so the offsets to the media
    // still hold.
    std::vector<uint8_t> bytes = base;
    // Major brand and every compatible brand.
    for (uint32_t at = 8; at + 4 <= ftypSize; at += at == 8 ? 8 : 4) std::memcpy(&bytes[at], brand, 4);
    std::string name = std::string("brand_") + brand + ".mp4";
    // The padding of a brand becomes underscores, so "qt  " is written to brand_qt__.mp4.
    std::replace(name.begin(), name.end(), ' ', '_');
    std::string path = test::WriteTestFile(name, bytes);
    OpenedMovie movie(path);
    ASSERT_TRUE(movie);
    Canvas canvas(movie.movie());
    // Also keeps the comparison of 160 by 120 pixels within both buffers.
    ASSERT_EQ(canvas.frameBytes(), ref.size());
    EXPECT_GE(test::PsnrBgr(canvas.DrawAt(0).data(), ref.data(), 160 * 120), 45.0);
    // 40,000 samples, about 0.9 of the one second of mono sound, which leaves room for the codec's
    // packet edges.
    EXPECT_GT(ExtractS16(movie.movie(), 0).size(), size_t(40000) * 2);
  }
}

// QDesign (QDMC) with its packets of 464 bytes in chunks of several: the
// media decodes as ffmpeg decodes it, and the extraction plays it through
// the track's two edits (60.5 s from 0, then 34/600 s from media frame
// 2,676,242), which ffmpeg's own decode does not follow.
TEST(QDesign, DecodesAsFfmpegThroughTheEdits) {
  const std::string file = std::string(VXQT_CORPUS_DIR) + "/files/h2non_filetype__fixtures_sample.mov";
  if (access(file.c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus";
  // `-ignore_editlist 1` makes ffmpeg decode the media from end to end, so that the edits can be
  // applied by hand below.
  const std::vector<uint8_t> media = test::RunCapture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                                       "-ignore_editlist", "1", "-i", file, "-map", "0:a:0", "-f",
                                                       "s16le", "-acodec", "pcm_s16le", "-"});
  // The exact count matters because the slices below use fixed positions in this buffer.
  ASSERT_EQ(media.size(), 2678784u * 2);
  // The first edit, 60.5 s at 44,100 a second, is 2,668,050 frames of two bytes. The second,
  // 34/600 s, is 2,499 frames and ends at media frame 2,678,741, inside the 2,678,784 decoded.
  // Between the two edits 8,192 frames are left out.
  std::vector<uint8_t> want(media.begin(), media.begin() + 2668050 * 2);
  want.insert(want.end(), media.begin() + 2676242 * 2, media.begin() + (2676242 + 2499) * 2);
  {
    // The inner block ends this session and closes its movie before the session without extraction
    // is started.
    QtSession qt;
    ASSERT_TRUE(qt.ok());
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
    // The movie runs on past its sound: silence to the movie's end.
    ASSERT_GE(got.size(), want.size());
    EXPECT_TRUE(std::all_of(got.begin() + long(want.size()), got.end(), [](uint8_t b) { return b == 0; }));
    // Cuts off the silence just checked, so both buffers have the same length for an exact
    // comparison.
    got.resize(want.size());
    EXPECT_EQ(MaxStep(got, want), 0);
  }
  QtSession qt(/*extraction=*/false);
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // The converter is held to the media itself from its first frame, not to the edited sequence in
  // `want`. It must give at least the 60.5 s of the first edit.
  std::vector<uint8_t> converted = ConvertTrack(movie.movie());
  ASSERT_GE(converted.size(), size_t(2668050) * 2);
  EXPECT_EQ(MaxStep(converted, media), 0);
}

}  // namespace
}  // namespace vxqt::decodetest
