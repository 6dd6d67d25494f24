// Writing outputs without harming what is read: a file is written under a
// temporary name beside its final one and renamed into place only when the
// run succeeds, so a refused or failed run leaves what was there; every name
// is checked, as it is about to be replaced, against the files the process
// reads (the movie, the modules it has mapped, the registry), by device and
// inode after links. "-" (standard output) and an existing FIFO or device
// are streams, written in place.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/types.h"

namespace vxqt::host {

// Files that must not be written, each with the words that name it.
class ProtectedFiles {
 public:
  // `path` after links; ignored when it does not exist.
  void Add(const std::string& path, const std::string& what);
  // Every file mapped into this process (the module, the engine, the
  // libraries they use), from /proc/self/maps.
  void AddMappedFiles(const std::string& what);
  // What `path` (after links) is, "" when it is none of them. "-" is
  // standard output.
  std::string Match(const std::string& path) const;
  // As Match, for an open descriptor.
  std::string MatchFd(int fd) const;

 private:
  struct Entry {
    dev_t dev;
    ino_t ino;
    std::string what;
  };
  std::string Find(dev_t dev, ino_t ino) const;
  std::vector<Entry> m_files;
};

// One output file, from Prepare to Commit or Abandon.
class PendingOutput {
 public:
  PendingOutput() = default;
  ~PendingOutput();  // abandons what was not committed
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // Refuses (E_ACCESSDENIED, *why set) a name that is a protected file;
  // otherwise makes the temporary (O_CREAT | O_EXCL, never through a link)
  // or, for a stream, nothing. Other failures carry the errno's HRESULT and
  // *why.
  HRESULT Prepare(const std::string& path, const ProtectedFiles& inputs, std::string* why);
  // The name the writer opens: the temporary, or the stream itself.
  const std::string& WritePath() const { return m_writePath; }
  bool IsStream() const { return m_stream; }
  // Checks the final name again and renames the temporary over it.
  HRESULT Commit(const ProtectedFiles& inputs, std::string* why);
  // Removes the temporary; the final name is left as it was.
  void Abandon();

 private:
  std::string m_path, m_writePath;
  bool m_stream = false;
  bool m_pending = false;
};

// A folder of frame files (frame_NNNNNN.png): written into a temporary
// folder made inside it, moved in by Commit, each name checked as it is
// about to be replaced; nothing is moved when any is refused.
class PendingFolder {
 public:
  PendingFolder() = default;
  ~PendingFolder();
  PendingFolder(const PendingFolder&) = delete;
  PendingFolder& operator=(const PendingFolder&) = delete;

  // Makes the folder (and its parents) when missing; refuses one that is a
  // protected file or not a folder.
  HRESULT Prepare(const std::string& dir, const ProtectedFiles& inputs, std::string* why);
  const std::string& WriteDir() const { return m_temp; }
  HRESULT Commit(const ProtectedFiles& inputs, std::string* why);
  void Abandon();

 private:
  std::string m_dir, m_temp;
};

}  // namespace vxqt::host
