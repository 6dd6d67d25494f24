// Sound in the shapes users' movies carry it (HE-AAC signalling, MP3 and
// AC-3 in ISO files, FLAC, Opus, ALAC, every uncompressed layout, two
// descriptions in a track, edits inside a packet), made at test time and
// decoded by `vxqt decode` through both sound paths: the movie audio
// extraction and the sound converter (VXQT_AUDIO_EXTRACTION=0). Each is
// held to ffmpeg's decode of the same file, sample for sample (lossy
// decoders within a few steps), with the pin's format, the length and the
// stamps of what it delivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/files/byte_order.h"
#include "host/tests/e2e_support.h"
#include "testsupport/aac_stream.h"
#include "testsupport/atom_builder.h"
#include "testsupport/ffmpeg_fixture.h"

using namespace vxqt::host;
using namespace vxqt::host::test;
namespace t = vxqt::test;

namespace {

constexpr double kSeconds = 1.5;  // a whole block and a shorter one

// The format a path delivers; rate 0: that path plays no sound of the movie.
struct Pin {
  int rate = 0;
  int channels = 0;
  int bits = 16;
};

struct Shape;
using MakeFn = std::string (*)(const Shape&);
// What the sound of `file` is to be compared with, at `pin`'s rate and
// channels as signed 16-bit; null: ffmpeg's decode.
using ReferenceFn = std::vector<uint8_t> (*)(const std::string& file, const Pin& pin, const Shape& s);
// Where ffmpeg shows the sound of the reference start and how long (seconds).
using SpanFn = std::pair<double, double> (*)(const std::string& file, const Shape& s);

struct Shape {
  const char* name;  // also the file name: its extension picks the container
  int rate, channels;
  std::vector<std::string> args;  // ffmpeg's output options
  Pin extraction, converter;
  int maxStep = 0;        // largest difference from ffmpeg's decode, 16-bit steps
  MakeFn make = nullptr;  // null: as ffmpeg writes it
  ReferenceFn reference = nullptr;
  // The converter is set up for the track's first description: it is held
  // to the reference up to here (seconds; 0: throughout).
  double converterUpTo = 0;
  // Largest difference after a start inside the sound from the sound played
  // through, 16-bit steps: decoders that compute in floats come back to
  // the same sound within their rounding.
  int seekStep = 2;
  SpanFn span = nullptr;  // null: ffprobe's of the file
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// A sine of its own pitch and level on each channel, so a channel out of
// place shows.
std::string Source(int rate, int channels, double seconds = kSeconds) {
  static const int kPitch[8] = {440, 660, 880, 550, 330, 990, 770, 220};
  std::string e;
  for (int c = 0; c < channels; ++c)
    e += (c ? "|" : "") + std::string("0.") + std::to_string(5 - c % 4) + "*sin(2*PI*" + std::to_string(kPitch[c]) +
         "*t)";
  return "aevalsrc=exprs=" + e + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

std::string Made(const std::string& name, int rate, int channels, const std::vector<std::string>& args,
                 double seconds = kSeconds) {
  std::vector<std::string> all = {"-f", "lavfi", "-i", Source(rate, channels, seconds)};
  all.insert(all.end(), args.begin(), args.end());
  return t::MakeMovie(name, all);
}

std::string AsMade(const Shape& s) { return Made(s.name, s.rate, s.channels, s.args); }

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file ffmpeg wrote with every `from` code inside its 'stsd' (the
// entry's format, and a 'frma' naming it) changed to `to`: how other
// writers store what ffmpeg stores under its own code.
std::string Renamed(const Shape& s, const char* from, const char to[4]) {
  const std::string made = Made(std::string("made_") + s.name, s.rate, s.channels, s.args);
  if (made.empty()) return "";
  std::vector<uint8_t> bytes = ReadAll(made);
  const char stsd[4] = {'s', 't', 's', 'd'};
  auto at = std::search(bytes.begin(), bytes.end(), stsd, stsd + 4);
  if (at == bytes.end() || at - bytes.begin() < 4) return "";
  const size_t start = size_t(at - bytes.begin()) - 4;
  const size_t end = std::min(bytes.size(), start + ((size_t(bytes[start]) << 24) | (bytes[start + 1] << 16) |
                                                     (bytes[start + 2] << 8) | bytes[start + 3]));
  size_t renamed = 0;
  for (size_t i = start; i + 4 <= end; ++i)
    if (std::memcmp(&bytes[i], from, 4) == 0) std::memcpy(&bytes[i], to, 4), ++renamed;
  return renamed ? t::WriteTestFile(std::string("shape_") + s.name, bytes) : "";
}
std::string SowtToTwos(const Shape& s) { return Renamed(s, "sowt", "twos"); }
std::string Mp3ToWaveTag(const Shape& s) { return Renamed(s, ".mp3", "ms\0U"); }

// iTunes' gapless note ('iTunSMPB' in the movie's metadata) on the movie
// ffmpeg wrote without an edit list: 2048 frames of priming. QuickTime plays
// a track as its edits say and reads no note: the movie sounds as it does
// without it. (ffmpeg drops the frames the note names.)
std::string ItunesGaplessNote(const Shape& s) {
  const std::string made = Made(std::string("made_") + s.name, s.rate, s.channels, s.args);
  if (made.empty()) return "";
  std::vector<uint8_t> bytes = ReadAll(made);
  const char moovName[4] = {'m', 'o', 'o', 'v'};
  const long moov = std::search(bytes.begin(), bytes.end(), moovName, moovName + 4) - bytes.begin() - 4;
  if (moov < 0) return "";
  const uint32_t size = uint32_t(bytes[moov] << 24 | bytes[moov + 1] << 16 | bytes[moov + 2] << 8 | bytes[moov + 3]);
  if (size_t(moov) + size != bytes.size()) return "";  // 'moov' last: nothing after it moves
  const std::string note =
      " 00000000 00000800 00000000 0000000000015888 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
      "00000000";
  t::Atom mean("mean"), name("name"), data("data"), item("----"), ilst("ilst"), hdlr("hdlr"), meta("meta"),
      udta("udta");
  mean.U32(0).Raw("com.apple.iTunes", 16);
  name.U32(0).Raw("iTunSMPB", 8);
  data.U32(1).U32(0).Raw(note.data(), note.size());
  item.Add(mean).Add(name).Add(data);
  ilst.Add(item);
  hdlr.FullHeader(0, 0).U32(0).Four("mdir").Four("appl").Zeros(9);
  meta.FullHeader(0, 0).Add(hdlr).Add(ilst);
  udta.Add(meta);
  const std::vector<uint8_t> added = udta.Build();
  bytes.insert(bytes.end(), added.begin(), added.end());
  const uint32_t grown = size + uint32_t(added.size());
  for (int k = 0; k < 4; ++k) bytes[moov + k] = uint8_t(grown >> (24 - 8 * k));
  return t::WriteTestFile(std::string("shape_") + s.name, bytes);
}
std::vector<uint8_t> PlainReference(const std::string& file, const Pin& pin, const Shape& s);
std::pair<double, double> StreamSpan(const std::string& file);
// ffmpeg's decode of the movie without the note, and where it shows that
// sound (ffmpeg moves the start of the one with it, not its end).
std::vector<uint8_t> WithoutTheNote(const std::string& file, const Pin& pin, const Shape& s) {
  const std::string made = t::CacheDir() + "/made_" + s.name;
  EXPECT_EQ(t::DecodeS16(file).size() + 2048 * size_t(s.channels) * 2, t::DecodeS16(made).size())
      << "ffmpeg reads the note";
  return PlainReference(made, pin, s);
}
std::pair<double, double> SpanWithoutTheNote(const std::string&, const Shape& s) {
  return StreamSpan(t::CacheDir() + "/made_" + s.name);
}

// --- HE-AAC signalling -------------------------------------------------------

// No encoder here writes spectral band replication or parametric stereo, so
// these carry plain AAC packets at the core rate under configurations that
// say SBR (and PS) is there: the decoder then runs at twice the rate, in
// stereo, as for real HE-AAC, and the header's rate and channels are the core's.
enum class Signal { kHierarchical, kBackwardCompatible };

class Bits {
 public:
  void Put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (m_used % 8 == 0) m_bytes.push_back(0);
      if ((value >> i) & 1) m_bytes.back() |= uint8_t(0x80 >> (m_used % 8));
      ++m_used;
    }
  }
  const std::vector<uint8_t>& bytes() const { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
  int m_used = 0;
};

// AudioSpecificConfig of AAC LC at the core rate (index 6: 24 kHz) with SBR
// to 48 kHz (index 3), and PS with it when `ps`.
std::vector<uint8_t> HeConfig(Signal signal, bool ps, int channels) {
  Bits b;
  if (signal == Signal::kHierarchical) {
    b.Put(ps ? 29 : 5, 5);  // the extension's object type first
    b.Put(6, 4);
    b.Put(uint32_t(channels), 4);
    b.Put(3, 4);  // its rate
    b.Put(2, 5);  // then the core's: AAC LC
    b.Put(0, 3);  // 1024-frame packets, no core coder, no extension
  } else {
    b.Put(2, 5);
    b.Put(6, 4);
    b.Put(uint32_t(channels), 4);
    b.Put(0, 3);
    b.Put(0x2B7, 11);  // the sync word of an extension after the core's configuration
    b.Put(5, 5);
    b.Put(1, 1);  // SBR present
    b.Put(3, 4);
    if (ps) {
      b.Put(0x548, 11);
      b.Put(1, 1);  // PS present
    }
  }
  return b.bytes();
}

template <Signal kSignal, bool kPs>
std::string HeAac(const Shape& s) {
  const std::string adts =
      Made(std::string("made_") + s.name + ".aac", 24000, kPs ? 1 : 2, {"-c:a", "aac", "-f", "adts"});
  if (adts.empty()) return "";
  const std::vector<std::vector<uint8_t>> frames = t::AdtsFrames(ReadAll(adts));
  if (frames.empty()) return "";
  t::TrackSpec track;
  track.handler = "soun";
  track.mediaTimeScale = 24000;
  for (const auto& f : frames) {
    track.data.insert(track.data.end(), f.begin(), f.end());
    track.sizes.push_back(uint32_t(f.size()));
  }
  track.durations = {{uint32_t(frames.size()), 1024}};
  track.samplesPerChunk = 8;
  t::SoundEntryFields entry;
  entry.channels = int16_t(kPs ? 1 : 2);
  entry.sampleRate = 24000;
  track.descriptions = {t::SoundEntry("mp4a", entry, {t::Esds(0x40, HeConfig(kSignal, kPs, kPs ? 1 : 2))})};
  t::MovieSpec movie;
  movie.timeScale = 1000;
  movie.tracks = {track};
  return t::WriteTestFile(std::string("shape_") + s.name, t::BuildMovie(movie));
}

// --- Two descriptions in one track --------------------------------------------

// Little-endian 16-bit PCM at 44.1 kHz: 0.6 s in stereo, then 0.9 s in
// mono, one frame a sample. ffmpeg reads the whole track with the last
// description (mono throughout), so the reference is the signal itself:
// the mono part heard on both channels as ffmpeg mixes mono up, at -3 dB.
constexpr uint32_t kStereoFrames = 26460, kMonoFrames = 39690, kChunk = 2205;
int16_t PcmValue(uint32_t frame, int channel) {
  if (frame >= kStereoFrames) return int16_t(std::lround(12000 * std::sin(2 * M_PI * 330 * frame / 44100.0)));
  return int16_t(std::lround((channel ? 8000 : 16000) * std::sin(2 * M_PI * (channel ? 660 : 440) * frame / 44100.0)));
}
std::string PcmChannelsChange(const Shape& s) {
  t::TrackSpec track;
  track.handler = "soun";
  track.mediaTimeScale = 44100;
  t::SoundEntryFields stereo, mono;
  mono.channels = 1;
  track.descriptions = {t::SoundEntry("sowt", stereo), t::SoundEntry("sowt", mono)};
  auto put = [&](int16_t x) { track.data.insert(track.data.end(), {uint8_t(x), uint8_t(uint16_t(x) >> 8)}); };
  for (uint32_t i = 0; i < kStereoFrames + kMonoFrames; ++i) {
    put(PcmValue(i, 0));
    if (i < kStereoFrames) put(PcmValue(i, 1));
    track.sizes.push_back(i < kStereoFrames ? 4 : 2);
  }
  track.durations = {{kStereoFrames + kMonoFrames, 1}};
  track.chunkRuns = {{1, kChunk, 1}, {kStereoFrames / kChunk + 1, kChunk, 2}};
  t::MovieSpec movie;
  movie.tracks = {track};
  return t::WriteTestFile(std::string("shape_") + s.name, t::BuildMovie(movie));
}

// AAC in two descriptions of one 44.1 kHz media: stereo at 44.1 kHz, then
// mono at 22.05 kHz (each packet 2048 units).
std::vector<uint8_t> PcmChannelsChangeReference(const std::string&, const Pin& pin, const Shape&) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < kStereoFrames + kMonoFrames; ++i) {
    for (int c = 0; c < pin.channels; ++c) {
      const int16_t v = i < kStereoFrames ? PcmValue(i, c) : int16_t(std::lround(PcmValue(i, 0) * M_SQRT1_2));
      out.insert(out.end(), {uint8_t(v), uint8_t(uint16_t(v) >> 8)});
    }
  }
  return out;
}

std::string AacRateAndChannelsChange(const Shape& s) {
  const std::string a = Made("made_two_desc_first.aac", 44100, 2, {"-c:a", "aac", "-f", "adts"}, 0.6);
  const std::string b = Made("made_two_desc_second.aac", 22050, 1, {"-c:a", "aac", "-f", "adts"}, 0.9);
  if (a.empty() || b.empty()) return "";
  t::TrackSpec track;
  track.handler = "soun";
  track.mediaTimeScale = 44100;
  t::SoundEntryFields stereo, mono;
  stereo.compressionId = mono.compressionId = -2;
  mono.channels = 1;
  mono.sampleRate = 22050;
  track.descriptions = {t::SoundEntry("mp4a", stereo, {t::Esds(0x40, {0x12, 0x10})}),
                        t::SoundEntry("mp4a", mono, {t::Esds(0x40, {0x13, 0x88})})};
  uint32_t chunk = 0;
  for (const auto& [file, desc, duration] : {std::tuple{a, 1u, 1024}, std::tuple{b, 2u, 2048}}) {
    const auto frames = t::AdtsFrames(ReadAll(file));
    track.chunkRuns.push_back({chunk + 1, 1, desc});
    for (const auto& f : frames) {
      track.data.insert(track.data.end(), f.begin(), f.end());
      track.sizes.push_back(uint32_t(f.size()));
      ++chunk;
    }
    track.durations.push_back({uint32_t(frames.size()), duration});
  }
  t::MovieSpec movie;
  movie.timeScale = 1000;
  movie.tracks = {track};
  return t::WriteTestFile(std::string("shape_") + s.name, t::BuildMovie(movie));
}

// --- Edits that cut inside a packet --------------------------------------------

// The movie ffmpeg wrote for the shape, its sound track's edits replaced by
// `edits` (movie time 1000, media time in sample frames).
std::string WithEdits(const Shape& s, const std::vector<t::EditEntry>& edits) {
  const std::string made = Made(std::string("made_") + s.name, s.rate, s.channels, s.args);
  if (made.empty()) return "";
  std::vector<uint8_t> bytes = ReadAll(made);
  const char edtsName[4] = {'e', 'd', 't', 's'}, trakName[4] = {'t', 'r', 'a', 'k'}, moovName[4] = {'m', 'o', 'o', 'v'};
  auto find = [&](const char* n) { return std::search(bytes.begin(), bytes.end(), n, n + 4) - bytes.begin() - 4; };
  auto sizeAt = [&](long at) {
    return uint32_t(bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]);
  };
  const long edts = find(edtsName);
  if (edts < 0 || size_t(edts) >= bytes.size()) return "";
  std::vector<uint8_t> replacement = t::Edts(edits).Build();
  const long grow = long(replacement.size()) - long(sizeAt(edts));
  bytes.erase(bytes.begin() + edts, bytes.begin() + edts + sizeAt(edts));
  bytes.insert(bytes.begin() + edts, replacement.begin(), replacement.end());
  for (const char* n : {trakName, moovName}) {  // ffmpeg writes 'moov' last: no chunk offset moves
    const long at = find(n);
    if (at < 0 || at > edts) return "";
    const uint32_t size = uint32_t(long(sizeAt(at)) + grow);
    bytes[at] = uint8_t(size >> 24), bytes[at + 1] = uint8_t(size >> 16), bytes[at + 2] = uint8_t(size >> 8),
    bytes[at + 3] = uint8_t(size);
  }
  int64_t length = 0;
  for (const auto& e : edits) length += e.duration;
  // The movie's and the track's durations follow the edits.
  for (const char* n : {"mvhd", "tkhd"}) {
    const long at = find(n);
    const long field = at + 8 + 4 + 8 + (n[0] == 'm' ? 4 : 8);
    const uint32_t d = uint32_t(length);
    bytes[field] = uint8_t(d >> 24), bytes[field + 1] = uint8_t(d >> 16), bytes[field + 2] = uint8_t(d >> 8),
    bytes[field + 3] = uint8_t(d);
  }
  return t::WriteTestFile(std::string("shape_") + s.name, bytes);
}

