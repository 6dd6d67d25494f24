// Fragmented movies built in code: where each fragment's samples go in the
// track's table, the base-offset rules, defaults, composition offsets,
// durations, what is passed over, cuts, and one case per hostile class with
// its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "quicktime/engine/core/model.h"
#include "quicktime/engine/core/play_end.h"
#include "testsupport/atom_builder.h"

namespace vxqt::test {
namespace {

using engine::MemoryByteSource;
using engine::MovieModel;
using engine::ParseResult;
using engine::ParseStatus;

ParseResult Parse(const std::vector<uint8_t>& bytes, MovieModel* model) {
  MemoryByteSource source(bytes);
  return ParseMovie(source, model);
}

// The sample table must say exactly where each laid-out sample lies.
void ExpectSamplesMatch(const std::vector<uint8_t>& file, const std::vector<uint8_t>& laidOut,
                        const engine::SampleTable& st) {
  size_t at = 0;
  for (size_t i = 0; i < st.Count(); ++i) {
    ASSERT_LE(st.offset[i] + st.size[i], file.size());
    ASSERT_LE(at + st.size[i], laidOut.size()) << "sample " << i;
    ASSERT_EQ(0, std::memcmp(file.data() + st.offset[i], laidOut.data() + at, st.size[i])) << "sample " << i;
    at += st.size[i];
  }
  EXPECT_EQ(at, laidOut.size());
}

// Track 1: 'raw ' video at 600, three samples of 60 in the movie atom.
// Track 2: 16-bit stereo PCM at 8000, nothing in the movie atom.
FragmentedMovieSpec TwoTracks() {
  FragmentedMovieSpec f;
  f.movie.timeScale = 600;
  TrackSpec v;
  v.handler = "vide";
  v.width = 16;
  v.height = 16;
  v.descriptions = {ImageEntry("raw ", 16, 16)};
  v.sizes = {100, 101, 102};
  v.durations = {{3, 60}};
  TrackSpec a;
  a.handler = "soun";
  a.mediaTimeScale = 8000;
  SoundEntryFields pcm;
  a.descriptions = {SoundEntry("sowt", pcm)};
  f.movie.tracks = {v, a};
  return f;
}

FragmentSpec Frag(std::vector<TrafSpec> trafs) {
  FragmentSpec f;
  f.trafs = std::move(trafs);
  return f;
}

TrunSpec VideoRun(std::initializer_list<uint32_t> sizes, uint32_t firstFlags = kSyncSample) {
  TrunSpec r;
  r.flags = kTrunDataOffset | kTrunFirstFlags | kTrunDuration | kTrunSize | kTrunFlags;
  r.firstSampleFlags = firstFlags;
  for (uint32_t s : sizes) r.samples.push_back({60, s, kNonSyncSample, 0});
  return r;
}

// PCM samples of `frames` frames each (4 bytes a frame), sizes and durations from the tfhd.
TrafSpec PcmTraf(std::initializer_list<uint32_t> frames, uint32_t flags = kTfhdBaseIsMoof) {
  TrafSpec t;
  t.trackId = 2;
  t.tfhdFlags = flags | kTfhdFlags;
  t.defaultFlags = kSyncSample;
  TrunSpec r;
  r.flags = kTrunDataOffset | kTrunDuration | kTrunSize;
  for (uint32_t n : frames) r.samples.push_back({n, n * 4, 0, 0});
  t.runs = {r};
  return t;
}

TrafSpec VideoTraf(std::vector<TrunSpec> runs, uint32_t flags = kTfhdBaseIsMoof) {
  TrafSpec t;
  t.trackId = 1;
  t.tfhdFlags = flags;
  t.runs = std::move(runs);
  return t;
}

TEST(Fragments, SamplesFollowTheMovieAtomsInFileOrder) {
  FragmentedMovieSpec spec = TwoTracks();
  // A fragment with both tracks, then one with only sound, then one with video.
  spec.fragments.push_back(Frag({VideoTraf({VideoRun({200, 201, 202})}), PcmTraf({1000, 600})}));
  spec.fragments.push_back(Frag({PcmTraf({400})}));
  spec.fragments.push_back(Frag({VideoTraf({VideoRun({300, 301}, kNonSyncSample)})}));
  std::vector<std::vector<uint8_t>> data;
  const auto bytes = BuildFragmentedMovie(spec, &data);
  MovieModel m;
  const auto r = Parse(bytes, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_TRUE(m.fragmented);
  ASSERT_EQ(m.tracks.size(), 2u);
  const auto& v = m.tracks[0].samples;
  ASSERT_EQ(v.Count(), 8u);
  ExpectSamplesMatch(bytes, data[0], v);
  EXPECT_EQ(v.mediaDecodeTime, (std::vector<int64_t>{0, 60, 120, 180, 240, 300, 360, 420}));
  // First-sample flags make the first of a run sync; the others say not.
  EXPECT_EQ(v.sync, (std::vector<uint8_t>{1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(v.PreviousSync(7), 3u);
  EXPECT_EQ(m.tracks[0].mediaDuration, 480);

  // Sound of whole frames: entries are chunks of 4-byte frames, as in a movie atom.
  const auto& t = m.tracks[1];
  EXPECT_EQ(t.unitBytes, 4u);
  EXPECT_EQ(t.unitDuration, 1u);
  ASSERT_EQ(t.samples.Count(), 3u);
  ExpectSamplesMatch(bytes, data[1], t.samples);
  EXPECT_EQ(t.samples.mediaDecodeTime, (std::vector<int64_t>{0, 1000, 1600}));
  EXPECT_EQ(t.mediaDuration, 2000);
  // No 'mehd': the movie lasts as long as its longest track, past what its
  // header says (the movie atom's 180).
  EXPECT_EQ(t.MovieEnd(), 150);
  EXPECT_EQ(m.tracks[0].MovieEnd(), 480);
  EXPECT_EQ(m.movieDuration, 480);
}

// However the data offsets count, the table describes the same samples.
TEST(Fragments, EveryBaseOffsetRuleLocatesTheSameData) {
  struct Case {
    const char* name;
    uint32_t tfhdFlags;
    bool moofLast;
    bool secondRunContinues;  // the second trun has no data offset
  };
  const Case cases[] = {
      {"default base is moof", kTfhdBaseIsMoof, false, false},
      {"absolute base", kTfhdBaseDataOffset, false, false},
      {"implicit base (moof, then the end of the traf before)", 0, false, false},
      {"data before its moof", kTfhdBaseIsMoof, true, false},
      {"run without data offset follows the one before", kTfhdBaseIsMoof, false, true},
      {"implicit base, run without offset", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentedMovieSpec spec = TwoTracks();
    for (int k = 0; k < 2; ++k) {
      TrunSpec second = VideoRun({50, 51}, kNonSyncSample);
      if (c.secondRunContinues) second.flags &= ~kTrunDataOffset;
      FragmentSpec f = Frag({VideoTraf({VideoRun({40, 41}), second}, c.tfhdFlags), PcmTraf({100}, c.tfhdFlags),
                             VideoTraf({VideoRun({60})}, c.tfhdFlags)});
      f.moofLast = c.moofLast;
      spec.fragments.push_back(f);
    }
    std::vector<std::vector<uint8_t>> data;
    const auto bytes = BuildFragmentedMovie(spec, &data);
    MovieModel m;
    const auto r = Parse(bytes, &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    ASSERT_EQ(m.tracks.at(0).samples.Count(), 3u + 2 * 5);
    ExpectSamplesMatch(bytes, data[0], m.tracks[0].samples);
    ASSERT_EQ(m.tracks.at(1).samples.Count(), 2u);
    ExpectSamplesMatch(bytes, data[1], m.tracks[1].samples);
  }
}

// Durations, sizes, flags and the description index come from the trun,
// else the tfhd, else the trex.
TEST(Fragments, DefaultsFromTfhdAndTrex) {
  FragmentedMovieSpec spec = TwoTracks();
  spec.movie.tracks[0].descriptions.push_back(ImageEntry("raw ", 16, 16, 24));
  spec.trex = {Trex(1, 2, 30, 0, kNonSyncSample), Trex(2, 1, 0, 0, kSyncSample)};
  TrafSpec fromTrex = VideoTraf({});
  TrunSpec sizesOnly;
  sizesOnly.flags = kTrunDataOffset | kTrunSize;
  sizesOnly.samples = {{30, 70, 0, 0}, {30, 71, 0, 0}};
  fromTrex.runs = {sizesOnly};
  TrafSpec fromTfhd = VideoTraf({});
  fromTfhd.tfhdFlags = kTfhdBaseIsMoof | kTfhdDescIndex | kTfhdDuration | kTfhdSize | kTfhdFlags;
  fromTfhd.descIndex = 1;
  fromTfhd.defaultDuration = 90;
  fromTfhd.defaultSize = 80;
  fromTfhd.defaultFlags = kSyncSample;
  TrunSpec nothing;
  nothing.flags = kTrunDataOffset;
  nothing.samples = {{90, 80, 0, 0}, {90, 80, 0, 0}};
  fromTfhd.runs = {nothing};
  // A traf whose duration is empty holds no samples.
  TrafSpec empty = VideoTraf({});
  empty.tfhdFlags = kTfhdBaseIsMoof | kTfhdDurationIsEmpty;
  spec.fragments = {Frag({fromTrex, empty, fromTfhd})};
  std::vector<std::vector<uint8_t>> data;
  const auto bytes = BuildFragmentedMovie(spec, &data);
  MovieModel m;
  const auto r = Parse(bytes, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  const auto& st = m.tracks.at(0).samples;
  ASSERT_EQ(st.Count(), 7u);
  ExpectSamplesMatch(bytes, data[0], st);
  EXPECT_EQ(std::vector<uint32_t>(st.mediaDuration.begin() + 3, st.mediaDuration.end()), (std::vector<uint32_t>{30, 30, 90, 90}));
  EXPECT_EQ(std::vector<uint8_t>(st.sync.begin() + 3, st.sync.end()), (std::vector<uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(std::vector<uint16_t>(st.descIndex.begin() + 3, st.descIndex.end()), (std::vector<uint16_t>{2, 2, 1, 1}));
}

TEST(Fragments, CompositionOffsetsAndTfdt) {
  FragmentedMovieSpec spec = TwoTracks();
  // Version 1 runs with negative offsets: decode I P B, display I B P.
  TrunSpec run = VideoRun({10, 11, 12});
  run.flags |= kTrunComposition;
  run.version = 1;
  run.samples[1].compositionOffset = 60;
  run.samples[2].compositionOffset = -60;
  TrafSpec t = VideoTraf({run});
  t.decodeTime = 600;  // a gap after the movie atom's samples, which end at 180
  spec.fragments = {Frag({t})};
  MovieModel m;
  const auto bytes = BuildFragmentedMovie(spec);
  const auto r = Parse(bytes, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  const auto& st = m.tracks.at(0).samples;
  ASSERT_EQ(st.Count(), 6u);
  EXPECT_EQ(st.mediaDecodeTime, (std::vector<int64_t>{0, 60, 120, 600, 660, 720}));
  // The movie atom's samples had no offsets: theirs are 0.
  EXPECT_EQ(st.mediaCompositionOffset, (std::vector<int32_t>{0, 0, 0, 0, 60, -60}));
  EXPECT_EQ(st.displayOrder, (std::vector<uint32_t>{0, 1, 2, 3, 5, 4}));
  EXPECT_EQ(st.SampleDisplayedAt(665), 5u);
  EXPECT_EQ(m.tracks[0].mediaDuration, 780);
}

// A fragment whose decode time goes back over samples already placed (a
// restarted stream) starts there and takes the place of what it overlaps: a
// sample it starts inside ends there, a run of sound frames keeps the whole
// frames before it; the movie atom's samples are replaced like any others.
TEST(Fragments, AnEarlierDecodeTimeReplacesWhatItOverlaps) {
  struct Case {
    const char* what;
    int64_t videoBack, soundBack;  // the second fragment's decode times
    std::vector<int64_t> videoTimes;
    std::vector<uint32_t> videoDurations;
    std::vector<uint32_t> soundFrames;  // frames of each sound entry, in order
    std::vector<int64_t> soundTimes;
    int64_t movieDuration;
  } cases[] = {
      {"at a sample's start",
       300,
       1000,
       {0, 60, 120, 180, 240, 300, 360},
       {60, 60, 60, 60, 60, 60, 60},
       {1000, 600},
       {0, 1000},
       420},
      {"inside a sample",
       270,
       1002,
       {0, 60, 120, 180, 240, 270, 330},
       {60, 60, 60, 60, 30, 60, 60},
       {1002, 600},
       {0, 1002},
       390},
      {"into the movie atom's samples", 90, 0, {0, 60, 90, 150}, {60, 30, 60, 60}, {600}, {0}, 210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FragmentedMovieSpec spec = TwoTracks();
    spec.fragments.push_back(Frag({VideoTraf({VideoRun({200, 201, 202})}), PcmTraf({1600})}));
    TrafSpec video = VideoTraf({VideoRun({300, 301})});
    video.decodeTime = c.videoBack;
    TrafSpec sound = PcmTraf({600});
    sound.decodeTime = c.soundBack;
    spec.fragments.push_back(Frag({video, sound}));
    MovieModel m;
    const auto bytes = BuildFragmentedMovie(spec);
    const auto r = Parse(bytes, &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    const auto& v = m.tracks[0].samples;
    EXPECT_EQ(v.mediaDecodeTime, c.videoTimes);
    EXPECT_EQ(v.mediaDuration, c.videoDurations);
    EXPECT_EQ(v.size.back(), 301u);
    EXPECT_EQ(v.sync[v.Count() - 2], 1) << "the fragment's first picture";
    const auto& a = m.tracks[1];
    ASSERT_GT(a.unitBytes, 0u);
    EXPECT_EQ(a.samples.mediaDecodeTime, c.soundTimes);
    std::vector<uint32_t> frames;
    for (size_t i = 0; i < a.samples.Count(); ++i) {
      frames.push_back(a.samples.mediaDuration[i]);
      EXPECT_EQ(a.samples.size[i], a.samples.mediaDuration[i] * 4) << "entry " << i;
    }
    EXPECT_EQ(frames, c.soundFrames);
    EXPECT_EQ(m.movieDuration, c.movieDuration);
  }
}

// Pictures that are shown in another order than decoded: a fragment that
// starts earlier replaces what is shown from its first picture on. Of the
// earlier samples, those shown before it stay; those shown after it that
// they refer to are decoded but shown at the last earlier picture's time
// (so never seen); the rest go, unless the fragment does not start at a
// key frame and so goes on from them. Samples that stay and decode after
// the fragment's start move just before it, one unit each, or go when
// there is no room.
TEST(Fragments, AnEarlierPictureFragmentReplacesWhatIsShownFromItsFirstPicture) {
  // After the movie atom's 0, 60, 120: decoded at 180, 240, 300, 360 and
  // shown at 240, 420, 300, 360 (I P B b).
  auto earlier = [](uint32_t duration) {
    TrunSpec r;
    r.flags = kTrunDataOffset | kTrunFirstFlags | kTrunDuration | kTrunSize | kTrunFlags | kTrunComposition;
    r.firstSampleFlags = kSyncSample;
    for (int32_t offset : {60, 180, 0, 0}) r.samples.push_back({duration, 50, kNonSyncSample, offset});
    return r;
  };
  struct Case {
    const char* what;
    uint32_t duration;     // of the earlier fragment's samples
    int64_t at;            // the fragment's decode time: decoded at, at + 60, shown 60 later
    uint32_t firstFlags;   // of its first sample
    std::vector<int64_t> decode, shown;
    std::vector<uint32_t> durations;
  } cases[] = {
      // P (shown at 420) stays for B, which moves to 299; b goes.
      {"at a key frame", 60, 300, kSyncSample,
       {0, 60, 120, 180, 240, 299, 300, 360},
       {0, 60, 120, 240, 300, 300, 360, 420},
       {60, 60, 60, 60, 59, 1, 60, 60}},
      // b stays as well, unseen; B and b move to 298 and 299.
      {"inside a GOP", 60, 300, kNonSyncSample,
       {0, 60, 120, 180, 240, 298, 299, 300, 360},
       {0, 60, 120, 240, 300, 300, 300, 360, 420},
       {60, 60, 60, 60, 58, 1, 1, 60, 60}},
      // One unit a sample (decoded from 180, shown at 240, 361, 182, 183):
      // no room before 182 to move B and b, which go; P stays for the
      // pictures before, unseen.
      {"without room",
       1,
       182,
       kSyncSample,
       {0, 60, 120, 180, 181, 182, 242},
       {0, 60, 120, 240, 240, 242, 302},
       {60, 60, 60, 1, 1, 60, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FragmentedMovieSpec spec = TwoTracks();
    TrafSpec first = VideoTraf({earlier(c.duration)});
    first.decodeTime = 180;
    spec.fragments.push_back(Frag({first}));
    TrunSpec run = VideoRun({300, 301}, c.firstFlags);
    run.flags |= kTrunComposition;
    for (auto& sample : run.samples) sample.compositionOffset = 60;
    TrafSpec restart = VideoTraf({run});
    restart.decodeTime = c.at;
    spec.fragments.push_back(Frag({restart}));
    MovieModel m;
    const auto r = Parse(BuildFragmentedMovie(spec), &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    const auto& v = m.tracks[0].samples;
    EXPECT_EQ(v.mediaDecodeTime, c.decode);
    std::vector<int64_t> shown;
    for (size_t i = 0; i < v.Count(); ++i) shown.push_back(v.DisplayTime(i));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(v.mediaDuration, c.durations);
    EXPECT_EQ(v.size.back(), 301u);
  }
}

// A picture shown days after it is decoded (a hostile composition offset)
// is a span of its own: the movie's end is bounded as for any long silence,
// ten minutes after what plays before it, not the days it asks for.
TEST(Fragments, APictureShownDaysLaterDoesNotStretchThePlay) {
  FragmentedMovieSpec spec = TwoTracks();
  TrunSpec run = VideoRun({300, 301});
  run.flags |= kTrunComposition;
  run.version = 1;
  run.samples[1].compositionOffset = std::numeric_limits<int32_t>::max();
  TrafSpec video = VideoTraf({run});
  spec.fragments.push_back(Frag({video}));
  MovieModel m;
  const auto r = Parse(BuildFragmentedMovie(spec), &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_GT(m.movieDuration, int64_t{std::numeric_limits<int32_t>::max()});  // the fragments' end
  // The pictures shown up to 240, then nothing for ten minutes.
  EXPECT_EQ(engine::PlayEnd(m, {true, true}), 240 + engine::kMaxInnerSilenceSeconds * 600);
}

TEST(Fragments, MovieDurationAndEditsCoverTheFragments) {
  FragmentedMovieSpec spec = TwoTracks();
  spec.fragments = {Frag({VideoTraf({VideoRun({1, 2, 3, 4})}), PcmTraf({800})})};
  MovieModel m;
  // The fragments' end, whatever 'mehd' or the movie header say: longer
  // (a guess), shorter (not written again), 0; 'mehd' only when no fragment
  // has samples.
  for (const int64_t mehd : {-1, 0, 100, 1234}) {
    SCOPED_TRACE("mehd " + std::to_string(mehd));
    FragmentedMovieSpec withMehd = spec;
    withMehd.mehd = mehd;
    auto r = Parse(BuildFragmentedMovie(withMehd), &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(m.movieDuration, 420);
    EXPECT_EQ(m.movieDuration, std::max(m.tracks.at(0).MovieEnd(), m.tracks.at(1).MovieEnd()));
    if (mehd <= 0) continue;
    withMehd.fragments.clear();
    r = Parse(BuildFragmentedMovie(withMehd), &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_EQ(m.movieDuration, mehd);
  }
  {
    // A last edit of no duration runs to the end of the media's display
    // (Bento4); one of a real length stays as written.
    FragmentedMovieSpec open = spec;
    open.movie.tracks[0].edits = {{60, -1}, {0, 60}};
    open.movie.duration = 0;
    const auto r = Parse(BuildFragmentedMovie(open), &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    const auto& t = m.tracks.at(0);
    ASSERT_EQ(t.edits.size(), 2u);
    EXPECT_EQ(t.edits[1].movieDuration, 420 - 60);
    EXPECT_EQ(t.MovieEnd(), 60 + 360);
    EXPECT_EQ(t.MovieToMedia(60, 600), 60);
    EXPECT_EQ(m.movieDuration, 420);
    open.movie.tracks[0].edits = {{120, 0}};
    ASSERT_TRUE(Parse(BuildFragmentedMovie(open), &m).ok());
    EXPECT_EQ(m.tracks.at(0).MovieEnd(), 120);
  }
  {
    // Without 'mvex' there are no fragments: moofs are not read.
    auto bytes = BuildFragmentedMovie(spec);
    const size_t at = std::search(bytes.begin(), bytes.end(), std::begin("mvex") , std::begin("mvex") + 4) - bytes.begin();
    ASSERT_LT(at, bytes.size());
    std::memcpy(&bytes[at], "free", 4);
    const auto r = Parse(bytes, &m);
    ASSERT_TRUE(r.ok()) << r.reason;
    EXPECT_FALSE(m.fragmented);
    EXPECT_EQ(m.tracks.at(0).samples.Count(), 3u);
    EXPECT_EQ(m.tracks.at(1).samples.Count(), 0u);
  }
}

TEST(Fragments, OtherBoxesArePassedOver) {
  FragmentedMovieSpec spec = TwoTracks();
  Atom sidx("sidx");
  sidx.FullHeader(0, 0).U32(1).U32(600).U32(0).U32(0).U16(0).U16(0);
  Atom emsg("emsg");
  emsg.FullHeader(0, 0).Zeros(24);
  Atom prft("prft");
  prft.FullHeader(0, 0).U32(1).U64(0).U32(0);
  FragmentSpec f = Frag({VideoTraf({VideoRun({5, 6})}), PcmTraf({10})});
  f.before = {Atom("styp").Four("msdh").U32(0), sidx, prft, emsg};
  // A traf of a track the movie does not have, and an unknown box in a traf.
  TrafSpec stranger = PcmTraf({3});
  stranger.trackId = 9;
  f.trafs.push_back(stranger);
  f.trafs[0].runs.push_back(VideoRun({7}));
  spec.fragments = {f, f};
  Atom mfra("mfra");
  mfra.Add(Atom("tfra").FullHeader(1, 0).U32(1).U32(0).U32(0)).Add(Atom("mfro").FullHeader(0, 0).U32(16));
  spec.after = {mfra};
  std::vector<std::vector<uint8_t>> data;
  const auto bytes = BuildFragmentedMovie(spec, &data);
  MovieModel m;
  const auto r = Parse(bytes, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  ASSERT_EQ(m.tracks.size(), 2u);
  EXPECT_EQ(m.tracks[0].samples.Count(), 3u + 6);
  ExpectSamplesMatch(bytes, data[0], m.tracks[0].samples);
  ExpectSamplesMatch(bytes, data[1], m.tracks[1].samples);
}

// A file cut short keeps the whole samples before the cut; every prefix
// parses or is refused, none crashes.
TEST(Fragments, ACutKeepsTheWholeSamplesBeforeIt) {
  FragmentedMovieSpec spec = TwoTracks();
  spec.fragments = {Frag({VideoTraf({VideoRun({100, 100})}), PcmTraf({1000})}),
                    Frag({VideoTraf({VideoRun({100, 100})}), PcmTraf({1000})})};
  const auto whole = BuildFragmentedMovie(spec);
  MovieModel m;
  ASSERT_TRUE(Parse(whole, &m).ok());
  // The last fragment's sound ends the file: cut 10 frames and a byte off it.
  std::vector<uint8_t> cut(whole.begin(), whole.end() - 41);
  auto r = Parse(cut, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(m.tracks.at(0).samples.Count(), 7u);
  ASSERT_EQ(m.tracks.at(1).samples.Count(), 2u);
  EXPECT_EQ(m.tracks[1].samples.size[1], 4u * 989);
  EXPECT_EQ(m.tracks[1].samples.mediaDuration[1], 989u);
  // Into the last video sample: it goes, and the rest of its track with it.
  cut.assign(whole.begin(), whole.end() - 4000 - 50);
  r = Parse(cut, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(m.tracks.at(0).samples.Count(), 6u);
  EXPECT_EQ(m.tracks.at(1).samples.Count(), 1u);
  int refused = 0;
  for (size_t n = 0; n < whole.size(); ++n) {
    std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(n));
    if (!Parse(prefix, &m).ok()) ++refused;
  }
  EXPECT_GT(refused, 0);
}

// The last fragment's header cut where its data comes before it: the
// samples of the trun entries the file holds whole are placed and the rest
// it declares counted as lost; a count no cut header could hold is counted,
// not allocated for; cut before its count, the fragment is said to be cut.
TEST(Fragments, ACutLastFragmentHeaderKeepsItsWholeEntries) {
  FragmentedMovieSpec spec = TwoTracks();
  FragmentSpec last = Frag({VideoTraf({VideoRun({100, 101, 102, 103, 104, 105})})});
  last.moofLast = true;
  spec.fragments = {Frag({VideoTraf({VideoRun({100, 100})})}), last};
  const auto whole = BuildFragmentedMovie(spec);
  size_t trun = 0;
  for (size_t i = 0; i + 4 <= whole.size(); ++i)
    if (std::memcmp(&whole[i], "trun", 4) == 0) trun = i - 4;
  ASSERT_GT(trun, 0u);
  // Atom header, flags, count, data offset, first flags; then 12 bytes an entry.
  const size_t entries = trun + 24;
  std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(entries + 2 * 12 + 5));
  MovieModel m;
  auto r = Parse(cut, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  const engine::SampleTable& st = m.tracks.at(0).samples;
  ASSERT_EQ(st.Count(), 3u + 2 + 2);
  EXPECT_EQ(st.size[5], 100u);
  EXPECT_EQ(st.size[6], 101u);
  EXPECT_EQ(st.mediaDecodeTime[6], 6 * 60);
  for (size_t i = 0; i < st.Count(); ++i) EXPECT_LE(st.offset[i] + st.size[i], cut.size()) << i;
  EXPECT_EQ(st.cutSamples, 4u);
  EXPECT_EQ(st.cutBytesNeeded, whole.size());
  EXPECT_FALSE(st.lastFragmentCut);

  cut[trun + 12] = 0x7F;  // the count's high byte: 2^31 and more
  r = Parse(cut, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(m.tracks.at(0).samples.Count(), 7u);
  EXPECT_EQ(m.tracks[0].samples.cutSamples, (uint64_t{0x7F} << 24) + 6 - 2);

  cut.assign(whole.begin(), whole.begin() + long(trun + 14));
  r = Parse(cut, &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(m.tracks.at(0).samples.Count(), 5u);
  EXPECT_EQ(m.tracks[0].samples.cutSamples, 0u);
  EXPECT_TRUE(m.tracks[0].samples.lastFragmentCut);
  EXPECT_TRUE(m.tracks[1].samples.lastFragmentCut);  // it may have had samples there too
}

TEST(Fragments, HostileFragmentsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(FragmentedMovieSpec*)> spoil;
    ParseStatus status;
    const char* reason;
  };
  auto onlyFragment = [](FragmentedMovieSpec* s, TrafSpec t) { s->fragments = {Frag({t})}; };
  const std::vector<Case> cases = {
      {"data offset outside the file",
       [&](FragmentedMovieSpec* s) {
         TrunSpec r = VideoRun({10});
         r.dataOffsetShift = 1 << 30;
         onlyFragment(s, VideoTraf({r}));
       },
       ParseStatus::kMalformed, "trun: data offset outside the file"},
      {"data offset before the file",
       [&](FragmentedMovieSpec* s) {
         TrunSpec r = VideoRun({10});
         r.dataOffsetShift = -(1 << 20);
         onlyFragment(s, VideoTraf({r}));
       },
       ParseStatus::kMalformed, "trun: data offset outside the file"},
      {"sample past the end of a whole file",
       [&](FragmentedMovieSpec* s) {
         TrunSpec r = VideoRun({10});
         r.dataOffsetShift = 8;
         onlyFragment(s, VideoTraf({r}));
       },
       ParseStatus::kMalformed, "trun: sample data outside the file"},
      {"count beyond the atom",
       [&](FragmentedMovieSpec* s) {
         TrunSpec r = VideoRun({10});
         r.countLie = 0x10000000;
         onlyFragment(s, VideoTraf({r}));
       },
       ParseStatus::kTruncated, "trun: sample count exceeds atom"},
      {"2^31 samples of default size",
       [&](FragmentedMovieSpec* s) {
         TrafSpec t = VideoTraf({});
         t.tfhdFlags |= kTfhdSize | kTfhdDuration;
         t.defaultDuration = 1;
         TrunSpec r;
         r.flags = kTrunDataOffset;
         r.countLie = 0x80000000u;
         t.runs = {r};
         onlyFragment(s, t);
       },
       ParseStatus::kTooLarge, "trun: over the allocation limit"},
      {"description index",
       [&](FragmentedMovieSpec* s) {
         TrafSpec t = VideoTraf({VideoRun({10})});
         t.tfhdFlags |= kTfhdDescIndex;
         t.descIndex = 2;
         onlyFragment(s, t);
       },
       ParseStatus::kMalformed, "tfhd: sample description index out of range"},
      // A decode time near the end of int64 leaves no room for the
      // composition offsets and durations added to it.
      {"decode time near the end of the time line",
       [&](FragmentedMovieSpec* s) {
         TrunSpec r = VideoRun({10, 11});
         r.flags |= kTrunComposition;
         r.samples[1].compositionOffset = 27000;
         TrafSpec t = VideoTraf({r});
         t.decodeTime = std::numeric_limits<int64_t>::max() - 1000;
         t.tfdtVersion = 1;
         onlyFragment(s, t);
       },
       ParseStatus::kMalformed, "tfdt: decode time out of range"},
      {"sound not in whole frames",
       [&](FragmentedMovieSpec* s) {
         TrafSpec t = PcmTraf({10, 10});
         t.runs[0].samples[1].size = 39;
         onlyFragment(s, t);
       },
       ParseStatus::kMalformed, "trun: sound sample is not whole frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentedMovieSpec spec = TwoTracks();
    c.spoil(&spec);
    MovieModel m;
    const auto r = Parse(BuildFragmentedMovie(spec), &m);
    EXPECT_EQ(r.status, c.status) << r.reason;
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_TRUE(m.tracks.empty());
  }
}

// The open's allocation limit holds across fragments, not only in each.
TEST(Fragments, SamplesOfAllFragmentsShareTheOpensLimit) {
  auto movie = [](uint32_t fragments) {
    FragmentedMovieSpec spec = TwoTracks();
    for (uint32_t k = 0; k < fragments; ++k) {
      TrafSpec t = VideoTraf({});
      t.tfhdFlags |= kTfhdSize | kTfhdDuration | kTfhdFlags;
      t.defaultDuration = 1;
      t.defaultFlags = kSyncSample;
      TrunSpec r;
      r.flags = kTrunDataOffset;
      r.samples.assign(250000, FragmentSample{1, 0, 0, 0});  // zero-byte samples: no data to lay out
      t.runs = {r};
      spec.fragments.push_back(Frag({t}));
    }
    return BuildFragmentedMovie(spec);
  };
  MovieModel m;
  auto r = Parse(movie(4), &m);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_EQ(m.tracks.at(0).samples.Count(), 3u + 1000000);
  r = Parse(movie(12), &m);
  EXPECT_EQ(r.status, ParseStatus::kTooLarge);
  EXPECT_NE(r.reason.find("over the allocation limit"), std::string::npos) << r.reason;
}

}  // namespace
}  // namespace vxqt::test
