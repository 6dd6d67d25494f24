/*
 * Gathers presentation records from several threads under one mutex and writes them out as
 * tab-separated text, working from a snapshot so that the writing never holds the lock.
 */
#include "host/play/presentation_log.h"

#include <cerrno>
#include <cstdio>

#include "host/files/wav_writer.h"

namespace vxqt::host {

const char* const PresentationLog::kHeader = "event\tstamp\tstream\tclock\twall\tmedia";

void PresentationLog::Append(PresentationRecord r) {
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    m_records.push_back(std::move(r));
  } catch (...) {
    // A record lost to memory exhaustion; playback goes on.
  }
}

std::vector<PresentationRecord> PresentationLog::Records() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

HRESULT PresentationLog::WriteTsv(const std::string& path) {
  // The copy is made under the mutex and written after it is released, so a slow disk does not
  // stall a thread in Append. Records appended later are not in this file.
  std::vector<PresentationRecord> records = Records();
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return HresultFromErrno(errno);
  std::fprintf(f, "%s\n", kHeader);
  for (const PresentationRecord& r : records)
    std::fprintf(f, "%s\t%lld\t%lld\t%lld\t%lld\t%lld\n", r.event.c_str(), static_cast<long long>(r.stamp),
                 static_cast<long long>(r.stream), static_cast<long long>(r.clock), static_cast<long long>(r.wall),
                 static_cast<long long>(r.media));
  const bool ok = std::fflush(f) == 0 && !std::ferror(f);
  // Kept before fclose, which may change errno. A failure that left errno at 0 is reported as EIO.
  const int err = errno;
  std::fclose(f);
  return ok ? S_OK : HresultFromErrno(err ? err : EIO);
}

}  // namespace vxqt::host