// 0.5 s from inside the third packet, then 0.5 s from inside the 40th.
const std::vector<t::EditEntry> kCuts = {{500, 2600}, {500, 40000}};
std::string CutInsidePackets(const Shape& s) { return WithEdits(s, kCuts); }

// ffmpeg does not follow a second edit sample for sample: its decode
// without edits, cut as the edits say, is the reference.
std::vector<uint8_t> CutReference(const std::string& file, const Pin& pin, const Shape&) {
  const std::vector<uint8_t> plain =
      t::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-ignore_editlist", "1", "-i", file, "-map", "0:a:0", "-ac",
                     std::to_string(pin.channels), "-f", "s16le", "-"});
  std::vector<uint8_t> out;
  const size_t frame = size_t(pin.channels) * 2;
  for (const auto& e : kCuts) {
    const size_t from = size_t(e.mediaTime) * frame, length = size_t(e.duration) * size_t(pin.rate) / 1000 * frame;
    if (from + length > plain.size()) return {};
    out.insert(out.end(), plain.begin() + long(from), plain.begin() + long(from + length));
  }
  return out;
}

// --- The cases ---------------------------------------------------------------

constexpr Pin kNone{};
std::vector<std::string> Aac(std::vector<std::string> more = {}) {
  more.insert(more.begin(), {"-c:a", "aac"});
  return more;
}
Pin P(int rate, int channels, int bits = 16) { return Pin{rate, channels, bits}; }

