// vxqt play: builds the graph with the video and audio renderers on the
// filter's pins, makes the audio renderer the graph's clock and runs it,
// serving the window, the keys and the status line on this thread.
//
// A seek or a rate change is made as a player makes it: pause the graph,
// set the rate and the position through the filter's IMediaSeeking, start
// stream time again at 0 (the filter stamps the new segment from 0), run.
// The video renderer shows the new segment's first frame as soon as it is
// decoded, paused or not; a run waits only for a frame to spare and the
// sound device's next buffer.
//
// A change of sound track (`a`) opens the movie again in a new source filter
// told which track of the alternate group to play, puts it in the old one's
// place, and goes on from where playback was, paused or not.
//
// The loop sleeps in SDL's event wait, which a key, the window or a frame
// arriving at the renderer ends, so it acts on each at once.
#include "host/tool/play.h"

#include <SDL.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dshow/guids.h"
#include "host/files/wav_writer.h"
#include "host/graph/graph.h"
#include "host/play/audio_renderer.h"
#include "host/play/key_input.h"
#include "host/play/presentation_log.h"
#include "host/play/video_renderer.h"
#include "host/play/video_window.h"
#include "host/tool/tool.h"

namespace vxqt::host::tool {

const char* const kPlayUsage =
    "       vxqt play FILE [--start SEC] [--stop SEC] [--rate R] [--loop N] [--volume 0..1]\n"
    "                      [--fullscreen] [--no-downmix] [--log OUT.tsv] [--no-video] [--no-audio]\n"
    "                      [--module PATH]\n";

namespace {

const char* const kPlayHelp =
    "\n"
    "  --start SEC, --stop SEC  play from, and up to, these movie times\n"
    "  --rate R                 0.5 to 2 (the sound's pitch follows)\n"
    "  --loop N                 play N times, from --start each time (0: until stopped)\n"
    "  --volume V               the sound's scale, 0 to 1\n"
    "  --fullscreen             start full screen\n"
    "  --no-downmix             the movie's own channels, not stereo\n"
    "  --log OUT.tsv            what was presented and when, and each key acted on\n"
    "  --no-video, --no-audio   leave one out\n"
    "  --module PATH            load the filter from PATH, not the registry\n"
    "\n"
    "keys (in the window or on the terminal):\n"
    "  space, p       pause / resume          s, .      one frame on (while paused)\n"
    "  left, right    seek 5 s back / on      down, up  seek 60 s back / on\n"
    "  +, -           rate up / down 0.25     9, 0      volume down / up\n"
    "  m              mute / unmute           f         full screen (or a double click)\n"
    "  a              next sound track of the alternate group\n"
    "  q, Esc         stop\n";

constexpr double kMinRate = 0.5, kMaxRate = 2.0, kRateStep = 0.25;
constexpr REFERENCE_TIME kSecond = 10000000;
constexpr auto kStepWait = std::chrono::seconds(2);
constexpr auto kPrerollWait = std::chrono::seconds(3);
// Stream time moves this long after a run without sound: enough for the
// renderers to be told.
constexpr REFERENCE_TIME kVideoRunLatency = 2 * 10000;
// A resume goes on from the next frame when it is due within this.
constexpr REFERENCE_TIME kResumeSkip = 100 * 10000;
// Volume keys step by this many decibels; below the least step is silence.
constexpr double kVolumeStepDb = 0.75, kLeastVolume = 1.0 / 128;
constexpr auto kStatusEvery = std::chrono::milliseconds(200);

std::atomic<bool> g_interrupted{false};
void OnInterrupt(int) { g_interrupted = true; }

struct PlayOptions {
  Options base;  // file, module, start, stop, rate, no-downmix, log
  double volume = 1.0;
  bool noVideo = false, noAudio = false;
  bool fullScreen = false;
  int loops = 1;  // plays of the movie; 0 for ever
};

bool ParsePlay(int argc, char** argv, PlayOptions* p, std::string* error, bool* help) {
  *help = false;
  p->base.command = "play";
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i], value;
    bool inline_ = false;
    if (arg.rfind("--", 0) == 0) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        inline_ = true;
      }
    }
    auto take = [&](std::string* out) {
      if (inline_) {
        *out = value;
      } else if (i + 1 < argc) {
        *out = argv[++i];
      } else {
        *error = arg + " needs a value";
        return false;
      }
      return true;
    };
    auto number = [&](double* out) {
      std::string v;
      if (!take(&v)) return false;
      char* end = nullptr;
      *out = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !std::isfinite(*out) || std::fabs(*out) > 9.0e11) {
        *error = arg + ": '" + v + "' is not a number";
        return false;
      }
      return true;
    };
    auto flag = [&](bool* out) {
      if (inline_) {
        *error = arg + " takes no value";
        return false;
      }
      *out = true;
      return true;
    };
    double d = 0;
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    } else if (arg == "--start" || arg == "--stop") {
      if (!number(&d)) return false;
      if (d < 0) {
        *error = arg + " cannot be before the movie's start (0)";
        return false;
      }
      (arg == "--start" ? p->base.start : p->base.stop) = static_cast<REFERENCE_TIME>(std::llround(d * 1e7));
    } else if (arg == "--loop") {
      if (!number(&d)) return false;
      if (d < 0 || d != std::floor(d) || d > 1e9) {
        *error = "--loop: give a whole number of plays (0 for ever)";
        return false;
      }
      p->loops = static_cast<int>(d);
    } else if (arg == "--rate") {
      if (!number(&d)) return false;
      if (d < kMinRate || d > kMaxRate) {
        *error = "--rate: " + std::to_string(d) + " is not between 0.5 and 2";
        return false;
      }
      p->base.rate = d;
    } else if (arg == "--volume") {
      if (!number(&d)) return false;
      if (d < 0 || d > 1) {
        *error = "--volume: give a number from 0 to 1";
        return false;
      }
      p->volume = d;
    } else if (arg == "--log" || arg == "--module") {
      std::string* target = arg == "--log" ? &p->base.log : &p->base.module;
      if (!take(target)) return false;
      if (target->empty()) {
        *error = arg + " needs a path";
        return false;
      }
    } else if (arg == "--no-downmix") {
      if (!flag(&p->base.noDownmix)) return false;
    } else if (arg == "--no-video") {
      if (!flag(&p->noVideo)) return false;
    } else if (arg == "--no-audio") {
      if (!flag(&p->noAudio)) return false;
    } else if (arg == "--fullscreen") {
      if (!flag(&p->fullScreen)) return false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option '" + arg + "' for play";
      return false;
    } else if (p->base.file.empty()) {
      p->base.file = arg;
    } else {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
  }
  if (p->base.file.empty()) {
    *error = "play needs a FILE";
    return false;
  }
  if (p->noVideo && p->noAudio) {
    *error = "--no-video and --no-audio leave nothing to play";
    return false;
  }
  if (p->base.stop && *p->base.stop <= p->base.start.value_or(0)) {
    *error = "--stop " + SecondsText(*p->base.stop, 3) + " is not after --start " +
             SecondsText(p->base.start.value_or(0), 3);
    return false;
  }
  return true;
}

