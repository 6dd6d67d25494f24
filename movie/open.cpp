// Opening a movie: QuickTime's start, the file, the time base, the track
// loop and the video set-up with its frame bitmap and frame timing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "movie/CQTMovie.h"
#include "movie/QTMovieState.h"
#include "movie/tracks.h"
#include "platform/debug.h"
#include "platform/error_info.h"
#include "platform/strings.h"

struct QTFrameBitmap {
  LONG width = 0;
  LONG height = 0;  // negative: rows top row first
  WORD bitsPerPixel = 0;
  std::unique_ptr<BYTE[]> bits;
};

int CreateFrameBitmap(LONG width, LONG height, HQTBITMAP* bitmap, WORD bitsPerPixel, BYTE** bits) {
  if (bitmap != nullptr) *bitmap = nullptr;
  if (bits != nullptr) *bits = nullptr;
  if (bitmap == nullptr || bits == nullptr) return 0;
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  if (width <= 0 || rows == 0 || bitsPerPixel == 0 || bitsPerPixel % 8 != 0) return 0;
  const int64_t size = static_cast<int64_t>(bitsPerPixel / 8) * rows * width;
  if (size > std::numeric_limits<int32_t>::max()) return 0;
  auto* created = new (std::nothrow) QTFrameBitmap();
  if (created == nullptr) return 0;
  created->bits.reset(new (std::nothrow) BYTE[static_cast<size_t>(size)]());
  if (!created->bits) {
    delete created;
    return 0;
  }
  created->width = width;
  created->height = height;
  created->bitsPerPixel = bitsPerPixel;
  *bitmap = created;
  *bits = created->bits.get();
  return 1;
}

void DeleteFrameBitmap(HQTBITMAP bitmap) { delete bitmap; }

HRESULT CQTMovie::Open(const WCHAR* path) {
  if (path == nullptr) return E_POINTER;
  int length = 0;
  while (length < kQTPathChars && path[length] != 0) ++length;
  if (length >= kQTPathChars) return E_FAIL;  // no room for the terminator

  // Held although no worker streams during a first open: a second open
  // releases the first movie, which a late worker must never see half gone.
  CAutoLock lock(&m_lock);

  // A second open replaces the first movie rather than leaking it and
  // mixing its set-up with the new one; the mix-down choice carries over.
  if (m_bOpenRan) {
    const int32_t downmix = m_pState->m_bStereoDownmix;
    Close();
    ResetState();
    m_pState->m_bStereoDownmix = downmix;
  }
  m_bOpenRan = true;
  std::memcpy(m_pState->m_szFile, path, (static_cast<size_t>(length) + 1) * sizeof(WCHAR));
  return OpenAndAnalyse();
}

