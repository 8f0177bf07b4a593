// An advisory lock (flock) on an open file or directory, held for as long as
// its owner lives: closing the descriptor releases it.
#pragma once

#include "layers.hpp"

#include "engine/fd.hpp"

#include <filesystem>
#include <optional>

namespace zivodozu::engine {

class FileLock {
 public:
  // Waits for the other holders. An interrupt while waiting raises
  // Interrupted; another failure raises OtherFailure naming `shown`.
  static FileLock acquire(Fd fd, const std::filesystem::path& shown);
  // Takes the lock only when it is free at once.
  static std::optional<FileLock> try_acquire(Fd fd);

 private:
  explicit FileLock(Fd fd) : m_fd(std::move(fd)) {}
  Fd m_fd;
};

}  // namespace zivodozu::engine
