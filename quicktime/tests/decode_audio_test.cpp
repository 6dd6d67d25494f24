// Sound through movie audio extraction and through the sound converter,
// checked against ffmpeg's decode of the same movies.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "quicktime/tests/decode_fixture.h"
#include "testsupport/aac_stream.h"
#include "testsupport/atom_builder.h"
#include "testsupport/files.h"

namespace vxqt::decodetest {
namespace {

// Builds short movies, mostly with ffmpeg and some atom by atom, decodes their sound through the
// movie audio extraction calls or the sound converter, and checks the PCM against ffmpeg's decode
// or against values put into the movie. Parameterized suites run one body over a table of cases,
// and a case's name goes into both the test name and the movie's file name. A test that opens a
// movie starts a QtSession first, and one that compares both paths ends the first session in a
// block before it opens another with extraction off. Exact codecs must match byte for byte; lossy,
// resampled or remixed sound gets a small tolerance per sample.
struct SoundCase {
  const char* name;
  std::vector<std::string> args;  // codec and channel options
  bool exact;                     // PCM and lossless: sample for sample
};
// Test names and failure messages show the case by its name.
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

// Merges two mono tones into one stereo track, 440 Hz in the first channel and 660 Hz in the
// second, so swapped channels change the samples. At 44,100 Hz, 2.3 seconds make 101,430 frames.
std::string MakeSound(const SoundCase& c) {
  std::vector<std::string> a = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2.3:sample_rate=44100",
                                "-f", "lavfi", "-i", "sine=frequency=660:duration=2.3:sample_rate=44100",
                                "-filter_complex", "[0:a][1:a]amerge=inputs=2[a]", "-map", "[a]"};
  // ffmpeg applies options to the file named after them, so the case's codec options must follow
  // the inputs to count for the output.
  a.insert(a.end(), c.args.begin(), c.args.end());
  // The file name depends on the case name alone, so one name must go with one set of options;
  // several tests below build "sowt", "twos" and "aac" again with the same ones.
  return test::MakeMovie(std::string("dec_snd_") + c.name + ".mov", a);
}

// ffmpeg's decode of the media from its very start, edit list ignored: the
// converter sees the raw media.
std::vector<uint8_t> RawMediaS16(const std::string& file) {
  // -ignore_editlist belongs to the demuxer and so stands before -i. The output is bare
  // little-endian samples with no header, which lets callers compare it byte by byte.
  return test::RunCapture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-ignore_editlist", "1", "-i",
                           file, "-map", "0:a:0", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
}

// Largest difference between two s16 streams over their common length.
int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t skipBytes = 0) {
  // Counts whole samples: streams of 10 and 7 bytes are compared over 3. A difference in length
  // does not show in the result, so callers check the sizes themselves. A skip past the common end
  // gives 0.
  size_t n = std::min(a.size(), b.size()) / 2;
  int worst = 0;
  for (size_t i = skipBytes / 2; i < n; ++i) {
    int16_t x, y;
    // The samples are copied out because a byte vector makes no promise of 16-bit alignment.
    std::memcpy(&x, &a[2 * i], 2);
    std::memcpy(&y, &b[2 * i], 2);
    // The difference can reach 65,535, from 32767 to -32768, which needs an int.
    worst = std::max(worst, std::abs(int(x) - int(y)));
  }
  return worst;
}

// The extraction runs to the movie's end: after a track that ends earlier
// (IMA 4:1's last packet, ffmpeg's rounded-up movie duration) comes silence,
// less than a second of it here.
void ExpectSilentTail(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  // Must stop here when got is the shorter one: the subtraction below would wrap around, and
  // std::equal would read past the end of got.
  ASSERT_GE(got.size(), want.size());
  // The limit is 192,000 bytes, one second of 48 kHz stereo in 16 bits.
  EXPECT_LT(got.size() - want.size(), 48000u * 2 * 2);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + std::ptrdiff_t(want.size()), got.end(), [](uint8_t b) { return b == 0; }));
}

// Exact cases equal ffmpeg's bytes (then silence to the movie's end); lossy
// decoders agree to the last bit or two, and the length may differ by what
// ffmpeg trims at the very end.
void ExpectPcmLike(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, bool exact) {
  if (exact) {
    ExpectSilentTail(got, want);
  } else {
    // Allows 8,192 bytes either way, which is 2,048 stereo frames or two AAC packets. MaxDiff then
    // looks at the common length only.
    ASSERT_NEAR(double(got.size()), double(want.size()), 2.0 * 2 * 2048);
    EXPECT_LE(MaxDiff(got, want), 2);
  }
}

// Runs each case down both paths against different references: the extraction plays the movie and
// is held to test::DecodeS16, while the converter is fed the media itself and is held to
// RawMediaS16.
class SoundPaths : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundPaths, ExtractionMatchesFfmpegDecode) {
  const SoundCase& c = GetParam();
  std::string file = MakeSound(c);
  ASSERT_FALSE(file.empty());
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // A channel count of 0 asks for no mix, so the channels come out as the track stores them.
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 0);
  std::vector<uint8_t> want = test::DecodeS16(file);
  // An empty reference would match any short run of silence, so a failed ffmpeg run has to end the
  // test here.
  ASSERT_FALSE(want.empty());
  ExpectPcmLike(got, want, c.exact);
}

TEST_P(SoundPaths, ConverterMatchesFfmpegDecodeOfTheMedia) {
  const SoundCase& c = GetParam();
  std::string file = MakeSound(c);
  ASSERT_FALSE(file.empty());
  // With extraction off, the MovieAudioExtraction calls answer -2126, so the sound can come only
  // through the converter.
  QtSession qt(/*extraction=*/false);
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  int bits = 0;
  std::vector<uint8_t> got = ConvertTrack(movie.movie(), &bits);
  // ConvertTrack reports the sample size it wrote. RawMediaS16 gives 16-bit samples, so any other
  // size would make the comparison meaningless.
  ASSERT_EQ(bits, 16) << "these movies store 16-bit sound";
  std::vector<uint8_t> want = RawMediaS16(file);
  ASSERT_FALSE(got.empty());
  ExpectPcmLike(got, want, c.exact);
}

// The movie object takes whichever path the QuickTime at hand offers: for
// these movies (PCM and lossless, no edit trims the sound) both give the
// same PCM. Lossy sound is checked on each path against ffmpeg above.
class BothSoundPaths : public ::testing::TestWithParam<SoundCase> {};

TEST_P(BothSoundPaths, GiveTheSamePcm) {
  const SoundCase& c = GetParam();
  std::string file = MakeSound(c);
  ASSERT_FALSE(file.empty());
  std::vector<uint8_t> extracted, converted;
  {
    // The block closes this movie and then its session before the next session starts with another
    // setting. The extracted bytes are declared outside so that they outlive it.
    QtSession qt;
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    extracted = ExtractS16(movie.movie(), 0);
  }
  QtSession qt(/*extraction=*/false);
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  converted = ConvertTrack(movie.movie());
  ASSERT_FALSE(extracted.empty());
  ExpectSilentTail(extracted, converted);  // the converter ends with the media
}