GUID MajorTypeOf(IPin* pin) {
  AM_MEDIA_TYPE mt{};
  if (!FirstMediaType(pin, &mt)) return GUID_NULL;
  GUID major = mt.majortype;
  FreeMediaTypeFields(&mt);
  return major;
}

std::optional<Key> KeyOf(const SDL_Keysym& k) {
  switch (k.sym) {
    case SDLK_SPACE:
    case SDLK_p: return Key::kPause;
    case SDLK_LEFT: return Key::kLeft;
    case SDLK_RIGHT: return Key::kRight;
    case SDLK_UP: return Key::kUp;
    case SDLK_DOWN: return Key::kDown;
    case SDLK_PERIOD:
    case SDLK_s: return Key::kStep;
    case SDLK_m: return Key::kMute;
    case SDLK_9:
    case SDLK_KP_DIVIDE: return Key::kVolumeDown;
    case SDLK_0:
    case SDLK_KP_MULTIPLY: return Key::kVolumeUp;
    case SDLK_f: return Key::kFullScreen;
    case SDLK_a: return Key::kSoundTrack;
    case SDLK_PLUS: case SDLK_EQUALS: case SDLK_KP_PLUS: return Key::kFaster;
    case SDLK_MINUS: case SDLK_KP_MINUS: return Key::kSlower;
    case SDLK_q: case SDLK_ESCAPE: return Key::kQuit;
    default: return std::nullopt;
  }
}

