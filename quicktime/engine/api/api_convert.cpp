// The sound converter (compressed or PCM sound in, signed little-endian PCM
// out, input pulled through the caller's fill procedure) and reading
// extension atoms of sound descriptions.
//
// A variable-bit-rate sound (AAC, ALAC, Opus...) reaches the converter as a
// run of whole samples whose sizes its input record cannot carry: it reads
// them from the record GetMediaSample leaves on the handle it read into
// (NotedSoundRun). Runs without one are split by libavcodec's parser
// where there is one (MP3, AC-3) and otherwise go to the decoder whole.
//
// That record also gives the packets' times and track: a packet that does
// not decode is passed over with silence of its length in its place and
// counted once against its track, as the movie's audio extraction does.
//
// A converter is used by one thread at a time (its caller serialises); the
// table of live converters refuses a stale or foreign handle instead of
// following it.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "quicktime/QuickTime.h"
#include "quicktime/engine/core/handle_table.h"
#include "quicktime/engine/core/objects.h"
#include "quicktime/engine/decode/codec_map.h"
#include "quicktime/engine/decode/sound_decoder.h"
#include "quicktime/engine/parse/descriptions.h"
#include "quicktime/engine_api.h"

struct OpaqueSoundConverter {
  SoundComponentData in{};
  SoundComponentData out{};
  std::vector<uint8_t> waveParams;
  vxqt::engine::decode::SoundCodecChoice choice;
  vxqt::engine::decode::SoundDecoder decoder;
  vxqt::engine::decode::PacketSplitter splitter;
  vxqt::engine::decode::PcmConverter pcm;
  vxqt::engine::decode::FramePtr frame;
  vxqt::engine::decode::PcmFormat outFormat = vxqt::engine::decode::PcmFormat::kS16;
  int outChannels = 0;
  int outRate = 0;
  int frameBytes = 0;
  bool began = false;
  bool inputDone = false;
  bool resamplerFlushed = false;
  // Decoded output not yet handed out: fifo[fifoPos, size()).
  std::vector<uint8_t> fifo;
  size_t fifoPos = 0;
  // Where the input being fed came from (its record from GetMediaSample).
  vxqt::engine::NotedRun run;
  bool runNoted = false;
  bool perSample = false;  // each packet sent is one sample of `run`
  bool timeKnown = false;  // `nextTime` is where the next packet sent starts
  int64_t nextTime = 0;    // media time
  int64_t heldBytes = 0;   // fed, not sent yet (an unfinished packet)
  // The last packet the decoder took: its media time and length (0 when not
  // known) and the units it counts as; whether the decoder failed since.
  int64_t sentTime = 0;
  int64_t sentDuration = 0;
  uint64_t sentUnits = 1;
  bool sentKnown = false;
  bool sentStamped = false;  // it went with its time, which its frames carry
  bool errorSinceSend = false;
  // The time of the last frame that carried one, and the frames decoded
  // since (at the decoder's rate): a later frame's time past them is a
  // packet that gave no sound.
  int64_t stampTime = AV_NOPTS_VALUE;
  int64_t framesSinceStamp = 0;
};