// The exact flag speaks of the decoders, not of the codec: u-law, A-law and IMA 4:1 lose sound
// when encoding, but their decoding is fixed integer arithmetic, so two decoders give the same
// bytes. AAC, MP3 and AC-3 decoders may round differently.
const std::vector<SoundCase> kSoundCases = {
    SoundCase{"twos", {"-c:a", "pcm_s16be"}, true},
    SoundCase{"sowt", {"-c:a", "pcm_s16le"}, true},
    SoundCase{"ulaw", {"-c:a", "pcm_mulaw"}, true},
    SoundCase{"alaw", {"-c:a", "pcm_alaw"}, true},
    SoundCase{"ima4", {"-c:a", "adpcm_ima_qt"}, true},
    SoundCase{"alac", {"-c:a", "alac"}, true},
    SoundCase{"aac", {"-c:a", "aac", "-b:a", "128k"}, false},
    SoundCase{"mp3", {"-c:a", "libmp3lame", "-b:a", "160k"}, false},
    SoundCase{"ac3", {"-c:a", "ac3", "-b:a", "192k"}, false},
};

// Keeps the table's order and drops the lossy cases, whose two decodes need not match byte for
// byte. Six of the nine cases remain.
std::vector<SoundCase> ExactCases() {
  std::vector<SoundCase> out;
  for (const SoundCase& c : kSoundCases)
    if (c.exact) out.push_back(c);
  return out;
}

// The lambda turns the case name into the end of the test name. Google Test accepts only letters,
// digits and underscores there, and each name must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Codecs, SoundPaths, ::testing::ValuesIn(kSoundCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Codecs, BothSoundPaths, ::testing::ValuesIn(ExactCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Sample sizes other than 16 bits: the extraction reports the source's size
// and converts exactly; the converter writes the source's size.
struct WideCase {
  const char* name;
  const char* codec;
  int bits;         // what the extraction reports and the converter writes
  bool isFloat;
};
// Test names and failure messages show the case by its name.
void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }

class WidePcm : public ::testing::TestWithParam<WideCase> {};

TEST_P(WidePcm, ReportsItsSizeAndConvertsExactly) {
  const WideCase& c = GetParam();
  // The sine source is mono, and -ac 2 makes it stereo. At 48,000 Hz, 1.5 seconds make 72,000
  // frames.
  std::string file = test::MakeMovie(std::string("dec_wide_") + c.name + ".mov",
                                     {"-f", "lavfi", "-i", "sine=frequency=300:duration=1.5:sample_rate=48000", "-ac",
                                      "2", "-c:a", c.codec});
  ASSERT_FALSE(file.empty());
  {
    QtSession qt;
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    // The format is read from a session on which no output format has been set, so it is the
    // extraction's own answer and not an echo of a request.
    MovieAudioExtractionRef x = nullptr;
    ASSERT_EQ(noErr, MovieAudioExtractionBegin(movie.movie(), 0, &x));
    AudioStreamBasicDescription d{};
    ASSERT_EQ(noErr, MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                                     kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription,
                                                     sizeof d, &d, nullptr));
    EXPECT_EQ(d.mSampleRate, 48000.0);
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    EXPECT_EQ(d.mBitsPerChannel, uint32_t(c.bits));
    // Only this flag tells the float case from the 32-bit integer case, since both report 32 bits
    // per channel.
    EXPECT_EQ(bool(d.mFormatFlags & kAudioFormatFlagIsFloat), c.isFloat);
    MovieAudioExtractionEnd(x);
    // The wider samples are brought down to 16 bits on both sides, so this also holds the rounding
    // to ffmpeg's. Comparing inside EXPECT_TRUE keeps a failure from printing the vectors.
    EXPECT_TRUE(ExtractS16(movie.movie(), 0) == test::DecodeS16(file));
  }
  QtSession qt(/*extraction=*/false);
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // The converter writes the sample size its input format gives, which for
  // these movies is the description's field (ffmpeg writes 16 there).
  int bits = 0;
  std::vector<uint8_t> got = ConvertTrack(movie.movie(), &bits);
  ASSERT_TRUE(bits == 16 || bits == c.bits) << bits;
  // The reference follows the size the converter really wrote: 24 gives the format "s24le" and the
  // codec "pcm_s24le". The float movie is compared as integers too, as s16le or s32le.
  std::string fmt = bits == 16 ? "s16le" : bits == 24 ? "s24le" : "s32le";
  std::vector<uint8_t> want = test::RunCapture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", file,
                                                "-map", "0:a:0", "-f", fmt, "-acodec", "pcm_" + fmt, "-"});
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WidePcm,
                         ::testing::Values(WideCase{"in24", "pcm_s24be", 24, false},
                                           WideCase{"fl32", "pcm_f32be", 32, true},
                                           WideCase{"in32", "pcm_s32le", 32, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts a different tone in each of the six channels, with the fourth, the low-frequency one, at 50
// Hz and a fifth of the level. A channel that is lost, swapped or mixed with the wrong factor
// therefore changes the result.
std::string SurroundMovie() {
  return test::MakeMovie("dec_snd_51.mov",
                         {"-f", "lavfi", "-i",
                          "aevalsrc=sin(300*t*2*PI)|sin(400*t*2*PI)|sin(500*t*2*PI)|0.2*sin(50*t*2*PI)|sin(600*t*2*PI)|"
                          "sin(700*t*2*PI):s=48000:d=1.2:c=5.1",
                          "-c:a", "pcm_s16le"});
}

TEST(SurroundSound, StereoLayoutMixesDownAsFfmpegDoes) {
  std::string file = SurroundMovie();
  ASSERT_FALSE(file.empty());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // Asking for 2 channels of a six-channel track makes the extraction mix. Both sides must fold
  // the center and surround channels in with the same factors.
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 2);
  std::vector<uint8_t> want = test::DecodeS16(file, 2);
  ASSERT_EQ(got.size(), want.size());
  // One step of tolerance covers rounding after the mix. A wrong factor on one of these loud tones
  // would differ by far more.
  EXPECT_LE(MaxDiff(got, want), 1);
}

TEST(SurroundSound, AllSixChannelsComeOutAsStoredAndBothPathsAgree) {
  std::string file = SurroundMovie();
  ASSERT_FALSE(file.empty());
  std::vector<uint8_t> extracted;
  {
    QtSession qt;
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    MovieAudioExtractionRef x = nullptr;
    ASSERT_EQ(noErr, MovieAudioExtractionBegin(movie.movie(), 0, &x));
    // The layout has no fixed length, 12 bytes of head plus 20 for each channel description, so
    // its size is asked for before the buffer is made.
    ByteCount size = 0;
    ASSERT_EQ(noErr, MovieAudioExtractionGetPropertyInfo(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                                         kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout,
                                                         nullptr, &size, nullptr));
    std::vector<uint8_t> layout(size);
    ASSERT_EQ(noErr, MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                                     kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, size,
                                                     layout.data(), nullptr));
    // ffmpeg writes this layout as a bitmap alone: no channel descriptions.
    AudioChannelLayout head;
    // Copies the 12-byte head alone. The struct also declares room for one description, so copying
    // sizeof head would read past a layout that has none.
    std::memcpy(&head, layout.data(), 12);
    EXPECT_EQ(head.mChannelLayoutTag, uint32_t(kAudioChannelLayoutTag_UseChannelBitmap));
    // 0x3F sets the six lowest bits: left, right, center, low-frequency, left surround and right
    // surround.
    EXPECT_EQ(head.mChannelBitmap, 0x3Fu);
    EXPECT_EQ(head.mNumberChannelDescriptions, 0u);
    MovieAudioExtractionEnd(x);
    // Six channels is the track's own count, so nothing is mixed and the result can be held to
    // equality.
    extracted = ExtractS16(movie.movie(), 6);
    EXPECT_TRUE(extracted == test::DecodeS16(file));
  }
  QtSession qt(/*extraction=*/false);
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // The converter has no layout to follow: it hands on the stored channel order, which must equal
  // the six-channel extraction.
  EXPECT_TRUE(ConvertTrack(movie.movie()) == extracted);
}

