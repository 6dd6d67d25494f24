// HRESULTs in words, as the tool prints them: "E_FAIL (0x80004005)".
#pragma once

#include <string>

#include "platform/types.h"

namespace vxqt::host {

// The symbolic name, or null for a code this table does not know.
const char* HresultName(HRESULT hr);
// "NAME (0xXXXXXXXX)"; a code without a name gives "HRESULT (0x...)", a Win32
// error wrapped in an HRESULT "HRESULT_FROM_WIN32(n) (0x...)".
std::string DescribeHresult(HRESULT hr);

// Why loading `file` (a UTF-8 name from the user) failed, in words, or empty:
// a name that is not valid UTF-8 (it cannot reach the filter as given), else
// the text the filter left as the thread's error description, taken.
std::string LoadFailureReason(const std::string& file);

// What keeps a file from being read as a movie, from what it is ("it is a
// folder, not a movie file", a FIFO, a device, unreadable, empty); empty
// when nothing can be seen from outside.
std::string FileProblem(const std::string& file);

// Why an output could not be made, from the errno of the failed call ("the
// folder X does not exist").
std::string OutputProblem(const std::string& path, int error);

}  // namespace vxqt::host