namespace vxqt::engine {

namespace {

// Lives as long as the engine is loaded.
HandleTable<OpaqueSoundConverter> g_converters;

std::shared_ptr<OpaqueSoundConverter> FindConverter(SoundConverter sc) {
  return sc == nullptr ? nullptr : g_converters.Find(sc);
}

bool OutputFormatFor(int bits, decode::PcmFormat* f) {
  switch (bits) {
    case 8: *f = decode::PcmFormat::kU8; return true;
    case 16: *f = decode::PcmFormat::kS16; return true;
    case 24: *f = decode::PcmFormat::kS24; return true;
    case 32: *f = decode::PcmFormat::kS32; return true;
    case 64: *f = decode::PcmFormat::kS64; return true;
    default: return false;
  }
}

// Packets this long are real; a table's duration past it is not written
// out as silence.
constexpr int64_t kMaxSilenceSeconds = 4;

void AppendSilence(OpaqueSoundConverter* c, int64_t frames) {
  frames = std::min<int64_t>(frames, int64_t(c->outRate) * kMaxSilenceSeconds);
  if (frames <= 0) return;
  if (c->fifoPos > 0 && c->fifoPos == c->fifo.size()) {
    c->fifo.clear();
    c->fifoPos = 0;
  }
  // Unsigned 8-bit silence is its midpoint.
  const uint8_t zero = c->outFormat == decode::PcmFormat::kU8 ? 0x80 : 0;
  c->fifo.insert(c->fifo.end(), size_t(frames) * size_t(c->frameBytes), zero);
}

// The last packet the decoder took did not decode: counted against its
// track (once, however often it is played), and silence as long as it
// lasts goes out in its place so that what follows keeps its time (for a
// packet sent with its time, when the next frame shows the hole).
void PassOverUndecodable(OpaqueSoundConverter* c) {
  if (!c->sentKnown) return;
  if (auto movie = c->run.movie.lock(); movie && c->run.trackIndex < movie->tracks.size())
    CountUndecodableOnce(*movie->tracks[c->run.trackIndex], c->sentTime, c->sentUnits);
  if (c->sentStamped || c->sentDuration <= 0 || c->run.mediaScale <= 0) return;
  auto frameAt = [&](int64_t t) { return int64_t((__int128)t * c->outRate / c->run.mediaScale); };
  AppendSilence(c, frameAt(c->sentTime + c->sentDuration) - frameAt(c->sentTime));
}

// A frame whose time lies past the frames decoded since the last one's by
// more than a media unit follows packets that gave nothing (refused, or
// decoded to no sound): silence fills their time first.
void FillHoleBefore(OpaqueSoundConverter* c, const AVFrame* frame) {
  if (frame->pts == AV_NOPTS_VALUE || c->run.mediaScale <= 0 || frame->sample_rate <= 0) return;
  int64_t frames = 0;
  if (c->stampTime != AV_NOPTS_VALUE && decode::HoleBeforeFrame(frame->pts, c->stampTime, c->framesSinceStamp,
                                                                frame->sample_rate, c->run.mediaScale, &frames))
    AppendSilence(c, int64_t(std::min<__int128>((__int128)frames * c->outRate / frame->sample_rate, INT32_MAX)));
  c->stampTime = frame->pts;
  c->framesSinceStamp = 0;
}

// Moves decoded frames from the decoder into the fifo until it wants input.
// Returns the last receive result.
int DrainDecoder(OpaqueSoundConverter* c) {
  for (;;) {
    int r = c->decoder.Receive(c->frame.get());
    // A decoder that decodes as it is asked for output (ADPCM, MACE) says
    // here that the packet it was given is damaged: passed over, rather
    // than ending the sound. A second error without a packet sent between
    // is the decoder's own.
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF && r != AVERROR(ENOMEM) && !c->errorSinceSend) {
      c->errorSinceSend = true;
      PassOverUndecodable(c);
      continue;
    }
    if (r != 0) return r;
    if (!c->pcm.configuredFor(c->frame.get())) {
      AVChannelLayout outLayout{};
      if (c->frame->ch_layout.nb_channels == c->outChannels) {
        av_channel_layout_copy(&outLayout, &c->frame->ch_layout);
      } else {
        av_channel_layout_default(&outLayout, c->outChannels);
      }
      bool ok = c->pcm.Configure(c->frame->ch_layout, AVSampleFormat(c->frame->format), c->frame->sample_rate,
                                 outLayout, c->outFormat, c->outRate);
      av_channel_layout_uninit(&outLayout);
      if (!ok) {
        av_frame_unref(c->frame.get());
        continue;
      }
    }
    FillHoleBefore(c, c->frame.get());
    c->framesSinceStamp += c->frame->nb_samples;
    if (c->fifoPos > 0 && c->fifoPos == c->fifo.size()) {
      c->fifo.clear();
      c->fifoPos = 0;
    }
    c->pcm.Convert(c->frame.get(), &c->fifo);
    av_frame_unref(c->frame.get());
  }
}

bool SendPacket(void* ctx, const uint8_t* data, size_t size) {
  auto* c = static_cast<OpaqueSoundConverter*>(ctx);
  // Where the packet starts and how long it lasts, from the run it is cut
  // from: a sample of its own, or whole units of a chunked track.
  const bool known = c->runNoted && c->timeKnown;
  const uint64_t units = c->runNoted && c->run.unitBytes ? std::max<uint64_t>(size / c->run.unitBytes, 1) : 1;
  int64_t duration = 0;
  if (known && c->perSample) duration = c->run.unitDuration;
  if (known && c->run.unitBytes) duration = int64_t(size / c->run.unitBytes) * c->run.unitDuration;
  const int64_t start = c->nextTime;
  // A sample of its own goes with its time.
  const bool stamped = known && c->perSample && duration > 0;
  if (stamped && c->stampTime == AV_NOPTS_VALUE) c->stampTime = start;
  if (duration > 0)
    c->nextTime += duration;
  else
    c->timeKnown = false;  // lost until a run starts on a packet's boundary
  c->heldBytes = std::max<int64_t>(c->heldBytes - int64_t(size), 0);
  for (int tries = 0; tries < 64; ++tries) {
    int r = c->decoder.Send(data, size, stamped ? start : AV_NOPTS_VALUE);
    if (r == AVERROR(EAGAIN)) {
      int d = DrainDecoder(c);
      if (d != AVERROR(EAGAIN) && d != 0) return true;
      continue;
    }
    c->sentKnown = known;
    c->sentTime = start;
    c->sentDuration = duration;
    c->sentUnits = units;
    c->sentStamped = stamped;
    c->errorSinceSend = false;
    if (r < 0 && r != AVERROR(ENOMEM)) PassOverUndecodable(c);  // and the packet is passed over
    return true;
  }
  return true;
}

// The packets of one input run: the sizes its record gives, if any, and
// where its time stands.
std::span<const uint32_t> NoteInput(OpaqueSoundConverter* c, const SoundComponentData* data, size_t bytes) {
  c->runNoted = NotedSoundRun(data->buffer, bytes, &c->run);
  std::span<const uint32_t> sizes;
  if (c->runNoted && !c->run.sizes.empty()) {
    sizes = c->run.sizes;
  } else if (data->flags & kExtendedSoundData) {
    auto* e = reinterpret_cast<const ExtendedSoundComponentData*>(data);
    if ((e->extendedFlags & kExtendedSoundFrameSizesValid) && e->frameSizesArray && e->frameCount > 0)
      sizes = std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(e->frameSizesArray), size_t(e->frameCount));
  }
  uint64_t total = 0;
  for (uint32_t s : sizes) total += s;
  c->perSample = c->runNoted && !c->run.sizes.empty() && total == bytes;
  // A run that starts with a packet of its own (nothing left unfinished
  // from the one before) sets the time; the splitter's parser has no
  // boundaries to follow.
  const bool parsed = c->choice.packing == decode::SoundPacking::kVariable && !c->perSample;
  if (!c->runNoted || parsed) {
    c->timeKnown = false;
  } else if (c->heldBytes == 0) {
    c->nextTime = c->run.firstTime;
    c->timeKnown = true;
  }
  c->heldBytes += int64_t(bytes);
  return sizes;
}

