// Drawing a video track: its samples in, the frame displayed at a media time
// out, converted to BGRA at the graphics world's size.
//
// Threading: a VideoDrawer belongs to one movie and is used under that
// movie's lock; libavcodec's own worker threads stay inside the decoder.
// While a movie plays in order, the drawer's ahead thread (DecodeAhead)
// feeds the decoder and receives its frames; the caller then only takes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "quicktime/engine/decode/bgra_converter.h"
#include "quicktime/engine/decode/codec_map.h"
#include "quicktime/engine/decode/decode_ahead.h"
#include "quicktime/engine/decode/ffmpeg_ptr.h"
#include "quicktime/engine/decode/orientation.h"
#include "quicktime/engine/decode/video_decoder.h"

namespace vxqt::engine::decode {

// What the drawer needs of a video track's sample table. Indexes are in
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

// A sample description as the drawer opens a decoder for it.
struct VideoDescription {
  VideoCodecChoice choice;  // id AV_CODEC_ID_NONE: its samples are passed over
  int width = 0, height = 0;
};

class VideoDrawer {
 public:
  // Fails (null) when the description cannot be decoded.
  static std::unique_ptr<VideoDrawer> Create(std::unique_ptr<VideoSampleSource> source,
                                               const VideoCodecChoice& choice, int codedWidth,
                                               int codedHeight);
  // A track of several descriptions (element i is description i + 1): each
  // sample decodes with its own, the decoder opened again where the
  // description changes. Fails when the first sample's cannot be decoded.
  static std::unique_ptr<VideoDrawer> Create(std::unique_ptr<VideoSampleSource> source,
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
  VideoDrawer() = default;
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
  ~VideoDrawer();
};


}  // namespace vxqt::engine::decode
