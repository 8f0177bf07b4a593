// A whole file's bytes, read once: mapped into memory when it is a regular
// file, so the bytes are neither copied nor held twice.
#pragma once

#include "layers.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace zivodozu::engine::fsutil {

class MappedFile {
 public:
  // Opens and maps `path`; files that cannot be mapped (pipes, devices)
  // are read whole instead. Failures (a directory, no permission) raise
  // OtherFailure naming the path.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return m_bytes; }

 private:
  void* m_map = nullptr;
  size_t m_map_size = 0;
  std::string m_read;  // the bytes of a file that was read, not mapped
  std::string_view m_bytes;
};

}  // namespace zivodozu::engine::fsutil
