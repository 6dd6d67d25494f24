// Movies from writers the engine was not tuned to: GStreamer's qtmux and
// mp4mux in their plain, fast-start, fragmented and robust modes, video and
// sound of many shapes, and ffmpeg's less common muxer options. Each movie is
// made at test time and decoded through the registered module; the frames
// (count, times, pixels) and the sound are compared with ffmpeg's decode of
// the same file, or with GStreamer's own where ffmpeg reads the file
// otherwise than QuickTime (the row says why).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "host/files/byte_order.h"
#include "host/tests/e2e_support.h"
#include "testsupport/ffmpeg_fixture.h"

using namespace vxqt::host;
using namespace vxqt::host::test;

namespace {

enum Writer { kGst, kFfmpeg };

enum Expect : unsigned {
  // An empty edit first: a blank frame from 0 to the first picture. (A
  // first picture after 0 without one, composition offsets and no edit
  // list, is held from 0.)
  kLeadBlank = 1u << 0,
  // Negative composition offsets in fragments, no edit list: ffmpeg (and
  // GStreamer) move every picture later by the largest negative offset, so
  // that no picture comes before its decode time; the file's own times,
  // which put the first picture at 0 with the sound, are the presentation.
  kFileTimes = 1u << 1,
  // ffmpeg's decode of the sound differs from the file's (the row says how):
  // the reference is GStreamer's decode.
  kSoundByGst = 1u << 2,
  // The track header's size differs from the coded size (a pixel aspect
  // ratio): ffmpeg's pictures are scaled to ours.
  kDisplaySize = 1u << 3,
  // Uncompressed RGB: the pixels are ffmpeg's exactly.
  kExactPixels = 1u << 4,
  // ffmpeg's fragments without an edit list stamp the first AAC packet
  // as long as the video's delay (B-frames): the silence after its frames
  // is kept, as on ffmpeg's timeline, where its decode closes it up.
  kSoundGap = 1u << 5,
  // Two sound tracks, both enabled, play mixed: the reference mixes
  // ffmpeg's decodes of both without normalising.
  kSoundsMixed = 1u << 6,
};

struct WriterCase {
  const char* name;
  const char* ext;
  Writer writer;
  // A gst-launch-1.0 pipeline writing to filesink location=<output>, or
  // ffmpeg's arguments before the output; split at spaces.
  const char* recipe;
  unsigned expect = 0;
  int rate = 0;  // the sound's rate, where ffmpeg's decode says another
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

// Sources of two seconds: a moving ball (so that B-frames are used) at 25
// pictures a second, and a 440 Hz tone.
#define GST_VIDEO "videotestsrc pattern=ball num-buffers=50 ! video/x-raw,width=64,height=48,framerate=25/1"
#define GST_SOUND "audiotestsrc freq=440 num-buffers=40 samplesperbuffer=2205 ! audio/x-raw,rate=44100 ! audioconvert"
#define GST_SOUND48 "audiotestsrc freq=440 num-buffers=40 samplesperbuffer=2400 ! audio/x-raw,rate=48000 ! audioconvert"
#define GST_OUT "filesink location=<output>"
#define FF_IN "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2"

const WriterCase kCases[] = {
    // --- GStreamer: video codecs, qtmux and mp4mux ---------------------------
    {"gst_qt_x264_bf0", ".mov", kGst, GST_VIDEO " ! x264enc bframes=0 ! qtmux ! " GST_OUT},
    {"gst_qt_x264_bf2", ".mov", kGst, GST_VIDEO " ! x264enc bframes=2 ! qtmux ! " GST_OUT},
    {"gst_qt_x264_bf3_adapt_pyramid", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=3 b-adapt=true b-pyramid=true ! qtmux ! " GST_OUT},
    {"gst_mp4_x264_bf2", ".mp4", kGst, GST_VIDEO " ! x264enc bframes=2 ! mp4mux ! " GST_OUT},
    {"gst_qt_x265_bf3", ".mov", kGst,
     GST_VIDEO " ! x265enc option-string=bframes=3:b-pyramid=1 ! h265parse ! qtmux ! " GST_OUT},
    // Parameter sets in the stream rather than the sample description.
    {"gst_qt_x264_avc3", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! h264parse ! video/x-h264,stream-format=avc3 ! qtmux ! " GST_OUT},
    {"gst_mp4_x265_hev1", ".mp4", kGst,
     GST_VIDEO " ! x265enc option-string=bframes=2 ! h265parse ! video/x-h265,stream-format=hev1 ! mp4mux ! " GST_OUT},
    {"gst_qt_jpeg", ".mov", kGst, GST_VIDEO " ! jpegenc ! qtmux ! " GST_OUT},
    {"gst_qt_jpeg_422_odd", ".mov", kGst,
     "videotestsrc num-buffers=20 ! video/x-raw,width=63,height=37,framerate=10/1 ! videoconvert ! "
     "video/x-raw,format=Y42B ! jpegenc ! qtmux ! " GST_OUT},
    {"gst_qt_rgb", ".mov", kGst,
     "videotestsrc num-buffers=20 ! video/x-raw,width=63,height=37,framerate=10/1 ! videoconvert ! "
     "video/x-raw,format=RGB ! qtmux ! " GST_OUT,
     kExactPixels},
    {"gst_qt_uyvy", ".mov", kGst,
     "videotestsrc num-buffers=20 ! video/x-raw,width=62,height=37,framerate=10/1 ! videoconvert ! "
     "video/x-raw,format=UYVY ! qtmux ! " GST_OUT},
    {"gst_qt_v210", ".mov", kGst,
     "videotestsrc num-buffers=20 ! video/x-raw,width=50,height=30,framerate=10/1 ! videoconvert ! "
     "video/x-raw,format=v210 ! qtmux ! " GST_OUT},
    {"gst_qt_prores", ".mov", kGst, GST_VIDEO " ! videoconvert ! avenc_prores_ks ! qtmux ! " GST_OUT},
    {"gst_mp4_x264_pixel_aspect", ".mp4", kGst,
     "videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48,framerate=10/1,pixel-aspect-ratio=16/11 ! "
     "x264enc ! mp4mux ! " GST_OUT,
     kDisplaySize},
    {"gst_qt_x264_ntsc_rate", ".mov", kGst,
     "videotestsrc pattern=ball num-buffers=60 ! video/x-raw,width=64,height=48,framerate=30000/1001 ! "
     "x264enc bframes=2 ! qtmux ! " GST_OUT},

    // --- GStreamer: muxer modes, with AAC ------------------------------------
    {"gst_qt_fragmented", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 key-int-max=12 ! qtmux fragment-duration=500 name=m ! " GST_OUT " " GST_SOUND
               " ! avenc_aac ! m."},
    {"gst_mp4_fragmented", ".mp4", kGst,
     GST_VIDEO " ! x264enc bframes=2 key-int-max=12 ! mp4mux fragment-duration=500 name=m ! " GST_OUT " " GST_SOUND
               " ! avenc_aac ! m."},
    {"gst_mp4_fragmented_streamable", ".mp4", kGst,
     GST_VIDEO " ! x264enc bframes=2 key-int-max=12 ! mp4mux fragment-duration=500 streamable=true name=m ! " GST_OUT
               " " GST_SOUND " ! avenc_aac ! m."},
    {"gst_qt_fragmented_then_finalised", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 key-int-max=12 ! qtmux fragment-duration=500 "
               "fragment-mode=first-moov-then-finalise name=m ! " GST_OUT " " GST_SOUND " ! avenc_aac ! m."},
    {"gst_qt_fragmented_jpeg_pcm", ".mov", kGst,
     GST_VIDEO " ! jpegenc ! qtmux fragment-duration=400 name=m ! " GST_OUT " " GST_SOUND
               " ! audio/x-raw,format=S16LE ! m."},
    {"gst_mp4_faststart", ".mp4", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! mp4mux faststart=true name=m ! " GST_OUT " " GST_SOUND " ! avenc_aac ! m."},
    {"gst_qt_robust", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! qtmux reserved-max-duration=10000000000 reserved-moov-update-period=100000000 "
               "name=m ! " GST_OUT " " GST_SOUND " ! avenc_aac ! m."},
    {"gst_qt_movie_timescale_1000", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! qtmux movie-timescale=1000 trak-timescale=1000 name=m ! " GST_OUT " " GST_SOUND
               " ! avenc_aac ! m."},
    {"gst_qt_timescales_odd", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=3 ! qtmux movie-timescale=7777 trak-timescale=30001 name=m ! " GST_OUT " " GST_SOUND
               " ! avenc_aac ! m."},
    {"gst_mp4_aac_timescale_90000", ".mp4", kGst, GST_SOUND " ! avenc_aac ! mp4mux trak-timescale=90000 ! " GST_OUT},
    {"gst_mp4_aac_timescale_600", ".mp4", kGst, GST_SOUND " ! avenc_aac ! mp4mux trak-timescale=600 ! " GST_OUT},

    // --- GStreamer: the other ISO muxers, and a timecode track ------------------
    {"gst_3gpp_amr", ".3gp", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! 3gppmux name=m ! " GST_OUT
               " audiotestsrc num-buffers=100 samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! amrnbenc ! m."},
    {"gst_3gpp_aac", ".3gp", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! 3gppmux name=m ! " GST_OUT " " GST_SOUND " ! avenc_aac ! m."},
    {"gst_isml_fragmented", ".ismv", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! ismlmux fragment-duration=500 name=m ! " GST_OUT " " GST_SOUND
               " ! avenc_aac ! m."},
    {"gst_mj2", ".mj2", kGst, GST_VIDEO " ! openjpegenc ! mj2mux ! " GST_OUT},
    {"gst_qt_timecode_track", ".mov", kGst,
     GST_VIDEO " ! timecodestamper ! x264enc bframes=2 ! qtmux name=m ! " GST_OUT " " GST_SOUND " ! avenc_aac ! m."},

    // --- GStreamer: late starts and tracks of other lengths --------------------
    {"gst_qt_video_late", ".mov", kGst,
     "videotestsrc pattern=ball num-buffers=50 timestamp-offset=500000000 ! "
     "video/x-raw,width=64,height=48,framerate=25/1 ! x264enc bframes=2 ! qtmux name=m ! " GST_OUT " " GST_SOUND
     " ! avenc_aac ! m.",
     kLeadBlank},
    {"gst_qt_sound_late_pcm", ".mov", kGst,
     GST_VIDEO " ! jpegenc ! qtmux name=m ! " GST_OUT
               " audiotestsrc num-buffers=40 samplesperbuffer=2205 timestamp-offset=300000000 ! "
               "audio/x-raw,rate=44100,format=S16LE ! m."},
    {"gst_qt_sound_late_aac", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! qtmux name=m ! " GST_OUT
               " audiotestsrc num-buffers=40 samplesperbuffer=2205 timestamp-offset=300000000 ! "
               "audio/x-raw,rate=44100 ! avenc_aac ! m."},
    {"gst_qt_sound_shorter", ".mov", kGst,
     GST_VIDEO " ! jpegenc ! qtmux name=m ! " GST_OUT
               " audiotestsrc num-buffers=10 samplesperbuffer=2205 ! audio/x-raw,rate=44100,format=S16LE ! m."},
    {"gst_qt_video_shorter", ".mov", kGst,
     "videotestsrc pattern=ball num-buffers=20 ! video/x-raw,width=64,height=48,framerate=25/1 ! x264enc bframes=2 ! "
     "qtmux name=m ! " GST_OUT " " GST_SOUND " ! avenc_aac ! m."},

    {"gst_qt_two_videos", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! qtmux name=m ! " GST_OUT
               " videotestsrc num-buffers=50 ! video/x-raw,width=64,height=48,framerate=25/1 ! jpegenc ! m."},
    {"gst_qt_two_sounds", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! qtmux name=m ! " GST_OUT " " GST_SOUND
               " ! audio/x-raw,format=S16LE,channels=2 ! m. audiotestsrc freq=880 volume=0.3 num-buffers=40 "
               "samplesperbuffer=2205 ! audio/x-raw,rate=44100,format=S16LE,channels=2 ! m.",
     kSoundsMixed},

    // --- GStreamer: sound -------------------------------------------------------
    {"gst_qt_pcm_s16be", ".mov", kGst, GST_SOUND " ! audio/x-raw,format=S16BE,channels=2 ! qtmux ! " GST_OUT},
    {"gst_qt_pcm_s24le", ".mov", kGst, GST_SOUND " ! audio/x-raw,format=S24LE,channels=2 ! qtmux ! " GST_OUT},
    {"gst_qt_pcm_s24be", ".mov", kGst, GST_SOUND48 " ! audio/x-raw,format=S24BE,channels=2 ! qtmux ! " GST_OUT},
    {"gst_qt_pcm_s32le", ".mov", kGst, GST_SOUND " ! audio/x-raw,format=S32LE,channels=2 ! qtmux ! " GST_OUT},
    {"gst_qt_pcm_u8", ".mov", kGst, GST_SOUND " ! audio/x-raw,format=U8,channels=1 ! qtmux ! " GST_OUT},
    {"gst_qt_pcm_8k_mono", ".mov", kGst,
     "audiotestsrc num-buffers=20 samplesperbuffer=800 ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! qtmux "
     "! " GST_OUT},
    {"gst_qt_pcm_11025", ".mov", kGst,
     "audiotestsrc num-buffers=20 samplesperbuffer=1103 ! audio/x-raw,format=S16BE,rate=11025,channels=1 ! qtmux "
     "! " GST_OUT},
    {"gst_qt_pcm_6ch", ".mov", kGst,
     "audiotestsrc num-buffers=20 samplesperbuffer=4800 ! audio/x-raw,format=S16LE,rate=48000,channels=6 ! qtmux "
     "! " GST_OUT},
    {"gst_qt_pcm_3ch_unpositioned", ".mov", kGst,
     "audiotestsrc num-buffers=20 samplesperbuffer=4800 ! "
     "audio/x-raw,format=S16LE,rate=48000,channels=3,channel-mask=(bitmask)0 ! qtmux ! " GST_OUT},
    // A 16.16 rate field cannot hold these rates: qtmux leaves their low 16
    // bits (ffmpeg and GStreamer then read 30464, 22664 and 60928 Hz); the
    // media's time scale has the rate.
    {"gst_qt_pcm_88200", ".mov", kGst,
     "audiotestsrc num-buffers=20 samplesperbuffer=8820 ! audio/x-raw,format=S16LE,rate=88200,channels=2 ! qtmux "
     "! " GST_OUT,
     0, 88200},
    {"gst_qt_pcm_96000", ".mov", kGst,
     "audiotestsrc num-buffers=20 samplesperbuffer=9600 ! audio/x-raw,format=S16LE,rate=96000,channels=1 ! qtmux "
     "! " GST_OUT,
     0, 96000},
    {"gst_qt_pcm_192000_s24", ".mov", kGst,
     "audiotestsrc num-buffers=20 samplesperbuffer=9600 ! audio/x-raw,format=S24LE,rate=192000,channels=2 ! qtmux "
     "! " GST_OUT,
     0, 192000},
    {"gst_qt_alaw", ".mov", kGst,
     GST_SOUND " ! audioresample ! audio/x-raw,rate=8000,channels=1 ! alawenc ! qtmux ! " GST_OUT},
    {"gst_qt_mulaw", ".mov", kGst,
     GST_SOUND " ! audioresample ! audio/x-raw,rate=16000,channels=2 ! mulawenc ! qtmux ! " GST_OUT},
    {"gst_qt_aac", ".mov", kGst, GST_SOUND " ! avenc_aac ! qtmux ! " GST_OUT},
    {"gst_qt_aac_6ch", ".mov", kGst,
     "audiotestsrc num-buffers=40 samplesperbuffer=2400 ! audio/x-raw,rate=48000,channels=6 ! avenc_aac ! qtmux "
     "! " GST_OUT},
    {"gst_mp4_aac_96000", ".mp4", kGst,
     "audiotestsrc num-buffers=20 samplesperbuffer=9600 ! audio/x-raw,rate=96000,channels=2 ! avenc_aac ! mp4mux "
     "! " GST_OUT},
    {"gst_qt_voaac_22050", ".mov", kGst,
     "audiotestsrc num-buffers=40 samplesperbuffer=1103 ! audio/x-raw,rate=22050,channels=1 ! voaacenc ! qtmux "
     "! " GST_OUT},
    {"gst_qt_mp3", ".mov", kGst, GST_SOUND " ! lamemp3enc ! qtmux ! " GST_OUT},
    {"gst_mp4_mp3", ".mp4", kGst, GST_SOUND " ! lamemp3enc ! mpegaudioparse ! mp4mux ! " GST_OUT},
    {"gst_qt_alac", ".mov", kGst, GST_SOUND " ! avenc_alac ! qtmux ! " GST_OUT},
    {"gst_qt_ac3", ".mov", kGst, GST_SOUND " ! avenc_ac3 ! qtmux ! " GST_OUT},
    // qtmux trims Opus's pre-skip through the first sample's duration, with
    // no edit; ffmpeg's decode then lacks the first 0.3 s of sound, where
    // GStreamer's (libopus) is the file's.
    {"gst_qt_opus", ".mov", kGst, GST_SOUND48 " ! opusenc ! qtmux ! " GST_OUT, kSoundByGst},
    {"gst_mp4_opus", ".mp4", kGst, GST_SOUND48 " ! audio/x-raw,channels=2 ! opusenc ! mp4mux ! " GST_OUT, kSoundByGst},
    {"gst_qt_opus_late", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! qtmux name=m ! " GST_OUT
               " audiotestsrc num-buffers=40 samplesperbuffer=2400 timestamp-offset=300000000 ! "
               "audio/x-raw,rate=48000 ! audioconvert ! opusenc ! m.",
     kSoundByGst},
    {"gst_mp4_fragmented_opus", ".mp4", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! mp4mux fragment-duration=300 name=m ! " GST_OUT " " GST_SOUND48
               " ! opusenc ! m.",
     kSoundByGst},
    {"gst_qt_mp3_late", ".mov", kGst,
     GST_VIDEO " ! x264enc bframes=2 ! qtmux name=m ! " GST_OUT
               " audiotestsrc num-buffers=40 samplesperbuffer=2205 timestamp-offset=300000000 ! "
               "audio/x-raw,rate=44100 ! audioconvert ! lamemp3enc ! m."},
    // PCM in a media scale of 1000: qtmux writes 2000 samples of one frame
    // and a millisecond each, and 2 s of frames after them that no table
    // describes. The 2000 frames play, then silence to the track's end.
    {"gst_qt_pcm_timescale_1000", ".mov", kGst,
     GST_SOUND " ! audio/x-raw,format=S16LE,channels=2 ! qtmux trak-timescale=1000 ! " GST_OUT},

    // --- ffmpeg's muxer options ----------------------------------------------------
    {"ff_timecode_track", ".mov", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac -timecode 01:00:00:00 -write_tmcd 1"},
    {"ff_negative_cts", ".mp4", kFfmpeg, FF_IN " -c:v libx264 -bf 3 -c:a aac -movflags +negative_cts_offsets"},
    {"ff_negative_cts_noedits", ".mp4", kFfmpeg,
     FF_IN " -c:v libx264 -bf 3 -c:a aac -movflags +negative_cts_offsets -use_editlist 0"},
    {"ff_negative_cts_fragmented", ".mp4", kFfmpeg,
     FF_IN " -c:v libx264 -bf 3 -c:a aac -movflags +frag_keyframe+empty_moov+negative_cts_offsets", kFileTimes},
    {"ff_cmaf", ".mp4", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac -movflags +cmaf+frag_keyframe", kFileTimes},
    {"ff_video_timescale_1001", ".mov", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac -video_track_timescale 1001"},
    {"ff_video_timescale_99", ".mov", kFfmpeg, FF_IN " -c:v libx264 -bf 0 -c:a aac -video_track_timescale 99"},
    {"ff_brand_qt", ".mp4", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac -brand qt"},
    {"ff_ipod", ".m4v", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac -f ipod"},
    {"ff_3gp", ".3gp", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac -ar 16000 -ac 1 -f 3gp"},
    {"ff_psp", ".psp", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac -f psp"},
    {"ff_f4v", ".f4v", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac -f f4v", kLeadBlank},
    {"ff_output_offset", ".mov", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a pcm_s16le -output_ts_offset 0.5", kLeadBlank},
    {"ff_ismv", ".ismv", kFfmpeg, FF_IN " -c:v libx264 -bf 2 -c:a aac", kFileTimes},
    // Fragments of one picture each (without sound: ffmpeg stamps its sound
    // fragments there with decode times that skip and repeat packets),
    // fragments that start between key frames, no index at the end, a
    // global segment index.
    {"ff_frag_every_frame_video", ".mp4", kFfmpeg,
     "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -c:v libx264 -bf 2 -movflags +frag_every_frame+empty_moov"},
    {"ff_frag_by_duration", ".mp4", kFfmpeg,
     FF_IN " -c:v libx264 -bf 2 -g 50 -c:a aac -frag_duration 300000 -movflags +empty_moov", kSoundGap},
    {"ff_frag_skip_trailer", ".mp4", kFfmpeg,
     FF_IN " -c:v libx264 -bf 2 -g 12 -c:a aac -movflags +frag_keyframe+empty_moov+skip_trailer", kSoundGap},
    {"ff_frag_dash_global_sidx", ".mp4", kFfmpeg,
     FF_IN " -c:v libx264 -bf 2 -g 12 -c:a aac -movflags +dash+global_sidx", kSoundGap},
};

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string RunText(const std::vector<std::string>& argv, bool* ok = nullptr) {
  const std::vector<uint8_t> out = vxqt::test::RunCapture(argv, ok);
  return std::string(out.begin(), out.end());
}

// What is missing to make the case's movie: a program or GStreamer element
// this machine lacks (empty when nothing is).
std::string Missing(const WriterCase& c) {
  static std::mutex lock;
  static std::map<std::string, bool> have;
  const std::lock_guard<std::mutex> hold(lock);
  auto present = [&](const std::string& key, const std::vector<std::string>& probe) {
    auto [it, added] = have.emplace(key, false);
    if (added) {
      bool ok = false;
      vxqt::test::RunCapture(probe, &ok);
      it->second = ok;
    }
    return it->second;
  };
  if (c.writer == kFfmpeg) {
    for (const std::string& w : Words(c.recipe)) {
      if (w.rfind("lib", 0) != 0) continue;  // an external encoder (libx264)
      const std::string list = RunText({"ffmpeg", "-hide_banner", "-encoders"});
      if (list.find(" " + w + " ") == std::string::npos) return "ffmpeg's encoder " + w;
    }
    return {};
  }
  if (!present("gst-launch-1.0", {"gst-launch-1.0", "--version"})) return "gst-launch-1.0";
  // Elements are the words without a property (=), caps (/), pad (.) or link.
  for (const std::string& w : Words(c.recipe)) {
    if (w == "!" || w.find_first_of("=/.,") != std::string::npos) continue;
    if (!present(w, {"gst-inspect-1.0", "--exists", w})) return "GStreamer's element " + w;
  }
  return {};
}

std::string MakeCase(const WriterCase& c) {
  const std::string name = std::string("writers_") + c.name + c.ext;
  if (c.writer == kFfmpeg) return vxqt::test::MakeMovie(name, Words(c.recipe));
  std::vector<std::string> argv{"gst-launch-1.0", "-q", "-e"};
  for (const std::string& w : Words(c.recipe)) argv.push_back(w);
  return vxqt::test::MakeFile(name, argv);
}

// ffprobe's view of the streams.
struct Probed {
  bool video = false, sound = false;
  std::string soundCodec;
  int soundRate = 0;
  double soundStart = 0, soundSeconds = 0;  // the track's start and duration
};

Probed Probe(const std::string& file) {
  Probed p;
  std::istringstream lines(
      RunText({"ffprobe", "-v", "error", "-show_entries",
               "stream=codec_type,codec_name,sample_rate,start_time,duration", "-of", "csv=p=0", file}));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    if (f.size() < 2) continue;
    // codec_name, codec_type, sample_rate (sound only), start_time, duration
    if (f[1] == "video") p.video = true;
    if (f[1] == "audio" && !p.sound && f.size() >= 5) {
      p.sound = true;
      p.soundCodec = f[0];
      p.soundRate = std::atoi(f[2].c_str());
      p.soundStart = f[3] == "N/A" ? 0 : std::atof(f[3].c_str());
      p.soundSeconds = std::atof(f[4].c_str());
    }
  }
  return p;
}

// GStreamer's decode of the first sound track as interleaved 16-bit PCM.
std::vector<uint8_t> GstDecodeS16(const std::string& file, int channels) {
  std::vector<std::string> argv{"gst-launch-1.0",
                                "-q",
                                "filesrc",
                                "location=" + file,
                                "!",
                                "qtdemux",
                                "name=d",
                                "d.audio_0",
                                "!",
                                "decodebin",
                                "!",
                                "audioconvert",
                                "!",
                                "audio/x-raw,format=S16LE,channels=" + std::to_string(channels),
                                "!",
                                "fdsink",
                                "fd=1"};
  return vxqt::test::RunCapture(argv);
}

class Writers : public ::testing::TestWithParam<WriterCase> {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
  }
  TempDir m_dir;
};

// Each frame upright (ours come bottom row first).
std::vector<uint8_t> Upright(const uint8_t* frame, int width, int height) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  const size_t row = size_t(width) * 4;
  for (int y = 0; y < height; ++y) std::memcpy(&out[y * row], frame + (height - 1 - y) * row, row);
  return out;
}

// The picture each frame should show: ffmpeg's last one at or before the
// frame's media time (within a unit of the movie's scale); SIZE_MAX before
// the first where that is blank.
size_t PictureAt(const WriterCase& c, const std::vector<int64_t>& want, int64_t at) {
  const auto shown = std::upper_bound(want.begin(), want.end(), at);
  if (shown != want.begin()) return size_t(shown - want.begin()) - 1;
  return (c.expect & kLeadBlank) ? SIZE_MAX : 0;
}

void ExpectPictures(const WriterCase& c, const std::vector<int64_t>& want, int64_t unit,
                    const std::vector<LogRecord>& video, const std::vector<uint8_t>& ours,
                    const std::vector<uint8_t>& ref, int width, int height) {
  const size_t frameBytes = size_t(width) * height * 4, pixels = size_t(width) * height;
  ASSERT_EQ(ours.size(), video.size() * frameBytes);
  for (size_t i = 0; i < video.size(); ++i) {
    const std::vector<uint8_t> frame = Upright(&ours[i * frameBytes], width, height);
    const size_t picture = PictureAt(c, want, video[i].mstart.value_or(-1) + unit);
    if (picture == SIZE_MAX) {
      EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0; }))
          << "frame " << i << " before the first picture is not blank";
      continue;
    }
    const double psnr = vxqt::test::PsnrBgr(frame.data(), &ref[picture * frameBytes], pixels);
    if (c.expect & kExactPixels) {
      EXPECT_TRUE(std::isinf(psnr)) << "frame " << i << ": " << psnr << " dB";
    } else {
      EXPECT_GE(psnr, 45.0) << "frame " << i << " is not ffmpeg's picture " << picture;
    }
  }
}

void CompareVideo(const WriterCase& c, const std::string& movie, uint32_t movieScale, int width, int height,
                  const std::vector<LogRecord>& video, const std::vector<uint8_t>& ours, const TempDir& dir) {
  const ProbedFrames probe = ProbeVideoFrames(movie);
  ASSERT_FALSE(probe.pts.empty());
  ASSERT_GT(probe.timeBaseDen, 0);
  std::vector<int64_t> want;  // each picture's start in 100 ns
  for (int64_t pts : probe.pts)
    want.push_back(int64_t(std::llround(double(pts) * 1e7 * double(probe.timeBaseNum) / double(probe.timeBaseDen))));
  if (c.expect & kFileTimes) {
    const int64_t shift = want.front();
    ASSERT_GT(shift, 0) << "ffmpeg does not move the pictures";
    for (int64_t& t : want) t -= shift;
  }
  const size_t lead = want.front() > 0 ? 1 : 0;  // a frame from 0 to the first picture
  ASSERT_EQ(video.size(), want.size() + lead) << "frame count";
  const int64_t unit = 10000000 / movieScale + 1;
  if (lead) {
    EXPECT_EQ(video[0].start, 0);
  }
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(double(video[lead + i].start.value_or(-1)), double(want[i]), double(unit)) << "frame " << lead + i;

  std::vector<std::string> decode{"-fps_mode", "passthrough"};
  if (c.expect & kDisplaySize)
    decode.insert(decode.end(), {"-vf", "scale=" + std::to_string(width) + ":" + std::to_string(height)});
  const std::vector<uint8_t> ref = vxqt::test::DecodeBgra(movie, decode);
  ASSERT_EQ(ref.size(), want.size() * size_t(width) * height * 4) << "ffmpeg's pictures are of another size";
  ExpectPictures(c, want, unit, video, ours, ref, width, height);

  // Again after a seek, which starts the decoder over from a key frame (in
  // fragments, through their index).
  SCOPED_TRACE("after a seek to 1.1 s");
  const std::string raw = dir / "seek.raw", log = dir / "seek.tsv";
  ToolResult r = RunVxqt({"decode", movie, "--video", raw, "--log", log, "--quiet", "--seek", "5:1.1"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<LogRecord> after = PinRecords(ReadLog(log), "video", LogEvent::kSample);
  // The filter goes on from the next frame to start at or after it (where
  // the video lasts that long).
  const bool starts = std::any_of(after.begin(), after.end(), [](const LogRecord& f) {
    return f.mstart.value_or(-1) >= 11000000 && f.mstart.value_or(-1) < 13000000;
  });
  EXPECT_TRUE(starts || want.back() < 11000000) << "no frame from 1.1 s on";
  ExpectPictures(c, want, unit, after, ReadFile(raw), ref, width, height);
}

void CompareSound(const WriterCase& c, const std::string& movie, const Probed& p, double movieSeconds,
                  const WavContents& wav) {
  ASSERT_GE(wav.fmt.size(), 16u);
  ASSERT_EQ(GetLe16(&wav.fmt[14]), 16);
  const int channels = GetLe16(&wav.fmt[2]);
  const int rate = int(GetLe32(&wav.fmt[4]));
  EXPECT_EQ(rate, c.rate ? c.rate : p.soundRate);
  const size_t frame = size_t(channels) * 2;
  std::vector<uint8_t> ref;
  if (c.expect & kSoundByGst) {
    ref = GstDecodeS16(movie, channels);
  } else {
    // On ffmpeg's timeline where a packet's time lies later than the sound
    // before it.
    std::vector<std::string> timeline;
    if (c.expect & kSoundGap) timeline = {"-af", "aresample=async=1:min_hard_comp=0.005"};
    ref = vxqt::test::DecodeS16(movie, channels, timeline);
    if (c.expect & kSoundsMixed)
      ref = vxqt::test::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-i", movie, "-filter_complex",
                                    "[0:a:0][0:a:1]amix=inputs=2:normalize=0", "-ac", std::to_string(channels), "-f",
                                    "s16le", "-acodec", "pcm_s16le", "-"});
  }
  ref.insert(ref.begin(), size_t(std::llround(p.soundStart * rate)) * frame, 0);  // where the track starts
  ASSERT_FALSE(ref.empty());
  const size_t refFrames = ref.size() / frame, ourFrames = wav.data.size() / frame;
  // The track's sound ends with its last sample's duration (a last AAC
  // packet trimmed there), where ffmpeg plays that packet whole.
  const size_t soundEnd = size_t(std::llround((p.soundStart + p.soundSeconds) * rate));
  const size_t common = std::min({refFrames, ourFrames, soundEnd});
  ASSERT_GT(common, 0u);
  const bool pcm = p.soundCodec.rfind("pcm_", 0) == 0;
  int worst = 0;
  size_t worstAt = 0;
  for (size_t i = 0; i < common * channels; ++i) {
    const int d = std::abs(int(int16_t(GetLe16(&ref[2 * i]))) - int(int16_t(GetLe16(&wav.data[2 * i]))));
    if (d > worst) worst = d, worstAt = i / channels;
  }
  EXPECT_LE(worst, pcm ? 0 : 8) << "at frame " << worstAt << " of " << common;
  // All of the track's sound (to a frame), then silence to the movie's end
  // and no further (after the reference's end where it has less: frames no
  // table describes).
  EXPECT_GE(ourFrames + 1, soundEnd) << "ours " << ourFrames << " frames, the track's " << soundEnd;
  const size_t quiet = std::min(refFrames, soundEnd) + 1;
  size_t loud = 0;
  for (size_t i = quiet * channels; i < ourFrames * channels; ++i) loud += GetLe16(&wav.data[2 * i]) != 0;
  EXPECT_EQ(loud, 0u) << "sound after frame " << quiet;
  EXPECT_NEAR(double(ourFrames) / rate, movieSeconds, 0.0011) << "ours " << ourFrames << " frames";
}

TEST_P(Writers, DecodesAsTheReference) {
  const WriterCase& c = GetParam();
  if (const std::string missing = Missing(c); !missing.empty()) GTEST_SKIP() << "this machine has no " << missing;
  const std::string movie = MakeCase(c);
  ASSERT_FALSE(movie.empty()) << "the writer failed";
  const Probed p = Probe(movie);
  ASSERT_TRUE(p.video || p.sound);

  ToolResult info = RunVxqt({"info", movie, "--json"});
  ASSERT_TRUE(info.Exited(0)) << info.Describe();
  const std::optional<MovieHeader> header = ReadMovieHeader(movie);
  ASSERT_TRUE(header && header->timeScale > 0);
  const std::string raw = m_dir / "video.raw", wav = m_dir / "out.wav", log = m_dir / "log.tsv";
  std::vector<std::string> args{"decode", movie, "--quiet", "--no-downmix", "--log", log};
  if (p.video) args.insert(args.end(), {"--video", raw});
  if (p.sound) args.insert(args.end(), {"--wav", wav});
  ToolResult decode = RunVxqt(args);
  ASSERT_TRUE(decode.Exited(0)) << decode.Describe();
  const std::vector<LogRecord> records = ReadLog(log);
  // The movie's end: where the last of either pin's samples stops.
  int64_t end = 0;
  for (const LogRecord& r : records)
    if (r.event == LogEvent::kSample) end = std::max(end, r.stop.value_or(0));
  // ffprobe's duration, or the last picture's end where that is later (in
  // fragments without edits the pictures run past the decode times' end);
  // not where ffmpeg moves the pictures, and with them its end.
  if (!(c.expect & kFileTimes)) {
    double expected = std::atof(
        RunText({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie}).c_str());
    if (p.video) {
      const ProbedFrames probe = ProbeVideoFrames(movie);
      ASSERT_GE(probe.pts.size(), 2u);
      const int64_t last = probe.pts.back(), length = last - probe.pts[probe.pts.size() - 2];
      expected = std::max(expected, double(last + length) * double(probe.timeBaseNum) / double(probe.timeBaseDen));
    }
    EXPECT_NEAR(double(end) / 1e7, expected, 0.0011) << "the movie's end";
  }

  if (p.video) {
    SCOPED_TRACE("video");
    const size_t w = info.out.find("\"width\": "), h = info.out.find("\"height\": ");
    ASSERT_NE(w, std::string::npos);
    ASSERT_NE(h, std::string::npos);
    const int width = std::atoi(info.out.c_str() + w + 9), height = std::atoi(info.out.c_str() + h + 10);
    CompareVideo(c, movie, header->timeScale, width, height, PinRecords(records, "video", LogEvent::kSample),
                 ReadFile(raw), m_dir);
  }
  if (p.sound) {
    SCOPED_TRACE("sound");
    const std::optional<WavContents> w = ReadWav(wav);
    ASSERT_TRUE(w);
    CompareSound(c, movie, p, double(end) / 1e7, *w);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Writers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

}  // namespace
