// vxqt: what a user runs to inspect and decode movies through the filter.
#include <cstdio>
#include <exception>

#include "host/tool/play.h"
#include "host/tool/tool.h"
#include "platform/com.h"

// Picks the command from argv and turns its result into the exit code. The version and play
// commands are recognised before ParseOptions, so play gets argv unparsed, while the others share
// one Options. Notes are printed only after success, before unused modules are released and stdout
// is flushed.
int main(int argc, char** argv) {
  using namespace vxqt::host::tool;
  try {
    if (argc >= 2 && (std::string(argv[1]) == "--version" || std::string(argv[1]) == "version")) {
      std::printf("vxqt %s\n", VXQT_VERSION);
      return kExitOk;
    }
    if (argc >= 2 && std::string(argv[1]) == "play") {
      int rc = RunPlayCommand(argc, argv);
      if (rc == kExitOk) PrintNotes();
      CoFreeUnusedLibraries();
      std::fflush(stdout);
      return rc;
    }
    Options options;
    std::string error;
    bool help = false;
    if (!ParseOptions(argc, argv, &options, &error, &help)) {
      std::fprintf(stderr, "vxqt: %s\n%s", error.c_str(), kUsage);
      return kExitUsage;
    }
    if (help) {
      std::fputs(CommandHelp(options.command).c_str(), stdout);
      return kExitOk;
    }
    int rc = kExitError;
    if (options.command == "info") {
      rc = RunInfo(options);
    } else if (options.command == "decode") {
      rc = RunDecode(options);
    } else {
      rc = RunRegister(options, options.command == "register");
    }
    if (rc == kExitOk) PrintNotes();
    CoFreeUnusedLibraries();
    std::fflush(stdout);
    return rc;
  } catch (const std::exception& e) {
    // Exceptions from the commands end here too, as one error line; notes gathered so far are not
    // printed.
    std::fprintf(stderr, "vxqt: %s\n", e.what());
    return kExitError;
  }
}
