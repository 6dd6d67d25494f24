/*
 * Guards output names against a list of files in use and stages output under temporary names until
 * it is committed. ProtectedFiles must be filled first, since Prepare and Commit both consult it
 * and Commit looks at the names afresh. A caller runs Prepare, writes to the path or folder it
 * hands out, then calls Commit; Abandon, which the destructors also call, removes whatever is
 * still temporary.
 */
#include "host/files/safe_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "host/files/wav_writer.h"

namespace vxqt::host {

namespace {

// "a.wav" gives ".", "/a.wav" gives "/" and "out/a.wav" gives "out". Without the root case,
// "/a.wav" would yield an empty folder name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LeafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomSuffix() {
  static std::random_device device;
  // Seeded once per process; each call takes 48 bits, printed as 12 hex digits with leading zeros.
  static std::mt19937_64 random(device());
  char text[20];
  std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
  return text;
}

std::string Errno(int error) { return std::strerror(error); }

// The reason a name cannot be written because of what it is now.
std::string Refusal(const std::string& path, const ProtectedFiles& inputs) {
  // An empty result means the name may be written. Match follows links, so a link to a protected
  // file is refused too, while a name that does not exist yet matches nothing.
  const std::string what = inputs.Match(path);
  return what.empty() ? "" : path + " is " + what + "; it is not written";
}

}  // namespace

// --- ProtectedFiles ------------------------------------------------------------

void ProtectedFiles::Add(const std::string& path, const std::string& what) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  m_files.push_back({st.st_dev, st.st_ino, what});
}

void ProtectedFiles::AddMappedFiles(const std::string& what) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset dev inode path
    std::istringstream fields(line);
    std::string address, perms, offset, dev, inode, path;
    // The extraction stops after the inode and getline takes the rest of the line, so a path
    // containing spaces stays whole; the padding before it is then cut off.
    fields >> address >> perms >> offset >> dev >> inode;
    std::getline(fields, path);
    path.erase(0, path.find_first_not_of(' '));
    // Anonymous memory has no path, and entries such as [heap] do not start with a slash.
    if (path.empty() || path[0] != '/' || inode == "0") continue;
    struct stat st;
    // A library usually appears once per mapped segment, so known files are skipped. A file added
    // earlier keeps its own words, because Find returns the first match.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !Find(st.st_dev, st.st_ino).empty()) continue;
    m_files.push_back({st.st_dev, st.st_ino, what});
  }
}

// An inode number is unique only within its device, so both must agree. Hard links to one file
// share the pair and therefore match under any name.
std::string ProtectedFiles::Find(dev_t dev, ino_t ino) const {
  for (const Entry& e : m_files)
    if (e.dev == dev && e.ino == ino) return e.what;
  return {};
}

std::string ProtectedFiles::Match(const std::string& path) const {
  // Checking descriptor 1 catches standard output that the shell has redirected onto a protected
  // file.
  if (path == "-") return MatchFd(1);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return Find(st.st_dev, st.st_ino);
}

std::string ProtectedFiles::MatchFd(int fd) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return Find(st.st_dev, st.st_ino);
}

// --- PendingOutput ---------------------------------------------------------------

PendingOutput::~PendingOutput() { Abandon(); }

HRESULT PendingOutput::Prepare(const std::string& path, const ProtectedFiles& inputs, std::string* why) {
  m_path = path;
  if (std::string refused = Refusal(path, inputs); !refused.empty()) {
    *why = refused;
    return E_ACCESSDENIED;
  }
  struct stat st;
  const bool exists = path != "-" && ::stat(path.c_str(), &st) == 0;
  if (path == "-" || (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    // Standard output, a FIFO, a device: a stream, written as it goes.
    m_stream = true;
    m_writePath = path == "-" ? "/dev/stdout" : path;
    return S_OK;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    *why = "it is a folder";
    return E_ACCESSDENIED;
  }
  // The temporary sits in the final name's own folder because rename cannot cross file systems.
  const std::string folder = FolderOf(path);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // For "out/a.wav" this gives a name like "out/.a.wav.vxqt-0123456789ab".
    const std::string temp = folder + "/." + LeafOf(path) + ".vxqt-" + RandomSuffix();
    // Creating the file claims the name. The descriptor is closed at once, since the writer opens
    // WritePath() itself.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      m_writePath = temp;
      m_pending = true;
      return S_OK;
    }
    // Only a name already taken is worth another draw; other errors would come back on every
    // attempt.
    if (errno != EEXIST) {
      // Saved because the stat below may overwrite errno.
      const int error = errno;
      struct stat fs;
      *why = error == ENOENT && ::stat(folder.c_str(), &fs) != 0 ? "the folder " + folder + " does not exist"
             : error == ENOTDIR                                  ? folder + " is not a folder"
                                                                 : Errno(error);
      return HresultFromErrno(error);
    }
  }
  *why = "no temporary name free beside it";
  return E_FAIL;
}

