// The file behind a local store: read without a lock (every write replaces
// it whole in one step), changed only under the store's lock on a fresh
// read, and never lost to a damaged read.
#pragma once

#include "layers.hpp"

#include "engine/fsutil.hpp"
#include "engine/json_text.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <tuple>

namespace zivodozu::app {

// Where a store sends its one-line notices (standard error unless the
// dispatcher hands over its output sink).
using Notice = std::function<void(const std::string& line)>;
void stderr_notice(const std::string& line);

// The directory that holds the stores is created owner-only: whoever can
// write there can point the settings at another server.
inline constexpr mode_t STORE_DIR_MODE = 0700;

class StoreFile {
 public:
  StoreFile(std::filesystem::path path, Notice notice);

  const std::filesystem::path& path() const { return m_path; }
  const Notice& notice() const { return m_notice; }

  // The file's JSON value. Nothing when the file is missing or empty, and
  // also when it exists but cannot be read or parsed (nesting past the
  // depth limit included); the file then counts as damaged.
  std::optional<Json> read();
  // For a store that finds the value read unusable (the wrong shape).
  void mark_damaged() { m_damaged = true; }
  // Whether the file may hold something else than at the last read or
  // write: another file (each write replaces it), size or modification time.
  bool changed_since_read() const;

  // One change of the file, under the store's lock: `apply` gets the file
  // as it is now (read afresh, as read() reads it) and returns the whole new
  // text, or nothing to leave the file alone. The directory is created as
  // needed. The first write after a damaged read keeps the old file beside
  // the store as "{name}.broken-{YYYYmmdd-HHMMSS}" and says so in one notice
  // line; when that copy cannot be made, nothing is written and the failure
  // is raised.
  using Change = std::function<std::optional<std::string>(std::optional<Json> current)>;
  void update(const Change& apply, fsutil::FileMode mode);

 private:
  // Identity, size and modification time; all zero for a missing file.
  using Seen = std::tuple<dev_t, ino_t, off_t, long long>;
  Seen examine() const;
  void write(const std::string& text, fsutil::FileMode mode);

  std::filesystem::path m_path;
  Notice m_notice;
  bool m_damaged = false;
  Seen m_seen{};
};

}  // namespace zivodozu::app