// Bytes in an input record: the extended record's buffer size when it says
// it is valid, else its frame count in the input's packing.
size_t InputBytes(const OpaqueSoundConverter* c, const SoundComponentData* d) {
  if (d->flags & kExtendedSoundData) {
    auto* e = reinterpret_cast<const ExtendedSoundComponentData*>(d);
    if (e->extendedFlags & kExtendedSoundBufferSizeValid) return size_t(std::max(e->bufferSize, 0));
  }
  if (d->sampleCount <= 0) return 0;
  const auto& ch = c->choice;
  if (ch.framesPerPacket == 0 || ch.bytesPerPacket == 0) return 0;
  return size_t(d->sampleCount) / ch.framesPerPacket * ch.bytesPerPacket;
}

// 'frma' with the format, then the codec atoms among the extensions.
std::vector<uint8_t> WaveFromExtensions(uint32_t format, std::span<const uint8_t> ext) {
  static const uint32_t kCodecAtoms[] = {FourCC("esds"), FourCC("alac"), FourCC("dOps"), FourCC("dfLa"),
                                         FourCC("enda"), FourCC("dac3"), FourCC("dec3")};
  std::vector<uint8_t> out;
  for (const parse::ListAtom& a : parse::ListAtoms(ext))
    if (std::find(std::begin(kCodecAtoms), std::end(kCodecAtoms), a.type) != std::end(kCodecAtoms))
      out.insert(out.end(), a.whole.begin(), a.whole.end());
  if (out.empty()) return out;
  uint8_t frma[12] = {0, 0, 0, 12, 'f', 'r', 'm', 'a', uint8_t(format >> 24), uint8_t(format >> 16),
                      uint8_t(format >> 8), uint8_t(format)};
  out.insert(out.begin(), frma, frma + 12);
  return out;
}

}  // namespace

