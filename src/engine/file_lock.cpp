/*
 * Takes an exclusive flock on a descriptor and keeps the lock inside a FileLock until that object
 * is destroyed. acquire waits for the lock, while try_acquire gives up at once.
 */
#include "engine/file_lock.hpp"

#include "base/failure.hpp"
#include "engine/fsutil.hpp"
#include "engine/interrupt.hpp"

#include <cerrno>
#include <sys/file.h>

namespace zivodozu::engine {

FileLock FileLock::acquire(Fd fd, const std::filesystem::path& shown) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    int err = errno;
    // Only a signal with no interrupt pending restarts the wait; check() runs first so a pending
    // interrupt is reported before the failure.
    if (err == EINTR && !interrupt::pending()) continue;
    interrupt::check();
    throw OtherFailure(fsutil::errno_text(err, shown));
  }
  return FileLock(std::move(fd));
}

std::optional<FileLock> FileLock::try_acquire(Fd fd) {
  // Whether the descriptor is closed, the lock is taken or the call fails, fd still closes the
  // descriptor when it goes.
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return FileLock(std::move(fd));
}

}  // namespace zivodozu::engine
