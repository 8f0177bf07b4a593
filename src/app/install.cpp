#include "app/install.hpp"

#include "app/defaults.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/errno_words.hpp"
#include "engine/file_lock.hpp"
#include "engine/fsutil.hpp"
#include "engine/subprocess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <vector>

namespace zivodozu::app::install {
namespace {

// The source tree a CMake build directory was configured for.
std::optional<fs::path> configured_source(const fs::path& build_dir) {
  std::ifstream cache(build_dir / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(key, 0) == 0) return fs::path(line.substr(key.size()));
  return std::nullopt;
}

// Runs one step of the build with its output shown; a failure names the step.
void run_step(const std::vector<std::string>& argv, const std::string& step) {
  if (!subprocess::find_executable(argv[0]))
    throw RuntimeFailure("未找到 " + argv[0] + "，无法" + step + "（Debian 上可运行源码目录里的 scripts/setup 安装所需工具）");
  int status = subprocess::run_attached(argv);
  if (status != 0)
    throw RuntimeFailure(step + "失败（" + argv[0] + " 退出状态 " + std::to_string(status) + "），已安装的程序未改动");
}

// The files and links below `root`, relative to it, in the order they are
// moved into place: everything under bin/ last and the program itself at the
// very end, so the new program appears only once what it needs is there.
std::vector<fs::path> staged_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory() || entry.is_symlink()) files.push_back(entry.path().lexically_relative(root));
  auto rank = [](const fs::path& p) {
    if (p == fs::path("bin") / PROGRAM) return 2;
    return *p.begin() == "bin" ? 1 : 0;
  };
  std::stable_sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) { return rank(a) < rank(b); });
  return files;
}

// Moves the staged files over the installed ones. Every target directory is
// made and checked first, so a refusal comes before anything was replaced.
void move_into_place(const fs::path& stage, const fs::path& prefix) {
  auto files = staged_files(stage);
  for (const auto& rel : files) {
    fs::path dir = (prefix / rel).parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw OtherFailure(fsutil::errno_text(ec.value(), dir));
    if (::access(dir.c_str(), W_OK | X_OK) != 0) throw OtherFailure(fsutil::errno_text(errno, dir));
    if (fs::is_directory(fs::symlink_status(prefix / rel)))
      throw OtherFailure(fsutil::errno_text(EISDIR, prefix / rel));
  }
  for (const auto& rel : files)
    if (::rename((stage / rel).c_str(), (prefix / rel).c_str()) != 0)
      throw OtherFailure(fsutil::errno_text(errno, prefix / rel));
}

std::string staging_prefix() { return std::string(".") + PROGRAM + "-staging-"; }

