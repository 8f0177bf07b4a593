// File-system helpers: whole-file reads and atomic replacement.
#pragma once

#include "layers.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace zivodozu::engine::fsutil {

namespace fs = std::filesystem;

// The user's home directory ($HOME, else the password database).
fs::path home_dir();

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Replaces `path` with `content` in one step: the bytes go to a temporary
// file in the same directory, which is flushed and renamed over the target,
// so readers and crashes only ever see the old or the new file. Missing
// parent directories are created. `mode` is applied to the temporary file
// before any byte is written; without it the file gets the usual mode for a
// new file (or keeps the mode of the file it replaces).
// Failures raise OtherFailure naming the path; the old file stays intact.
void write_atomic(const fs::path& path, const std::string& content, std::optional<mode_t> mode = std::nullopt);

// The mode a new file gets from the umask (0666 narrowed by it).
mode_t default_file_mode();

// Creates the directory `dir` with `mode` (not narrowed by the umask) when it
// is missing; missing parents get the usual mode. An existing directory is
// left as it is. Failures raise OtherFailure naming the path.
void create_directory(const fs::path& dir, mode_t mode);

// The permission bits of an existing file or directory (symbolic links
// followed); nothing when it cannot be examined.
std::optional<mode_t> permissions(const fs::path& path);

// Keeps the file `path` as it is now under `path` + `suffix` (a hard link,
// else a copy with its mode and times), without ever replacing an existing
// file: when that name is taken, "-2", "-3", ... follow the suffix. Returns
// the name used. Failures raise OtherFailure naming the path.
fs::path keep_copy(const fs::path& path, const std::string& suffix);

// Removes a file when it exists; errors are ignored.
void remove_quietly(const fs::path& path) noexcept;

// "{strerror}: '{path}'", the text of a failed file operation.
std::string errno_text(int err, const fs::path& path);

// Copies the file `from` to `to` with its modification and access times and
// its permission bits, creating missing parent directories. The bytes go to
// a temporary file beside `to` that is renamed over it at the end, so a
// failure leaves `to` as it was and `from` may even be `to`'s old content.
// Failures raise OtherFailure naming the path.
void copy_keeping_times(const fs::path& from, const fs::path& to);

// A fresh directory under the system's temporary directory, named `prefix`
// and a random suffix; it is removed with everything in it when the object
// goes, whichever way the scope is left.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return m_path; }
  fs::path operator/(const std::string& name) const { return m_path / name; }

 private:
  fs::path m_path;
};

}  // namespace zivodozu::engine::fsutil
