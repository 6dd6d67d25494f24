// One sound track as a continuous stream in movie time: its edits applied
// (empty edits and the time after the last edit are silence), decoded and
// converted with libswresample to the output layout, format and rate.
// Sample-accurate: a seek decodes from before the wanted frame (with
// preroll for codecs that need it) and drops what comes before it.
//
// Used by one extraction at a time under that extraction's lock.
#pragma once

#include <memory>
#include <vector>

#include "quicktime/engine/decode/channel_layout.h"
#include "quicktime/engine/decode/codec_map.h"
#include "quicktime/engine/decode/sound_decoder.h"
#include "quicktime/engine/model.h"

namespace vxqt::decode {

// Packets split from the entries read, waiting to be sent to the decoder.
struct PendingPackets {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> packets;
  // Media time of each packet when it is a whole media sample, else AV_NOPTS_VALUE.
  std::vector<int64_t> times;
  size_t next = 0;
  void Clear() {
    bytes.clear();
    packets.clear();
    times.clear();
    next = 0;
  }
  int64_t TimeOf(size_t k) const { return k < times.size() ? times[k] : AV_NOPTS_VALUE; }
};

class SoundTrackReader {
 public:
  // Null when the track's (first sample's) description cannot be decoded.
  static std::unique_ptr<SoundTrackReader> Create(std::shared_ptr<const engine::MovieModel> model,
                                                  const engine::TrackModel* track,
                                                  std::shared_ptr<const engine::ByteSource> bytes);
  ~SoundTrackReader();

  // The source as the decoder delivers it.
  int sourceRate() const { return srcRate_; }
  int sourceChannels() const { return srcChannels_; }
  int sourceBits() const { return srcBits_; }
  bool sourceFloat() const { return srcFloat_; }
  // The track's 'chan' layout, else the one derived from the channel count.
  const QtLayout& sourceLayout() const { return srcLayout_; }
  bool hasChanAtom() const { return hasChan_; }

  // Output: `outLabels` empty keeps the source's channels as they are;
  // otherwise the source is rematrixed to those channels (native order; see
  // ToSwrLayout for the map that the caller applies after).
  bool Configure(const AVChannelLayout* outLayout, AVSampleFormat outFormat, int outRate);
  // Output frame at which the track's sound ends: its last edit, or the end
  // of its media when that comes first (valid after Configure).
  int64_t ContentEndFrame() const;
  // Moves to output frame `frame` (counted from movie time 0 at the output rate).
  void Seek(int64_t frame);
  // Appends exactly `frames` output frames to `out`; false on a hard failure
  // (after which it stays false).
  bool Read(int frames, std::vector<uint8_t>* out);

 private:
  SoundTrackReader() = default;
  bool ConfigureSwr();
  bool ConfigureSwr(AVSampleFormat format, int rate, int channels, const SwrLayout& layout);
  void ProbeFirstFrame();
  bool OpenDescription(uint16_t descIndex);
  bool EnterEdit();
  bool Reposition(int64_t mediaFrame);
  bool NextFrame();  // the next decoded frame into frame_, false at the end of the media
  bool FeedEntry();
  bool Convert(const uint8_t* const* in, int frames);
  bool ConvertSilence(int64_t frames);
  int64_t MediaToFrames(int64_t mediaTime) const;

  std::shared_ptr<const engine::MovieModel> model_;
  const engine::TrackModel* track_ = nullptr;
  std::shared_ptr<const engine::ByteSource> bytes_;
  SoundCodecChoice choice_;
  SoundDecoder decoder_;
  PacketSplitter splitter_;
  SwrPtr swr_;
  FramePtr frame_;

  int srcRate_ = 0, srcChannels_ = 0, srcBits_ = 16;
  bool srcFloat_ = false;
  AVSampleFormat srcFormat_ = AV_SAMPLE_FMT_NONE;
  QtLayout srcLayout_;
  bool hasChan_ = false;
  SwrLayout srcSwr_;

  AVChannelLayout outLayout_{};
  bool rematrix_ = false;
  AVSampleFormat outFormat_ = AV_SAMPLE_FMT_S16;
  int outRate_ = 0;
  int outFrameBytes_ = 0;

  // Position, in source frames on the track's movie timeline.
  int64_t pos_ = 0;
  size_t edit_ = 0;
  int64_t editEnd_ = 0;         // end of the current edit (source frames)
  bool editEmpty_ = true;
  int64_t wantMedia_ = 0;       // media frame (source frames) due at pos_
  // Decoding: the frame in frame_ starts at frameStart_, frameUsed_ of it gone.
  bool decoding_ = false;
  bool mediaEnded_ = false;
  size_t nextEntry_ = 0;
  int64_t nextPacketFrame_ = 0;  // where the decoder's output stands
  int64_t frameStart_ = 0;
  int frameUsed_ = 0;
  bool haveFrame_ = false;
  std::vector<uint8_t> readBuffer_;
  std::vector<uint32_t> unitSizes_;
  std::vector<uint8_t*> silence_;  // planes of zeroed source samples
  uint8_t* silenceData_ = nullptr;
  int silenceFrames_ = 0;
  std::vector<uint8_t> queue_;   // output frames converted but not read
  size_t queuePos_ = 0;
  std::vector<const uint8_t*> planes_;
  PendingPackets pendingStore_;
  PendingPackets* pending_ = &pendingStore_;
  uint16_t descIndex_ = 1;   // description the decoder is open for
  bool switchPending_ = false;  // the next entry needs another description
  bool splitterFlushed_ = false;
  // The stream changed to parameters the resampler refuses: no more output.
  bool failed_ = false;
};

}  // namespace vxqt::decode
