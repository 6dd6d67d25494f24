// One sound track as a continuous stream in movie time: its edits applied
// (empty edits and the time after the last edit are silence), decoded and
// converted with libswresample to the output layout, format and rate.
// Sample-accurate: a seek decodes from before the wanted frame (with
// preroll for codecs that need it) and drops what comes before it.
//
// Used by one extraction at a time under that extraction's lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/decode/channel_layout.h"
#include "quicktime/engine/decode/codec_map.h"
#include "quicktime/engine/decode/sound_decoder.h"

namespace vxqt::engine::decode {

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
  int sourceRate() const { return m_srcRate; }
  int sourceChannels() const { return m_srcChannels; }
  int sourceBits() const { return m_srcBits; }
  bool sourceFloat() const { return m_srcFloat; }
  // The track's 'chan' layout, else the one derived from the channel count.
  const QtLayout& sourceLayout() const { return m_srcLayout; }
  bool hasChanAtom() const { return m_hasChan; }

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
  // Where to count what is lost while reading: packets that do not decode
  // (once each, not again after a seek back), and a sample inside the file
  // as it was opened that cannot be read any more (the file was cut).
  void CountLossIn(std::atomic<uint64_t>* undecodable, std::atomic<bool>* readFailed) {
    m_undecodable = undecodable;
    m_readFailed = readFailed;
  }

 private:
  SoundTrackReader() = default;
  bool ConfigureSwr();
  bool ConfigureSwr(AVSampleFormat format, int rate, int channels, const SwrLayout& layout);
  void ProbeFirstFrame();
  bool OpenDescription(uint16_t descIndex);
  bool EnterEdit();
  bool Reposition(int64_t mediaFrame);
  bool NextFrame();  // the next decoded frame into m_frame, false at the end of the media
  void PassOverUndecodable();  // the last packet sent did not decode: counted, its time kept
  bool FeedEntry();
  bool Convert(const uint8_t* const* in, int frames);
  bool ConvertSilence(int64_t frames);
  int64_t MediaToFrames(int64_t mediaTime) const;
  int64_t MovieToFrames(int64_t movieTime) const;
  bool HoleBefore(int64_t packetTime) const;

  std::shared_ptr<const engine::MovieModel> m_model;
  const engine::TrackModel* m_track = nullptr;
  std::shared_ptr<const engine::ByteSource> m_bytes;
  SoundCodecChoice m_choice;
  SoundDecoder m_decoder;
  PacketSplitter m_splitter;
  SwrPtr m_swr;
  FramePtr m_frame;

  int m_srcRate = 0, m_srcChannels = 0, m_srcBits = 16;
  bool m_srcFloat = false;
  AVSampleFormat m_srcFormat = AV_SAMPLE_FMT_NONE;
  QtLayout m_srcLayout;
  bool m_hasChan = false;
  SwrLayout m_srcSwr;

  AVChannelLayout m_outLayout{};
  bool m_rematrix = false;
  AVSampleFormat m_outFormat = AV_SAMPLE_FMT_S16;
  int m_outRate = 0;
  int m_outFrameBytes = 0;

  // Position, in source frames on the track's movie timeline.
  int64_t m_pos = 0;
  size_t m_edit = 0;
  int64_t m_editEnd = 0;         // end of the current edit (source frames)
  bool m_editEmpty = true;
  int64_t m_wantMedia = 0;       // media frame (source frames) due at m_pos
  // Decoding: the frame in m_frame starts at m_frameStart, m_frameUsed of it gone.
  bool m_decoding = false;
  bool m_mediaEnded = false;
  size_t m_nextEntry = 0;
  int64_t m_nextPacketFrame = 0;  // where the decoder's output stands
  // The last packet time the decoder's output carried (media time, or
  // AV_NOPTS_VALUE) and the frames decoded since it: what the next packet's
  // time is held against to tell a hole from the writer's rounding.
  int64_t m_stampTime = AV_NOPTS_VALUE;
  int64_t m_framesSinceStamp = 0;
  int64_t m_entryEnd = AV_NOPTS_VALUE;  // media time where the last entry fed ends
  int64_t m_frameStart = 0;
  int m_frameUsed = 0;
  int m_framePlays = 0;  // of m_frame's frames, those that are sound
  bool m_haveFrame = false;
  std::vector<uint8_t> m_readBuffer;
  std::vector<uint32_t> m_unitSizes;
  std::vector<uint8_t*> m_silence;  // planes of zeroed source samples
  uint8_t* m_silenceData = nullptr;
  int m_silenceFrames = 0;
  std::vector<uint8_t> m_queue;   // output frames converted but not read
  size_t m_queuePos = 0;
  std::vector<const uint8_t*> m_planes;
  PendingPackets m_pendingStore;
  PendingPackets* m_pending = &m_pendingStore;
  uint16_t m_descIndex = 1;   // description the decoder is open for
  bool m_switchPending = false;  // the next entry needs another description
  bool m_splitterFlushed = false;
  std::atomic<uint64_t>* m_undecodable = nullptr;
  std::atomic<bool>* m_readFailed = nullptr;
  size_t m_entryFrontier = 0;  // the furthest entry ever fed
  // The units (frames or packets of a chunked track; else 1 sample) and the
  // sample frames (0 when not known) of the last packet sent, which a
  // decode error names; whether the decoder has failed since; where the
  // furthest packet that did not decode ends (sample frames).
  uint64_t m_sentUnits = 1;
  int64_t m_sentFrames = 0;
  bool m_errorSinceSend = false;
  int64_t m_undecodableFrontier = 0;
  // The stream changed to parameters the resampler refuses: no more output.
  bool m_failed = false;
};

}  // namespace vxqt::engine::decode
