// The output rule of the file kit: where a user-named output may be
// written, and the rename that ends every atomic write.
#include "engine/fsutil.hpp"

#include "base/failure.hpp"

#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace zivodozu::engine::fsutil {
namespace {

std::mutex protected_mutex;
std::vector<fs::path>& protected_dirs() {
  static std::vector<fs::path> dirs;
  return dirs;
}

// Links are resolved as far as the path exists; an absolute result.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path, ec).lexically_normal() : out;
}

bool within(const fs::path& path, const fs::path& dir) {
  fs::path rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// The file a chain of symbolic links ends at (the path itself when it is
// not a link); a link that leads nowhere gives the missing file it names.
fs::path follow_links(const fs::path& named) {
  fs::path at = named;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (hops == 40) throw OtherFailure(errno_text(ELOOP, named));
    std::error_code ec;
    fs::path link = fs::read_symlink(at, ec);
    if (ec) throw OtherFailure(errno_text(ec.value(), at));
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
}

bool within_protected(const fs::path& canonical) {
  std::lock_guard hold(protected_mutex);
  for (const fs::path& dir : protected_dirs())
    if (within(canonical, dir)) return true;
  return false;
}

[[noreturn]] void refuse_not_regular(const fs::path& named, const fs::path& target) {
  std::string shown = named.string();
  if (target != named) shown += " -> " + target.string();
  throw InvalidValue("输出路径不是普通文件（设备、管道、套接字或目录），不会写入: " + shown);
}

}  // namespace

void protect(const fs::path& path) {
  if (path.empty()) return;
  fs::path canonical = resolved(path);
  std::lock_guard hold(protected_mutex);
  for (const fs::path& known : protected_dirs())
    if (known == canonical) return;
  protected_dirs().push_back(canonical);
}

bool is_protected(const fs::path& path) { return within_protected(resolved(path)); }

fs::path output_target(const fs::path& named) {
  std::error_code ec;
  fs::path absolute = fs::absolute(named, ec);
  if (ec) absolute = named;
  // Shown without "." and ".." steps; resolved as the system resolves it.
  fs::path shown = absolute.lexically_normal();
  if (!named.has_filename()) refuse_not_regular(shown, shown);
  fs::path target = follow_links(absolute);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    refuse_not_regular(shown, target == absolute ? shown : target.lexically_normal());
  // Both the name given (a link in the store leads out of it) and the
  // file it leads to (a link elsewhere may name a store file).
  if (within_protected(resolved(absolute.parent_path()) / absolute.filename()) || is_protected(target))
    throw InvalidValue("输出路径位于本程序的账号与设置目录中，不会写入: " + shown.string());
  return target;
}

void replace_with(const fs::path& temporary, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    refuse_not_regular(target, target);
  if (::rename(temporary.c_str(), target.c_str()) != 0) throw OtherFailure(errno_text(errno, target));
}

}  // namespace zivodozu::engine::fsutil
