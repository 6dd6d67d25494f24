// Video decoding for drawing: a track's samples in, the frame displayed at a
// media time out, converted to BGRA at the graphics world's size.
//
// Threading: a VideoRenderer belongs to one movie and is used under that
// movie's lock; libavcodec's own worker threads stay inside the decoder.
// While a movie plays in order, the renderer's ahead thread (DecodeAhead)
// feeds the decoder and receives its frames; the caller then only takes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "quicktime/engine/decode/codec_decoder.h"
#include "quicktime/engine/decode/codec_map.h"
#include "quicktime/engine/decode/decode_ahead.h"
#include "quicktime/engine/decode/ffmpeg_ptr.h"

namespace vxqt::engine::decode {

// What the renderer needs of a video track's sample table. Indexes are in
// decode order; times are media time units.
class VideoSampleSource {
 public:
  virtual ~VideoSampleSource() = default;
  virtual size_t SampleCount() const = 0;
  virtual int64_t DisplayTime(size_t index) const = 0;
  virtual bool IsSync(size_t index) const = 0;
  virtual uint32_t SampleSize(size_t index) const = 0;
  // Reads the sample's bytes into `dst` (SampleSize bytes); false on a read error.
  virtual bool ReadSample(size_t index, uint8_t* dst) = 0;
  // Bytes the samples are read from: no readable sample is larger.
  virtual uint64_t SourceBytes() const = 0;
  // 1-based index of the sample description the sample is coded with.
  virtual uint32_t DescriptionIndex(size_t) const { return 1; }
  // A sample did not decode (told once for each, not again after a jump back).
  virtual void NoteUndecodable() {}
};

// A sample description as the renderer opens a decoder for it.
struct VideoDescription {
  VideoCodecChoice choice;  // id AV_CODEC_ID_NONE: its samples are passed over
  int width = 0, height = 0;
};

// One decoder with the send/receive state machine: EAGAIN switches sides, a
// drain is a null packet, a jump flushes.
class VideoDecoder : public CodecDecoder {
 public:
  VideoDecoder();
  VideoDecoder(VideoDecoder&&) = default;
  VideoDecoder& operator=(VideoDecoder&&) = default;
  ~VideoDecoder();

  // `reorderDepth`: how many pictures the stream may hold back before one
  // is shown (libavcodec's has_b_frames), as the container knows it.
  bool Open(const VideoCodecChoice& choice, int width, int height, int reorderDepth = 0);
  // Sends a packet whose bytes live in `buffer` (a pool buffer: no copy).
  // Returns 0, AVERROR(EAGAIN) when frames must be received first, or an error.
  int Send(AVBufferRef* buffer, int size, int64_t pts, bool key);
  void Flush();
  // Packets sent from now on that no other picture refers to are dropped
  // unseen while `skip` holds.
  void SkipNonReference(bool skip);
  int threads() const;
  bool frameThreads() const;  // the threads decode pictures side by side (else slices)
  // The stream gave a picture larger than its description, or of more bytes
  // than a picture may have: it was refused (its decode failed), and so will
  // the others be.
  bool refusedLarger() const { return m_bound->refused.load(std::memory_order_relaxed); }

  // Bytes of decoded pictures one decoder may hold at a time: those of each
  // frame thread, and the renderer's own (the one shown, one received ahead
  // of its time, the ahead queue's).
  static constexpr int64_t kPicturesInFlightBytes = int64_t(192) << 20;
  // An estimate of a picture's bytes from its description, before any is decoded.
  static int64_t PictureBytes(const VideoCodecChoice& choice, int width, int height);

 private:
  bool AttachPalette();

  // What the decoder's frame threads check every picture they make against
  // (through the context's opaque pointer: it stays where it is when the
  // decoder moves).
  struct PictureBound {
    int maxWidth = 0, maxHeight = 0;
    std::atomic<bool> refused{false};
  };
  static int GetBoundedBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);
  std::unique_ptr<PictureBound> m_bound;

  std::vector<uint32_t> m_palette;  // goes with every packet of an indexed picture
  int m_reorderDepth = 0;
};

