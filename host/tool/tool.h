// The vxqt command: its options and the pieces its commands share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dshow/interfaces.h"
#include "host/files/safe_output.h"
#include "host/graph/graph.h"  // PinsOf
#include "platform/com_ptr.h"

namespace vxqt::host::tool {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

struct SeekRequest {
  uint64_t afterSamples = 0;  // video samples (audio samples without video)
  REFERENCE_TIME position = 0;
  std::string text;  // as given, for messages
};

struct Options {
  std::string command;
  std::string file;
  std::string module;
  bool json = false;
  std::optional<REFERENCE_TIME> start, stop, duration;  // stop is start + duration when given so
  std::string startText, stopText, durationText;        // as given, for messages
  std::optional<double> rate;
  std::string rateText;  // as given, for messages
  bool noDownmix = false;
  int32_t soundTrack = 0;  // the sound track of its alternate group to play; 0 the movie's choice
  std::vector<SeekRequest> seeks;
  std::string wav, video, frames, log;
  bool quiet = false;
};

// Parses argv. False with a reason in *error for a usage error; *help when
// the user asked for the usage.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error, bool* help);
extern const char* const kUsage;
// What every command's help ends with: the settings read from the
// environment and the exit codes (the player's help gives them too).
extern const char* const kEnvironmentHelp;
extern const char* const kExitCodesHelp;
// `vxqt COMMAND --help`: what the command does, its options with their
// words, the environment and the exit codes; the usage of all for any other.
std::string CommandHelp(const std::string& command);

// "vxqt: <what> <subject>: NAME (0x...)" on stderr, then ": <reason>" when
// one is given; returns kExitError.
int Fail(const std::string& what, const std::string& subject, HRESULT hr, const std::string& reason = {});
// "vxqt: <text>" on stderr.
void Warn(const std::string& text);
// A warning about what was played ("video track 1: codec 'zzzz' is not
// supported; it is not played"), kept until the command ends: printed with
// Warn when it succeeds, so a failing run still ends with its one line.
void Note(const std::string& text);
void PrintNotes();

// One track of the movie as the filter describes it: key=value fields in
// its order (track, id, kind, codec, width/height or sample_rate/channels,
// duration, enabled, pin, status).
struct TrackFields {
  std::vector<std::pair<std::string, std::string>> fields;
  // The field's value, empty when absent.
  std::string Get(const std::string& key) const;
};
std::vector<TrackFields> TracksOf(IBaseFilter* source);
// What a track lost to a file cut short before it was opened ("12 of 250
// video samples could not be read: the file ends at byte 500000 of
// 1210000"; sound kept in chunks in seconds and frames or packets), or
// empty.
std::string MissingText(const TrackFields& t);
// Notes what each track that plays has lost, as the filter counts it so far
// ("video track 1: 12 of 250 samples could not be read: the file ends at
// byte 500000 of 1210000"), as ffmpeg warns of a partial file.
void NoteLosses(IBaseFilter* source);
// The error a run ends with when its movie's file was cut while it was
// read: the end of the file was met where the movie goes on.
constexpr HRESULT kMovieCutShort = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

// The movie's file as a run began, to tell later whether it was cut while
// it was read.
class MovieFileWatch {
 public:
  explicit MovieFileWatch(const std::string& path);
  ~MovieFileWatch();
  MovieFileWatch(const MovieFileWatch&) = delete;
  MovieFileWatch& operator=(const MovieFileWatch&) = delete;
  // "the movie was cut short while it was read: the file ends at byte N of
  // M" once the file is shorter than it was, else empty.
  std::string CutShort() const;

 private:
  int m_fd = -1;
  int64_t m_bytes = 0;
};

// Why the source's streams failed: the filter's reason when the movie's
// file was cut while it was read, else the watch's, else empty.
std::string StreamFailureReason(IBaseFilter* source, const MovieFileWatch& watch);

// The source filter for options.file, loaded: created (by the registry or
// --module), down-mix and sound track properties set, Load called. Prints the error line and
// returns its exit code on failure, kExitOk on success.
int OpenSource(const Options& options, ComPtr<IBaseFilter>* source);

std::string PinName(IPin* pin);
// The pin's first offered type (the filter's pins offer one), or none.
bool FirstMediaType(IPin* pin, AM_MEDIA_TYPE* mt);
void FreeMediaTypeFields(AM_MEDIA_TYPE* mt);

// What the command reads and must never write: the movie, every file the
// process has mapped (the module and the engine it loads: one truncated
// under its own code dies of SIGBUS), the registry. Once the source is open.
ProtectedFiles InputFiles(const Options& options);

int RunInfo(const Options& options);
int RunDecode(const Options& options);
int RunRegister(const Options& options, bool doRegister);

std::string SecondsText(REFERENCE_TIME t, int decimals = 6);

}  // namespace vxqt::host::tool
