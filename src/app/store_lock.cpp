#include "app/store_lock.hpp"

#include "base/failure.hpp"
#include "engine/fsutil.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zivodozu::app {
namespace {

namespace fs = std::filesystem;

// The name the atomic replacement gives its temporary file: "." + the
// store's name + "." + six characters chosen by mkstemp.
bool is_leftover_name(const std::string& entry, const std::string& store_name) {
  const std::string prefix = "." + store_name + ".";
  if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

void remove_leftovers(const fs::path& store) {
  std::error_code ec;
  fs::path dir = store.parent_path().empty() ? fs::path(".") : store.parent_path();
  const std::string name = store.filename().string();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    struct stat st{};
    if (!is_leftover_name(entry, name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fsutil::remove_quietly(it->path());
  }
}

}  // namespace

StoreLock::StoreLock(const fs::path& store) : m_lock(lock(store)) { remove_leftovers(store); }

FileLock StoreLock::lock(const fs::path& store) {
  fs::path path = lock_path(store);
  // Non-blocking: a FIFO put in the lock file's place would hold the open
  // (and every writer) for ever. Anything but a regular file is refused.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) throw OtherFailure(fsutil::errno_text(errno, path));
  struct stat st {};
  int err = ::fstat(fd.get(), &st) != 0 ? errno : 0;
  if (err || !S_ISREG(st.st_mode))
    throw OtherFailure(err ? fsutil::errno_text(err, path) : "not a regular file: '" + path.string() + "'");
  return FileLock::acquire(std::move(fd), path);
}

}  // namespace zivodozu::app