// Pixel conversion to 32-bit BGRA with libswscale, reusing its context.
class BgraConverter {
 public:
  // Writes `frame` scaled to width × height into rows of `rowBytes` bytes, top
  // first (negative: each row below the one before in memory, `dst` the top row).
  bool Convert(const AVFrame* frame, uint8_t* dst, int width, int height, int rowBytes);

 private:
  bool Configure(const AVFrame* frame, AVPixelFormat format, int width, int height);
  bool ConvertThreaded(const AVFrame* frame, uint8_t* dst, int width, int height, int rowBytes);

  SwsPtr m_sws;
  int m_srcW = 0, m_srcH = 0, m_srcFormat = -1, m_dstW = 0, m_dstH = 0;
  int m_colorspace = -1, m_range = -1;
  int m_threads = 1;  // libswscale's slice threads for this size
  // The caller's pixels as a frame libswscale's threaded entry writes into:
  // made again only when the memory or its shape changes.
  FramePtr m_target;
  const uint8_t* m_targetPixels = nullptr;
  int m_targetRowBytes = 0;
  struct AvFree {
    void operator()(uint8_t* p) const { av_free(p); }
  };
  std::unique_ptr<uint8_t, AvFree> m_scratch;
  size_t m_scratchSize = 0;
};

// How the track's matrix lays the picture into the world, for the
// quarter-turn and mirror matrices that cameras and phones write (other
// matrices draw the picture upright, scaled to the world).
struct Orientation {
  bool transpose = false;  // the picture's rows become the world's columns
  bool flipX = false;      // then mirrored left to right
  bool flipY = false;      // and top to bottom
  bool identity() const { return !transpose && !flipX && !flipY; }
};
// From the 2×2 part of a QuickTime matrix (x' = a·x + c·y, y' = b·x + d·y).
Orientation OrientationFromMatrix(double a, double b, double c, double d);

// At most this many threads for each video decoder and each picture
// conversion, from now on (0: the engine's own choice, by the CPUs this
// process may use). Set once when QuickTime starts.
void LimitThreads(int threads);

class VideoRenderer {
 public:
  // Frames decoded ahead while playing in order, beyond the decoder's own.
  static constexpr size_t kAheadFrames = 2;

  // Fails (null) when the description cannot be decoded.
  static std::unique_ptr<VideoRenderer> Create(std::unique_ptr<VideoSampleSource> source,
                                               const VideoCodecChoice& choice, int codedWidth,
                                               int codedHeight);
  // A track of several descriptions (element i is description i + 1): each
  // sample decodes with its own, the decoder opened again where the
  // description changes. Fails when the first sample's cannot be decoded.
  static std::unique_ptr<VideoRenderer> Create(std::unique_ptr<VideoSampleSource> source,
                                               std::vector<VideoDescription> descriptions);

  // Draws the frame displayed at media time `mediaTime` (the sample with the
  // greatest display time at or before it). False when nothing could be
  // drawn; the pixels are then left as they were. Once the decoder runs out
  // of memory, every later draw is false at once.
  bool Draw(int64_t mediaTime, uint8_t* dst, int width, int height, int rowBytes,
            Orientation orientation = {});

  // Index in decode order of the sample displayed at `mediaTime`, or -1 before the first.
  int64_t DisplayedSample(int64_t mediaTime) const;
  // The decoder ran out of memory, or the stream's pictures are larger than
  // their description (memory the movie does not declare): nothing more is drawn.
  bool outOfMemory() const { return m_outOfMemory; }