TEST(SurroundSound, AnotherLayoutRematrixesAsFfmpegDoes) {
  std::string file = SurroundMovie();
  ASSERT_FALSE(file.empty());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // The two zeros are the start time and the frame count, where a count of 0 takes the sound to
  // its end. The labels ask for four channels without a center, so the center's sound has to be
  // folded into the others.
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 4, 0, 0,
                                        {kAudioChannelLabel_Left, kAudioChannelLabel_Right,
                                         kAudioChannelLabel_LeftSurround, kAudioChannelLabel_RightSurround});
  // The aformat filter makes ffmpeg do the same remix to front left, front right and the two back
  // channels, in that order.
  std::vector<uint8_t> want = test::DecodeS16(file, 0, {"-af", "aformat=channel_layouts=quad"});
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LE(MaxDiff(got, want), 1);
}

// What the extraction reports as the source's layout, on movies built here:
// the 'chan' atom as stored, else one made from the channel count.
struct LayoutCase {
  const char* name;
  int channels;
  bool hasChan;
  // Stored in the 'chan' atom when there is one. The value 0 means that the descriptions name the
  // channels, and it is also what is expected back when the movie has no 'chan'.
  uint32_t tag;
  std::vector<uint32_t> stored;    // 'chan' descriptions
  // Differs from the stored list only in the cases without a 'chan' atom, where the extraction
  // makes the labels up from the channel count.
  std::vector<uint32_t> reported;  // descriptions the extraction gives
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ReportedLayout : public ::testing::TestWithParam<LayoutCase> {};

// Builds a movie of uncompressed sound atom by atom, reads the layout the extraction reports, then
// decodes it to show that the labels do not change the order of the samples.
TEST_P(ReportedLayout, IsTheTracksOwn) {
  const LayoutCase& c = GetParam();
  constexpr uint32_t kFrames = 4800;
  test::TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = 48000;
  test::SoundEntryFields f;
  f.channels = int16_t(c.channels);
  f.sampleSize = 16;
  f.sampleRate = 48000;
  std::vector<test::ChannelDesc> descs;
  for (uint32_t label : c.stored) descs.push_back({label});
  std::vector<test::Atom> ext;
  // The atom is left out altogether when hasChan is false, which is not the same as a 'chan' atom
  // with tag 0 and no descriptions.
  if (c.hasChan) ext.push_back(test::Chan(c.tag, 0, descs));
  t.descriptions = {test::SoundEntry("sowt", f, ext)};
  // One media sample is one frame over all channels: 6 bytes for three channels of 16 bits.
  t.constantSize = uint32_t(c.channels) * 2;
  t.constantCount = kFrames;
  // A single run covers the track: 4,800 samples of one tick each, or a tenth of a second at
  // 48,000 ticks per second.
  t.durations = {{kFrames, 1}};
  // The 4,800 frames do not fit in one chunk of 4,096, so the track needs a second, shorter chunk.
  t.samplesPerChunk = 4096;
  // Channel k holds the constant 100 (k + 1): the order that comes out shows.
  for (uint32_t i = 0; i < kFrames; ++i)
    for (int k = 0; k < c.channels; ++k) t.data.insert(t.data.end(), {uint8_t(100 * (k + 1) & 0xFF), uint8_t((100 * (k + 1)) >> 8)});
  test::MovieSpec spec;
  spec.tracks = {t};
  std::string file = test::WriteTestFile(std::string("dec_layout_") + c.name + ".mov", test::BuildMovie(spec));
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  MovieAudioExtractionRef x = nullptr;
  ASSERT_EQ(noErr, MovieAudioExtractionBegin(movie.movie(), 0, &x));
  ByteCount size = 0;
  ASSERT_EQ(noErr, MovieAudioExtractionGetPropertyInfo(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                                       kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout,
                                                       nullptr, &size, nullptr));
  // Three descriptions make 72 bytes and none make 12. The reads below rely on this size.
  ASSERT_EQ(size, 12 + 20 * c.reported.size());
  std::vector<uint8_t> layout(size);
  ASSERT_EQ(noErr, MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                                   kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, size,
                                                   layout.data(), nullptr));
  uint32_t head[3];
  std::memcpy(head, layout.data(), 12);
  // The first word of the head is the tag. A stored tag must come back unchanged, as with 5.1,
  // where the tag alone describes the channels and no descriptions are added.
  EXPECT_EQ(head[0], c.hasChan ? c.tag : 0u);
  ASSERT_EQ(head[2], c.reported.size());
  for (size_t i = 0; i < c.reported.size(); ++i) {
    uint32_t label;
    // The label is the first field of a 20-byte description, so description 2 has its label at
    // byte 52.
    std::memcpy(&label, &layout[12 + 20 * i], 4);
    EXPECT_EQ(label, c.reported[i]) << "description " << i;
  }
  MovieAudioExtractionEnd(x);
  // With no layout set, the channels come out as stored.
  std::vector<uint8_t> pcm = ExtractS16(movie.movie(), 0);
  ASSERT_EQ(pcm.size(), size_t(kFrames) * c.channels * 2);
  // The first frame is enough, since all frames hold the same values: 100, 200 and 300 in the
  // three-channel case, although its labels read center, right, left.
  for (int k = 0; k < c.channels; ++k) {
    int16_t v;
    std::memcpy(&v, &pcm[size_t(2 * k)], 2);
    EXPECT_EQ(v, 100 * (k + 1)) << "channel " << k;
  }
}

