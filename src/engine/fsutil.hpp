// File-system helpers: whole-file reads and atomic replacement.
#pragma once

#include "layers.hpp"

#include "engine/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace zivodozu::engine::fsutil {

namespace fs = std::filesystem;

// The user's home directory ($HOME, else the password database).
fs::path home_dir();

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// The mode a replaced file gets: `exact` when given; else the mode of the
// file it replaces, or for a new file the usual one (0666 narrowed by the
// umask, which the kernel applies: the umask is never read, since reading
// it means setting it, and another thread's new file would get that mode);
// less the `cleared` bits either way.
struct FileMode {
  FileMode() = default;
  FileMode(mode_t exact) : exact(exact) {}  // NOLINT: a plain mode is the exact one
  static FileMode clearing(mode_t bits) {
    FileMode m;
    m.cleared = bits;
    return m;
  }
  std::optional<mode_t> exact;
  mode_t cleared = 0;
};

// Replaces `path` with `content` in one step: the bytes go to a temporary
// file in the same directory, which is flushed and renamed over the target,
// so readers and crashes only ever see the old or the new file. Missing
// parent directories are created. The file's mode is set as `mode` says
// before any byte is written.
// Failures raise OtherFailure naming the path; the old file stays intact.
void write_atomic(const fs::path& path, const std::string& content, FileMode mode = {});

// The one way this program replaces a file: the bytes go to a temporary
// file beside `destination`, named ".{name}.XXXXXX" (the name every sweep of
// leftovers knows), and commit() flushes it to disk and renames it over the
// destination, so readers and crashes only ever see the old or the new file.
// Removed when the object goes uncommitted. `mode` is applied before any
// byte is written. The directory must exist.
// Failures raise OtherFailure naming `destination`.
class AtomicFile {
 public:
  explicit AtomicFile(const fs::path& destination, FileMode mode = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view bytes);
  int fd() const { return m_fd.get(); }
  void commit();

 private:
  fs::path m_destination;
  fs::path m_path;
  Fd m_fd;
  bool m_committed = false;
};

// Outputs named by the user: one rule for every command that writes one.
// A symbolic link is followed (through a chain of links) to the file it
// names, which is then replaced in one step like any other output, so the
// link stays. A path that exists and is not a regular file (a device, a
// FIFO, a socket, a directory, or a name ending in "/") is refused, never
// replaced or written into; so is any path in or naming a protected
// directory (the program's own store). Checked before any work: the path
// the bytes go to is returned, and InvalidValue names what was refused.
fs::path output_target(const fs::path& named);

// Makes `path` (links resolved), and all below it when it is a directory,
// a place no output, temporary directory or in-place input may resolve
// into. Stays for the rest of the process.
void protect(const fs::path& path);

// Whether `path` (links resolved) is protected or lies in a protected directory.
bool is_protected(const fs::path& path);

// The last step of every atomic writer: renames `temporary` over
// `target`, unless `target` exists as something a rename would destroy
// (anything but a regular file or a symbolic link); that raises the
// output rule's InvalidValue and leaves both where they are.
void replace_with(const fs::path& temporary, const fs::path& target);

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

// An existing regular file opened for reading. The open never waits: it is
// made non-blocking and the file is examined before a byte is read, so a
// FIFO or a device named as input is refused instead of waited on (or read
// without end). A missing file raises MissingFile; a directory, any other
// file that is not regular, and other failures raise OtherFailure naming
// the path. A signal caught while a call waits ends it with Interrupted.
class RegularFile {
 public:
  explicit RegularFile(const fs::path& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const { return m_fd; }
  const fs::path& path() const { return m_path; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(m_opened.st_size); }

  // Appends up to `limit` bytes to `out`, fewer at the end of the file.
  // Memory grows with what is read, never with what the file claims.
  void read_into(std::string& out, std::uint64_t limit);

  // The file still has the size, modification and change times it had when
  // it was opened (another process did not rewrite or cut it meanwhile).
  bool unchanged() const;

 private:
  fs::path m_path;
  int m_fd = -1;
  struct stat m_opened {};
};

// A whole regular file read into memory (see RegularFile); more than
// `limit` bytes raise OtherFailure naming the path.
std::string read_regular_file(const fs::path& path, std::uint64_t limit);

// A fresh directory under the system's temporary directory (or under
// `parent` when given), named `prefix` and a random suffix; it is removed
// with everything in it when the object goes, whichever way the scope is left.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix, const fs::path& parent = {});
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