// An exclusive lock on a directory, when no one else holds it; an install
// holds one on its staging directory, so one whose lock is free was left by
// an install that is gone.
std::optional<FileLock> lock_directory(const fs::path& dir) {
  return FileLock::try_acquire(Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

// Removes staging directories of installs that were killed. A directory
// changed within the last minute is left alone: it may be one that another
// install has just made and not yet locked.
void sweep_stale_staging(const fs::path& prefix) {
  std::error_code ec;
  auto recent = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const auto& entry : fs::directory_iterator(prefix, ec)) {
    std::error_code entry_ec;
    if (entry.path().filename().string().rfind(staging_prefix(), 0) != 0) continue;
    if (entry.is_symlink(entry_ec) || !entry.is_directory(entry_ec)) continue;
    if (entry.last_write_time(entry_ec) > recent || entry_ec) continue;
    if (lock_directory(entry.path())) fs::remove_all(entry.path(), entry_ec);  // what cannot go now goes next time
  }
}

// CMake text with its comments blanked out: "#" to the end of the line and
// bracket comments "#[[ ... ]]" (any number of "=" between the brackets);
// quoted and bracket arguments are kept whole, a "#" in them starts nothing.
std::string without_cmake_comments(const std::string& text) {
  std::string out;
  size_t i = 0;
  // The length of a bracket opening "[==[" at `at`, or 0.
  auto bracket_open = [&](size_t at) -> size_t {
    if (at >= text.size() || text[at] != '[') return 0;
    size_t end = text.find_first_not_of('=', at + 1);
    return end != std::string::npos && text[end] == '[' ? end - at + 1 : 0;
  };
  // The position after the bracket closing that matches an opening of `length`.
  auto bracket_close = [&](size_t from, size_t length) {
    std::string close = "]" + std::string(length - 2, '=') + "]";
    size_t at = text.find(close, from);
    return at == std::string::npos ? text.size() : at + close.size();
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out += text.substr(i, end - i);
      i = end;
    } else if (size_t length = bracket_open(i)) {
      size_t end = bracket_close(i + length, length);
      out += text.substr(i, end - i);
      i = end;
    } else if (c == '#') {
      size_t length = bracket_open(i + 1);
      i = length ? bracket_close(i + 1 + length, length) : std::min(text.find('\n', i), text.size());
      out += ' ';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Whether someone other than root (and the user who asked through sudo) can
// change what `st` describes; `sticky_ok` for the directories above a tree,
// where a sticky bit keeps others from moving what is not theirs.
bool writable_by_others(const struct stat& st, bool sticky_ok) {
  auto allowed_id = [](unsigned id, const char* sudo_variable) {
    if (id == 0) return true;
    const char* sudo = std::getenv(sudo_variable);
    return sudo && *sudo && std::to_string(id) == sudo;
  };
  if (!allowed_id(st.st_uid, "SUDO_UID")) return true;
  if (S_ISLNK(st.st_mode)) return false;
  if ((st.st_mode & S_IWGRP) && !allowed_id(st.st_gid, "SUDO_GID")) return true;
  return (st.st_mode & S_IWOTH) && !(sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

}  // namespace

fs::path running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::optional<fs::path> running_source_tree() {
  fs::path exe = running_program();
  if (exe.empty()) return std::nullopt;
  return configured_source(exe.parent_path());
}

std::optional<fs::path> running_prefix() {
  fs::path exe = running_program();
  if (exe.empty() || running_source_tree()) return std::nullopt;
  fs::path bin = exe.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  return bin.parent_path();
}

fs::path user_prefix() { return fsutil::home_dir() / ".local"; }

void check_source_tree(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw MissingFile("源码目录不存在: " + dir.string());
  auto lists = fsutil::read_file(dir / "CMakeLists.txt");
  // Command names are case-insensitive in CMake, the project name is not.
  const std::regex declared("(^|[\\s;])[Pp][Rr][Oo][Jj][Ee][Cc][Tt][ \\t]*\\(\\s*" + std::string(PROGRAM) + "[\\s)]");
  if (!lists || !std::regex_search(without_cmake_comments(*lists), declared))
    throw InvalidValue("不是 " + std::string(PROGRAM) + " 的源码目录: " + dir.string());
}

void check_trusted_as_root(const fs::path& dir) {
  if (::geteuid() != 0) return;
  auto refuse = [](const fs::path& path) {
    throw InvalidValue("以 root 身份运行时不从其他用户可写的源码目录构建: " + path.string() +
                       "（请收紧其权限，或改由该目录的所有者安装到自己的前缀）");
  };
  struct stat st {};
  fs::path canonical = fs::weakly_canonical(dir);
  for (fs::path above = canonical.parent_path();; above = above.parent_path()) {
    if (::lstat(above.c_str(), &st) == 0 && writable_by_others(st, true)) refuse(above);
    if (above == above.root_path() || above.empty()) break;
  }
  if (::lstat(canonical.c_str(), &st) == 0 && writable_by_others(st, false)) refuse(canonical);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(canonical, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();  // git keeps its own guard against foreign repositories
      continue;
    }
    if (::lstat(it->path().c_str(), &st) == 0 && writable_by_others(st, false)) refuse(it->path());
  }
}

void check_prefix(const fs::path& prefix) {
  // The prefix, or the directory in which it would be created.
  fs::path dir = prefix;
  std::error_code ec;
  while (!fs::exists(dir, ec) && dir.has_relative_path()) dir = dir.parent_path();
  if (!fs::is_directory(dir, ec)) throw InvalidValue("安装前缀不是目录: " + dir.string());
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    throw InvalidValue("无法写入安装前缀 " + prefix.string() + ": " + engine::errno_words(errno) + "（系统目录请用 sudo 运行）");
}

void build(const fs::path& source) {
  fs::path build_dir = source / "build";
  // The entry script's set-up (missing Debian packages) and its configuration.
  fs::path setup = source / "scripts" / "setup";
  if (::access(setup.c_str(), X_OK) == 0) run_step({setup.string()}, "准备构建环境");
  if (!fs::exists(build_dir / "CMakeCache.txt"))
    run_step({"cmake", "-S", source.string(), "-B", build_dir.string(), "-G", "Ninja", "-DZIVODOZU_TESTS=OFF"},
             "配置构建");
  run_step({"cmake", "--build", build_dir.string(), "--target", PROGRAM}, "构建");
}

fs::path install_staged(const fs::path& source, const fs::path& prefix) {
  std::error_code ec;
  fs::create_directories(prefix, ec);
  if (ec) throw OtherFailure(fsutil::errno_text(ec.value(), prefix));
  sweep_stale_staging(prefix);
  // Inside the prefix, so that every file reaches its place by a rename.
  fsutil::TempDir stage(staging_prefix(), prefix);
  auto in_use = lock_directory(stage.path());

  // Stripped: the debugging information is most of the program's size and
  // of no use to those who run it.
  auto r = subprocess::run(
      {"cmake", "--install", (source / "build").string(), "--prefix", stage.path().string(), "--strip"});
  if (r.status != 0)
    throw RuntimeFailure("安装失败（cmake --install 退出状态 " + std::to_string(r.status) + "）: " +
                         text::trim(r.err.empty() ? r.out : r.err) + "\n已安装的程序未改动");
  fs::path staged = stage / "bin" / PROGRAM;
  if (program_version(staged).empty())
    throw RuntimeFailure("新构建的程序无法运行: " + staged.string() + "，已安装的程序未改动");

  move_into_place(stage.path(), prefix);
  // The build's list of installed files (for an uninstall) names the
  // staging directory; make it name the files where they now are.
  fs::path manifest = source / "build" / "install_manifest.txt";
  if (auto listed = fsutil::read_file(manifest)) {
    std::string text = *listed, from = stage.path().string(), to = prefix.string();
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    try {
      fsutil::write_atomic(manifest, text);
    } catch (const OtherFailure&) {
      // The install itself is complete; only the list stays stale.
    }
  }
  return prefix / "bin" / PROGRAM;
}

std::string program_version(const fs::path& program) {
  try {
    auto r = subprocess::run({program.string(), "-V"});
    std::string out = text::trim(r.out);
    std::string lead = std::string(PROGRAM) + " ";
    if (r.status == 0 && out.rfind(lead, 0) == 0) return out.substr(lead.size());
  } catch (const OtherFailure&) {
  }
  return "";
}

std::string source_commit(const fs::path& source) {
  std::error_code ec;
  if (!fs::exists(source / ".git", ec) || !subprocess::find_executable("git")) return "";
  try {
    auto r = subprocess::run({"git", "-C", source.string(), "rev-parse", "HEAD"});
    if (r.status == 0) return text::trim(r.out);
  } catch (const OtherFailure&) {
  }
  return "";
}

}  // namespace zivodozu::app::install