OSErr SoundConverterOpen(const SoundComponentData* inputFormat, const SoundComponentData* outputFormat,
                         SoundConverter* sc) {
  if (!sc) return paramErr;
  *sc = nullptr;
  if (!inputFormat || !outputFormat) return paramErr;
  if (outputFormat->format != kSoundNotCompressed && outputFormat->format != k16BitLittleEndianFormat)
    return badFileFormat;
  if (inputFormat->numChannels <= 0 || inputFormat->numChannels > 64 || inputFormat->sampleRate < 0x10000)
    return paramErr;
  auto c = std::make_shared<OpaqueSoundConverter>();
  c->in = *inputFormat;
  c->out = *outputFormat;
  // Output: the input's channels, sample size and rate unless the output says otherwise.
  c->outChannels = outputFormat->numChannels > 0 ? outputFormat->numChannels : inputFormat->numChannels;
  int bits = outputFormat->sampleSize > 0 ? outputFormat->sampleSize : inputFormat->sampleSize;
  if (!OutputFormatFor(bits, &c->outFormat)) c->outFormat = decode::PcmFormat::kS16;
  UnsignedFixed rate = outputFormat->sampleRate ? outputFormat->sampleRate : inputFormat->sampleRate;
  c->outRate = int(rate >> 16);
  if (c->outRate <= 0) return paramErr;
  c->frameBytes = decode::PcmBytes(c->outFormat) * c->outChannels;
  c->frame.reset(av_frame_alloc());
  if (!c->frame) return memFullErr;
  SoundConverter h = c.get();
  g_converters.Add(h, std::move(c));  // a live converter's address is no other's key
  *sc = h;
  return noErr;
}

OSErr SoundConverterClose(SoundConverter sc) {
  // Destroyed here, outside the table's lock.
  return sc != nullptr && g_converters.Remove(sc) ? noErr : paramErr;
}

OSErr SoundConverterSetInfo(SoundConverter handle, OSType selector, void* infoPtr) {
  auto sc = FindConverter(handle);
  if (!sc) return paramErr;
  if (selector == siClientAcceptsVBR) return noErr;
  if (selector == siDecompressionParams) {
    sc->waveParams.clear();
    if (infoPtr) {
      // A block from NewPtr: its size is the engine's to tell.
      Size n = GetPtrSize(static_cast<Ptr>(infoPtr));
      if (n > 0) {
        auto* p = static_cast<const uint8_t*>(infoPtr);
        sc->waveParams.assign(p, p + n);
      }
    }
    return noErr;
  }
  return siUnknownInfoType;
}

OSErr SoundConverterBeginConversion(SoundConverter handle) {
  auto sc = FindConverter(handle);
  if (!sc) return paramErr;
  // The converter's input is only a format, channels, sample size and
  // rate: a description of them, so both paths share one mapping.
  SampleDescriptionModel input;
  input.format = sc->in.format;
  input.kind = SampleDescriptionModel::Kind::kSound;
  input.sound.channels = uint32_t(sc->in.numChannels);
  input.sound.sampleSize = uint32_t(std::max<int16_t>(sc->in.sampleSize, 0));
  input.sound.sampleRate = sc->in.sampleRate / 65536.0;
  sc->choice = decode::MapSoundCodec(input, sc->waveParams);
  if (sc->choice.id == AV_CODEC_ID_NONE) return badFileFormat;
  sc->decoder = decode::SoundDecoder();
  if (!sc->decoder.Open(sc->choice)) return badFileFormat;
  sc->splitter.Reset(sc->choice);
  sc->pcm.Reset();
  sc->fifo.clear();
  sc->fifoPos = 0;
  sc->inputDone = false;
  sc->resamplerFlushed = false;
  sc->runNoted = sc->timeKnown = sc->sentKnown = sc->errorSinceSend = false;
  sc->heldBytes = 0;
  sc->stampTime = AV_NOPTS_VALUE;
  sc->framesSinceStamp = 0;
  sc->began = true;
  return noErr;
}

