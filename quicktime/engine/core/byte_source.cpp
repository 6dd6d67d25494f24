// Byte sources: pread on a file descriptor (safe from several threads, no
// shared file position) and plain memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quicktime/engine/core/model.h"

namespace vxqt::engine {

std::shared_ptr<FileByteSource> FileByteSource::Open(const std::string& path) {
  // Non-blocking, so that a name that is a FIFO or a device cannot hang the
  // open waiting for a writer; Adopt refuses everything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  return Adopt(fd);
}

std::shared_ptr<FileByteSource> FileByteSource::Adopt(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  auto* source = new (std::nothrow) FileByteSource(fd, static_cast<uint64_t>(st.st_size));
  if (source == nullptr) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  return std::shared_ptr<FileByteSource>(source);
}

FileByteSource::~FileByteSource() { ::close(m_fd); }

uint64_t FileByteSource::CurrentSize() const {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return m_size;
  return static_cast<uint64_t>(st.st_size);
}

bool FileByteSource::ReadAt(uint64_t offset, void* out, size_t size) const {
  if (offset > m_size) return false;
  if (size > m_size - offset) return false;
  auto* dst = static_cast<uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(m_fd, dst, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file shrank under us
    dst += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool MemoryByteSource::ReadAt(uint64_t offset, void* out, size_t size) const {
  if (offset > m_bytes.size() || size > m_bytes.size() - offset) return false;
  if (size > 0) std::memcpy(out, m_bytes.data() + offset, size);
  return true;
}

}  // namespace vxqt::engine