// The source's first video and first audio output pins.
void SourcePins(IBaseFilter* source, ComPtr<IPin>* videoPin, ComPtr<IPin>* audioPin) {
  for (ComPtr<IPin>& pin : PinsOf(source)) {
    PIN_DIRECTION dir{};
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
    const GUID major = MajorTypeOf(pin.Get());
    if (major == MEDIATYPE_Video && !*videoPin) *videoPin = std::move(pin);
    else if (major == MEDIATYPE_Audio && !*audioPin) *audioPin = std::move(pin);
  }
}

// The sound tracks `a` goes through: those of the alternate group whose
// track the audio pin plays, in the movie's order, when the group has two
// or more that can play; *playing gets the one playing. Empty otherwise.
std::vector<int32_t> AlternateSoundTracks(IBaseFilter* source, int32_t* playing) {
  const std::vector<TrackFields> tracks = TracksOf(source);
  for (const TrackFields& p : tracks) {
    const std::string group = p.Get("alternate_group");
    if (p.Get("kind") != "sound" || p.Get("pin") != "Audio Output" || group.empty() || group == "0") continue;
    std::vector<int32_t> ids;
    for (const TrackFields& t : tracks)
      if (t.Get("kind") == "sound" && t.Get("status") == "ok" && t.Get("alternate_group") == group)
        ids.push_back(std::atoi(t.Get("id").c_str()));
    if (ids.size() < 2) continue;
    *playing = std::atoi(p.Get("id").c_str());
    return ids;
  }
  *playing = 0;
  return {};
}

// Whether SDL can open a sound device at all (what the renderer opens later
// takes the stream's own format, which SDL converts to the device's).
bool SoundDeviceOpens(std::string* error) {
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    *error = SDL_GetError();
    return false;
  }
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 960;
  want.callback = [](void*, Uint8* out, int bytes) { std::memset(out, 0, static_cast<size_t>(bytes)); };
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (!device) {
    *error = SDL_GetError();
    return false;
  }
  SDL_CloseAudioDevice(device);
  return true;
}

// The playback session: the graph, its renderers and what the controls do.
class Player {
 public:
  Player(const PlayOptions& o, FilterGraph* graph, ComPtr<IBaseFilter> source, ComPtr<IMediaSeeking> seeking,
         REFERENCE_TIME duration, VideoRenderer* video, AudioRenderer* audio, VideoWindow* window, PresentationLog* log,
         const MovieFileWatch* watch)
      : m_o(o), m_graph(graph), m_source(std::move(source)), m_seeking(std::move(seeking)), m_duration(duration),
        m_video(video), m_audio(audio), m_window(window), m_log(log), m_watch(watch), m_start(o.base.start.value_or(0)),
        m_rate(o.base.rate.value_or(1.0)), m_loopsLeft(o.loops - 1) {
    if (m_audio) m_alternates = AlternateSoundTracks(m_source.Get(), &m_soundTrack);
  }

  // Runs until the movie ends or the user stops. The exit code.
  int Play();

 private:
  bool Handle(Key key);  // false to stop
  bool HandleEvent(const SDL_Event& e);  // false to stop
  void TogglePause();
  void ChangeVolume(int direction);
  void ToggleMute();
  void ToggleFullScreen();
  // Plays the next sound track of the alternate group, from where playback
  // is; false (the error said) when the graph could not be rebuilt.
  bool NextSoundTrack();
  // At the end: plays again from the start when loops are left. False when
  // playback is over.
  bool LoopAgain();
  // Logs `event` with the position, or with `stamp` when given.
  void SeekTo(REFERENCE_TIME target, const char* event, std::optional<REFERENCE_TIME> stamp = std::nullopt);
  void Step();
  void ChangeRate(double delta);
  // Movie time now, from the stream time and the segment.
  REFERENCE_TIME Position();
  // Where playback ends: the stop position, or the movie's end.
  REFERENCE_TIME End() const { return std::min(m_duration, m_o.base.stop.value_or(m_duration)); }
  void Control(const char* event, REFERENCE_TIME stamp);
  // Runs the paused graph once the renderers have their first samples, as
  // a player waits for its renderers after a pause or a seek.
  HRESULT RunWhenPrerolled();
  void ShowStatus(bool force);
  void ClearStatus();