HRESULT CQTMovie::OpenAndAnalyse() {
  QTMovieState& s = *m_pState;

  // Without QuickTime nothing below can succeed; say so at once.
  if (InitializeQTML(kInitializeQTMLUseGDIFlag) != noErr) return E_FAIL;
  ++m_qtmlStarts;
  if (EnterMovies() == noErr) m_bMoviesEntered = true;

  // The multibyte form here is UTF-8, which can outgrow 260 bytes: such a
  // path is refused instead of being handed on cut short.
  char path[kQTPathChars];
  if (WideCharToMultiByte(CP_ACP, 0, s.m_szFile, -1, path, kQTPathChars, nullptr, nullptr) == 0) {
    vxqt::platform::SetErrorDescription("the path is 260 bytes or more in UTF-8");
    return E_FAIL;
  }
  NativePathNameToFSSpec(path, &s.m_fileSpec, 0);

  if (OpenMovieFile(&s.m_fileSpec, &s.m_resRefNum, fsRdWrPerm) != noErr &&
      OpenMovieFile(&s.m_fileSpec, &s.m_resRefNum, fsRdPerm) != noErr) {
    s.m_resRefNum = 0;
    return E_FAIL;
  }

  int16_t resId = 0;
  if (NewMovieFromFile(&s.m_movie, s.m_resRefNum, &resId, nullptr, newMovieActive, nullptr) != noErr) {
    char reason[256] = {};
    GetMoviesErrorReason(reason, sizeof reason);
    vxqt::platform::SetErrorDescription(reason);
    s.m_movie = nullptr;
    Close();
    return E_FAIL;
  }

  s.m_timeScale = GetMovieTimeScale(s.m_movie);
  if (s.m_timeScale == 0) s.m_timeScale = 600;
  const TimeValue duration = GetMovieDuration(s.m_movie);
  s.m_duration = duration;
  s.m_stopTime = duration;
  if (GetMoviesError() != noErr) return E_FAIL;

  ApplySoundTrackChoice();
  m_tracks.clear();
  bool anyWithSamples = false;
  for (int32_t index = 1; index <= GetMovieTrackCount(s.m_movie); ++index) {
    Track track = GetMovieIndTrack(s.m_movie, index);
    Media media = GetTrackMedia(track);
    OSType type = 0;
    GetMediaHandlerDescription(media, &type, nullptr, nullptr);
    if (GetMediaSampleDescriptionCount(media) == 0) return E_FAIL;

    Handle description = NewHandle(4);
    if (description == nullptr) return E_FAIL;
    auto descriptionH = reinterpret_cast<SampleDescriptionHandle>(description);
    GetMediaSampleDescription(media, 1, descriptionH);

    // A track none of whose samples lies in the file has nothing to give,
    // and neither has one whose codec cannot be decoded here: such a track
    // makes no pin, and its reason is kept for the host and the debugger.
    // A track that lost samples (cut short, damaged) plays what it has.
    const ComponentResult status = GetTrackStatus(track);
    const bool playable = status == noErr || vxqt::movie::IsLossStatus(status);
    if ((type == VideoMediaType || type == SoundMediaType) && status != couldNotResolveDataRef) anyWithSamples = true;
    if (!NoteTrack(index, track, media, descriptionH, status)) {
      DisposeHandle(description);
      return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    if (type == VideoMediaType) {
      if (!s.m_bVideoReady && playable) SetUpVideo(descriptionH);
    } else if (type == SoundMediaType) {
      if (!s.m_bAudioReady && status != noCodecErr) hr = SetUpSound(track, media, descriptionH);
    }
    // The track loop alone disposes of the description, also for a sound
    // track the converter set-up gives up.
    DisposeHandle(description);
    if (FAILED(hr)) return E_FAIL;
  }
  vxqt::movie::AssignPins(&m_tracks, s.m_bVideoReady != 0, s.m_bAudioReady != 0);
  if (!s.m_bVideoReady && !s.m_bAudioReady) {
    const std::string problems = vxqt::movie::TrackProblems(m_tracks);
    vxqt::platform::SetErrorDescription(!problems.empty() ? problems.c_str()
                                        : anyWithSamples  ? "no video or sound track that can be decoded"
                                                          : "no video or sound track with samples in the file");
  }
  return S_OK;
}

bool CQTMovie::NoteTrack(int32_t index, OpaqueTrack* track, OpaqueMedia* media, SampleDescription** description,
                         int32_t status) {
  vxqt::movie::TrackRecord r;
  r.index = index;
  r.id = GetTrackID(track);
  GetMediaHandlerDescription(media, &r.mediaType, nullptr, nullptr);
  r.enabled = GetTrackEnabled(track) != 0;
  TrackFacts facts{};
  if (GetTrackFacts(track, &facts) == noErr) {
    r.samples = facts.sampleCount;
    r.samplesInFile = facts.samplesInFile;
    r.fileBytes = facts.fileBytes;
    r.bytesNeeded = facts.bytesNeeded;
    r.lastFragmentCut = facts.lastFragmentCut != 0;
    r.language = vxqt::movie::LanguageText(facts.language);
    r.alternateGroup = facts.alternateGroup;
    r.sampleUnit = facts.countsWhat == kTrackCountsSoundFrames    ? "frame"
                   : facts.countsWhat == kTrackCountsSoundPackets ? "packet"
                                                                  : "";
  } else {
    r.language = "und";
  }
  const TimeScale scale = GetMediaTimeScale(media);
  if (scale > 0) {
    // A fragmented movie cut short still tells how long the samples it lost
    // last, as ffprobe counts them.
    const int64_t duration = facts.samplesInFile < facts.sampleCount
                                 ? std::max<int64_t>(GetMediaDuration(media), facts.samplesDuration)
                                 : GetMediaDuration(media);
    auto in100ns = [scale](int64_t t) {
      return static_cast<int64_t>(std::min<__int128>(__int128{t} * 10000000 / scale, INT64_MAX));
    };
    r.duration = in100ns(duration);
    r.samplesSpan = in100ns(facts.samplesDuration - facts.samplesStart);
    r.missingDuration = in100ns(facts.missingDuration);
  }
  const Size size = GetHandleSize(reinterpret_cast<Handle>(description));
  if (size >= 8) r.format = EndianU32_BtoN(reinterpret_cast<const SampleDescription*>(*description)->dataFormat);
  if (r.IsVideo() && size >= static_cast<Size>(sizeof(ImageDescription))) {
    const auto* image = reinterpret_cast<const ImageDescription*>(*description);
    r.width = EndianS16_BtoN(image->width);
    r.height = EndianS16_BtoN(image->height);
  } else if (r.IsSound() && size >= static_cast<Size>(sizeof(SoundDescription))) {
    const auto* sound = reinterpret_cast<const SoundDescription*>(*description);
    const UnsignedFixed fixedRate = EndianU32_BtoN(sound->sampleRate);
    r.sampleRate = static_cast<int32_t>(fixedRate >> 16);
    r.channels = EndianS16_BtoN(sound->numChannels);
    // Version 2 keeps the rate and channels in fields of its own (the old
    // ones then hold 65536 and 3).
    if (EndianS16_BtoN(sound->version) == 2 && size >= static_cast<Size>(sizeof(SoundDescriptionV2))) {
      SoundDescriptionV2 v2;
      std::memcpy(&v2, *description, sizeof v2);
      const double rate = EndianF64_BtoN(v2.audioSampleRate);
      const uint32_t channels = EndianU32_BtoN(v2.numAudioChannels);
      r.sampleRate = rate >= 1 && rate <= INT32_MAX ? static_cast<int32_t>(std::lround(rate)) : 0;
      r.channels = channels <= INT32_MAX ? static_cast<int32_t>(channels) : 0;
    } else if (scale > 0xFFFF && scale < 10000000 && fixedRate == static_cast<UnsignedFixed>(scale & 0xFFFF) << 16) {
      // A rate of 65536 Hz or more cut to its low 16 bits, as the engine
      // reads it: the media's time scale is the rate.
      r.sampleRate = static_cast<int32_t>(scale);
    }
  }
  if (status == couldNotResolveDataRef) {
    r.problem = "none of its samples is in the file";
  } else if (vxqt::movie::IsLossStatus(status)) {
    char reason[256] = {};
    GetMoviesErrorReason(reason, sizeof reason);
    r.loss = reason;
  } else if (status != noErr) {
    char reason[256] = {};
    GetMoviesErrorReason(reason, sizeof reason);
    r.problem = reason[0] ? reason : "it cannot be decoded";
    r.undecodable = true;
  }
  if (!r.problem.empty() && (r.IsVideo() || r.IsSound()))
    OutputDebugStringA((r.Name() + ": " + r.problem + "\n").c_str());
  if (!r.loss.empty() && (r.IsVideo() || r.IsSound())) OutputDebugStringA((r.Name() + ": " + r.loss + "\n").c_str());
  try {
    m_tracks.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

namespace {

// The next video sample after `time` in any video media, -1 past the end.
TimeValue NextVideoTime(Movie movie, TimeValue time, Fixed rate) {
  const OSType video = VideoMediaType;
  TimeValue next = -1;
  GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &video, time, rate, &next, nullptr);
  return next;
}

constexpr int kTimedIntervals = 10;
constexpr Fixed kForwardRate = 1;  // the smallest positive 16.16 rate

// Average frame duration in 100 ns from the first ten intervals between
// video samples. A shorter movie is measured over the intervals it has; with
// none, its last frame's span up to the duration stands in (as frame
// production stamps that frame).
int32_t MeasureAvgFrameTime(Movie movie, TimeScale scale, int64_t duration) {
  const TimeValue first = NextVideoTime(movie, 0, kForwardRate);
  int64_t sum = 0;
  int intervals = 0;
  TimeValue previous = first;
  if (first >= 0) {
    for (int i = 0; i < kTimedIntervals; ++i) {
      const TimeValue next = NextVideoTime(movie, previous, kForwardRate);
      if (next < 0 || next <= previous) break;
      sum += static_cast<int32_t>(next - previous);
      previous = next;
      ++intervals;
    }
  }
  int64_t average = 0;
  if (intervals > 0) {
    average = (sum + intervals / 2) / intervals;
  } else {
    average = first >= 0 ? duration - first : duration;
    if (average < 0) average = 0;
  }
  return static_cast<int32_t>((average * 10000000 + scale / 2) / scale);
}

}  // namespace

void CQTMovie::SetUpVideo(SampleDescription** description) {
  QTMovieState& s = *m_pState;
  if (description == nullptr || *description == nullptr ||
      GetHandleSize(reinterpret_cast<Handle>(description)) < static_cast<Size>(sizeof(ImageDescription))) {
    return;  // no usable image description: not a video track for us
  }
  const auto* image = reinterpret_cast<const ImageDescription*>(*description);

  Rect box{};
  GetMovieBox(s.m_movie, &box);
  const int32_t width = (box.right != 0 && box.right > box.left) ? box.right - box.left : EndianS16_BtoN(image->width);
  const int32_t height =
      (box.bottom != 0 && box.bottom > box.top) ? box.bottom - box.top : EndianS16_BtoN(image->height);
  // A frame without pixels, or one whose size does not fit a sample's
  // 32-bit length, is refused as video rather than divided by or overrun.
  if (width <= 0 || height <= 0) return;
  const int64_t rowBytes = ((32 * static_cast<int64_t>(width) + 31) / 32) * 4;
  if (rowBytes * height > std::numeric_limits<int32_t>::max()) return;

  s.m_width = width;
  s.m_height = height;
  s.m_bitDepth = 32;
  s.m_imageSize = static_cast<uint32_t>(rowBytes * height);
  s.m_stride = s.m_imageSize / static_cast<uint32_t>(s.m_height);
  s.m_avgFrameTime = MeasureAvgFrameTime(s.m_movie, s.m_timeScale, s.m_duration);

  // Without pixels to draw into and copy from there is no video to give.
  if (!CreateFrameBitmap(s.m_width, -s.m_height, &s.m_hBitmap, static_cast<WORD>(s.m_bitDepth), &s.m_pBits)) return;
  // The world spans the movie box only when the box is the frame: a box
  // that gave up its width or height to the description (empty, mirrored,
  // inverted) would make a world that draws nothing, or more rows than the
  // bitmap has; the frame's own rectangle serves then.
  Rect bounds = box;
  if (box.right - box.left != s.m_width || box.bottom - box.top != s.m_height) {
    bounds = Rect{0, 0, static_cast<int16_t>(s.m_height), static_cast<int16_t>(s.m_width)};
  }
  s.m_worldBounds = bounds;
  NewGWorldFromPtr(&s.m_gworld, k32BGRAPixelFormat, &bounds, nullptr, nullptr, 0, reinterpret_cast<Ptr>(s.m_pBits),
                   s.m_width * 4);
  SetMovieGWorld(s.m_movie, s.m_gworld, GetGWorldDevice(s.m_gworld));
  s.m_bVideoReady = 1;
}