HRESULT PendingOutput::Commit(const ProtectedFiles& inputs, std::string* why) {
  // Streams have nothing to move, and a second Commit does nothing.
  if (!m_pending) return S_OK;
  // What the name is now, not what it was when the run began.
  if (std::string refused = Refusal(m_path, inputs); !refused.empty()) {
    *why = refused;
    Abandon();
    return E_ACCESSDENIED;
  }
  // rename replaces the name in one step, so a reader sees either the old file or the new one. If
  // the final name is a symbolic link, the link itself is replaced and its target stays untouched.
  if (::rename(m_writePath.c_str(), m_path.c_str()) != 0) {
    const int error = errno;
    *why = Errno(error);
    Abandon();
    return HresultFromErrno(error);
  }
  // Must be cleared here, or the destructor would try to unlink a name that is no longer ours.
  m_pending = false;
  return S_OK;
}

void PendingOutput::Abandon() {
  if (m_pending) ::unlink(m_writePath.c_str());
  m_pending = false;
}

// --- PendingFolder ------------------------------------------------------------------

PendingFolder::~PendingFolder() { Abandon(); }

HRESULT PendingFolder::Prepare(const std::string& dir, const ProtectedFiles& inputs, std::string* why) {
  m_dir = dir;
  if (std::string refused = Refusal(dir, inputs); !refused.empty()) {
    *why = refused;
    return E_ACCESSDENIED;
  }
  // The folder and its parents, as mkdir -p makes them.
  for (size_t at = 0; at != std::string::npos;) {
    // For "/a/b" the parts are "/a" and then "/a/b", where the search returns npos and ends the
    // loop. Starting at 1 skips the leading slash, which would give an empty part.
    at = dir.find('/', at + 1);
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *why = "cannot make " + part + ": " + Errno(errno);
      return HresultFromErrno(errno);
    }
  }
  struct stat st;
  // The loop accepts EEXIST from anything bearing the name, so a plain file is caught only here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "it is not a folder";
    return E_ACCESSDENIED;
  }
  std::string temp = dir + "/.vxqt-frames-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
  if (::mkdtemp(temp.data()) == nullptr) {
    *why = Errno(errno);
    return HresultFromErrno(errno);
  }
  m_temp = temp;
  return S_OK;
}

HRESULT PendingFolder::Commit(const ProtectedFiles& inputs, std::string* why) {
  if (m_temp.empty()) return S_OK;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(m_temp.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting makes the frames move, and any refusal appear, in name
  // order.
  std::sort(names.begin(), names.end());
  // Every name is checked before any is moved: a refusal moves none.
  for (const std::string& name : names) {
    if (std::string refused = Refusal(m_dir + "/" + name, inputs); !refused.empty()) {
      *why = refused;
      Abandon();
      return E_ACCESSDENIED;
    }
  }
  for (const std::string& name : names) {
    if (::rename((m_temp + "/" + name).c_str(), (m_dir + "/" + name).c_str()) != 0) {
      *why = m_dir + "/" + name + ": " + Errno(errno);
      Abandon();
      return HresultFromErrno(errno);
    }
  }
  // The temporary folder has given up its frames, so this only clears it away.
  Abandon();
  return S_OK;
}

// Removes one level of entries, since rmdir needs an empty folder. Clearing m_temp makes later
// calls, the destructor's included, do nothing.
void PendingFolder::Abandon() {
  if (m_temp.empty()) return;
  if (DIR* d = ::opendir(m_temp.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        ::unlink((m_temp + "/" + e->d_name).c_str());
    ::closedir(d);
  }
  ::rmdir(m_temp.c_str());
  m_temp.clear();
}

}  // namespace vxqt::host
