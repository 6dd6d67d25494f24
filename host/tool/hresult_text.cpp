/*
 * Puts failures into words for messages: HRESULTs by symbolic name and hex value, and file trouble
 * as a short reason. The HRESULT half searches two constant tables, first whole codes, then Win32
 * codes carried in the low 16 bits. The file half asks the file system at the time of the call, so
 * its answer describes the file as it is now, not as it was when the operation failed. Nothing
 * here keeps state between calls.
 */
#include "host/tool/hresult_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "dshow/structs.h"
#include "host/graph/graph.h"
#include "platform/com.h"
#include "platform/error_info.h"
#include "platform/strings.h"

namespace vxqt::host {

namespace {

// In kNames hr is a complete HRESULT; in kWin32Names it is the bare Win32 code, before wrapping.
struct Named {
  HRESULT hr;
  const char* name;
};

// The # operator takes the argument as spelled, so the text stays the symbol even where the symbol
// is itself a macro.
#define VXQT_NAMED(x) {x, #x}
constexpr Named kNames[] = {
    VXQT_NAMED(S_OK),
    VXQT_NAMED(S_FALSE),
    VXQT_NAMED(E_NOTIMPL),
    VXQT_NAMED(E_NOINTERFACE),
    VXQT_NAMED(E_POINTER),
    VXQT_NAMED(E_ABORT),
    VXQT_NAMED(E_FAIL),
    VXQT_NAMED(E_UNEXPECTED),
    VXQT_NAMED(E_ACCESSDENIED),
    VXQT_NAMED(E_HANDLE),
    VXQT_NAMED(E_OUTOFMEMORY),
    VXQT_NAMED(E_INVALIDARG),
    VXQT_NAMED(CLASS_E_NOAGGREGATION),
    VXQT_NAMED(CLASS_E_CLASSNOTAVAILABLE),
    VXQT_NAMED(REGDB_E_READREGDB),
    VXQT_NAMED(REGDB_E_WRITEREGDB),
    VXQT_NAMED(REGDB_E_CLASSNOTREG),
    VXQT_NAMED(CO_E_NOTINITIALIZED),
    VXQT_NAMED(CO_E_DLLNOTFOUND),
    VXQT_NAMED(CO_E_ERRORINDLL),
    VXQT_NAMED(CO_E_CLASSSTRING),
    VXQT_NAMED(VFW_S_NO_MORE_ITEMS),
    VXQT_NAMED(VFW_S_STATE_INTERMEDIATE),
    VXQT_NAMED(VFW_S_NO_STOP_TIME),
    VXQT_NAMED(VFW_E_INVALIDMEDIATYPE),
    VXQT_NAMED(VFW_E_NEED_OWNER),
    VXQT_NAMED(VFW_E_ENUM_OUT_OF_SYNC),
    VXQT_NAMED(VFW_E_ALREADY_CONNECTED),
    VXQT_NAMED(VFW_E_NO_ACCEPTABLE_TYPES),
    VXQT_NAMED(VFW_E_INVALID_DIRECTION),
    VXQT_NAMED(VFW_E_NOT_CONNECTED),
    VXQT_NAMED(VFW_E_NO_ALLOCATOR),
    VXQT_NAMED(VFW_E_RUNTIME_ERROR),
    VXQT_NAMED(VFW_E_BUFFER_NOTSET),
    VXQT_NAMED(VFW_E_BUFFER_OVERFLOW),
    VXQT_NAMED(VFW_E_BADALIGN),
    VXQT_NAMED(VFW_E_ALREADY_COMMITTED),
    VXQT_NAMED(VFW_E_BUFFERS_OUTSTANDING),
    VXQT_NAMED(VFW_E_NOT_COMMITTED),
    VXQT_NAMED(VFW_E_SIZENOTSET),
    VXQT_NAMED(VFW_E_NO_CLOCK),
    VXQT_NAMED(VFW_E_NOT_FOUND),
    VXQT_NAMED(VFW_E_NOT_STOPPED),
    VXQT_NAMED(VFW_E_NOT_PAUSED),
    VXQT_NAMED(VFW_E_NOT_RUNNING),
    VXQT_NAMED(VFW_E_WRONG_STATE),
    VXQT_NAMED(VFW_E_TYPE_NOT_ACCEPTED),
    VXQT_NAMED(VFW_E_NO_TRANSPORT),
    VXQT_NAMED(VFW_E_TIMEOUT),
    VXQT_NAMED(VFW_E_SAMPLE_TIME_NOT_SET),
    VXQT_NAMED(VFW_E_MEDIA_TIME_NOT_SET),
    VXQT_NAMED(VFW_E_NOT_IN_GRAPH),
};

// Win32 errors as the registry and the file calls give them, wrapped.
constexpr Named kWin32Names[] = {
    VXQT_NAMED(ERROR_FILE_NOT_FOUND),
    VXQT_NAMED(ERROR_PATH_NOT_FOUND),
    VXQT_NAMED(ERROR_ACCESS_DENIED),
    VXQT_NAMED(ERROR_INVALID_HANDLE),
    VXQT_NAMED(ERROR_NOT_ENOUGH_MEMORY),
    VXQT_NAMED(ERROR_HANDLE_EOF),
    VXQT_NAMED(ERROR_INVALID_PARAMETER),
    VXQT_NAMED(ERROR_BUSY),
    VXQT_NAMED(ERROR_BADDB),
    VXQT_NAMED(ERROR_CANTREAD),
    VXQT_NAMED(ERROR_CANTWRITE),
    VXQT_NAMED(ERROR_REGISTRY_CORRUPT),
    VXQT_NAMED(ERROR_KEY_DELETED),
    {112, "ERROR_DISK_FULL"},
};
#undef VXQT_NAMED

}  // namespace

// Matches the whole value, success codes included, and gives nullptr for a code not in the table.
// The result points to a string literal, so callers must not free it.
const char* HresultName(HRESULT hr) {
  for (const Named& n : kNames)
    if (n.hr == hr) return n.name;
  return nullptr;
}

// The full table goes first, so 0x80070005 reads E_ACCESSDENIED rather than ERROR_ACCESS_DENIED.
// 0x80070070 is not in it, but its upper half is 0x8007 and its lower half is 112, giving
// "ERROR_DISK_FULL (0x80070070)".
std::string DescribeHresult(HRESULT hr) {
  char text[80];
  const uint32_t u = static_cast<uint32_t>(hr);
  if (const char* name = HresultName(hr)) {
    std::snprintf(text, sizeof text, "%s (0x%08X)", name, u);
  } else if ((u & 0xFFFF0000u) == 0x80070000u) {
    const char* win32 = nullptr;
    for (const Named& n : kWin32Names)
      if (static_cast<uint32_t>(n.hr) == (u & 0xFFFFu)) win32 = n.name;
    if (win32) {
      std::snprintf(text, sizeof text, "%s (0x%08X)", win32, u);
    } else {
      std::snprintf(text, sizeof text, "HRESULT_FROM_WIN32(%u) (0x%08X)", u & 0xFFFFu, u);
    }
  } else {
    std::snprintf(text, sizeof text, "HRESULT (0x%08X)", u);
  }
  return text;
}

// A badly encoded name outranks the stored error description, which outranks what the file itself
// shows. The result can be empty when none of the three explains the failure.
std::string LoadFailureReason(const std::string& file) {
  std::string reason = vxqt::platform::TakeErrorDescription();
  // An empty name must skip the conversion, which returns 0 for zero length and would pass for bad
  // UTF-8.
  const bool validName =
      file.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, file.data(), static_cast<int>(file.size()),
                                          nullptr, 0) > 0;
  if (!validName) return "the name is not valid UTF-8";
  if (!reason.empty()) return reason;
  return FileProblem(file);
}

// An empty result means no problem was found. stat follows links, so a link is judged by its
// target.
std::string FileProblem(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "it is a folder, not a movie file";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a movie file (movies are read from regular files)";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a movie file";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // Permission and size are tested last, once the path is known to be a regular file.
  if (::access(file.c_str(), R_OK) != 0) return std::string("it cannot be read: ") + std::strerror(errno);
  if (st.st_size == 0) return "the file is empty";
  return {};
}

// The error argument is an errno value. ENOENT alone does not tell which part is absent, so the
// parent folder is checked; a bare name such as "out.wav" has no parent and gets the system's
// text.
std::string OutputProblem(const std::string& path, int error) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (error == ENOENT && !folder.empty() && !std::filesystem::exists(folder))
    return "the folder " + folder + " does not exist";
  if (error == ENOTDIR) return "a part of the path is not a folder";
  if (error == EISDIR) return "it is a folder";
  return std::strerror(error);
}

}  // namespace vxqt::host