  const PlayOptions& m_o;
  FilterGraph* m_graph;
  ComPtr<IBaseFilter> m_source;  // replaced by a change of sound track
  ComPtr<IMediaSeeking> m_seeking;
  const REFERENCE_TIME m_duration;
  VideoRenderer* m_video;   // null without video
  AudioRenderer* m_audio;   // null without sound
  VideoWindow* m_window;    // null without video
  PresentationLog* m_log;
  const MovieFileWatch* m_watch;
  REFERENCE_TIME m_start;  // the segment's start: movie time of stream time 0
  double m_rate;
  int m_loopsLeft;  // negative: for ever
  std::vector<int32_t> m_alternates;  // the sound tracks `a` goes through; empty without a group
  int32_t m_soundTrack = 0;           // the one of them playing
  int m_rc = kExitOk;                 // a failure that ended playback
  bool m_statusShown = false;
  std::chrono::steady_clock::time_point m_lastStatus{};
  double m_maxOffsetMs = 0;
};

void Player::Control(const char* event, REFERENCE_TIME stamp) {
  m_log->Append({event, stamp, m_graph->StreamTime(), [this] {
                   ComPtr<IReferenceClock> clock(m_graph->Clock());
                   REFERENCE_TIME t = 0;
                   clock->GetTime(&t);
                   return t;
                 }(),
                 ReferenceClock::Now(), Position()});
}

REFERENCE_TIME Player::Position() {
  const REFERENCE_TIME stream = std::max<REFERENCE_TIME>(m_graph->StreamTime(), 0);
  return std::clamp<REFERENCE_TIME>(m_start + static_cast<REFERENCE_TIME>(double(stream) * m_rate), 0, End());
}

