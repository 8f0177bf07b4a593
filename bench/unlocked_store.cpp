// Stands in for src/app/store_lock.cpp in zivodozu_unlocked, the build that
// bench/store_lock.sh compares the program with: the same program whose
// store writers neither wait for the lock nor clear leftovers. Linked before
// the core library, so the library's own lock is never pulled in. Only for
// measuring: two of its writers at once lose each other's changes.
#include "app/store_lock.hpp"

namespace zivodozu::app {

StoreLock::StoreLock(const std::filesystem::path&) {}

}  // namespace zivodozu::app