constexpr uint32_t kL = kAudioChannelLabel_Left, kR = kAudioChannelLabel_Right, kC = kAudioChannelLabel_Center,
                   kLfe = kAudioChannelLabel_LFEScreen, kLs = kAudioChannelLabel_LeftSurround,
                   kRs = kAudioChannelLabel_RightSurround;

// The first case stores its labels out of the usual order, to show that they are reported as
// stored and not sorted. The last two have no 'chan' atom and expect the usual order for two and
// six channels.
INSTANTIATE_TEST_SUITE_P(
    Built, ReportedLayout,
    ::testing::Values(LayoutCase{"described_c_r_l", 3, true, 0, {kC, kR, kL}, {kC, kR, kL}},
                      LayoutCase{"tag_only_5_1", 6, true, kAudioChannelLayoutTag_MPEG_5_1_A, {}, {}},
                      LayoutCase{"none_stereo", 2, false, 0, {}, {kL, kR}},
                      LayoutCase{"none_5_1", 6, false, 0, {}, {kL, kR, kC, kLfe, kLs, kRs}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Extraction, ResamplesToTheRateSet) {
  std::string file = MakeSound({"sowt", {"-c:a", "pcm_s16le"}, true});
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // The last argument is the output rate. Half of 44,100 turns the 101,430 frames into about
  // 50,715.
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 0, 0, 0, {}, 22050);
  std::vector<uint8_t> want = test::DecodeS16(file, 0, {"-ar", "22050"});
  // Four stereo frames of slack, 16 bytes, because two resamplers may end their filter's tail at
  // slightly different points.
  ASSERT_NEAR(double(got.size()), double(want.size()), 4.0 * 4);
  // ffmpeg's filter graph resamples in another internal sample format: the
  // same filter to within 1% of these tones' 4096 peak, and no shift (a
  // one-sample shift would differ by hundreds).
  EXPECT_LE(MaxDiff(got, want), 48);
}

TEST(Extraction, MixesEveryEnabledSoundTrack) {
  // Both tracks get the default disposition, which ffmpeg's movie writer stores as the track's
  // enabled flag. Without the second one only the first track would be enabled, as the next test
  // uses.
  std::string file = test::MakeMovie(
      "dec_two_enabled_tracks.mov", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", "-f", "lavfi",
                             "-i", "sine=frequency=1000:duration=1:sample_rate=44100", "-map", "0:a", "-map", "1:a",
                             "-ac", "2", "-c:a", "pcm_s16le", "-disposition:a:0", "default", "-disposition:a:1", "default"});
  ASSERT_FALSE(file.empty());
  std::vector<uint8_t> a = test::DecodeS16(file);
  // Decodes the second sound track alone. Together with the first track's decode it gives the two
  // terms of the expected sum.
  std::vector<uint8_t> b = test::RunCapture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", file,
                                             "-map", "0:a:1", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  ASSERT_EQ(a.size(), b.size());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  std::vector<uint8_t> got = ExtractS16(movie.movie(), 2);
  ASSERT_EQ(got.size(), a.size());
  int worst = 0;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    int16_t x, y, g;
    std::memcpy(&x, &a[i], 2);
    std::memcpy(&y, &b[i], 2);
    std::memcpy(&g, &got[i], 2);
    // The sum is held to the 16-bit range before it is compared, so 30,000 + 10,000 would count as
    // 32,767 and not wrap around to a negative value.
    worst = std::max(worst, std::abs(std::clamp(int(x) + int(y), -32768, 32767) - int(g)));
  }
  EXPECT_LE(worst, 2) << "the sum of both tracks";
}

TEST(Extraction, LeavesDisabledTracksOut) {
  // ffmpeg enables only the first track of a kind unless told otherwise.
  std::string file = test::MakeMovie(
      "dec_one_enabled_track.mov", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100", "-f",
                                    "lavfi", "-i", "sine=frequency=1000:duration=1:sample_rate=44100", "-map", "0:a",
                                    "-map", "1:a", "-ac", "2", "-c:a", "pcm_s16le"});
  ASSERT_FALSE(file.empty());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  // Checks the premise: track indexes start at 1, so this is the second track. If it were enabled,
  // the comparison below would tell nothing about disabled tracks.
  ASSERT_FALSE(GetTrackEnabled(GetMovieIndTrack(movie.movie(), 2)));
  EXPECT_TRUE(ExtractS16(movie.movie(), 2) == test::DecodeS16(file));
}

TEST(Extraction, StartsExactlyAtTheTimeSet) {
  SoundCase aac{"aac", {"-c:a", "aac", "-b:a", "128k"}, false};
  SoundCase pcm{"twos", {"-c:a", "pcm_s16be"}, true};
  for (const SoundCase& c : {pcm, aac}) {
    std::string file = MakeSound(c);
    ASSERT_FALSE(file.empty());
    QtSession qt;
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    // The reference is the extraction's own full run and not ffmpeg's, so a difference can only
    // come from where the partial run starts.
    std::vector<uint8_t> whole = ExtractS16(movie.movie(), 0);
    const TimeValue scale = GetMovieTimeScale(movie.movie());
    // 1.37 s in: not on a packet boundary of either codec.
    TimeValue from = TimeValue(int64_t(scale) * 137 / 100);
    int64_t frame = int64_t(from) * 44100 / scale;
    std::vector<uint8_t> part = ExtractS16(movie.movie(), 0, from, 20000);
    // This size is also the length of the slice taken next. Frames 60,417 to 80,416 in the example
    // lie well inside the 101,430 of the whole.
    ASSERT_EQ(part.size(), 20000u * 4) << c.name;
    std::vector<uint8_t> expect(whole.begin() + frame * 4, whole.begin() + frame * 4 + part.size());
    if (c.exact) {
      EXPECT_TRUE(part == expect) << c.name;
    } else {
      // An AAC packet's sound overlaps with that of the packet before it. A start that skipped the
      // earlier packet would be far more than 2 off in its first frames.
      EXPECT_LE(MaxDiff(part, expect), 2) << c.name;
    }
  }
}

