#include "app/store_file.hpp"

#include "app/store_lock.hpp"
#include "base/failure.hpp"
#include "engine/fsutil.hpp"

#include <cerrno>
#include <ctime>
#include <iostream>
#include <sys/stat.h>

namespace zivodozu::app {
namespace {

std::string backup_suffix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "unknown-time";
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(".broken-") + stamp;
}

}  // namespace

void stderr_notice(const std::string& line) { std::cerr << line << '\n' << std::flush; }

StoreFile::StoreFile(std::filesystem::path path, Notice notice)
    : m_path(std::move(path)), m_notice(notice ? std::move(notice) : Notice(stderr_notice)) {
  // No output of this run may land on the store: its folder (lock, damaged
  // copies and temporary files included), and the file a link names.
  if (m_path.has_parent_path()) fsutil::protect(m_path.parent_path());
  fsutil::protect(m_path);
}

StoreFile::Seen StoreFile::examine() const {
  struct stat st{};
  if (::stat(m_path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

bool StoreFile::changed_since_read() const { return examine() != m_seen; }

std::optional<Json> StoreFile::read() {
  m_damaged = false;
  // Taken before the bytes: a replacement in between then only costs one
  // more read later, never a missed change.
  m_seen = examine();
  struct stat st{};
  if (::lstat(m_path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = fsutil::read_file(m_path);
  if (text && text->empty()) return std::nullopt;  // nothing there to lose
  try {
    if (text) return json_text::parse(*text);
  } catch (const InvalidValue&) {
  }
  m_damaged = true;
  return std::nullopt;
}

void StoreFile::update(const Change& apply, fsutil::FileMode mode) {
  if (!m_path.parent_path().empty()) fsutil::create_directory(m_path.parent_path(), STORE_DIR_MODE);
  StoreLock hold(m_path);
  if (auto text = apply(read())) {
    write(*text, mode);
    m_seen = examine();
  }
}

void StoreFile::write(const std::string& text, fsutil::FileMode mode) {
  if (m_damaged) {
    std::filesystem::path kept = fsutil::keep_copy(m_path, backup_suffix());
    m_damaged = false;
    m_notice("⚠️ " + m_path.string() + " 无法读取或解析，原文件已保留为 " + kept.string());
  }
  fsutil::write_atomic(m_path, text, mode);
}

}  // namespace zivodozu::app
