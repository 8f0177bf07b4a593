#include "engine/mapped_file.hpp"

#include "base/failure.hpp"
#include "engine/fsutil.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zivodozu::engine::fsutil {
namespace {

class Descriptor {
 public:
  explicit Descriptor(const std::filesystem::path& path) {
    do {
      m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) throw OtherFailure(errno_text(errno, path));
  }
  ~Descriptor() { ::close(m_fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd = -1;
};

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
  Descriptor fd(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OtherFailure(errno_text(errno, path));
  if (S_ISDIR(st.st_mode)) throw OtherFailure(errno_text(EISDIR, path));

  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map != MAP_FAILED) {
      m_map = map;
      m_map_size = static_cast<size_t>(st.st_size);
      // The bytes are read front to back once for the hash and once more
      // by the transport.
      ::madvise(m_map, m_map_size, MADV_SEQUENTIAL);
      m_bytes = std::string_view(static_cast<const char*>(m_map), m_map_size);
      return;
    }
  }

  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OtherFailure(errno_text(errno, path));
    }
    if (n == 0) break;
    m_read.append(buffer, static_cast<size_t>(n));
  }
  m_bytes = m_read;
}

MappedFile::~MappedFile() {
  if (m_map) ::munmap(m_map, m_map_size);
}

}  // namespace zivodozu::engine::fsutil