TEST(Extraction, ReportsEndAndLowersTheFrameCount) {
  std::string file = MakeSound({"sowt", {"-c:a", "pcm_s16le"}, true});
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  MovieAudioExtractionRef x = nullptr;
  ASSERT_EQ(noErr, MovieAudioExtractionBegin(movie.movie(), 0, &x));
  // The extraction's length follows the movie's duration. For 2,300 units at a scale of 1000 it is
  // 101,430 frames, which arrive as 44,100, 44,100 and 13,230.
  const int64_t total = int64_t(GetMovieDuration(movie.movie())) * 44100 / GetMovieTimeScale(movie.movie());
  std::vector<uint8_t> buf(44100 * 4);
  int64_t got = 0;
  uint32_t flags = 0;
  int calls = 0;
  // The limit on calls keeps the test from hanging if the complete flag never comes.
  while (!(flags & kQTMovieAudioExtractionComplete) && calls++ < 10) {
    // The count goes in as the frames wanted and comes back as the frames given. It and the buffer
    // list, whose byte size is rewritten too, are set afresh on each turn.
    uint32_t frames = 44100;
    AudioBufferList list{1, {{2, uint32_t(buf.size()), buf.data()}}};
    ASSERT_EQ(noErr, MovieAudioExtractionFillBuffer(x, &frames, &list, &flags));
    got += frames;
    // Only the call that reports the end may give fewer frames than asked for.
    if (!(flags & kQTMovieAudioExtractionComplete)) {
      EXPECT_EQ(frames, 44100u);
    }
  }
  EXPECT_EQ(got, total);
  // A buffer smaller than the frames asked for is never overrun.
  TimeRecord t{};
  // The time value stays 0 and only the scale is filled in, which moves the finished session back
  // to the movie's start so that it has sound to give again.
  t.scale = GetMovieTimeScale(movie.movie());
  ASSERT_EQ(noErr, MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Movie,
                                                   kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof t, &t));
  uint32_t frames = 44100;
  // 4,003 bytes hold 1,000 stereo frames and 3 bytes that make no frame. The call must lower the
  // count to 1,000 and report 4,000 bytes used, although 44,100 frames were asked for.
  AudioBufferList small{1, {{2, 1000 * 4 + 3, buf.data()}}};
  ASSERT_EQ(noErr, MovieAudioExtractionFillBuffer(x, &frames, &small, &flags));
  EXPECT_EQ(frames, 1000u);
  EXPECT_EQ(small.mBuffers[0].mDataByteSize, 4000u);
  MovieAudioExtractionEnd(x);
}