// The extraction delivers 16 bits at the rate and channels the decoder
// gives; the converter what the description says (its 16.16 rate, its
// channel count, its sample size), which an ISO entry cannot give above
// 65535 Hz (there it writes 0; a QuickTime 'lpcm' entry writes 1.0), nor
// other than 2 channels for some writers.
// clang-format off
const Shape kShapes[] = {
    // AAC
    {"aac_lc.mp4", 48000, 2, Aac(), P(48000, 2), P(48000, 2), 0},
    {"aac_mono_22k.m4a", 22050, 1, Aac(), P(22050, 1), P(22050, 2), 0},  // the entry says 2 channels
    {"aac_51_96k.mp4", 96000, 6, Aac(), P(96000, 6), kNone, 0},
    {"aac_no_edit_list.mp4", 44100, 2, Aac({"-use_editlist", "0"}), P(44100, 2), P(44100, 2), 0},  // priming heard
    {"aac_itunes_gapless_note.mp4", 44100, 2, Aac({"-use_editlist", "0"}), P(44100, 2), P(44100, 2), 0,
     ItunesGaplessNote, WithoutTheNote, 0, 2, SpanWithoutTheNote},
    {"aac_starts_late.mp4", 44100, 2, Aac({"-output_ts_offset", "0.5"}), P(44100, 2), P(44100, 2), 0},
    // The converter reads the media on from where the first edit enters it
    // (its fill procedure follows no later edit): held to the first edit.
    {"aac_cut_inside_packets.mov", 44100, 2, Aac(), P(44100, 2), P(44100, 2), 2, CutInsidePackets, CutReference, 0.5},
    {"he_aac_hierarchical.mp4", 24000, 2, {}, P(48000, 2), P(24000, 2), 8, HeAac<Signal::kHierarchical, false>},
    {"he_aac_backward_compatible.mp4", 24000, 2, {}, P(48000, 2), P(24000, 2), 8,
     HeAac<Signal::kBackwardCompatible, false>},
    {"he_aac_v2_hierarchical.mp4", 24000, 1, {}, P(48000, 2), P(24000, 1), 8, HeAac<Signal::kHierarchical, true>},
    {"he_aac_v2_backward_compatible.mp4", 24000, 1, {}, P(48000, 2), P(24000, 1), 8,
     HeAac<Signal::kBackwardCompatible, true>},
    // ffmpeg's resampler starts over at the change, the extraction's goes on.
    {"aac_two_descriptions.mov", 44100, 2, {}, P(44100, 2), P(44100, 2), 40, AacRateAndChannelsChange, nullptr, 0.6,
     64},  // a start resamples anew
    // MP3
    {"mp3_cbr_44k.mov", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "128k"}, P(44100, 2), P(44100, 2), 0},
    {"mp3_cbr_32k_mono.mov", 32000, 1, {"-c:a", "libmp3lame", "-b:a", "64k"}, P(32000, 1), P(32000, 1), 0},
    {"mp3_vbr_48k.mp4", 48000, 2, {"-c:a", "libmp3lame", "-q:a", "2"}, P(48000, 2), P(48000, 2), 0},
    {"mp3_vbr_48k_mono.mp4", 48000, 1, {"-c:a", "libmp3lame", "-q:a", "5"}, P(48000, 1), P(48000, 2), 0},
    {"mp3_wave_tag.mov", 44100, 2, {"-c:a", "libmp3lame"}, P(44100, 2), P(44100, 2), 0, Mp3ToWaveTag},
    {"mp3_cut_inside_packets.mov", 44100, 2, {"-c:a", "libmp3lame"}, P(44100, 2), P(44100, 2), 2, CutInsidePackets,
     CutReference, 0.5},
    // Vorbis's first packet gives no sound: what follows keeps its time.
    {"vorbis.mp4", 44100, 2, {"-c:a", "libvorbis"}, P(44100, 2), P(44100, 2), 0},
    // AC-3, E-AC-3, FLAC, Opus, ALAC
    {"ac3_51.mp4", 48000, 6, {"-c:a", "ac3"}, P(48000, 6), P(48000, 2), 0},
    {"ac3_51.mov", 48000, 6, {"-c:a", "ac3"}, P(48000, 6), P(48000, 6), 0},
    {"eac3_51.mp4", 48000, 6, {"-c:a", "eac3"}, P(48000, 6), P(48000, 2), 0},
    {"flac_mono.mp4", 44100, 1, {"-c:a", "flac", "-strict", "-2"}, P(44100, 1), P(44100, 1, 24), 0},
    {"flac_51.mp4", 48000, 6, {"-c:a", "flac", "-strict", "-2"}, P(48000, 6), P(48000, 6, 24), 0},
    {"flac_8ch.mp4", 48000, 8, {"-c:a", "flac", "-strict", "-2"}, P(48000, 8), P(48000, 8, 24), 0},
    {"flac_96k.mp4", 96000, 2, {"-c:a", "flac", "-strict", "-2"}, P(96000, 2), kNone, 0},
    // Opus's decoder converges over some 300 ms more than the 80 ms decoded
    // before a start.
    {"opus_mono.mp4", 48000, 1, {"-c:a", "libopus"}, P(48000, 1), P(48000, 1), 0, nullptr, nullptr, 0, 2100},
    {"opus_51.mp4", 48000, 6, {"-c:a", "libopus"}, P(48000, 6), P(48000, 6), 0, nullptr, nullptr, 0, 2100},
    {"opus_8ch.mp4", 48000, 8, {"-c:a", "libopus"}, P(48000, 8), P(48000, 8), 0, nullptr, nullptr, 0, 2100},
    {"alac_24bit.m4a", 44100, 2, {"-c:a", "alac", "-sample_fmt", "s32p"}, P(44100, 2), P(44100, 2, 24), 0},
    {"alac_51.m4a", 48000, 6, {"-c:a", "alac"}, P(48000, 6), P(48000, 6, 24), 0},
    // Uncompressed, one frame a sample, in chunks
    {"raw_u8.mov", 44100, 2, {"-c:a", "pcm_u8"}, P(44100, 2), P(44100, 2, 8), 0},
    {"twos_8.mov", 44100, 2, {"-c:a", "pcm_s8"}, P(44100, 2), P(44100, 2, 8), 0, SowtToTwos},
    {"sowt_8.mov", 44100, 2, {"-c:a", "pcm_s8"}, P(44100, 2), P(44100, 2, 8), 0},
    {"twos_16.mov", 44100, 2, {"-c:a", "pcm_s16be"}, P(44100, 2), P(44100, 2), 0},
    {"sowt_16_11k.mov", 11025, 2, {"-c:a", "pcm_s16le"}, P(11025, 2), P(11025, 2), 0},
    {"sowt_16_22k_mono.mov", 22050, 1, {"-c:a", "pcm_s16le"}, P(22050, 1), P(22050, 1), 0},
    {"in24_big.mov", 48000, 2, {"-c:a", "pcm_s24be"}, P(48000, 2), P(48000, 2), 0},
    {"in24_little.mov", 48000, 2, {"-c:a", "pcm_s24le"}, P(48000, 2), P(48000, 2), 0},
    {"in32_big.mov", 48000, 2, {"-c:a", "pcm_s32be"}, P(48000, 2), P(48000, 2), 0},
    {"in32_little.mov", 48000, 2, {"-c:a", "pcm_s32le"}, P(48000, 2), P(48000, 2), 0},
    {"fl32_big.mov", 44100, 2, {"-c:a", "pcm_f32be"}, P(44100, 2), P(44100, 2), 0},
    {"fl32_little.mov", 44100, 2, {"-c:a", "pcm_f32le"}, P(44100, 2), P(44100, 2), 0},
    {"fl64_big.mov", 44100, 2, {"-c:a", "pcm_f64be"}, P(44100, 2), P(44100, 2), 0},
    {"fl64_little.mov", 44100, 2, {"-c:a", "pcm_f64le"}, P(44100, 2), P(44100, 2), 0},
    {"in24_3ch.mov", 48000, 3, {"-c:a", "pcm_s24le"}, P(48000, 3), P(48000, 3), 0},
    {"in24_quad.mov", 48000, 4, {"-c:a", "pcm_s24le"}, P(48000, 4), P(48000, 4), 0},
    {"in24_50.mov", 48000, 5, {"-c:a", "pcm_s24le"}, P(48000, 5), P(48000, 5), 0},
    {"in24_51.mov", 48000, 6, {"-c:a", "pcm_s24le"}, P(48000, 6), P(48000, 6), 0},
    {"lpcm_96k_3ch.mov", 96000, 3, {"-c:a", "pcm_s16le"}, P(96000, 3), kNone, 0},
    {"lpcm_192k.mov", 192000, 2, {"-c:a", "pcm_s24le"}, P(192000, 2), kNone, 0},
    {"ulaw.mov", 8000, 1, {"-c:a", "pcm_mulaw"}, P(8000, 1), P(8000, 1), 0},
    {"alaw.mov", 44100, 2, {"-c:a", "pcm_alaw"}, P(44100, 2), P(44100, 2), 0},
    // A block decoded anew starts from its header's predictor, to 128
    // steps; played through, the decoder goes on from the finer one it has.
    {"ima4.mov", 44100, 2, {"-c:a", "adpcm_ima_qt"}, P(44100, 2), P(44100, 2), 0, nullptr, nullptr, 0, 128},
    {"ima4_mono_22k.mov", 22050, 1, {"-c:a", "adpcm_ima_qt"}, P(22050, 1), P(22050, 1), 0, nullptr, nullptr, 0, 128},
    {"ima4_cut_inside_packets.mov", 44100, 2, {"-c:a", "adpcm_ima_qt"}, P(44100, 2), P(44100, 2), 0, CutInsidePackets,
     CutReference, 0.5},
    {"pcm_two_descriptions.mov", 44100, 2, {}, P(44100, 2), P(44100, 2), 1, PcmChannelsChange,
     PcmChannelsChangeReference, 0.6},
};
// clang-format on

