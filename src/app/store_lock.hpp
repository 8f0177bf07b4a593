// The lock every writer of a store holds while it reads the file afresh,
// applies its one change and replaces the file. Other processes (agents,
// `serve`, terminals) write the same files, so a change made on an older
// read would undo theirs.
#pragma once

#include "layers.hpp"

#include "engine/file_lock.hpp"

#include <filesystem>
#include <optional>

namespace zivodozu::app {

// "{dir}/.{name}.lock" beside the store: never replaced or removed, so every
// writer locks the same file.
inline std::filesystem::path lock_path(const std::filesystem::path& store) {
  return store.parent_path() / ("." + store.filename().string() + ".lock");
}

// An advisory lock on the store's lock file (created owner-only), taken in
// the constructor, which waits for other holders, and released when the
// object goes. Held only around file work, never across a network exchange.
class StoreLock {
 public:
  // Also removes the temporary files a killed writer of the store left:
  // writers make them only while holding this lock, so with the lock held
  // none of them is still being written.
  explicit StoreLock(const std::filesystem::path& store);

 private:
  static FileLock lock(const std::filesystem::path& store);
  std::optional<FileLock> m_lock;
};

}  // namespace zivodozu::app