 private:
  VideoRenderer() = default;
  bool DecodeTo(size_t target);
  bool DrawShown(uint8_t* dst, int width, int height, int rowBytes, Orientation orientation);
  bool StartAt(size_t target);
  // After a jump whose decoder was drained at its target: the picture at
  // `target` needs a fresh start (it lies beyond what was sent).
  bool BeyondDrain(size_t target) const { return m_drainAfter != kNoDrain && target > m_drainAfter; }
  size_t SyncFor(size_t target) const;
  bool FeedNext();
  // Description of sample `index`, when a decoder can be opened for it.
  const VideoDescription* DescriptionOf(size_t index) const;
  // The next sample to send needs another description than the decoder's.
  bool SwitchPending() const;
  bool OpenFor(uint32_t descIndex);
  bool OutOfMemory(int error) const;  // a refused packet was memory's doing
  bool Exhausted();  // out of memory: no picture any more; false
  // The decoder's next frame, fed as it asks: 0 with the frame, AVERROR(EAGAIN)
  // when no sample could be sent, else the decoder's end or error.
  int PullFrame(AVFrame* frame);
  // PullFrame's result, from the ahead thread while it runs.
  int NextFrame(AVFrame* frame);
  void StartAhead();

  std::unique_ptr<VideoSampleSource> m_source;
  VideoDecoder m_decoder;
  std::vector<VideoDescription> m_descriptions;
  // Per description, the first one that sets a decoder up alike (1-based):
  // switching between such descriptions keeps the decoder.
  std::vector<uint32_t> m_decoderOf;
  uint32_t DecoderOf(uint32_t descIndex) const {
    return descIndex >= 1 && descIndex <= m_decoderOf.size() ? m_decoderOf[descIndex - 1] : descIndex;
  }
  uint32_t m_openDesc = 0;  // description the decoder is open for (1-based, as DecoderOf gives it)
  int m_reorderDepth = 0;   // pictures the samples reorder at most (their display times)
  BgraConverter m_converter;
  // Samples in display order: (display time, decode index), sorted once.
  std::vector<std::pair<int64_t, uint32_t>> m_displayOrder;
  std::vector<uint32_t> m_syncSamples;  // decode indexes, ascending
  std::vector<uint8_t> m_turned;        // the upright picture before a turn
  BufferPoolPtr m_pool;
  size_t m_poolSize = 0;
  FramePtr m_frame;      // frame being received
  FramePtr m_shown;      // frame last converted (kept to redraw without decoding)
  // A frame the decoder gave past the picture wanted: the next to show.
  FramePtr m_held;
  int64_t m_heldPts = 0;
  bool m_haveHeld = false;
  std::atomic<size_t> m_nextFeed{0};  // next sample to send, decode order
  size_t m_feedFrontier = 0;          // the furthest m_nextFeed ever was
  // A packet did not decode: told to the source when it is new ground.
  void NoteUndecodable();
  int64_t m_shownPts = INT64_MIN;   // display time of m_shown
  bool m_haveShown = false;
  bool m_shownDropped = false;      // m_shown was let go of once drawn (a large picture)
  bool m_started = false;
  bool m_ended = false;             // the decoder gave its last frame
  bool m_endReached = false;        // ... after the track's last sample was sent
  std::atomic<bool> m_outOfMemory{false};      // the decoder ran out of memory: drawing has stopped
  bool m_pendingSend = false;       // a packet refused with EAGAIN waits in m_pending
  AVBufferRef* m_pending = nullptr;
  int m_pendingSize = 0;
  int64_t m_pendingPts = 0;
  bool m_pendingKey = false;
  // A jump's decoder is drained right after the jump's target is sent, when
  // the jump before was not played on from (jumps in a row, as in
  // scrubbing): the target then comes out as soon as it is decoded, not
  // once the frame threads have been filled with the pictures after it.
  // Playing on from such a jump starts again from its sync sample.
  static constexpr size_t kNoDrain = SIZE_MAX;
  size_t m_drainAfter = kNoDrain;  // decode index after which the drain is sent
  bool m_jumpPlayedOn = true;      // the last jump was played on from
  // Samples displayed before this media time are never shown (the decoder
  // is past them): those no other picture refers to need not be decoded.
  std::atomic<int64_t> m_skipBefore{INT64_MIN};
  bool m_skipExact = false;   // the codec drops only pictures nothing refers to
  std::atomic<bool> m_aheadWorth{false}; // pictures large enough to decode ahead
  // Last: stopped before anything its step touches goes away.
  DecodeAhead m_ahead{kAheadFrames};

 public:
  ~VideoRenderer();
};

}  // namespace vxqt::engine::decode
