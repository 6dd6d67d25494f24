// Every movie of the outside corpus through the filter (vxqt decode),
// compared with ffmpeg's decode of the same file: frame count, each frame's
// start within one unit of the movie's time scale, pixels at the display
// size (exact for lossless codecs, PSNR at least 45 dB otherwise), and the
// sound of every enabled sound track, mixed (exact for PCM, within 8 steps
// otherwise). Where QuickTime presents a movie otherwise than ffmpeg, the
// movie is listed below with the difference and its reason; nothing else
// may differ. Movies with nothing to play are refused with their reason.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

#include "host/files/byte_order.h"
#include "host/tests/e2e_support.h"
#include "testsupport/ffmpeg_fixture.h"

namespace fs = std::filesystem;
using namespace vxqt::host;
using namespace vxqt::host::test;

namespace {

// --- What may differ, and why ---------------------------------------------

enum Difference : unsigned {
  // The picture has the track header's size (its matrix scales it), where
  // ffmpeg shows the coded size: the reference is scaled to ours.
  kDisplaySize = 1u << 0,
  // The movie's duration ends before its edits: nothing after the movie's
  // end is shown, where ffmpeg plays the edits out.
  kDurationShorterThanEdits = 1u << 1,
  // The first video sample is shown late (an empty edit first): the movie
  // starts with one blank frame at time 0, where ffmpeg starts with the
  // sample.
  kBlankFirstFrame = 1u << 2,
  // The sound follows the edits and runs to the movie's end, silent where
  // no track sounds; ffmpeg plays the last packet whole and stops there.
  kSoundToMovieEnd = 1u << 3,
  // Several enabled sound tracks play at once, mixed; ffmpeg decodes one
  // (the reference mixes them with amix, without normalising).
  kSoundTracksMixed = 1u << 4,
  // The stream is damaged (ffmpeg reports corrupt frames) and the pictures
  // concealed after the damage change with the decoder's threads (ffmpeg's
  // own output differs between -threads 1 and auto): only the first frame's
  // pixels are compared.
  kDamagedStream = 1u << 5,
  // The indexed picture's colour table is a 'ctab' atom after its sample
  // description (as MonteMedia writes it), which QuickTime draws through;
  // ffmpeg looks for an inline table there, finds none and draws black.
  // ffmpeg's colour indices are compared, through the file's table.
  kColourTableAtom = 1u << 6,
  // The file ends inside the last video sample: the sample is not read,
  // where ffmpeg decodes what of it there is (one frame more).
  kLastSampleCut = 1u << 7,
  // AMR in chunks of several frames, as 3GP files hold it: ffmpeg hands a
  // chunk to its decoder as one packet, which decodes the chunk's first
  // frame only. The reference is ffmpeg's decode of the track's chunks
  // copied to an .amr file, whose reader splits them into frames.
  kAmrChunks = 1u << 8,
  // The sound follows each of its edits; ffmpeg's follows the first only
  // and plays the media on from there. The reference is ffmpeg's decode
  // without edits, cut to the edits.
  kSoundEditsFollowed = 1u << 9,
};

struct Documented {
  const char* file;
  unsigned differences;
};

const Documented kDocumented[] = {
    {"Vanilagy_mediabunny__test_public_multiple-aac-tracks.mp4", kSoundTracksMixed},
    {"androidx_media__libraries_test_data_src_test_assets_media_mp4_sample_twos_pcm.mp4", kSoundToMovieEnd},
    // The movie header says 2 s, both tracks' edits 1 s: the sound runs on,
    // silent, to the movie's end.
    {"luke-cha_fate-suite__video_h264_mov_stream_shorter_than_movie.mp4", kSoundToMovieEnd},
    {"jcodec_jcodec__src_test_resources_metaedit_itunes.mov", kBlankFirstFrame},
    {"luke-cha_fate-suite__video_h264_empty_edit_5s.mp4",
     kBlankFirstFrame | kDurationShorterThanEdits | kDamagedStream},
    {"luke-cha_fate-suite__video_h264_white_zombie_scrunch-part.mp4", kDisplaySize},
    // 720 × 576 coded, 768 × 576 in its track header.
    {"WyattBlue_auto-editor__resources_multi-track.mp4", kDisplaySize},
    // Its first two frames are coded 256 × 128 under descriptions and a
    // track header of 128 × 128: drawn to the movie box, where ffmpeg shows
    // each frame at its coded size.
    {"luke-cha_fate-suite__video_h264_extradata-reload-multi-stsd.mp4", kDisplaySize},
    // Cut short: the sound's samples and the last video sample lie past
    // the file's end.
    {"luke-cha_fate-suite__video_cinepak_catfight-cvid-pal8-partial.mp4", kLastSampleCut | kSoundToMovieEnd},
    {"sannies_mp4parser__isoparser_src_test_resources_MOV00006.3gp", kAmrChunks},
    // QDesign sound whose second edit plays the last 2,499 frames of the
    // media after the first 60.5 s.
    {"h2non_filetype__fixtures_sample.mov", kSoundEditsFollowed | kSoundToMovieEnd},
    {"wrandelshofer_MonteMedia__quicktimedemo-anim8.mov", kColourTableAtom},
    {"wrandelshofer_MonteMedia__quicktimedemo-tscc8.mov", kColourTableAtom},
};

// Movies with nothing to play: refused, and the tool says why.
struct Refused {
  const char* file;
  const char* reason;
};

const Refused kRefused[] = {
    // Header-only files and media stripped or elsewhere.
    {"mindeng_nom-exif__testdata_sony-a7-xavc.MP4", "no video or sound track with samples in the file"},
    {"abema_go-mp4__testdata_sample_qt.mp4", "no video or sound track with samples in the file"},
    {"exiftool_exiftool__t_images_QuickTime.mov", "no video or sound track with samples in the file"},
    {"luke-cha_fate-suite__video_h264_mp4-with-mov-in24-ver.mp4", "no video or sound track with samples in the file"},
    {"photoprism_photoprism__pkg_media_video_testdata_quicktime-jpeg.mov",
     "no video or sound track with samples in the file"},
    // A sprite track only, which neither this engine nor ffmpeg draws.
    {"wrandelshofer_MonteMedia__org.monte.media_data_QuickTimeLogo-Sprites.MOV",
     "no video or sound track with samples in the file"},
};

// --- The movie's own structure (what ffmpeg does not report) ---------------

struct Edit {
  int64_t duration = 0;  // movie time
  int64_t mediaTime = -1;
};

struct Trak {
  uint32_t handler = 0;
  bool enabled = false;
  int16_t group = 0;
  uint64_t duration = 0;  // tkhd, movie time
  uint32_t mediaScale = 0;
  uint64_t mediaDuration = 0;  // mdhd, media time
  std::vector<Edit> edits;
  std::vector<uint32_t> ctab;  // a 'ctab' atom among its sample descriptions, as BGRA
  // Movie time before its first edit that shows media.
  int64_t LeadingSilence() const {
    int64_t at = 0;
    for (const Edit& e : edits) {
      if (e.mediaTime >= 0) break;
      at += e.duration;
    }
    return at;
  }
  // End in seconds of its last edit that shows media; no later than the
  // media's end there (an edit rounded up to the movie's scale runs on past
  // the last packet's duration, into the encoder's padding, which ffmpeg
  // plays).
  double SoundEnd(uint32_t movieScale) const {
    if (edits.empty()) return double(duration) / movieScale;
    int64_t at = 0;
    double end = 0;
    for (const Edit& e : edits) {
      // An edit of no duration (fragmented movies write it) shows the
      // media to its end, wherever the fragments put that.
      if (e.mediaTime >= 0 && e.duration == 0) return std::numeric_limits<double>::infinity();
      double stop = double(at + e.duration) / movieScale;
      if (e.mediaTime >= 0 && mediaScale > 0 && mediaDuration > 0)
        stop = std::min(stop, double(at) / movieScale + double(int64_t(mediaDuration) - e.mediaTime) / mediaScale);
      at += e.duration;
      if (e.mediaTime >= 0) end = stop;
    }
    return end;
  }
};

struct Structure {
  uint32_t timeScale = 0;
  uint64_t duration = 0;
  std::vector<Trak> traks;
};

uint16_t GetBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
constexpr uint32_t Tag(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}

// Calls `each(type, payload, size)` for the atoms in [p, p + n).
template <class F>
void Atoms(const uint8_t* p, size_t n, F each) {
  size_t at = 0;
  while (n - at >= 8) {
    uint64_t size = GetBe32(p + at);
    const uint32_t type = GetBe32(p + at + 4);
    size_t header = 8;
    if (size == 1 && n - at >= 16) {
      size = (uint64_t{GetBe32(p + at + 8)} << 32) | GetBe32(p + at + 12);
      header = 16;
    } else if (size == 0) {
      size = n - at;
    }
    if (size < header || size > n - at) return;
    each(type, p + at + header, size_t(size - header));
    at += size_t(size);
  }
}

void ReadMoov(const uint8_t* p, size_t n, Structure* s);

void ReadTrak(const uint8_t* p, size_t n, Trak* t) {
  Atoms(p, n, [&](uint32_t type, const uint8_t* q, size_t m) {
    if (type == Tag("tkhd") && m >= 84) {
      const bool v1 = q[0] == 1;
      t->enabled = (q[3] & 1) != 0;
      t->duration = v1 ? (uint64_t{GetBe32(q + 28)} << 32) | GetBe32(q + 32) : GetBe32(q + 20);
      const size_t group = v1 ? 4 + 32 + 8 + 2 : 4 + 20 + 8 + 2;
      if (group + 2 <= m) t->group = int16_t(GetBe16(q + group));
    } else if (type == Tag("mdia")) {
      Atoms(q, m, [&](uint32_t inner, const uint8_t* r, size_t k) {
        if (inner == Tag("hdlr") && k >= 12) t->handler = GetBe32(r + 8);
        if (inner == Tag("mdhd") && k >= 24) {
          t->mediaScale = GetBe32(r + (r[0] == 1 ? 20 : 12));
          t->mediaDuration = r[0] == 1 ? (k >= 32 ? (uint64_t{GetBe32(r + 24)} << 32) | GetBe32(r + 28) : 0)
                                       : GetBe32(r + 16);
        }
      });
      Atoms(q, m, [&](uint32_t inner, const uint8_t* r, size_t k) {
        if (inner != Tag("minf")) return;
        Atoms(r, k, [&](uint32_t i2, const uint8_t* r2, size_t k2) {
          if (i2 != Tag("stbl")) return;
          Atoms(r2, k2, [&](uint32_t i3, const uint8_t* r3, size_t k3) {
            if (i3 != Tag("stsd") || k3 < 8) return;
            Atoms(r3 + 8, k3 - 8, [&](uint32_t i4, const uint8_t* c, size_t n4) {
              if (i4 != Tag("ctab") || n4 < 8) return;
              for (size_t e = 0; e <= GetBe16(c + 6) && 8 + 8 * (e + 1) <= n4; ++e) {
                const uint8_t* x = c + 8 + 8 * e;
                t->ctab.push_back(0xFF000000u | uint32_t(x[2]) << 16 | uint32_t(x[4]) << 8 | x[6]);
              }
            });
          });
        });
      });
    } else if (type == Tag("edts")) {
      Atoms(q, m, [&](uint32_t inner, const uint8_t* r, size_t k) {
        if (inner != Tag("elst") || k < 8) return;
        const bool v1 = r[0] == 1;
        const size_t entry = v1 ? 20 : 12;
        const uint32_t count = GetBe32(r + 4);
        for (size_t i = 0; i < count && 8 + (i + 1) * entry <= k; ++i) {
          const uint8_t* e = r + 8 + i * entry;
          Edit edit;
          if (v1) {
            edit.duration = int64_t((uint64_t{GetBe32(e)} << 32) | GetBe32(e + 4));
            edit.mediaTime = int64_t((uint64_t{GetBe32(e + 8)} << 32) | GetBe32(e + 12));
          } else {
            edit.duration = GetBe32(e);
            edit.mediaTime = int32_t(GetBe32(e + 4));
          }
          t->edits.push_back(edit);
        }
      });
    }
  });
}

void ReadMoov(const uint8_t* p, size_t n, Structure* s) {
  Atoms(p, n, [&](uint32_t type, const uint8_t* q, size_t m) {
    if (type == Tag("mvhd") && m >= 32) {
      const bool v1 = q[0] == 1;
      s->timeScale = GetBe32(q + (v1 ? 20 : 12));
      s->duration = v1 ? (uint64_t{GetBe32(q + 24)} << 32) | GetBe32(q + 28) : GetBe32(q + 16);
    } else if (type == Tag("trak")) {
      s->traks.emplace_back();
      ReadTrak(q, m, &s->traks.back());
    } else if (type == Tag("cmov")) {
      // A compressed movie atom (Sorenson-era files): 'cmvd' holds the
      // inflated size, then zlib data of a whole 'moov'.
      Atoms(q, m, [&](uint32_t inner, const uint8_t* r, size_t k) {
        if (inner != Tag("cmvd") || k < 4) return;
        uLongf size = GetBe32(r);
        std::vector<uint8_t> moov(size);
        if (uncompress(moov.data(), &size, r + 4, uLong(k - 4)) != Z_OK) return;
        Atoms(moov.data(), size, [&](uint32_t top, const uint8_t* t, size_t l) {
          if (top == Tag("moov")) ReadMoov(t, l, s);
        });
      });
    }
  });
}

Structure ReadStructure(const std::string& path) {
  const std::vector<uint8_t> d = ReadFile(path);
  Structure s;
  Atoms(d.data(), d.size(), [&](uint32_t type, const uint8_t* q, size_t m) {
    if (type == Tag("moov")) ReadMoov(q, m, &s);
  });
  return s;
}

// --- ffmpeg's view -----------------------------------------------------------

std::string RunText(const std::vector<std::string>& argv) {
  const std::vector<uint8_t> out = vxqt::test::RunCapture(argv);
  return std::string(out.begin(), out.end());
}

// Codec names of the file's streams, by index.
std::vector<std::string> StreamCodecs(const std::string& file) {
  std::istringstream lines(
      RunText({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file}));
  std::vector<std::string> codecs;
  for (std::string line; std::getline(lines, line);) codecs.push_back(line.substr(0, line.find(',')));
  return codecs;
}

// Presentation times in seconds of the decoded frames of one stream, sorted.
std::vector<double> FrameTimes(const std::string& file, size_t stream) {
  std::istringstream lines(RunText({"ffprobe", "-v", "error", "-select_streams", std::to_string(stream),
                                    "-show_entries", "frame=best_effort_timestamp_time", "-of", "csv=p=0", file}));
  std::vector<double> times;
  for (std::string line; std::getline(lines, line);) {
    const std::string first = line.substr(0, line.find(','));
    if (!first.empty() && first != "N/A") times.push_back(std::atof(first.c_str()));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// How late, in seconds, the first decoded sound of one stream comes after
// its first packet (never before the movie's start), by ffmpeg's own
// timestamps: a first packet the decoder gives no sound for (libfaac's
// first AAC frame, Vorbis's headers) leaves a gap there that ffmpeg's
// timeline keeps and its raw output closes up.
double FirstSoundLateness(const std::string& file, size_t stream) {
  std::istringstream lines(RunText({"ffprobe", "-v", "error", "-select_streams", std::to_string(stream),
                                    "-read_intervals", "%+#8", "-show_entries",
                                    "packet=pts_time:frame=best_effort_timestamp_time", "-of", "csv", file}));
  double packet = NAN, frame = NAN;
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::string kind = line.substr(0, comma), value = line.substr(comma + 1);
    if (value.empty() || value.rfind("N/A", 0) == 0) continue;
    if (kind == "packet" && std::isnan(packet)) packet = std::atof(value.c_str());
    if (kind == "frame" && std::isnan(frame)) frame = std::atof(value.c_str());
  }
  if (std::isnan(packet) || std::isnan(frame)) return 0;
  return std::max(0.0, frame - std::max(packet, 0.0));
}

// ffmpeg's decode of one stream as BGRA frames, top row first.
std::vector<uint8_t> DecodeStream(const std::string& file, size_t stream, const std::vector<std::string>& filters) {
  std::vector<std::string> argv{"ffmpeg",    "-v",         "error", "-nostdin",
                                "-i",        file,         "-map",  "0:" + std::to_string(stream),
                                "-fps_mode", "passthrough"};
  argv.insert(argv.end(), filters.begin(), filters.end());
  for (const char* a : {"-f", "rawvideo", "-pix_fmt", "bgra", "-"}) argv.push_back(a);
  return vxqt::test::RunCapture(argv);
}

bool Lossless(const std::string& codec) {
  for (const char* c : {"qtrle", "png", "rawvideo", "tscc", "8bps"})
    if (codec == c) return true;
  return false;
}

std::string CorpusFilesDir() {
  if (const char* env = std::getenv("VXQT_CORPUS"); env && *env) return std::string(env) + "/files";
  return std::string(VXQT_CORPUS_DIR) + "/files";
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(CorpusFilesDir(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() == ".tsv" || it->path().extension() == ".md") continue;
    files.push_back(it->path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

template <class Table>
auto Lookup(const Table& table, const std::string& file) -> decltype(&table[0]) {
  for (const auto& entry : table)
    if (file == entry.file) return &entry;
  return nullptr;
}

class CorpusCompare : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
  }
  TempDir m_dir;
};

// Each frame upright (ours come bottom row first).
double FramePsnr(const uint8_t* ours, const uint8_t* ref, int width, int height) {
  std::vector<uint8_t> upright(size_t(width) * height * 4);
  const size_t row = size_t(width) * 4;
  for (int y = 0; y < height; ++y) std::memcpy(&upright[y * row], ours + (height - 1 - y) * row, row);
  return vxqt::test::PsnrBgr(upright.data(), ref, size_t(width) * height);
}

// Each compares and adds to *used the documented differences it met.
void CompareVideo(const std::string& file, const Structure& s, unsigned allowed, int width, int height,
                  const std::vector<LogRecord>& video, const std::vector<uint8_t>& ours, unsigned* used) {
  // The frames are the first enabled video track's; ffmpeg's streams are the
  // movie's tracks in order.
  size_t stream = s.traks.size();
  for (size_t k = 0; k < s.traks.size(); ++k)
    if (s.traks[k].handler == Tag("vide") && s.traks[k].enabled) {
      stream = k;
      break;
    }
  ASSERT_LT(stream, s.traks.size()) << "no enabled video track";
  const std::string codec = StreamCodecs(file).at(stream);
  std::vector<double> times = FrameTimes(file, stream);
  const size_t frameBytes = size_t(width) * height * 4;
  ASSERT_FALSE(times.empty());

  const double unit = 1.0 / (s.timeScale ? s.timeScale : 600);
  size_t first = 0;  // our first frame compared
  if (allowed & kDurationShorterThanEdits) {
    const double end = double(s.duration) * unit;
    // No frame starts at or after the movie's end.
    while (!times.empty() && times.back() > end - unit / 2) {
      times.pop_back();
      *used |= kDurationShorterThanEdits;
    }
    ASSERT_FALSE(times.empty());
  }
  if (allowed & kBlankFirstFrame) {
    ASSERT_FALSE(video.empty());
    ASSERT_EQ(video[0].start, 0);
    ASSERT_GT(times[0], unit) << "ffmpeg starts at 0 too";
    for (size_t i = 0; i < frameBytes; i += 4)
      ASSERT_EQ(ours[i] | ours[i + 1] | ours[i + 2], 0) << "the first frame is not blank at pixel " << i / 4;
    first = 1;
    *used |= kBlankFirstFrame;
  }
  if ((allowed & kLastSampleCut) && video.size() - first + 1 == times.size()) {
    times.pop_back();
    *used |= kLastSampleCut;
  }
  ASSERT_EQ(video.size() - first, times.size()) << "frame count";
  // ffmpeg's pictures of the frames we have pixels of (`ours` holds the
  // first frames only).
  ASSERT_EQ(ours.size() % frameBytes, 0u);
  const size_t pictures = std::min(times.size(), ours.size() / frameBytes - std::min(first, ours.size() / frameBytes));
  ASSERT_GT(pictures, 0u);
  const std::vector<std::string> count{"-frames:v", std::to_string(pictures)};
  std::vector<uint8_t> ref = DecodeStream(file, stream, count);
  if (allowed & kColourTableAtom) {
    const std::vector<uint32_t>& table = s.traks[stream].ctab;
    ASSERT_FALSE(table.empty()) << "no colour table atom";
    ASSERT_EQ(ref.size(), pictures * frameBytes);
    ASSERT_TRUE(std::all_of(ref.begin(), ref.end(), [](uint8_t b) { return b == 0 || b == 255; }))
        << "ffmpeg draws more than black";
    // ffmpeg's indices (a frame of them, then its own palette) through the
    // file's table.
    std::vector<std::string> indexed{"-frames:v", std::to_string(pictures), "-f", "rawvideo", "-pix_fmt", "pal8"};
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map", "0:" + std::to_string(stream)};
    argv.insert(argv.end(), indexed.begin(), indexed.end());
    argv.push_back("-");
    const std::vector<uint8_t> indices = vxqt::test::RunCapture(argv);
    const size_t pixels = size_t(width) * height;
    ASSERT_EQ(indices.size(), pictures * (pixels + 1024));
    for (size_t f = 0; f < pictures; ++f)
      for (size_t i = 0; i < pixels; ++i) {
        const uint8_t index = indices[f * (pixels + 1024) + i];
        const uint32_t c = index < table.size() ? table[index] : 0xFF000000u;
        for (int b = 0; b < 4; ++b) ref[f * frameBytes + i * 4 + b] = uint8_t(c >> (8 * b));
      }
    *used |= kColourTableAtom;
  }
  if (ref.size() != pictures * frameBytes) {
    ASSERT_TRUE(allowed & kDisplaySize) << "ffmpeg shows another size: " << ref.size() / pictures / 4
                                        << " pixels a frame, ours " << width << "x" << height;
    std::vector<std::string> scaled = count;
    scaled.insert(scaled.end(), {"-vf", "scale=" + std::to_string(width) + ":" + std::to_string(height)});
    ref = DecodeStream(file, stream, scaled);
    *used |= kDisplaySize;
  }
  ASSERT_EQ(ref.size(), pictures * frameBytes);
  double worst = std::numeric_limits<double>::infinity();
  size_t worstAt = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const double start = double(video[first + i].start.value_or(-1)) / 1e7;
    ASSERT_NEAR(start, times[i], unit + 1e-7);
    if (i >= pictures) continue;
    if ((allowed & kDamagedStream) && i > 0) {
      *used |= kDamagedStream;
      continue;
    }
    const double p = FramePsnr(&ours[(first + i) * frameBytes], &ref[i * frameBytes], width, height);
    if (p < worst) worst = p, worstAt = i;
  }
  if (Lossless(codec)) {
    EXPECT_TRUE(std::isinf(worst)) << codec << ": frame " << worstAt << " at " << worst << " dB";
  } else {
    EXPECT_GE(worst, 45.0) << codec << ": frame " << worstAt;
  }
}

void CompareAudio(const std::string& file, const Structure& s, unsigned allowed, const WavContents& wav,
                  const fs::path& scratch, unsigned* used) {
  ASSERT_GE(wav.fmt.size(), 16u);
  const int channels = GetLe16(&wav.fmt[2]);
  const uint32_t rate = GetLe32(&wav.fmt[4]);
  ASSERT_EQ(GetLe16(&wav.fmt[14]), 16);
  // The tracks that sound: enabled, one per alternate group, 16 at most.
  std::vector<size_t> streams;
  std::vector<int16_t> groups;
  double soundEnd = 0;  // seconds
  for (size_t k = 0; k < s.traks.size() && streams.size() < 16; ++k) {
    const Trak& t = s.traks[k];
    if (t.handler != Tag("soun") || !t.enabled) continue;
    if (t.group != 0 && std::count(groups.begin(), groups.end(), t.group)) continue;
    if (t.group != 0) groups.push_back(t.group);
    streams.push_back(k);
    soundEnd = std::max(soundEnd, t.SoundEnd(s.timeScale ? s.timeScale : 600));
  }
  ASSERT_FALSE(streams.empty());
  if (streams.size() > 1) {
    ASSERT_TRUE(allowed & kSoundTracksMixed) << streams.size() << " sound tracks mixed";
    *used |= kSoundTracksMixed;
  }
  const std::vector<std::string> codecs = StreamCodecs(file);
  bool pcm = true;
  std::string graph;
  std::vector<std::string> inputs{"-i", file};
  size_t inputCount = 1;
  for (size_t k : streams) {
    pcm = pcm && codecs.at(k).rfind("pcm_", 0) == 0;
    std::string input = "0:" + std::to_string(k);
    if ((allowed & kAmrChunks) && codecs.at(k).rfind("amr_", 0) == 0) {
      const std::string amr = scratch / ("track" + std::to_string(k) + ".amr");
      vxqt::test::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", file, "-map", "0:" + std::to_string(k),
                              "-c", "copy", "-f", "amr", amr});
      const size_t ffmpegFrames = FrameTimes(file, k).size(), splitFrames = FrameTimes(amr, 0).size();
      ASSERT_GT(splitFrames, ffmpegFrames) << "ffmpeg decodes every AMR frame of the chunks";
      input = std::to_string(inputCount++) + ":0";
      inputs.insert(inputs.end(), {"-i", amr});
      *used |= kAmrChunks;
    }
    const Trak& t = s.traks[k];
    if ((allowed & kSoundEditsFollowed) && t.edits.size() > 1) {
      // Each edit of the media cut from the decode without edits, in order.
      const std::string plain = std::to_string(inputCount++) + ":" + std::to_string(k);
      inputs.insert(inputs.end(), {"-ignore_editlist", "1", "-i", file});
      ASSERT_GT(t.mediaScale, 0u);
      const uint32_t scale = s.timeScale ? s.timeScale : 600;
      std::string cuts;
      graph += "[" + plain + "]asplit=" + std::to_string(t.edits.size());
      for (size_t e = 0; e < t.edits.size(); ++e) graph += "[s" + std::to_string(k) + "_" + std::to_string(e) + "]";
      graph += ";";
      for (size_t e = 0; e < t.edits.size(); ++e) {
        const Edit& edit = t.edits[e];
        ASSERT_GE(edit.mediaTime, 0) << "an empty edit after the first";
        const int64_t from = edit.mediaTime * int64_t(rate) / t.mediaScale;
        const int64_t to = from + edit.duration * int64_t(rate) / scale;
        const std::string id = std::to_string(k) + "_" + std::to_string(e);
        graph += "[s" + id + "]aresample=" + std::to_string(rate) + ",atrim=start_sample=" + std::to_string(from) +
                 ":end_sample=" + std::to_string(to) + ",asetpts=N/SR/TB[c" + id + "];";
        cuts += "[c" + id + "]";
      }
      graph += cuts + "concat=n=" + std::to_string(t.edits.size()) + ":v=0:a=1[e" + std::to_string(k) + "];";
      input = "e" + std::to_string(k);
      *used |= kSoundEditsFollowed;
    }
    // Placed where its first edit starts, as the engine and ffmpeg place it
    // (the nearest frame): an empty edit first is silence. Then where
    // ffmpeg's timestamps put its first decoded sound.
    const int64_t movieScale = s.timeScale ? s.timeScale : 600;
    const int64_t delay = (2 * s.traks[k].LeadingSilence() * int64_t(rate) + movieScale) / (2 * movieScale) +
                          std::llround(FirstSoundLateness(file, k) * rate);
    graph += "[" + input + "]aresample=" + std::to_string(rate) +
             ",adelay=delays=" + std::to_string(delay) + "S:all=1[a" + std::to_string(k) + "];";
  }
  for (size_t k : streams) graph += "[a" + std::to_string(k) + "]";
  graph += streams.size() > 1 ? "amix=inputs=" + std::to_string(streams.size()) + ":normalize=0" : "anull";
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin"};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  for (const std::string& a : {std::string("-filter_complex"), graph, std::string("-ac"), std::to_string(channels),
                               std::string("-f"), std::string("s16le"), std::string("-acodec"),
                               std::string("pcm_s16le"), std::string("-")})
    argv.push_back(a);
  std::vector<uint8_t> ref = vxqt::test::RunCapture(argv);
  const size_t frame = size_t(channels) * 2;
  const size_t refFrames = ref.size() / frame, ourFrames = wav.data.size() / frame;
  const uint32_t scale = s.timeScale ? s.timeScale : 600;
  const size_t editEnd = size_t(std::llround(std::min(soundEnd, double(s.duration) / scale) * rate));
  // ffmpeg's own last packet may end a little before or after ours.
  const size_t slack = pcm ? 0 : 2048;
  const size_t common = std::min({refFrames, ourFrames, editEnd});
  ASSERT_GT(common, 0u);
  int worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < common * channels; ++i) {
    const int d = std::abs(int(int16_t(GetLe16(&ref[2 * i]))) - int(int16_t(GetLe16(&wav.data[2 * i]))));
    if (d > worst) worst = d, worstAt = i / channels;
  }
  if (pcm) {
    EXPECT_EQ(worst, 0) << "PCM differs at frame " << worstAt;
  } else {
    EXPECT_LE(worst, 8) << "at frame " << worstAt;
  }
  // After the sound: silence only, to the movie's end.
  size_t loud = 0;
  for (size_t i = common * channels; i < ourFrames * channels; ++i) loud += GetLe16(&wav.data[2 * i]) != 0;
  const bool padded = ourFrames > refFrames + slack || refFrames > editEnd + slack;
  if (padded) {
    *used |= kSoundToMovieEnd;
    EXPECT_TRUE(allowed & kSoundToMovieEnd)
        << "ours " << ourFrames << " frames, ffmpeg " << refFrames << ", the edits end at " << editEnd;
    EXPECT_EQ(loud, 0u) << "sound after frame " << common << " where ffmpeg has none";
  } else {
    EXPECT_LE(loud, slack * channels);
    EXPECT_LE(std::max(ourFrames, refFrames) - std::min(ourFrames, refFrames), slack)
        << "ours " << ourFrames << " frames, ffmpeg " << refFrames;
  }
}