// --- Reading what came out ----------------------------------------------------

struct Wav {
  int channels = 0, rate = 0, bits = 0;
  bool isFloat = false;
  std::vector<double> samples;  // in 16-bit steps, interleaved
  size_t Frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};

std::optional<Wav> ReadPcm(const std::string& path) {
  std::optional<WavContents> w = ReadWav(path);
  if (!w || w->fmt.size() < 16) return std::nullopt;
  Wav out;
  uint16_t tag = GetLe16(&w->fmt[0]);
  if (tag == 0xFFFE && w->fmt.size() >= 26) tag = GetLe16(&w->fmt[24]);
  out.channels = GetLe16(&w->fmt[2]);
  out.rate = int(GetLe32(&w->fmt[4]));
  out.bits = GetLe16(&w->fmt[14]);
  out.isFloat = tag == 3;
  const size_t bytes = size_t(out.bits) / 8;
  if (bytes == 0) return std::nullopt;
  for (size_t at = 0; at + bytes <= w->data.size(); at += bytes) {
    const uint8_t* p = &w->data[at];
    double v = 0;
    if (out.isFloat && bytes == 4) {
      float f;
      std::memcpy(&f, p, 4);
      v = f * 32768.0;
    } else if (out.isFloat && bytes == 8) {
      double d;
      std::memcpy(&d, p, 8);
      v = d * 32768.0;
    } else if (bytes == 1) {
      v = (int(p[0]) - 128) * 256.0;
    } else {
      int64_t x = 0;
      for (size_t k = 0; k < bytes; ++k) x |= int64_t(p[k]) << (8 * k);
      x = (x << (64 - 8 * bytes)) >> (64 - 8 * bytes);  // sign-extended
      v = double(x) / double(int64_t(1) << (8 * bytes - 16));
    }
    out.samples.push_back(v);
  }
  return out;
}

