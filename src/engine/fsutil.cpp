/*
 * Implements the header's file operations on POSIX calls. AtomicFile creates a uniquely named
 * temporary beside the destination and sets its mode. Its commit syncs and closes the temporary,
 * then passes it to replace_with. write_atomic and copy_keeping_times build on AtomicFile, and
 * keep_copy does too when it has to copy. RegularFile opens without blocking, checks the file type
 * and reads in bounded steps. TempDir owns a mkdtemp directory and removes it recursively when
 * destroyed.
 */
#include "engine/fsutil.hpp"

#include "base/failure.hpp"
#include "engine/errno_words.hpp"
#include "engine/interrupt.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zivodozu::engine::fsutil {
namespace {

// write may take fewer bytes than offered, so the loop writes the rest; EINTR just retries.
void write_all(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OtherFailure(errno_text(errno, path));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
}

void create_parent(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw OtherFailure(error_words(ec) + ": '" + dir.string() + "'");
}

// Six letters and digits, as mkstemp draws them. Should the kernel have no
// randomness to give yet, the clock stands in: a name already taken only
// makes the caller draw again.
std::string random_suffix() {
  // 62 characters; sizeof - 1 leaves out the terminating NUL, so each byte picks index b % 62.
  static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  // GRND_NONBLOCK keeps the call from waiting for entropy; a short read or a failure falls back on
  // the clock.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) * 2654435761u ^ ::getpid();
    // Each byte takes the seed after a further shift right by 5, so six different bytes come from
    // one clock reading.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(seed >>= 5);
  }
  std::string out;
  for (unsigned char b : bytes) out += LETTERS[b % (sizeof LETTERS - 1)];
  return out;
}

}  // namespace

std::string errno_text(int err, const fs::path& path) {
  return errno_words(err) + ": '" + path.string() + "'";
}

fs::path home_dir() {
  // An empty HOME counts as unset; with no password entry either, the current directory is used.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // bad() catches a read error partway through.
  if (in.bad()) return std::nullopt;
  return buf.str();
}

AtomicFile::AtomicFile(const fs::path& destination, FileMode mode) : m_destination(destination) {
  fs::path dir = destination.parent_path();
  // For /a/b/config the temporary becomes /a/b/.config. plus six characters; a bare name gets the
  // ./ prefix.
  std::string prefix = (dir.empty() ? fs::path(".") : dir).string() + "/." + destination.filename().string() + ".";
  // Created as 0666 so that the kernel narrows it by the umask: a new
  // file's usual mode without reading the umask.
  for (int attempt = 0; !m_fd; ++attempt) {
    std::string candidate = prefix + random_suffix();
    // O_EXCL makes an existing name fail with EEXIST instead of being reused; up to 101 names are
    // tried.
    m_fd.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (m_fd) m_path = candidate;
    else if (errno != EEXIST || attempt == 100) throw OtherFailure(errno_text(errno, destination));
  }
  struct stat st {};
  mode_t wanted;
  // Order: exact mode, else the destination's current bits, else what the kernel gave the fresh
  // temporary.
  if (mode.exact) wanted = *mode.exact;
  else if (::stat(destination.c_str(), &st) == 0) wanted = st.st_mode & 07777;
  else if (::fstat(m_fd.get(), &st) == 0) wanted = st.st_mode & 07777;
  else wanted = 0600;  // the mode is unknown: the narrowest that still works
  // The cleared bits come off in every case: 0644 with cleared 0044 gives 0600.
  wanted &= ~mode.cleared;
  ::fchmod(m_fd.get(), wanted);  // best effort: a file system without modes still gets the content
}

AtomicFile::~AtomicFile() {
  // Closed before removal; after a commit the temporary has been renamed away and is left alone.
  m_fd.reset();
  if (!m_committed) remove_quietly(m_path);
}

void AtomicFile::write(std::string_view bytes) { write_all(m_fd.get(), bytes, m_destination); }

void AtomicFile::commit() {
  // EINVAL means the file cannot be synced, which is let pass; other errors stop before the
  // rename.
  if (::fsync(m_fd.get()) != 0 && errno != EINVAL) throw OtherFailure(errno_text(errno, m_destination));
  if (!m_fd.close()) throw OtherFailure(errno_text(errno, m_destination));
  replace_with(m_path, m_destination);
  // Set only after a successful rename, so a throwing replace_with leaves the temporary for the
  // destructor to remove.
  m_committed = true;
}

void write_atomic(const fs::path& path, const std::string& content, FileMode mode) {
  // AtomicFile needs the directory to exist.
  create_parent(path);
  AtomicFile file(path, mode);
  file.write(content);
  file.commit();
}

void create_directory(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (fs::path parent = dir.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) throw OtherFailure(error_words(ec) + ": '" + parent.string() + "'");
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // A directory created by someone else between the check and mkdir counts as success.
    if (errno == EEXIST && fs::is_directory(dir, ec)) return;
    throw OtherFailure(errno_text(errno, dir));
  }
  // mkdir narrows the mode by the umask; the caller's mode is what it asked for.
  if (::chmod(dir.c_str(), mode) != 0) throw OtherFailure(errno_text(errno, dir));
}