TEST_P(CorpusCompare, DecodesAsFfmpegDoes) {
  const std::string name = GetParam();
  const std::string file = CorpusFilesDir() + "/" + name;
  ToolResult info = RunVxqt({"info", file, "--json"});
  if (const Refused* r = Lookup(kRefused, name)) {
    EXPECT_TRUE(info.Exited(1)) << info.Describe();
    EXPECT_NE(info.err.find(std::string("E_FAIL (0x80004005): ") + r->reason + "\n"), std::string::npos) << info.err;
    return;
  }
  ASSERT_TRUE(info.Exited(0)) << info.Describe();
  const Documented* doc = Lookup(kDocumented, name);
  const unsigned allowed = doc ? doc->differences : 0;
  const Structure s = ReadStructure(file);
  unsigned used = 0;

  const std::string raw = m_dir / "video.raw", wav = m_dir / "out.wav", log = m_dir / "log.tsv";
  const bool hasVideo = info.out.find("\"name\": \"Video Output\"") != std::string::npos;
  const bool hasAudio = info.out.find("\"name\": \"Audio Output\"") != std::string::npos;
  ASSERT_TRUE(hasVideo || hasAudio);
  // A kind of stream ffmpeg decodes from an enabled track has its pin.
  for (const auto& [kind, shown] : {std::pair{Tag("vide"), hasVideo}, std::pair{Tag("soun"), hasAudio}}) {
    if (shown) continue;
    for (size_t k = 0; k < s.traks.size(); ++k) {
      if (s.traks[k].handler != kind || !s.traks[k].enabled) continue;
      const std::string decoded = RunText({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map",
                                           "0:" + std::to_string(k), "-t", "1", "-f", "framecrc", "-"});
      EXPECT_EQ(decoded.find("\n0,"), std::string::npos) << "ffmpeg decodes track " << k + 1 << ", which has no pin";
    }
  }

  // The whole movie for the times and the sound; the pixels of the first
  // frames only, up to kPixelBytes (a minute of 640 × 480 is a gigabyte).
  std::vector<std::string> args{"decode", file, "--quiet", "--no-downmix", "--log", log};
  if (hasAudio) args.insert(args.end(), {"--wav", wav});
  ToolResult decode = RunVxqt(args, std::chrono::seconds(300));
  ASSERT_TRUE(decode.Exited(0)) << decode.Describe();
  const std::vector<LogRecord> records = ReadLog(log);

  if (hasVideo) {
    SCOPED_TRACE("video");
    const size_t w = info.out.find("\"width\": "), h = info.out.find("\"height\": ");
    ASSERT_NE(w, std::string::npos);
    ASSERT_NE(h, std::string::npos);
    const int width = std::atoi(info.out.c_str() + w + 9), height = std::atoi(info.out.c_str() + h + 10);
    const std::vector<LogRecord> video = PinRecords(records, "video", LogEvent::kSample);
    ASSERT_FALSE(video.empty());
    constexpr size_t kPixelBytes = 128u << 20;
    const size_t frames = std::max<size_t>(2, kPixelBytes / (size_t(width) * height * 4));
    std::vector<std::string> pixels{"decode", file, "--quiet", "--video", raw};
    if (video.size() > frames) {
      // A stop on a frame's start still delivers that frame.
      char stop[32];
      std::snprintf(stop, sizeof stop, "%.7f", double(video[frames - 1].start.value_or(0)) / 1e7);
      pixels.insert(pixels.end(), {"--stop", stop});
    }
    ToolResult picture = RunVxqt(pixels, std::chrono::seconds(300));
    ASSERT_TRUE(picture.Exited(0)) << picture.Describe();
    std::vector<uint8_t> ours = ReadFile(raw);
    ours.resize(std::min(ours.size(), frames * size_t(width) * height * 4));
    CompareVideo(file, s, allowed, width, height, video, ours, &used);
  }
  if (hasAudio) {
    SCOPED_TRACE("audio");
    std::optional<WavContents> w = ReadWav(wav);
    ASSERT_TRUE(w);
    CompareAudio(file, s, allowed, *w, m_dir.Path(), &used);
  }
  // The table says no more than what shows.
  EXPECT_EQ(used, allowed) << "documented differences that did not show: " << (allowed & ~used);
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusCompare, ::testing::ValuesIn(CorpusFiles()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusCompare);

// Every table entry names a movie of the corpus (when there is one).
TEST(CorpusCompareTables, NameCorpusMovies) {
  const std::vector<std::string> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << CorpusFilesDir();
  auto present = [&](const char* f) { return std::find(files.begin(), files.end(), f) != files.end(); };
  for (const auto& e : kDocumented) EXPECT_TRUE(present(e.file)) << e.file;
  for (const auto& e : kRefused) EXPECT_TRUE(present(e.file)) << e.file;
}

}  // namespace
