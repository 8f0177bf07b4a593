// A whole regular file's bytes, mapped into memory so that they are neither
// copied nor held twice, and safe to read while another process cuts the
// file short: the pages past the new end read as zeros instead of ending
// the program with SIGBUS, and the change is told afterwards.
#pragma once

#include "layers.hpp"

#include "engine/fsutil.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zivodozu::engine::fsutil {

class MappedFile {
 public:
  // Opens `path` as a RegularFile (with its failures) and maps it. When no
  // more mappings can be watched, the file is read into memory instead.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return m_bytes; }

  // Hands the mapped pages back to the system; a later read maps them
  // again from the file.
  void release_pages() const;

  // Raises OtherFailure naming the path when the file was cut short or
  // rewritten since it was opened: the bytes read from it cannot be trusted.
  // Called once the bytes have been used, before anything is made of them.
  void check_unchanged() const;

 private:
  RegularFile m_file;
  void* m_map = nullptr;
  std::size_t m_map_size = 0;
  int m_slot = -1;     // the watched range of the mapping, -1 when not mapped
  std::string m_read;  // the bytes when the file was read, not mapped
  std::string_view m_bytes;
};

}  // namespace zivodozu::engine::fsutil