std::optional<mode_t> permissions(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

fs::path keep_copy(const fs::path& path, const std::string& suffix) {
  for (int n = 1;; ++n) {
    // With suffix ".bak" the names tried are "x.bak", "x.bak-2", "x.bak-3", and so on.
    fs::path target = path.string() + suffix + (n == 1 ? "" : "-" + std::to_string(n));
    if (::link(path.c_str(), target.c_str()) == 0) return target;
    if (errno == EEXIST) continue;
    // File systems without hard links, or a file this user may not link:
    // a copy serves as well, as long as no existing file is replaced.
    std::error_code ec;
    // symlink_status also sees a dangling link, so that name is skipped too.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    copy_keeping_times(path, target);
    return target;
  }
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

void copy_keeping_times(const fs::path& from, const fs::path& to) {
  Fd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) throw OtherFailure(errno_text(errno, from));
  struct stat st{};
  if (::fstat(src.get(), &st) != 0) throw OtherFailure(errno_text(errno, from));
  create_parent(to);
  // The source's bits become the temporary's exact mode.
  AtomicFile copy(to, st.st_mode & 07777);
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OtherFailure(errno_text(errno, from));
    }
    if (n == 0) break;
    copy.write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // Set again here and checked this time, since AtomicFile's constructor ignores fchmod's result.
  if (::fchmod(copy.fd(), st.st_mode & 07777) != 0) throw OtherFailure(errno_text(errno, to));
  // Access time first, then modification; this is set after the last write so the writes cannot
  // move the modification time.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(copy.fd(), times) != 0) throw OtherFailure(errno_text(errno, to));
  copy.commit();
}

RegularFile::RegularFile(const fs::path& path) : m_path(path) {
  // O_NONBLOCK lets opening a FIFO return at once; O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  while ((m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0) {
    int err = errno;
    if (err == EINTR) {
      interrupt::check();
      continue;
    }
    if (err == ENOENT) throw MissingFile(errno_text(err, path));
    throw OtherFailure(errno_text(err, path));
  }
  int err = 0;
  if (::fstat(m_fd, &m_opened) != 0) err = errno;
  else if (S_ISDIR(m_opened.st_mode)) err = EISDIR;
  if (err) {
    ::close(m_fd);
    throw OtherFailure(errno_text(err, path));
  }
  if (!S_ISREG(m_opened.st_mode)) {
    ::close(m_fd);
    throw OtherFailure("not a regular file: '" + path.string() + "'");
  }
  ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
}

RegularFile::~RegularFile() { ::close(m_fd); }

// Grows out by at most 64 KiB per read, then trims it to what read returned: a limit of 100000
// reads 65536, then 34464.
void RegularFile::read_into(std::string& out, std::uint64_t limit) {
  constexpr std::size_t STEP = 1 << 16;
  while (limit > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(limit, STEP));
    std::size_t old = out.size();
    out.resize(old + step);
    ssize_t n = ::read(m_fd, out.data() + old, step);
    if (n < 0) {
      int err = errno;
      out.resize(old);
      if (err == EINTR) {
        interrupt::check();
        continue;
      }
      throw OtherFailure(errno_text(err, m_path));
    }
    out.resize(old + static_cast<std::size_t>(n));
    // End of file stops early, before the limit is used up.
    if (n == 0) return;
    limit -= static_cast<std::uint64_t>(n);
  }
}

bool RegularFile::unchanged() const {
  struct stat now {};
  if (::fstat(m_fd, &now) != 0) return false;
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  // Size, mtime and ctime must all match to the nanosecond; a failed fstat counts as changed.
  return now.st_size == m_opened.st_size && same(now.st_mtim, m_opened.st_mtim) && same(now.st_ctim, m_opened.st_ctim);
}

std::string read_regular_file(const fs::path& path, std::uint64_t limit) {
  RegularFile file(path);
  // The opened size refuses a file that is too large before any byte is read.
  if (file.size() > limit) throw OtherFailure("file larger than " + std::to_string(limit) + " bytes: '" + path.string() + "'");
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file.size()));
  // One byte past the limit tells a file that grew beyond it while read.
  file.read_into(bytes, limit + 1);
  // With a limit of 10, eleven bytes are asked for; getting all eleven means the file grew after
  // it was opened.
  if (bytes.size() > limit) throw OtherFailure("file larger than " + std::to_string(limit) + " bytes: '" + path.string() + "'");
  return bytes;
}

TempDir::TempDir(const std::string& prefix, const fs::path& parent) {
  std::error_code ec;
  fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
  // Without a usable system temporary directory, /tmp is used.
  if (ec) base = "/tmp";
  // Removed whole when it goes: it must never be, or sit in, the store.
  if (is_protected(base))
    throw InvalidValue("临时目录位于本程序的账号与设置目录中，不会使用: " + base.string());
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so the template must be writable.
  if (!::mkdtemp(tmpl.data())) throw OtherFailure(errno_text(errno, tmpl));
  m_path = tmpl;
}

TempDir::~TempDir() {
  // A moved-from TempDir holds an empty path and removes nothing.
  if (m_path.empty()) return;
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The old directory moves into a local and is removed when that local goes, after other's path
    // is taken.
    TempDir old(std::move(*this));
    m_path = std::exchange(other.m_path, {});
  }
  return *this;
}

}  // namespace zivodozu::engine::fsutil