TEST(Extraction, WithoutExtractionEveryCallAnswersUnavailable) {
  std::string file = MakeSound({"sowt", {"-c:a", "pcm_s16le"}, true});
  QtSession qt(/*extraction=*/false);
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  MovieAudioExtractionRef x = nullptr;
  // Begin fails, so x stays null and the calls after it get a null session and empty arguments.
  // Each must still give this same answer, so availability comes before any check of the
  // arguments.
  EXPECT_EQ(-2126, MovieAudioExtractionBegin(movie.movie(), 0, &x));
  EXPECT_EQ(-2126, MovieAudioExtractionGetPropertyInfo(x, 0, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(-2126, MovieAudioExtractionGetProperty(x, 0, 0, 0, nullptr, nullptr));
  EXPECT_EQ(-2126, MovieAudioExtractionSetProperty(x, 0, 0, 0, nullptr));
  EXPECT_EQ(-2126, MovieAudioExtractionFillBuffer(x, nullptr, nullptr, nullptr));
  EXPECT_EQ(-2126, MovieAudioExtractionEnd(x));
}

TEST(Converter, AnswersForWhatItDoesNotKnow) {
  QtSession qt;
  // The rate is 16.16 fixed point. 44100 shifted left by 16 is 2,890,137,600, above the signed
  // 32-bit range, hence the unsigned literal.
  SoundComponentData in{0, k16BitBigEndianFormat, 2, 16, 44100u << 16, 0, nullptr, 0};
  SoundComponentData out = in;
  out.format = kSoundNotCompressed;
  SoundConverter sc = nullptr;
  ASSERT_EQ(noErr, SoundConverterOpen(&in, &out, &sc));
  // The setting travels in the pointer argument itself; 1 is a value here and not an address to
  // read.
  EXPECT_EQ(noErr, SoundConverterSetInfo(sc, siClientAcceptsVBR, reinterpret_cast<void*>(1)));
  EXPECT_EQ(noErr, SoundConverterSetInfo(sc, siDecompressionParams, nullptr));
  EXPECT_EQ(siUnknownInfoType, SoundConverterSetInfo(sc, VXQT_FOUR_CC('x', 'y', 'z', 'w'), nullptr));
  EXPECT_EQ(noErr, SoundConverterClose(sc));
  EXPECT_NE(noErr, SoundConverterClose(sc)) << "a closed converter is not followed";
  SoundComponentData unknown = in;
  unknown.format = VXQT_FOUR_CC('?', '?', '?', '?');
  // Opening accepts a format that no decoder knows, and the error comes only when the conversion
  // begins. The converter therefore exists after the failure and still has to be closed.
  ASSERT_EQ(noErr, SoundConverterOpen(&unknown, &out, &sc));
  EXPECT_NE(noErr, SoundConverterBeginConversion(sc));
  SoundConverterClose(sc);
}

// Garbage in: every decoder the converter can open takes it without a fault
// and without output beyond the buffer.
struct NoiseFeed {
  std::vector<uint8_t> bytes;
  // Twelve chunks of 4,096 bytes are 49,152 bytes of noise for each format.
  int chunksLeft = 12;
  // NoiseProc hands out a pointer into this member, so the feed has to stay in place while the
  // converter is being filled.
  ExtendedSoundComponentData source{};
  // A fixed start makes the noise the same on every run, so a failure can be repeated.
  uint32_t seed = 1;
};

// Follows the converter's input callback contract: it points outData at a description of the next
// chunk and returns true, or returns false when there is no more. The same buffer is filled again
// on each call.
Boolean NoiseProc(SoundComponentDataPtr* outData, void* refCon) {
  auto* f = static_cast<NoiseFeed*>(refCon);
  *outData = &f->source.desc;
  if (f->chunksLeft-- <= 0) return false;
  // Steps a linear congruential generator, whose unsigned arithmetic wraps around by definition,
  // and takes bits 16 to 23, since the lowest bits of such a generator repeat after a few steps.
  for (auto& b : f->bytes) b = uint8_t((f->seed = f->seed * 1103515245u + 12345u) >> 16);
  f->source.desc.buffer = f->bytes.data();
  f->source.bufferSize = int32_t(f->bytes.size());
  // The test flags the sample count as not valid and the buffer size as valid, so the converter
  // has to go by the 4,096 bytes and not by this number.
  f->source.desc.sampleCount = 1024;
  return true;
}

TEST(Converter, TakesGarbageWithoutFault) {
  QtSession qt;
  const OSType formats[] = {k16BitBigEndianFormat, kIMACompression, kMACE3Compression, kMACE6Compression,
                            kULawCompression,      kALawCompression, kMPEG4AudioFormat, kAppleLosslessFormat,
                            kFullMPEGLay3Format,   kAC3Format,       kQDesign2Compression, k24BitFormat,
                            VXQT_FOUR_CC('a', 'g', 's', 'm'), VXQT_FOUR_CC('s', 'a', 'm', 'r')};
  for (OSType format : formats) {
    SoundComponentData in{0, format, 2, 16, 44100u << 16, 0, nullptr, 0};
    SoundComponentData out = in;
    out.format = kSoundNotCompressed;
    SoundConverter sc = nullptr;
    ASSERT_EQ(noErr, SoundConverterOpen(&in, &out, &sc));
    // An ALAC cookie and QDesign atoms that lie.
    std::vector<uint8_t> bogus(64, 0xEE);
    // SoundConverterSetInfo takes no length. A block from NewPtr carries its size with it, which
    // the vector's memory would not.
    Ptr params = NewPtr(Size(bogus.size()));
    std::memcpy(params, bogus.data(), bogus.size());
    SoundConverterSetInfo(sc, siDecompressionParams, params);
    // A format may be refused here, for its bogus parameters or for want of a decoder, and that
    // passes. Only a converter that agrees to start is fed.
    if (SoundConverterBeginConversion(sc) == noErr) {
      NoiseFeed feed;
      feed.bytes.resize(4096);
      feed.source.desc = in;
      // This flag tells the converter that the description is the head of the larger extended
      // record. Without it, extendedFlags and bufferSize would not be looked at.
      feed.source.desc.flags = kExtendedSoundData;
      feed.source.extendedFlags = kExtendedSoundSampleCountNotValid | kExtendedSoundBufferSizeValid;
      // The converter is told of 8,192 bytes. The 16 after them hold a known pattern, so a write
      // past the end shows.
      std::vector<uint8_t> buf(8192 + 16, 0xA5);
      for (int i = 0; i < 200; ++i) {
        uint32_t bytes = 0, frames = 0, flags = 0;
        // An error is an acceptable answer to noise and just ends the feeding. What must hold is
        // the byte count and the pattern after the buffer.
        if (SoundConverterFillBuffer(sc, NoiseProc, &feed, buf.data(), 8192, &bytes, &frames, &flags) != noErr) break;
        ASSERT_LE(bytes, 8192u);
        if (bytes == 0) break;
      }
      for (size_t i = 8192; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "written past the output";
    }
    // The converter is closed before the parameter block is disposed of, so the block outlives any
    // use the converter makes of it.
    SoundConverterClose(sc);
    DisposePtr(params);
  }
}

TEST(Converter, KeepsWhatDoesNotFitForTheNextCall) {
  std::string file = MakeSound({"twos", {"-c:a", "pcm_s16be"}, true});
  QtSession qt(/*extraction=*/false);
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  std::vector<uint8_t> whole = ConvertTrack(movie.movie());
  ASSERT_FALSE(whole.empty());
  // The same conversion pulled in odd-sized pieces gives the same bytes.
  Media media = GetTrackMedia(GetMovieIndTrack(movie.movie(), 1));
  // Describes the movie's sound by hand, so it has to agree with what MakeSound wrote: big-endian
  // 16-bit stereo at 44,100 Hz.
  SoundComponentData in{0, k16BitBigEndianFormat, 2, 16, 44100u << 16, 0, nullptr, 0};
  SoundComponentData out = in;
  out.format = kSoundNotCompressed;
  SoundConverter sc = nullptr;
  ASSERT_EQ(noErr, SoundConverterOpen(&in, &out, &sc));
  ASSERT_EQ(noErr, SoundConverterBeginConversion(sc));
  ConverterFeed feed;
  feed.media = media;
  feed.mediaEnd = GetMediaDuration(media);
  // One second of this sound, 44,100 frames of 4 bytes. The handle below is made with the same
  // size.
  feed.maxBytes = 176400;
  feed.data = NewHandle(feed.maxBytes);
  feed.source.desc = in;
  feed.source.desc.flags = kExtendedSoundData;
  feed.source.extendedFlags = kExtendedSoundSampleCountNotValid | kExtendedSoundBufferSizeValid;
  // 10,003 is no multiple of the 4-byte frame: a call can give at most 2,500 frames, or 10,000
  // bytes, and decoded sound beyond that must wait inside the converter for the next call.
  std::vector<uint8_t> pieces, buf(10003);
  // The 405,720 bytes of this movie need about 41 calls. The limit only stops a converter that
  // never reports its end, which is a call giving no bytes.
  for (int i = 0; i < 10000; ++i) {
    uint32_t bytes = 0, frames = 0, flags = 0;
    ASSERT_EQ(noErr, SoundConverterFillBuffer(sc, FeedProc, &feed, buf.data(), uint32_t(buf.size()), &bytes, &frames, &flags));
    EXPECT_EQ(bytes % 4, 0u) << "whole frames only";
    EXPECT_EQ(frames, bytes / 4);
    if (bytes == 0) break;
    pieces.insert(pieces.end(), buf.begin(), buf.begin() + bytes);
  }
  EXPECT_TRUE(pieces == whole);
  SoundConverterClose(sc);
  DisposeHandle(feed.data);
}

TEST(SoundDescriptionExtension, GivesTheWaveAtomsContents) {
  std::string file = MakeSound({"aac", {"-c:a", "aac", "-b:a", "128k"}, false});
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Media media = GetTrackMedia(GetMovieIndTrack(movie.movie(), 1));
  // GetMediaSampleDescription resizes the handle to fit the description, so the size given here is
  // only a start.
  Handle desc = NewHandle(4);
  GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
  Handle wave = NewHandle(0);
  ASSERT_EQ(noErr, GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(desc), &wave, kSoundDescExtWave));
  // The checks below read a whole 12-byte atom: 4 bytes of size, 4 of type and 4 of content.
  ASSERT_GE(GetHandleSize(wave), 12);
  // Its first atom names the real format.
  EXPECT_EQ(0, std::memcmp(*wave + 4, "frma", 4));
  EXPECT_EQ(0, std::memcmp(*wave + 8, "mp4a", 4));
  // A type that the description lacks must give an error, not an empty handle with success.
  EXPECT_NE(noErr, GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(desc), &wave,
                                                VXQT_FOUR_CC('n', 'o', 'n', 'e')));
  DisposeHandle(wave);
  DisposeHandle(desc);
}

TEST(SoundDescriptionExtension, IsoFilesGiveTheirCodecAtomsAsWaveContents) {
  std::string file = test::MakeMovie("dec_snd_aac_iso.mp4", {"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "aac"});
  ASSERT_FALSE(file.empty());
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Media media = GetTrackMedia(GetMovieIndTrack(movie.movie(), 1));
  Handle desc = NewHandle(4);
  GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
  Handle wave = NewHandle(0);
  ASSERT_EQ(noErr, GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(desc), &wave, kSoundDescExtWave));
  // Room for the 12-byte 'frma' atom and for the size and type of the atom after it.
  ASSERT_GE(GetHandleSize(wave), 12 + 8);
  // The literal is split because a hex escape takes in every hex digit that follows, and the f of
  // "frma" is one. The length is given since the atom's size, 12, starts with zero bytes.
  EXPECT_EQ(0, std::memcmp(*wave, "\0\0\0\x0c" "frmamp4a", 12));
  // Byte 16 is the second atom's type: the first atom takes 12 bytes and the second one's size
  // another 4.
  EXPECT_EQ(0, std::memcmp(*wave + 16, "esds", 4));
  DisposeHandle(wave);
  DisposeHandle(desc);
}

// A stream whose channel count is not the one its description gives (the
// AAC frames carry their own configuration): the first decoded frame
// decides. Mixed down, the sound plays; kept as stored, the description's
// channels cannot be matrixed from the stream's, and the track must end
// there without a conversion ever reading channels the frame lacks, also
// after a move back to the start, which decodes the same frames again.
std::vector<uint8_t> AdtsFrames(const std::vector<uint8_t>& adts, std::vector<uint32_t>* sizes) {
  // Walks an ADTS stream by the lengths in its headers, stops at the first thing that is no whole
  // frame, and returns the frames with headers still on. The lengths are appended to sizes, so
  // they line up with the returned data when the list starts empty.
  std::vector<uint8_t> data;
  for (size_t at = 0; at + 7 <= adts.size();) {
    if (adts[at] != 0xFF || (adts[at + 1] & 0xF0) != 0xF0) break;
    // The 13-bit length is spread over three bytes and includes the header. Bytes 0x80, 0x2E, 0x7F
    // give 0 + (46 << 3) + 3 = 371.
    uint32_t len = (uint32_t(adts[at + 3] & 3) << 11) | (uint32_t(adts[at + 4]) << 3) | (adts[at + 5] >> 5);
    // A length below the 7 header bytes could leave the loop standing still at 0, and one past the
    // end would copy bytes that are not there.
    if (len < 7 || at + len > adts.size()) break;
    data.insert(data.end(), adts.begin() + long(at), adts.begin() + long(at + len));
    sizes->push_back(len);
    at += len;
  }
  return data;
}

// Plays the movie twice through one session, so the second pass meets the decoder state the first
// one left. Layout and format are set before any sound is pulled. If the session cannot begin, the
// result is empty and firstFrames is left alone.
std::vector<uint8_t> ExtractTwice(Movie movie, int channels, uint32_t* firstFrames) {
  MovieAudioExtractionRef x = nullptr;
  std::vector<uint8_t> out;
  if (MovieAudioExtractionBegin(movie, 0, &x) != noErr) return out;
  if (channels == 2) {
    // A layout of 52 bytes: the head with tag 0, no bitmap and two descriptions, then two
    // descriptions of 20 bytes in which only the label is set.
    uint8_t layout[12 + 2 * 20] = {};
    const uint32_t head[3] = {0, 0, 2}, labels[2] = {kAudioChannelLabel_Left, kAudioChannelLabel_Right};
    std::memcpy(layout, head, 12);
    for (int k = 0; k < 2; ++k) std::memcpy(layout + 12 + 20 * k, &labels[k], 4);
    MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                    kQTMovieAudioExtractionAudioPropertyID_AudioChannelLayout, sizeof layout, layout);
  }
  // Starts from the format the extraction reports, so the sample rate is kept, and with 0 channels
  // the reported channel count as well.
  AudioStreamBasicDescription d{};
  MovieAudioExtractionGetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                  kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d, &d,
                                  nullptr);
  if (channels > 0) d.mChannelsPerFrame = uint32_t(channels);
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.mBitsPerChannel = 16;
  // These sizes must agree with the channel count and the 16 bits: 4 bytes per frame for stereo.
  // In PCM a packet is one frame.
  d.mBytesPerFrame = d.mBytesPerPacket = 2 * d.mChannelsPerFrame;
  MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Audio,
                                  kQTMovieAudioExtractionAudioPropertyID_AudioStreamBasicDescription, sizeof d, &d);
  std::vector<uint8_t> block(size_t(4096) * d.mBytesPerFrame);
  for (int pass = 0; pass < 2; ++pass) {
    // Sets the time to 0 before each pass. On the second one this is the move back to the start
    // from the movie's end.
    TimeRecord t{};
    t.scale = GetMovieTimeScale(movie);
    MovieAudioExtractionSetProperty(x, kQTPropertyClass_MovieAudioExtraction_Movie,
                                    kQTMovieAudioExtractionMoviePropertyID_CurrentTime, sizeof t, &t);
    // Bounds a pass at 1,000 blocks of 4,096 frames, far more than these short movies hold.
    for (int guard = 0; guard < 1000; ++guard) {
      uint32_t frames = 4096, flags = 0;
      AudioBufferList list{};
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {d.mChannelsPerFrame, uint32_t(block.size()), block.data()};
      if (MovieAudioExtractionFillBuffer(x, &frames, &list, &flags) != noErr) break;
      // Takes only the frames the call reports; the rest of the block may still hold the sound of
      // an earlier call.
      out.insert(out.end(), block.begin(), block.begin() + long(frames) * d.mBytesPerFrame);
      if ((flags & kQTMovieAudioExtractionComplete) || frames == 0) break;
    }
    if (pass == 0) *firstFrames = uint32_t(out.size() / d.mBytesPerFrame);
  }
  MovieAudioExtractionEnd(x);
  return out;
}

