// Steady-state drawing and converting allocate nothing of their own: the
// allocator calls of the whole process (engine and libavcodec threads
// included) are counted while frames are drawn in order after the first.
//
// The count comes from the allocator itself: this file replaces malloc and
// friends for the test program, passing every call to glibc's own. Under a
// sanitizer, which brings its own allocator, the test is skipped.
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
}

#include "quicktime/tests/decode_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VXQT_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VXQT_OWN_ALLOCATOR 1
#endif
#endif

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gCalls{0};
std::atomic<uint64_t> gLargeCalls{0};
// A block of this size or more is a picture, a packet or a sound buffer;
// smaller ones are libavcodec's per-frame bookkeeping (references to pooled
// buffers, side data records), which the engine cannot avoid.
constexpr size_t kLarge = 1024;

// Unused under a sanitizer, whose allocator stays in place.
[[maybe_unused]] inline void Note(size_t n) {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gCalls.fetch_add(1, std::memory_order_relaxed);
  if (n >= kLarge) gLargeCalls.fetch_add(1, std::memory_order_relaxed);
}

struct Counted {
  uint64_t calls;
  uint64_t large;
};

Counted Stop() {
  gCounting = false;
  return {gCalls.load(), gLargeCalls.load()};
}

void Start() {
  gCalls = 0;
  gLargeCalls = 0;
  gCounting = true;
}

}  // namespace

#ifndef VXQT_OWN_ALLOCATOR
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  Note(n);
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
  Note(count * n);
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
  if (n) Note(n);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
  Note(n);
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  Note(n);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return 22;  // EINVAL
  Note(n);
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif

namespace vxqt::decodetest {
namespace {

#ifdef VXQT_OWN_ALLOCATOR
#define VXQT_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "a sanitizer owns the allocator"
#else
#define VXQT_SKIP_UNDER_SANITIZER() (void)0
#endif

struct AllocCase {
  const char* name;
  const char* size;
  std::vector<std::string> args;
};
// Test names and failure messages show the case by its name.
void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

constexpr size_t kWarmFrames = 60;  // decoder threads and their pools fill up
constexpr size_t kCountedFrames = 180;

// Allocator calls of a plain libavformat + libavcodec loop (the way ffmpeg
// decodes) over the same frames: the bookkeeping libavcodec does per frame
// whoever calls it.
Counted PlainDecodeCalls(const std::string& file) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return {0, 0};
  avformat_find_stream_info(fmt, nullptr);
  int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) {
    avformat_close_input(&fmt);
    return {0, 0};
  }
  const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
  // Frame threads as the engine has them: libavcodec's own choice, but two
  // even on one CPU (where libavcodec would take one), for decoding ahead.
  ctx->thread_count = av_cpu_count() > 1 ? 0 : 2;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t got = 0;
  while (got < kWarmFrames + kCountedFrames) {
    int r = avcodec_receive_frame(ctx, frame);
    if (r == 0) {
      av_frame_unref(frame);
      if (++got == kWarmFrames) Start();
      continue;
    }
    if (r != AVERROR(EAGAIN) || av_read_frame(fmt, pkt) < 0) break;
    if (pkt->stream_index == stream) avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
  }
  Counted n = Stop();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return n;
}

class DrawAllocations : public ::testing::TestWithParam<AllocCase> {};