HRESULT Player::RunWhenPrerolled() {
  const auto until = std::chrono::steady_clock::now() + kPrerollWait;
  auto ready = [this] { return (!m_video || m_video->Prerolled()) && (!m_audio || m_audio->Prerolled()); };
  // The first frame of a seek goes on the screen while the rest come (and
  // before the run when they are all there already).
  for (;;) {
    if (m_video) m_video->Service(m_window);
    if (ready() || std::chrono::steady_clock::now() >= until) break;
    if (m_video) {
      m_video->WaitForFrame(std::chrono::milliseconds(2));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Stream time starts with the sound device's next buffer, so the sound
  // starts whole and no later than it must.
  m_graph->SetRunLatency(m_audio ? m_audio->UntilNextBuffer() : kVideoRunLatency);
  return m_graph->Run();
}

void Player::TogglePause() {
  if (m_graph->State() == State_Running) {
    m_graph->Pause();
    Control("pause", 0);
    return;
  }
  // The frame on the screen has been seen for as long as the pause lasted:
  // playback goes on with the next one, at once, the sound from there too.
  REFERENCE_TIME next = 0;
  const REFERENCE_TIME paused = m_graph->StreamTime();
  if (m_video && m_video->NextStamp(&next) && next > paused && next - paused <= kResumeSkip)
    m_graph->SetPausedStreamTime(next);
  Control("run", 0);
  RunWhenPrerolled();
}

void Player::ChangeVolume(int direction) {
  if (!m_audio) return;
  // Steps of equal loudness, as a volume knob's, from silence to full.
  const double now = m_audio->Volume();
  double v = now > 0 ? now * std::pow(10.0, direction * kVolumeStepDb / 20) : direction > 0 ? kLeastVolume : 0;
  if (v < kLeastVolume) v = 0;
  v = std::min(v, 1.0);
  m_audio->SetVolume(v);
  Control("volume", static_cast<REFERENCE_TIME>(std::lround(m_audio->Volume() * 1000)));
}

void Player::ToggleMute() {
  if (!m_audio) return;
  m_audio->SetMuted(!m_audio->Muted());
  Control("mute", m_audio->Muted() ? 1 : 0);
}

void Player::ToggleFullScreen() {
  if (!m_window) return;
  if (m_window->SetFullScreen(!m_window->FullScreen())) Control("fullscreen", m_window->FullScreen() ? 1 : 0);
}

bool Player::NextSoundTrack() {
  if (m_alternates.size() < 2) {
    Control("track", 0);
    return true;
  }
  auto at = std::find(m_alternates.begin(), m_alternates.end(), m_soundTrack);
  const int32_t next = at == m_alternates.end() || at + 1 == m_alternates.end() ? m_alternates.front() : *(at + 1);
  const REFERENCE_TIME position = Position();
  const bool running = m_graph->State() == State_Running;
  // The new source is opened first: when it cannot be, playback goes on
  // with the old one.
  Options o = m_o.base;
  o.soundTrack = next;
  ComPtr<IBaseFilter> source;
  ComPtr<IMediaSeeking> seeking;
  if (OpenSource(o, &source) != kExitOk || FAILED(source.As(IID_IMediaSeeking, &seeking)) || !seeking) {
    ClearStatus();
    Warn("cannot change to sound track " + std::to_string(next) + "; it plays on with track " +
         std::to_string(m_soundTrack));
    Control("track", 0);
    return true;
  }
  ComPtr<IPin> videoPin, audioPin;
  SourcePins(source.Get(), &videoPin, &audioPin);
  m_graph->Stop();
  NoteLosses(m_source.Get());  // what the track played so far lost
  m_graph->RemoveFilter(m_source.Get());
  HRESULT hr = m_graph->AddFilter(source.Get(), u"source");
  if (SUCCEEDED(hr) && m_video) hr = videoPin ? m_graph->Connect(videoPin.Get(), m_video->InputPin()) : VFW_E_NOT_FOUND;
  if (SUCCEEDED(hr) && m_audio) hr = audioPin ? m_graph->Connect(audioPin.Get(), m_audio->InputPin()) : VFW_E_NOT_FOUND;
  if (SUCCEEDED(hr) && m_rate != 1.0) hr = seeking->SetRate(m_rate) == S_OK ? S_OK : E_INVALIDARG;
  if (SUCCEEDED(hr)) {
    REFERENCE_TIME start = position, stop = End();
    hr = seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop,
                               m_o.base.stop ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning);
  }
  m_source = std::move(source);
  m_seeking = std::move(seeking);
  if (FAILED(hr)) {
    ClearStatus();
    m_rc = Fail("cannot play sound track " + std::to_string(next) + " of", m_o.base.file, hr);
    return false;
  }
  m_soundTrack = next;
  m_start = position;
  hr = m_graph->Pause();
  Control("track", next);
  if (SUCCEEDED(hr) && running) hr = RunWhenPrerolled();
  if (FAILED(hr)) {
    ClearStatus();
    m_rc = Fail("cannot run", m_o.base.file, hr);
    return false;
  }
  return true;
}

bool Player::LoopAgain() {
  if (m_loopsLeft == 0) return false;
  if (m_loopsLeft > 0) --m_loopsLeft;
  SeekTo(m_o.base.start.value_or(0), "loop");
  return true;
}

void Player::SeekTo(REFERENCE_TIME target, const char* event, std::optional<REFERENCE_TIME> stamp) {
  const bool running = m_graph->State() == State_Running;
  m_graph->Pause();
  REFERENCE_TIME t = std::clamp<REFERENCE_TIME>(target, 0, End());
  HRESULT hr = m_seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  if (SUCCEEDED(hr)) {
    m_start = t;
    m_graph->RestartStreamTime();
  } else {
    ClearStatus();
    Fail("cannot seek in", m_o.base.file, hr);
  }
  Control(event, stamp.value_or(t));
  if (running) RunWhenPrerolled();
}

void Player::Step() {
  if (!m_video) return;
  if (m_graph->State() == State_Running) {
    TogglePause();
    return;
  }
  REFERENCE_TIME stamp = 0;
  if (m_video->Step(m_window, kStepWait, &stamp)) m_graph->SetPausedStreamTime(stamp);
}

void Player::ChangeRate(double delta) {
  const double rate = std::clamp(m_rate + delta, kMinRate, kMaxRate);
  if (rate == m_rate) return;
  const REFERENCE_TIME position = Position();
  const bool running = m_graph->State() == State_Running;
  m_graph->Pause();
  HRESULT hr = m_seeking->SetRate(rate);
  if (hr == S_OK) m_rate = rate;
  // The filter measures stamps from the segment's start at the new rate:
  // the position is set again so they start from 0 where the movie is.
  SeekTo(position, "rate", static_cast<REFERENCE_TIME>(std::lround(m_rate * 1000)));
  if (running) RunWhenPrerolled();
}

bool Player::Handle(Key key) {
  switch (key) {
    case Key::kPause: TogglePause(); break;
    case Key::kLeft: SeekTo(Position() - 5 * kSecond, "seek"); break;
    case Key::kRight: SeekTo(Position() + 5 * kSecond, "seek"); break;
    case Key::kDown: SeekTo(Position() - 60 * kSecond, "seek"); break;
    case Key::kUp: SeekTo(Position() + 60 * kSecond, "seek"); break;
    case Key::kStep: Step(); break;
    case Key::kFaster: ChangeRate(kRateStep); break;
    case Key::kSlower: ChangeRate(-kRateStep); break;
    case Key::kMute: ToggleMute(); break;
    case Key::kVolumeDown: ChangeVolume(-1); break;
    case Key::kVolumeUp: ChangeVolume(1); break;
    case Key::kFullScreen: ToggleFullScreen(); break;
    case Key::kSoundTrack:
      if (!NextSoundTrack()) return false;
      break;
    case Key::kQuit: return false;
  }
  ShowStatus(true);
  return true;
}

bool Player::HandleEvent(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT: return false;
    case SDL_KEYDOWN:
      if (auto k = KeyOf(e.key.keysym)) return Handle(*k);
      return true;
    case SDL_MOUSEBUTTONDOWN:
      if (e.button.button == SDL_BUTTON_LEFT && e.button.clicks == 2) ToggleFullScreen();
      return true;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
        m_window->Redraw();
      return true;
    default: return true;  // a frame's arrival, which only wakes the loop
  }
}

