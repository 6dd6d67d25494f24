// The command line of vxqt's info, decode, register and unregister: one table
// row an option, saying which commands take it and what it does with its
// value.
#include <cmath>
#include <cstdlib>
#include <string>

#include "host/tool/tool.h"

namespace vxqt::host::tool {

// Turns the command line into an Options record, and builds the help from the same table that
// drives the parsing. ParseOptions maps the command word to a bit, finds each option's row by name
// and bit, and lets that row's function check and store the value. Rules between options are
// settled after the loop, because they may come in any order. A failure returns false with a
// sentence in *error. A request for help returns true at once, before the file and range are
// checked, so a caller must look at *help before using the options.
const char* const kEnvironmentHelp =
    "\nenvironment:\n"
    "  VXQT_REGISTRY      the registry file (default $XDG_CONFIG_HOME/vxqt/registry,\n"
    "                     else ~/.config/vxqt/registry)\n"
    "  VXQT_DEBUG         1: the filter's debugger output on stderr; a file name: there\n"
    "  VXQT_DECODE_THREADS  at most this many threads for each video decoder\n";

const char* const kExitCodesHelp =
    "\nexit codes:\n"
    "  0  done (warnings, if any, on stderr)\n"
    "  1  failed: one line on stderr says what and why\n"
    "  2  refused before anything ran: a usage error, a range the movie cannot give,\n"
    "     an output that is an input\n";

// The last two lines name play and --version, which CommandOf does not know. ParseOptions would
// call either an unknown command, so they have to be handled before it is reached.
const char* const kUsage =
    "usage: vxqt info FILE [--json] [--module PATH]\n"
    "       vxqt decode FILE [--start SEC] [--stop SEC | --duration SEC] [--rate R] [--no-downmix]\n"
    "                        [--seek N:SEC]... [--wav OUT.wav] [--video OUT.raw]\n"
    "                        [--frames DIR] [--log OUT.tsv] [--quiet] [--module PATH]\n"
    "       vxqt register [--module PATH]\n"
    "       vxqt unregister [--module PATH]\n"
    "       vxqt play FILE [options]   (vxqt play --help)\n"
    "       vxqt --version\n";

namespace {

// Positions beyond this many seconds do not fit REFERENCE_TIME comfortably.
constexpr double kMaxSeconds = 9.0e11;

bool ParseSeconds(const std::string& text, REFERENCE_TIME* t) {
  char* end = nullptr;
  double s = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, since strtod then stops at the terminator just as it does after
  // a complete number. The limit is applied before the conversion to 100 ns units: 9.0e11 seconds
  // is 9.0e18 units, just under the 64-bit maximum of about 9.22e18. Negative times pass, and
  // SetTime refuses them itself.
  if (text.empty() || *end != 0 || !std::isfinite(s) || std::fabs(s) > kMaxSeconds) return false;
  *t = static_cast<REFERENCE_TIME>(std::llround(s * 1e7));
  return true;
}

// *v is written even when the text is refused, so it means something only after a true result.
bool ParseDouble(const std::string& text, double* v) {
  char* end = nullptr;
  *v = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == 0 && std::isfinite(*v);
}

bool ParseCount(const std::string& text, uint64_t* n) {
  // The digit test also keeps out "-1", which strtoull would accept and wrap to a huge count.
  // Eighteen digits cannot overflow 64 bits.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return false;
  *n = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// The values are single bits, so one table row can serve several commands and be tested with a
// mask. None is 0, which CommandOf returns for an unknown word.
enum Command : unsigned { kInfo = 1, kDecode = 2, kRegistration = 4, kEvery = kInfo | kDecode | kRegistration };

enum class Kind { Help, Flag, Value };

// Stores an option's value (empty for a flag); false with *error set when
// the value is not one the option takes.
using Apply = bool (*)(const std::string& name, const std::string& value, Options* o, std::string* error);

struct OptionRow {
  const char* name;
  unsigned commands;
  Kind kind;
  // Null only in the Help rows, for which ParseOptions returns before it would make the call.
  Apply apply;
  // Empty, not null, for an option without a value, because CommandHelp reads its first character.
  const char* value;  // the value's name in the help
  const char* help;   // null: not listed
};

bool SetModule(const std::string&, const std::string& value, Options* o, std::string*) {
  o->module = value;
  return true;
}

// Any name other than the two tested sets noDownmix, so a new flag row needs its own case here.
// SetTime and SetOutput choose their last target in the same way.
bool SetFlag(const std::string& name, const std::string&, Options* o, std::string*) {
  (name == "--json" ? o->json : name == "--quiet" ? o->quiet : o->noDownmix) = true;
  return true;
}

bool SetTime(const std::string& name, const std::string& value, Options* o, std::string* error) {
  REFERENCE_TIME t = 0;
  if (!ParseSeconds(value, &t)) {
    *error = name + ": '" + value + "' is not a number of seconds";
    return false;
  }
  if (t < 0) {
    *error = name + ": " + value + " is before the movie's start (give 0 or more)";
    return false;
  }
  // The test is on the rounded time, so a length of 0.00000004 seconds counts as 0 too. It has to
  // be made here because the range check in ParseOptions skips a stop that came from a length.
  if (name == "--duration" && t == 0) {
    *error = "--duration: give a length above 0";
    return false;
  }
  (name == "--start" ? o->start : name == "--stop" ? o->stop : o->duration) = t;
  (name == "--start" ? o->startText : name == "--stop" ? o->stopText : o->durationText) = value;
  return true;
}

bool SetRate(const std::string&, const std::string& value, Options* o, std::string* error) {
  double r = 0;
  if (!ParseDouble(value, &r)) {
    *error = "--rate: '" + value + "' is not a number";
    return false;
  }
  // Only the lower bound is checked here; no upper limit is set on the rate.
  if (r <= 0) {
    *error = "--rate: " + value + " is not a rate the filter plays (give a number above 0)";
    return false;
  }
  o->rate = r;
  o->rateText = value;
  return true;
}

bool AddSeek(const std::string&, const std::string& value, Options* o, std::string* error) {
  SeekRequest s;
  const size_t colon = value.find(':');
  // The missing colon is tested first, since the substr calls below need a real position.
  // "100:2.5" gives 100 samples and a position of 25000000.
  if (colon == std::string::npos || !ParseCount(value.substr(0, colon), &s.afterSamples) ||
      !ParseSeconds(value.substr(colon + 1), &s.position)) {
    *error = "--seek: '" + value + "' is not N:SEC";
    return false;
  }
  s.text = value.substr(colon + 1);
  // Seeks add up in the order given and are not sorted by sample count, whereas a repeated --start
  // or --wav replaces the earlier one.
  o->seeks.push_back(s);
  return true;
}

bool SetOutput(const std::string& name, const std::string& value, Options* o, std::string* error) {
  // An empty path can come from "--wav=" or from an empty quoted word.
  if (value.empty()) {
    *error = name + " needs a path";
    return false;
  }
  std::string* target = name == "--wav"      ? &o->wav
                        : name == "--video"  ? &o->video
                        : name == "--frames" ? &o->frames
                                             : &o->log;
  *target = value;
  return true;
}

// One row an option, with the words its --help gives.
// clang-format off
const OptionRow kOptions[] = {
    {"--help",       kEvery,  Kind::Help,  nullptr,    "", nullptr},
    {"-h",           kEvery,  Kind::Help,  nullptr,    "", nullptr},
    {"--module",     kEvery,  Kind::Value, SetModule,  "PATH", "the module file to use instead of the registry's (register: the one to register)"},
    {"--json",       kInfo,   Kind::Flag,  SetFlag,    "", "the same as one JSON object"},
    {"--start",      kDecode, Kind::Value, SetTime,    "SEC", "start with the frame shown at SEC (the one whose span holds it)"},
    {"--stop",       kDecode, Kind::Value, SetTime,    "SEC", "stop there: no frame starts after it, the sound is cut at it"},
    {"--duration",   kDecode, Kind::Value, SetTime,    "SEC", "stop that long after the start (instead of --stop)"},
    {"--rate",       kDecode, Kind::Value, SetRate,    "R", "the playing rate: stamps divided by it (2 halves them)"},
    {"--no-downmix", kDecode, Kind::Flag,  SetFlag,    "", "every channel of the sound, not the stereo mix-down"},
    {"--seek",       kDecode, Kind::Value, AddSeek,    "N:SEC", "seek to SEC once N video samples have arrived (repeatable)"},
    {"--wav",        kDecode, Kind::Value, SetOutput,  "OUT.wav", "the sound as delivered; - is standard output"},
    {"--video",      kDecode, Kind::Value, SetOutput,  "OUT.raw", "the frames as delivered: bottom-up rows, 4 bytes a pixel; - likewise"},
    {"--frames",     kDecode, Kind::Value, SetOutput,  "DIR", "each frame as an upright PNG, DIR/frame_NNNNNN.png"},
    {"--log",        kDecode, Kind::Value, SetOutput,  "OUT.tsv", "one line per sample, new segment, flush or end of stream"},
    {"--quiet",      kDecode, Kind::Flag,  SetFlag,    "", "no progress bar and no summary"},
};
// clang-format on

const OptionRow* FindOption(const std::string& name, unsigned command) {
  for (const OptionRow& row : kOptions) {
    // The command is part of the match, so --wav after info is not found and is reported as
    // unknown for that command.
    if (name == row.name && (row.commands & command) != 0) return &row;
  }
  return nullptr;
}

}  // namespace

std::string CommandHelp(const std::string& command) {
  static const struct {
    const char* name;
    const char* what;
  } kCommands[] = {
      {"info",
       "vxqt info FILE: what the filter makes of a movie: its tracks (as ffprobe lists them), the pins\n"
       "and their types, the source sound format"},
      {"decode",
       "vxqt decode FILE: the movie through the filter into the outputs asked for, as fast as they take\n"
       "it, and a summary. Outputs are written under a temporary name and renamed into place when the run\n"
       "succeeds; one that is the movie, the module or the registry is refused"},
      {"register", "vxqt register: the module's own registration (DllRegisterServer) into the registry"},
      {"unregister", "vxqt unregister: the module's registration taken out of the registry"},
  };
  unsigned bits = 0;
  std::string text;
  for (const auto& c : kCommands) {
    if (command != c.name) continue;
    text = std::string(c.what) + "\n\noptions:\n";
    bits = command == "info" ? kInfo : command == "decode" ? kDecode : kRegistration;
  }
  // No text means the name matched no command, an empty name included, and the general usage is
  // given instead.
  if (text.empty()) return std::string(kUsage) + kEnvironmentHelp + kExitCodesHelp;
  for (const OptionRow& row : kOptions) {
    // The rows without help text, --help and -h, are left out of the list.
    if (!row.help || !(row.commands & bits)) continue;
    std::string left = std::string("  ") + row.name + (row.value[0] ? std::string(" ") + row.value : "");
    // Pads the left column to 22 characters, so the 15 of "  --module PATH" gain seven spaces. A
    // longer entry would still get one space before its help.
    left.resize(std::max<size_t>(left.size() + 1, 22), ' ');
    text += left + row.help + "\n";
  }
  return text + kEnvironmentHelp + kExitCodesHelp;
}

namespace {

unsigned CommandOf(const std::string& command) {
  if (command == "info") return kInfo;
  if (command == "decode") return kDecode;
  if (command == "register" || command == "unregister") return kRegistration;
  return 0;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, std::string* error, bool* help) {
  *help = false;
  if (argc < 2) {
    *error = "no command";
    return false;
  }
  o->command = argv[1];
  // These words count as help only in the command's place. After a command, --help and -h are
  // found through the table, and a bare "help" is an ordinary argument.
  if (o->command == "--help" || o->command == "-h" || o->command == "help") {
    *help = true;
    return true;
  }
  const unsigned command = CommandOf(o->command);
  if (command == 0) {
    *error = "unknown command '" + o->command + "'";
    return false;
  }
  const bool takesFile = command != kRegistration;
  for (int i = 2; i < argc; ++i) {
    // "--name=value" carries its value; "--name value" takes the next word.
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    // Only words that begin with two dashes are split, so a file named "a=b.mov" stays whole.
    if (arg.rfind("--", 0) == 0) {
      // The split is at the first "=", so the value may contain others.
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    if (const OptionRow* row = FindOption(arg, command)) {
      // Help ends the parsing here, leaving later words unread. An error earlier on the line has
      // already been returned by then.
      if (row->kind == Kind::Help) {
        *help = true;
        return true;
      }
      if (row->kind == Kind::Flag && hasInlineValue) {
        *error = arg + " takes no value";
        return false;
      }
      if (row->kind == Kind::Value && !hasInlineValue) {
        if (i + 1 >= argc) {
          *error = arg + " needs a value";
          return false;
        }
        // The next word is taken whatever it looks like. That lets "--wav -" name standard output,
        // and lets "--start -5" reach SetTime, which explains the refusal. Advancing i keeps the
        // word from being read again as an argument.
        value = argv[++i];
      }
      if (!row->apply(arg, value, o, error)) return false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option '" + arg + "' for " + o->command;
      return false;
    } else if (takesFile && o->file.empty()) {
      // A lone "-" also lands here, since the option test above wants more than one character. A
      // file whose name starts with a dash has to be given with a path, such as "./-x.mov".
      o->file = arg;
    } else {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
  }
  if (takesFile && o->file.empty()) {
    *error = o->command + " needs a FILE";
    return false;
  }
  // The range, as ffmpeg's -ss, -to and -t: a stop given by length is the
  // start plus it; a range that ends where it starts, or before, is refused.
  if (o->duration) {
    // This is checked before the stop is filled in below, while a value in it can only have come
    // from --stop.
    if (o->stop) {
      *error = "give --stop or --duration, not both";
      return false;
    }
    // Without --start the length counts from 0. With --start 10 and --duration 5 the stop becomes
    // 150000000, which is 15 seconds.
    o->stop = o->start.value_or(0) + *o->duration;
  }
  // The message quotes both times as they were typed. A stop made from --duration has no such
  // text, and is not tested here.
  if (o->start && o->stop && *o->start >= *o->stop && !o->duration) {
    *error = "--start " + o->startText + " is not before --stop " + o->stopText;
    return false;
  }
  return true;
}

}  // namespace vxqt::host::tool