TEST_P(DrawAllocations, NoneOfSizeOnceTheFirstFramesAreDrawn) {
  VXQT_SKIP_UNDER_SANITIZER();
  const AllocCase& c = GetParam();
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   std::string("testsrc2=size=") + c.size + ":rate=30:duration=8"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::string file = test::MakeMovie(std::string("dec_alloc_8s_") + c.name + ".mov", args);
  ASSERT_FALSE(file.empty());
  QtSession qt;
  ASSERT_TRUE(qt.ok());
  OpenedMovie movie(file);
  ASSERT_TRUE(movie);
  Canvas canvas(movie.movie());
  std::vector<TimeValue> times = VideoTimes(movie.movie());
  ASSERT_GE(times.size(), kWarmFrames + kCountedFrames);
  for (size_t i = 0; i < kWarmFrames; ++i) canvas.DrawAt(times[i]);
  Start();
  for (size_t i = kWarmFrames; i < kWarmFrames + kCountedFrames; ++i) canvas.DrawAt(times[i]);
  Counted engine = Stop();
  Counted plain = PlainDecodeCalls(file);
  ASSERT_GT(plain.calls, 0u) << "the plain loop decoded nothing";
  // libavcodec's per-picture pools (6 blocks a picture for H.264) still grow
  // when its frame threads happen to hold more pictures than during the
  // warm-up: 3 more on 5 busy CPUs. One block per frame would be 180.
  EXPECT_LE(engine.large, 6u * 5) << c.name << ": blocks of " << kLarge << " bytes or more";
  // The engine adds no bookkeeping of its own beyond a few calls a frame
  // (the frame threads' own count varies from run to run).
  EXPECT_LE(engine.calls, plain.calls * 5 / 4 + 4 * kCountedFrames)
      << c.name << ": engine " << engine.calls << ", plain loop " << plain.calls;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, DrawAllocations,
    ::testing::Values(AllocCase{"h264", "640x360", {"-c:v", "libx264", "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p"}},
                      // HD: converted by several threads.
                      AllocCase{"h264_720p", "1280x720",
                                {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p"}},
                      AllocCase{"prores", "640x360", {"-c:v", "prores_ks", "-profile:v", "2"}},
                      AllocCase{"qtrle", "640x360", {"-c:v", "qtrle"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The converter path, once running, reuses its buffers from call to call.
TEST(ConvertAllocations, NoneOfSizeOnceConverting) {
  VXQT_SKIP_UNDER_SANITIZER();
  for (const char* codec : {"aac", "pcm_s16be"}) {
    std::string file = test::MakeMovie(std::string("dec_alloc_snd_") + codec + ".mov",
                                       {"-f", "lavfi", "-i", "sine=frequency=440:duration=6:sample_rate=44100", "-ac",
                                        "2", "-c:a", codec});
    ASSERT_FALSE(file.empty());
    QtSession qt(/*extraction=*/false);
    OpenedMovie movie(file);
    ASSERT_TRUE(movie);
    Media media = GetTrackMedia(GetMovieIndTrack(movie.movie(), 1));
    Handle descH = NewHandle(4);
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(descH));
    auto* sd = reinterpret_cast<SoundDescription*>(*descH);
    SoundComponentData in{};
    in.format = EndianU32_BtoN(sd->dataFormat);
    in.numChannels = EndianS16_BtoN(sd->numChannels);
    in.sampleSize = EndianS16_BtoN(sd->sampleSize);
    in.sampleRate = EndianU32_BtoN(sd->sampleRate);
    const bool vbr = EndianS16_BtoN(sd->compressionID) == -2;
    SoundComponentData out = in;
    out.format = kSoundNotCompressed;
    Handle wave = NewHandle(0);
    Ptr params = nullptr;
    if (GetSoundDescriptionExtension(reinterpret_cast<SoundDescriptionHandle>(descH), &wave, kSoundDescExtWave) ==
        noErr) {
      params = NewPtr(GetHandleSize(wave));
      std::memcpy(params, *wave, size_t(GetHandleSize(wave)));
    }
    DisposeHandle(wave);
    SoundConverter sc = nullptr;
    ASSERT_EQ(noErr, SoundConverterOpen(&in, &out, &sc));
    SoundConverterSetInfo(sc, siDecompressionParams, params);
    ASSERT_EQ(noErr, SoundConverterBeginConversion(sc));
    ConverterFeed feed;
    feed.media = media;
    feed.mediaEnd = GetMediaDuration(media);
    feed.maxBytes = 44100 * 4;
    feed.vbr = vbr;
    feed.data = NewHandle(feed.maxBytes);
    feed.source.desc = in;
    feed.source.desc.flags = kExtendedSoundData;
    feed.source.extendedFlags = kExtendedSoundSampleCountNotValid | kExtendedSoundBufferSizeValid |
                                (vbr ? kExtendedSoundCommonFrameSizeValid : 0);
    // A quarter of a second per call: each call pulls part of an input chunk.
    std::vector<uint8_t> buf(44100);
    auto pull = [&] {
      uint32_t bytes = 0, frames = 0, flags = 0;
      SoundConverterFillBuffer(sc, FeedProc, &feed, buf.data(), uint32_t(buf.size()), &bytes, &frames, &flags);
      return bytes;
    };
    for (int i = 0; i < 6; ++i) ASSERT_EQ(pull(), buf.size()) << codec;
    Start();
    uint64_t total = 0;
    for (int i = 0; i < 12; ++i) total += pull();
    Counted n = Stop();
    EXPECT_EQ(total, 12u * buf.size()) << codec;
    EXPECT_EQ(n.large, 0u) << codec << ": " << n.calls << " allocations";
    SoundConverterEndConversion(sc, nullptr, nullptr, nullptr);
    SoundConverterClose(sc);
    DisposeHandle(feed.data);
    if (params) DisposePtr(params);
    DisposeHandle(descH);
  }
}

}  // namespace
}  // namespace vxqt::decodetest