// ffmpeg's start and duration of the sound stream, in seconds: where its
// first decoded sound is shown, and how long the track's edits play it.
std::pair<double, double> StreamSpan(const std::string& file) {
  const std::vector<uint8_t> out = t::RunCapture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                  "stream=start_time,duration", "-of", "csv=p=0", file});
  double start = 0, duration = 0;
  if (std::sscanf(std::string(out.begin(), out.end()).c_str(), "%lf,%lf", &start, &duration) != 2) return {0, 0};
  return {std::isfinite(start) ? start : 0, std::isfinite(duration) ? duration : 0};
}

// ffmpeg's decode at the pin's rate and channels, placed at its start.
std::vector<uint8_t> PlainReference(const std::string& file, const Pin& pin, const Shape& s) {
  // Surround kept as decoded: ffmpeg's mix to the same count moves side
  // surrounds to the back through its matrix.
  const bool keep = pin.channels == s.channels && s.channels > 2;
  std::vector<uint8_t> ref = t::DecodeS16(file, keep ? 0 : pin.channels, {"-ar", std::to_string(pin.rate)});
  const long lead = std::lround(StreamSpan(file).first * pin.rate);
  if (lead > 0) ref.insert(ref.begin(), size_t(lead) * size_t(pin.channels) * 2, 0);
  return ref;
}