struct ChannelLieCase {
  const char* name;
  int16_t described;  // the stream starts with 2
  int outChannels;    // 2: the stereo mix-down; 0: as the extraction reports
  int laterChannels;  // 0: the stream keeps 2; else it changes to this midway
};
void PrintTo(const ChannelLieCase& c, std::ostream* os) { *os << c.name; }

class ChannelLie : public ::testing::TestWithParam<ChannelLieCase> {};

// A description that lies about the stream's channels, and a stream that
// changes its channels midway: the extraction reports what the decoder
// gives first, keeps that count when the stream changes, and plays every
// frame (a stale resampler here once read planes that were not there).
TEST_P(ChannelLie, FollowsTheStreamOrEndsTheTrack) {
  const ChannelLieCase& c = GetParam();
  std::string adtsFile = test::MakeMovie("dec_snd_stereo.aac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                                                                "-ac", "2", "-c:a", "aac", "-f", "adts"});
  ASSERT_FALSE(adtsFile.empty());
  test::TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = 44100;
  // The frames keep their ADTS headers, so each media sample states its own channel count,
  // whatever the sample description says.
  t.data = AdtsFrames(test::ReadFileBytes(adtsFile), &t.sizes);
  ASSERT_GT(t.sizes.size(), 20u);
  if (c.laterChannels) {
    std::string later = test::MakeMovie("dec_snd_" + std::to_string(c.laterChannels) + "ch.aac",
                                        {"-f", "lavfi", "-i", "sine=frequency=660:duration=1:sample_rate=44100", "-ac",
                                         std::to_string(c.laterChannels), "-c:a", "aac", "-f", "adts"});
    ASSERT_FALSE(later.empty());
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> data = AdtsFrames(test::ReadFileBytes(later), &sizes);
    ASSERT_GT(sizes.size(), 20u);
    // Data and sizes are extended in the same order, so the sample table still finds each frame.
    // The change of channels falls on the border between two packets.
    t.data.insert(t.data.end(), data.begin(), data.end());
    t.sizes.insert(t.sizes.end(), sizes.begin(), sizes.end());
  }
  // An AAC frame lasts 1,024 samples whatever its channel count, so one run covers both streams at
  // this time scale.
  t.durations = {{uint32_t(t.sizes.size()), 1024}};
  t.samplesPerChunk = 8;
  test::SoundEntryFields f;
  f.channels = c.described;
  f.sampleSize = 16;
  f.compressionId = -2;
  f.sampleRate = 44100;
  // No decoder configuration goes with the entry, which leaves the frames' own headers as the
  // source of the real channel count.
  t.descriptions = {test::SoundEntry("mp4a", f)};
  test::MovieSpec spec;
  spec.timeScale = 44100;
  spec.tracks = {t};
  std::string file = test::WriteTestFile(std::string("dec_snd_channels_lie_") + c.name + ".mov", test::BuildMovie(spec));
  const uint32_t total = uint32_t(t.sizes.size()) * 1024;
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);

  // The stream's first frames are stereo, whatever the description says.
  const int channels = 2;
  uint32_t first = 0;
  std::vector<uint8_t> pcm = ExtractTwice(movie.movie(), c.outChannels, &first);
  ASSERT_EQ(pcm.size() % size_t(2 * channels), 0u);
  EXPECT_EQ(first, total);
  // Two passes of all frames, two channels, 2 bytes each. Together with the check on the first
  // pass, this makes both halves equally long, which the split below relies on.
  ASSERT_EQ(pcm.size(), size_t(2) * total * channels * 2);
  std::vector<uint8_t> once(pcm.begin(), pcm.begin() + long(pcm.size() / 2));
  std::vector<uint8_t> again(pcm.begin() + long(once.size()), pcm.end());
  // Comparing with zeros gives the peak level, so a track of the right length but without sound
  // does not pass.
  EXPECT_GT(MaxDiff(once, std::vector<uint8_t>(once.size(), 0)), 1000) << "the tone plays";
  if (c.laterChannels) {
    // Both streams last about a second, so the change comes near the middle and the last quarter
    // lies wholly after it.
    std::vector<uint8_t> tail(once.end() - long(once.size() / 4), once.end());
    EXPECT_GT(MaxDiff(tail, std::vector<uint8_t>(tail.size(), 0)), 300) << "the sound after the change plays";
  }
  // After the decoder's first frame, the rewind gives the same sound.
  EXPECT_LE(MaxDiff(once, again, size_t(2048) * channels * 2), 2);
}