void Player::ShowStatus(bool force) {
  const auto now = std::chrono::steady_clock::now();
  const bool hasBoth = m_video && m_audio && m_video->Presented() > 0;
  double offsetMs = 0;
  if (hasBoth) {
    offsetMs = double(m_video->LastLateness() - m_audio->LastLateness()) / 10000.0;
    m_maxOffsetMs = std::max(m_maxOffsetMs, std::fabs(offsetMs));
  }
  if (!isatty(2) || (!force && now - m_lastStatus < kStatusEvery)) return;
  m_lastStatus = now;
  char offset[32] = "";
  if (hasBoth) std::snprintf(offset, sizeof offset, "  A-V %+.0f ms", offsetMs);
  char track[32] = "";
  if (m_alternates.size() >= 2) std::snprintf(track, sizeof track, "  track %d", static_cast<int>(m_soundTrack));
  char volume[32] = "";
  if (m_audio && m_audio->Muted())
    std::snprintf(volume, sizeof volume, "  muted");
  else if (m_audio && m_audio->Volume() < 1)
    std::snprintf(volume, sizeof volume, "  vol %.0f%%", m_audio->Volume() * 100);
  std::fprintf(stderr, "\r\033[K%s / %s s  rate %.2f  dropped %llu%s%s%s%s", SecondsText(Position(), 2).c_str(),
               SecondsText(m_duration, 2).c_str(), m_rate,
               static_cast<unsigned long long>(m_video ? m_video->Dropped() : 0), offset, track, volume,
               m_graph->State() == State_Paused ? "  paused" : "");
  std::fflush(stderr);
  m_statusShown = true;
}

void Player::ClearStatus() {
  if (m_statusShown) std::fprintf(stderr, "\r\033[K");
  m_statusShown = false;
}