class SoundShapes : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
  }
  TempDir m_dir;
};

TEST_P(SoundShapes, BothPathsPlayAsFfmpegDecodes) {
  const Shape& s = GetParam();
  const std::string file = s.make ? s.make(s) : AsMade(s);
  ASSERT_FALSE(file.empty()) << "could not make " << s.name;
  const std::optional<MovieHeader> header = ReadMovieHeader(file);
  ASSERT_TRUE(header && header->timeScale > 0);
  const int64_t duration = int64_t((header->duration * 10000000 + header->timeScale / 2) / header->timeScale);
  const auto [streamStart, streamLength] = s.span ? s.span(file, s) : StreamSpan(file);

  for (const bool extraction : {true, false}) {
    const Pin& pin = extraction ? s.extraction : s.converter;
    SCOPED_TRACE(extraction ? "extraction" : "converter");
    const std::string wav = m_dir / (extraction ? "x.wav" : "c.wav"), log = m_dir / (extraction ? "x.tsv" : "c.tsv");
    const std::vector<std::string> env = {std::string("VXQT_AUDIO_EXTRACTION=") + (extraction ? "1" : "0")};
    ToolResult r =
        RunWithTimeout({t::BinDir() + "/vxqt", "decode", file, "--quiet", "--no-downmix", "--wav", wav, "--log", log},
                       std::chrono::seconds(120), env);
    if (pin.rate == 0) {
      // Sound the description cannot tell the converter of: nothing plays.
      EXPECT_TRUE(r.Exited(1)) << r.Describe();
      EXPECT_NE(r.err.find("no video or sound track that can be decoded"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    std::optional<Wav> got = ReadPcm(wav);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rate, pin.rate);
    EXPECT_EQ(got->channels, pin.channels);
    EXPECT_EQ(got->bits, pin.bits);
    ASSERT_EQ(got->channels, pin.channels);

    // A block shorter than a second is stamped to the movie time unit
    // before its end (the stamps' rounding): the converter's last sound
    // ends up to a unit early. The extraction ends its last block at the
    // movie's end.
    const double unitFrames = extraction ? 1.0 : std::ceil(double(pin.rate) / header->timeScale) + 1;
    const double unitTicks = extraction ? 1.0 : std::ceil(1e7 / header->timeScale);
    // Blocks follow one another from 0 to the movie's end.
    const std::vector<LogRecord> blocks = PinRecords(ReadLog(log), "audio", LogEvent::kSample);
    ASSERT_FALSE(blocks.empty());
    int64_t at = 0, bytes = 0;
    for (const LogRecord& b : blocks) {
      EXPECT_EQ(b.start.value_or(-1), at);
      at = b.stop.value_or(-1);
      bytes += b.length.value_or(0);
    }
    EXPECT_NEAR(double(at), double(duration), unitTicks);
    // Every frame of the movie's length.
    const double frames = double(duration) * pin.rate / 1e7;
    EXPECT_NEAR(double(bytes) / (double(pin.channels) * pin.bits / 8), frames, unitFrames);
    EXPECT_NEAR(double(got->Frames()), frames, unitFrames);

    const std::vector<uint8_t> ref = s.reference ? s.reference(file, pin, s) : PlainReference(file, pin, s);
    ASSERT_FALSE(ref.empty());
    // To the end of the track's sound; past it, where ffmpeg plays a last
    // packet out beyond the edit, silence or what ffmpeg has, and silence
    // to the movie's end.
    const size_t common = std::min(ref.size() / (size_t(pin.channels) * 2), got->Frames());
    size_t compared = common;
    if (streamLength > 0)
      compared = std::min<size_t>(common, size_t(std::lround((streamStart + streamLength) * pin.rate)));
    if (!extraction && s.converterUpTo > 0) compared = std::min(compared, size_t(s.converterUpTo * pin.rate));
    ASSERT_GT(compared, got->Frames() / 3);
    double worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < compared * size_t(pin.channels); ++i) {
      const double want = int16_t(GetLe16(&ref[2 * i]));
      // Ours rounded to 16 bits as ffmpeg's conversion rounds.
      const double ours = std::clamp(std::floor(got->samples[i] + (got->isFloat ? 0.5 : 0)), -32768.0, 32767.0);
      if (std::abs(ours - want) > worst) worst = std::abs(ours - want), worstAt = i / size_t(pin.channels);
    }
    EXPECT_LE(worst, s.maxStep) << "at frame " << worstAt << " of " << compared;
    if (!extraction && s.converterUpTo > 0) continue;
    size_t loud = 0;
    for (size_t i = compared * size_t(pin.channels); i < got->samples.size(); ++i) {
      const double want = i < common * size_t(pin.channels) ? int16_t(GetLe16(&ref[2 * i])) : 0;
      loud += std::abs(got->samples[i]) >= 1 && std::abs(got->samples[i] - want) > s.maxStep + 1;
    }
    EXPECT_EQ(loud, 0u) << "sound after frame " << compared;
  }
}

// The extraction mixed down to stereo (the filter's default), as ffmpeg
// mixes the decoded channels down.
class SurroundShapes : public SoundShapes {};

TEST_P(SurroundShapes, MixedDownAsFfmpegMixes) {
  const Shape& s = GetParam();
  const std::string file = s.make ? s.make(s) : AsMade(s);
  ASSERT_FALSE(file.empty()) << "could not make " << s.name;
  const std::string wav = m_dir / "mix.wav";
  ToolResult r = RunWithTimeout({t::BinDir() + "/vxqt", "decode", file, "--quiet", "--wav", wav},
                                std::chrono::seconds(120), {"VXQT_AUDIO_EXTRACTION=1"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  std::optional<Wav> got = ReadPcm(wav);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->channels, 2);
  EXPECT_EQ(got->rate, s.extraction.rate);
  const std::vector<uint8_t> ref = t::DecodeS16(file, 2);
  const auto [start, length] = StreamSpan(file);
  const size_t frames = std::min({ref.size() / 4, got->Frames(), size_t(std::lround((start + length) * got->rate))});
  ASSERT_GT(frames, got->Frames() / 2);
  double worst = 0;
  for (size_t i = 0; i < frames * 2; ++i)
    worst = std::max(worst, std::abs(got->samples[i] - int16_t(GetLe16(&ref[2 * i]))));
  EXPECT_LE(worst, s.maxStep + 1);  // the mix rounds on its own
}

// A start inside the sound gives the sound played through from there, on
// both paths (MP3 after its bit reservoir is filled again), up to the last
// packets: where the sine ends, AAC's noise substitution draws on a
// generator that counts every packet since the decoder opened.
TEST_P(SoundShapes, AStartGivesTheSoundPlayedThrough) {
  const Shape& s = GetParam();
  const std::string file = s.make ? s.make(s) : AsMade(s);
  ASSERT_FALSE(file.empty()) << "could not make " << s.name;
  for (const bool extraction : {true, false}) {
    const Pin& pin = extraction ? s.extraction : s.converter;
    if (pin.rate == 0 || (!extraction && s.converterUpTo > 0)) continue;
    SCOPED_TRACE(extraction ? "extraction" : "converter");
    const std::vector<std::string> env = {std::string("VXQT_AUDIO_EXTRACTION=") + (extraction ? "1" : "0")};
    const std::string whole = m_dir / "whole.wav", part = m_dir / "part.wav";
    const std::string vxqt = t::BinDir() + "/vxqt";
    ToolResult r = RunWithTimeout({vxqt, "decode", file, "--quiet", "--no-downmix", "--wav", whole},
                                  std::chrono::seconds(120), env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    r = RunWithTimeout({vxqt, "decode", file, "--quiet", "--no-downmix", "--start", "0.9", "--wav", part},
                       std::chrono::seconds(120), env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    std::optional<Wav> all = ReadPcm(whole), from = ReadPcm(part);
    ASSERT_TRUE(all && from);
    ASSERT_LE(from->Frames(), all->Frames());
    const size_t at = all->Frames() - from->Frames(), channels = size_t(pin.channels);
    EXPECT_NEAR(double(at), 0.9 * pin.rate, 1.0);
    const size_t compared = from->Frames() - std::min<size_t>(from->Frames(), 2048);
    double worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < compared * channels; ++i) {
      const double d = std::abs(from->samples[i] - all->samples[at * channels + i]);
      if (d > worst) worst = d, worstAt = i / channels;
    }
    EXPECT_LE(worst, s.seekStep) << "at frame " << worstAt << " after the start";
  }
}

std::string Name(const ::testing::TestParamInfo<Shape>& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoundShapes, ::testing::ValuesIn(kShapes), Name);

std::vector<Shape> Surround() {
  std::vector<Shape> out;
  for (const Shape& s : kShapes)
    if (s.extraction.channels > 2) out.push_back(s);
  return out;
}
INSTANTIATE_TEST_SUITE_P(Shapes, SurroundShapes, ::testing::ValuesIn(Surround()), Name);

}  // namespace
