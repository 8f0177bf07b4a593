// One owner for each file descriptor the program opens: closed exactly once,
// when its owner goes, unless handed on with release().
#pragma once

#include "layers.hpp"

#include <unistd.h>

namespace zivodozu::engine {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Closes now and says whether the close succeeded: on some file systems
  // the last write errors show only here.
  bool close() { return m_fd < 0 || ::close(release()) == 0; }

 private:
  int m_fd = -1;
};

}  // namespace zivodozu::engine