// In the cases with later channels the stream still starts as stereo. In the last one the
// description says 6, the stream starts with 2 and goes on with 8, so no two of the three counts
// agree.
INSTANTIATE_TEST_SUITE_P(Built, ChannelLie,
                         ::testing::Values(ChannelLieCase{"six_mixed_down", 6, 2, 0},
                                           ChannelLieCase{"six_as_stored", 6, 0, 0},
                                           ChannelLieCase{"twelve_as_stored", 12, 0, 0},
                                           ChannelLieCase{"to_six_mixed_down", 2, 2, 6},
                                           ChannelLieCase{"to_six_as_stored", 2, 0, 6},
                                           ChannelLieCase{"to_eight_as_stored", 6, 0, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vxqt::decodetest

namespace vxqt::decodetest {
namespace {

// An AAC track whose first packet gives no sound (an access unit of no
// channel elements; libfaac's first frame does the same to libavcodec):
// the sound of the next packets keeps its time, after 1,024 frames of
// silence, as every access unit lasts 1,024 frames, and the track still
// runs to its end. ffmpeg's raw decode closes the gap up.
TEST(AacFirstPacket, WithoutSoundKeepsTheTimesAfterIt) {
  std::string adtsFile = test::MakeMovie("dec_snd_mono.aac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                                                              "-ac", "1", "-c:a", "aac", "-f", "adts"});
  ASSERT_FALSE(adtsFile.empty());
  test::TrackSpec t;
  t.handler = "soun";
  t.mediaTimeScale = 44100;
  std::vector<uint32_t> sizes;
  std::vector<uint8_t> data = AdtsFrames(test::ReadFileBytes(adtsFile), &sizes);
  ASSERT_GT(sizes.size(), 20u);
  // The first ADTS frame becomes a raw block of one END element.
  t.data = {0xE0};
  t.sizes = {1};
  size_t at = 0;
  // The position advances in the loop header, so the continue for frame 0 still steps over that
  // frame's bytes.
  for (size_t i = 0; i < sizes.size(); at += sizes[i], ++i) {
    if (i == 0) continue;
    // Drops the 7-byte ADTS header of each frame, because this track gives its configuration in
    // the 'esds' atom and its packets must be raw AAC. A 371-byte frame becomes a 364-byte sample.
    t.data.insert(t.data.end(), data.begin() + long(at) + 7, data.begin() + long(at + sizes[i]));
    t.sizes.push_back(sizes[i] - 7);
  }
  t.durations = {{uint32_t(t.sizes.size()), 1024}};
  t.samplesPerChunk = 8;
  test::SoundEntryFields f;
  f.channels = 1;
  f.sampleSize = 16;
  f.compressionId = -2;
  f.sampleRate = 44100;
  // AAC LC, 44,100 Hz, mono.
  t.descriptions = {test::SoundEntry("mp4a", f, {test::Esds(0x40, {0x12, 0x08})})};
  test::MovieSpec spec;
  spec.timeScale = 44100;
  spec.tracks = {t};
  std::string file = test::WriteTestFile("dec_snd_aac_silent_first.mov", test::BuildMovie(spec));
  QtSession qt;
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);

  uint32_t first = 0;
  std::vector<uint8_t> pcm = ExtractTwice(movie.movie(), 1, &first);
  const uint32_t total = uint32_t(t.sizes.size()) * 1024;
  ASSERT_EQ(first, total);
  // Mono frames take 2 bytes, so this is the first pass alone. The second pass is not looked at
  // here.
  std::vector<uint8_t> once(pcm.begin(), pcm.begin() + long(size_t(total) * 2));
  // 2,048 bytes are the 1,024 mono frames of the first packet. They must be exactly zero, not just
  // quiet.
  EXPECT_EQ(MaxDiff(std::vector<uint8_t>(once.begin(), once.begin() + 2048), std::vector<uint8_t>(2048, 0)), 0)
      << "silence where the first packet is";
  const std::vector<uint8_t> ref =
      test::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-f", "s16le", "-ac", "1", "-"});
  ASSERT_EQ(ref.size(), size_t(total - 1024) * 2) << "ffmpeg gives sound for every packet but the first";
  // Lines ffmpeg's sound up with the extraction's from frame 1,024 on. If the extraction had
  // closed the gap, the tone would be out of step and differ by far more than 2.
  EXPECT_LE(MaxDiff(std::vector<uint8_t>(once.begin() + 2048, once.end()), ref), 2);
  EXPECT_GT(MaxDiff(ref, std::vector<uint8_t>(ref.size(), 0)), 1000) << "the tone plays";
}

}  // namespace
}  // namespace vxqt::decodetest