int Player::Play() {
  KeyInput keys;
  const auto began = std::chrono::steady_clock::now();
  HRESULT hr = m_graph->Pause();
  if (SUCCEEDED(hr)) hr = RunWhenPrerolled();
  if (FAILED(hr)) {
    if (m_audio && !m_audio->DeviceError().empty())
      return Fail("cannot play the sound (" + m_audio->DeviceError() + ") of", m_o.base.file, hr);
    return Fail("cannot run", m_o.base.file, hr);
  }
  int rc = kExitOk;
  bool going = true;
  while (going && rc == kExitOk && m_rc == kExitOk) {
    if (g_interrupted) break;
    if (m_window) {
      SDL_Event e;
      while (going && SDL_PollEvent(&e)) going = HandleEvent(e);
    }
    for (Key k : keys.Poll())
      if (going) going = Handle(k);
    if (!going) break;

    GraphEvent ev;
    bool complete = false;
    while (m_graph->GetEvent(&ev, std::chrono::milliseconds(0)) == S_OK) {
      if (ev.code == EC_COMPLETE) complete = true;
      if (ev.code == EC_ERRORABORT || ev.code == EC_USERABORT || ev.code == EC_STREAM_ERROR_STOPPED) {
        ClearStatus();
        rc = Fail("playback failed for", m_o.base.file, static_cast<HRESULT>(ev.param1),
                  StreamFailureReason(m_source.Get(), *m_watch));
      }
    }
    if (complete && !LoopAgain()) break;

    std::chrono::milliseconds wait(10);
    if (m_video) wait = std::min(wait, m_video->Service(m_window));
    ShowStatus(false);
    if (m_window) {
      SDL_Event e;
      if (SDL_WaitEventTimeout(&e, static_cast<int>(wait.count()))) going = HandleEvent(e);
    } else if (m_video) {
      m_video->WaitForFrame(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  ClearStatus();
  m_graph->Stop();
  if (rc == kExitOk) rc = m_rc;
  // As decode does: a cut the streams did not run into may still have
  // changed what was played, and what the tracks lost is said at the end.
  if (std::string cut = m_watch->CutShort(); rc == kExitOk && !cut.empty())
    rc = Fail("playback failed for", m_o.base.file, kMovieCutShort, cut);
  if (rc == kExitOk) NoteLosses(m_source.Get());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("file          %s\n", m_o.base.file.c_str());
  if (m_video) {
    std::printf("frames shown  %llu\n", static_cast<unsigned long long>(m_video->Presented()));
    std::printf("dropped       %llu\n", static_cast<unsigned long long>(m_video->Dropped()));
  }
  if (m_audio) std::printf("sound played  %.3f s\n", m_audio->SecondsPlayed());
  if (m_video && m_audio) std::printf("largest A-V   %.1f ms\n", m_maxOffsetMs);
  std::printf("wall time     %.3f s\n", wall);
  return rc;
}

}  // namespace

int RunPlayCommand(int argc, char** argv) {
  PlayOptions o;
  std::string error;
  bool help = false;
  if (!ParsePlay(argc, argv, &o, &error, &help)) {
    std::fprintf(stderr, "vxqt: %s\nusage:\n%s", error.c_str(), kPlayUsage);
    return kExitUsage;
  }
  if (help) {
    std::printf("usage:\n%s%s", kPlayUsage, kPlayHelp);
    return kExitOk;
  }
  ComPtr<IBaseFilter> source;
  if (int rc = OpenSource(o.base, &source); rc != kExitOk) return rc;
  const MovieFileWatch watch(o.base.file);
  // The log is written under a temporary name and renamed into place at the
  // end; never over the movie, the module or the registry.
  const ProtectedFiles inputs = InputFiles(o.base);
  PendingOutput logFile;
  if (!o.base.log.empty()) {
    std::string why;
    if (HRESULT hr = logFile.Prepare(o.base.log, inputs, &why); FAILED(hr)) {
      if (why.find("; it is not written") == std::string::npos) return Fail("cannot write", o.base.log, hr, why);
      Warn("--log " + why);
      return kExitUsage;
    }
  }
  ComPtr<FilterGraph> graph = FilterGraph::Create();
  if (!graph) return Fail("cannot build a graph for", o.base.file, E_OUTOFMEMORY);
  HRESULT hr = graph->AddFilter(source.Get(), u"source");
  if (FAILED(hr)) return Fail("cannot add the source filter of", o.base.file, hr);

  ComPtr<IPin> videoPin, audioPin;
  SourcePins(source.Get(), &videoPin, &audioPin);
  if (o.noVideo) videoPin = ComPtr<IPin>();
  if (o.noAudio) audioPin = ComPtr<IPin>();
  if (audioPin && !SoundDeviceOpens(&error)) {
    // As a player does without a sound card: the picture alone, on the
    // system clock.
    Warn("cannot open a sound device (" + error + "): playing without sound (SDL_AUDIODRIVER=dummy plays it nowhere)");
    audioPin = ComPtr<IPin>();
  }
  if (!videoPin && !audioPin) return Fail("nothing to play in", o.base.file, VFW_E_NOT_FOUND);

  auto log = std::make_shared<PresentationLog>();
  ComPtr<VideoRenderer> video;
  ComPtr<AudioRenderer> audio;
  if (videoPin) {
    video = VideoRenderer::Create(log);
    if (!video) return Fail("cannot make a video renderer for", o.base.file, E_OUTOFMEMORY);
    hr = graph->AddFilter(video.Get(), u"video renderer");
    if (SUCCEEDED(hr)) hr = graph->Connect(videoPin.Get(), video->InputPin());
    if (FAILED(hr)) return Fail("cannot connect the video of", o.base.file, hr);
  }
  if (audioPin) {
    audio = AudioRenderer::Create(o.volume, log);
    if (!audio) return Fail("cannot make an audio renderer for", o.base.file, E_OUTOFMEMORY);
    hr = graph->AddFilter(audio.Get(), u"audio renderer");
    if (SUCCEEDED(hr)) hr = graph->Connect(audioPin.Get(), audio->InputPin());
    if (FAILED(hr)) return Fail("cannot connect the sound of", o.base.file, hr);
    // Video follows sound: the device's clock is the graph's.
    ComPtr<IReferenceClock> clock(audio->Clock());
    hr = graph->SetSyncSource(clock.Get());
    if (FAILED(hr)) return Fail("cannot use the sound's clock for", o.base.file, hr);
  }

  ComPtr<IMediaSeeking> seeking;
  source.As(IID_IMediaSeeking, &seeking);
  if (!seeking) return Fail("cannot position", o.base.file, E_NOINTERFACE);
  REFERENCE_TIME duration = 0;
  seeking->GetDuration(&duration);
  if (o.base.start && *o.base.start >= duration) {
    std::fprintf(stderr, "vxqt: --start %s s is past the end of the movie (%s s)\n",
                 SecondsText(*o.base.start, 3).c_str(), SecondsText(duration, 3).c_str());
    return kExitUsage;
  }
  if (o.base.start || o.base.stop) {
    REFERENCE_TIME start = o.base.start.value_or(0), stop = std::min(o.base.stop.value_or(duration), duration);
    hr = seeking->SetPositions(&start, o.base.start ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning, &stop,
                               o.base.stop ? AM_SEEKING_AbsolutePositioning : AM_SEEKING_NoPositioning);
    if (FAILED(hr))
      return Fail("cannot play from " + SecondsText(start, 3) + " to " + SecondsText(stop, 3) + " s in", o.base.file,
                  hr);
  }
  if (o.base.rate) {
    hr = seeking->SetRate(*o.base.rate);
    if (hr != S_OK) return Fail("cannot set the rate for", o.base.file, FAILED(hr) ? hr : E_INVALIDARG);
  }

  // This thread shows the frames: it should wake on time on a busy machine,
  // as SDL's sound thread does, and so should the threads a software
  // rasterizer draws them with, which the window's renderer makes next and
  // which take this thread's priority. Refused without the right, which is fine.
  SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
  std::unique_ptr<VideoWindow> window;
  if (video) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      Warn(std::string("cannot open a window (") + SDL_GetError() + "): playing without one");
    } else {
      const std::string title = std::filesystem::path(o.base.file).filename().string();
      window = VideoWindow::Open(title, video->Layout(), &error);
      if (!window) return Fail(error + " for", o.base.file, E_FAIL);
      if (o.fullScreen && !window->SetFullScreen(true))
        Warn(std::string("cannot show the picture full screen: ") + SDL_GetError());
      // A frame's arrival ends the loop's wait for events.
      const Uint32 arrived = SDL_RegisterEvents(1);
      if (arrived != Uint32(-1)) {
        video->SetOnArrival([arrived] {
          SDL_Event e{};
          e.type = arrived;
          SDL_PushEvent(&e);
        });
      }
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  Player player(o, graph.Get(), std::move(source), std::move(seeking), duration, video.Get(), audio.Get(), window.get(),
                log.get(), &watch);
  int rc = player.Play();
  window.reset();
  if (!o.base.log.empty() && rc == kExitOk) {
    hr = log->WriteTsv(logFile.WritePath());
    std::string why;
    if (SUCCEEDED(hr)) hr = logFile.Commit(inputs, &why);
    if (FAILED(hr)) rc = Fail("cannot write", o.base.log, hr, why);
  }
  graph = ComPtr<FilterGraph>();  // the renderers go before SDL does
  video = ComPtr<VideoRenderer>();
  audio = ComPtr<AudioRenderer>();
  SDL_Quit();
  return rc;
}

}  // namespace vxqt::host::tool