ComponentResult SoundConverterFillBuffer(SoundConverter handle, SoundConverterFillBufferDataUPP fillProc,
                                         void* refCon, void* outputBuffer, uint32_t outputBufferByteSize,
                                         uint32_t* bytesWritten, uint32_t* framesWritten, uint32_t* outputFlags) {
  if (bytesWritten) *bytesWritten = 0;
  if (framesWritten) *framesWritten = 0;
  if (outputFlags) *outputFlags = 0;
  auto sc = FindConverter(handle);
  if (!sc || !sc->began) return paramErr;
  if (!outputBuffer || !fillProc) return paramErr;
  OpaqueSoundConverter* c = sc.get();
  // Only whole frames go out.
  const size_t capacity = outputBufferByteSize / uint32_t(c->frameBytes) * uint32_t(c->frameBytes);
  auto* out = static_cast<uint8_t*>(outputBuffer);
  size_t written = 0;
  int emptyInputs = 0;
  for (;;) {
    size_t avail = c->fifo.size() - c->fifoPos;
    size_t take = std::min(avail, capacity - written);
    if (take) {
      std::memcpy(out + written, c->fifo.data() + c->fifoPos, take);
      written += take;
      c->fifoPos += take;
    }
    if (written == capacity) break;
    c->fifo.clear();
    c->fifoPos = 0;
    int r = DrainDecoder(c);
    if (c->fifo.size() > 0) continue;
    if (r == AVERROR(EAGAIN)) {
      if (c->inputDone) {
        c->decoder.SendDrain();
        continue;
      }
      SoundComponentDataPtr data = nullptr;
      Boolean more = fillProc(&data, refCon);
      size_t bytes = data ? InputBytes(c, data) : 0;
      if (!more || !data) {
        // The end: what the parser holds, then the decoder's tail.
        if (more == false && data && data->buffer && bytes) {
          c->splitter.Feed({data->buffer, bytes}, NoteInput(c, data, bytes), SendPacket, c);
        }
        c->splitter.Flush(SendPacket, c);
        c->inputDone = true;
        c->decoder.SendDrain();
        continue;
      }
      if (!data->buffer || bytes == 0) {
        // A source that keeps answering with nothing has ended.
        if (++emptyInputs > 64) {
          c->inputDone = true;
          c->decoder.SendDrain();
        }
        continue;
      }
      emptyInputs = 0;
      c->splitter.Feed({data->buffer, bytes}, NoteInput(c, data, bytes), SendPacket, c);
      continue;
    }
    if (r == AVERROR_EOF) {
      if (!c->resamplerFlushed) {
        c->resamplerFlushed = true;
        c->pcm.Convert(nullptr, &c->fifo);
        continue;
      }
      break;  // all out
    }
    // A hard decoder error ends the stream rather than spinning on it.
    break;
  }
  if (bytesWritten) *bytesWritten = uint32_t(written);
  if (framesWritten) *framesWritten = uint32_t(written / size_t(c->frameBytes));
  if (outputFlags) {
    uint32_t f = 0;
    if (c->fifo.size() > c->fifoPos) f |= kSoundConverterHasLeftOverData;
    if (written < capacity) f |= kSoundConverterDidntFillBuffer;
    *outputFlags = f;
  }
  return noErr;
}

OSErr SoundConverterEndConversion(SoundConverter handle, void* /*outputBuffer*/, uint32_t* outputFrames,
                                  uint32_t* outputBytes) {
  // The buffer's size is not passed, so nothing is written into it: what is
  // still held is dropped (the caller ends a conversion to start anew).
  if (outputFrames) *outputFrames = 0;
  if (outputBytes) *outputBytes = 0;
  auto sc = FindConverter(handle);
  if (!sc) return paramErr;
  sc->began = false;
  sc->fifo.clear();
  sc->fifoPos = 0;
  return noErr;
}

OSErr GetSoundDescriptionExtension(SoundDescriptionHandle desc, Handle* extension, OSType idType) {
  if (!desc || !*desc || !extension) return paramErr;
  Size size = GetHandleSize(reinterpret_cast<Handle>(desc));
  if (size < Size(sizeof(SoundDescription))) return paramErr;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(*desc), size_t(size));
  SoundFields fields;
  std::span<const uint8_t> extensions;
  if (!parse::ReadSoundDescription(bytes, &fields, &extensions).ok()) return paramErr;
  auto atom = parse::FindListAtom(extensions, idType);
  std::vector<uint8_t> made;
  if (!atom && idType == kSoundDescExtWave) {
    // ISO files keep the codec's atoms beside the description, not in a
    // 'wave' atom: hand them out as the contents one would have held.
    made = WaveFromExtensions(parse::LoadBe32(bytes.data() + 4), extensions);
    if (!made.empty()) atom = std::span<const uint8_t>(made);
  }
  if (!atom) return paramErr;
  // The caller's handle is filled when it gave one, else a new one is made.
  Handle h = *extension;
  if (h) {
    SetHandleSize(h, Size(atom->size()));
    if (MemError() != noErr || GetHandleSize(h) != Size(atom->size())) return memFullErr;
  } else {
    h = NewHandle(Size(atom->size()));
    if (!h) return memFullErr;
    *extension = h;
  }
  if (!atom->empty()) std::memcpy(*h, atom->data(), atom->size());
  return noErr;
}

}  // namespace vxqt::engine
