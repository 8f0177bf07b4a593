/*
 * Works out absolute path names and file extensions from the path text alone, without consulting
 * the file system. absolute_path puts the working directory in front of a relative path, then
 * rebuilds the result from its components.
 */
#include "engine/fsutil_paths.hpp"

#include "base/failure.hpp"
#include "engine/fsutil.hpp"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace zivodozu::engine::fsutil {

std::string absolute_path(const std::filesystem::path& named) {
  const std::string& path = named.native();
  std::string joined = path;
  if (path.empty() || path[0] != '/') {
    std::string cwd;
    std::vector<char> buf(4096);
    // getcwd fails with ERANGE when the buffer is too short, so the buffer doubles from 4096 bytes
    // until the directory fits; any other errno throws.
    while (!::getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE) throw OtherFailure(fsutil::errno_text(errno, path));
      buf.resize(buf.size() * 2);
    }
    joined = std::string(buf.data()) + "/" + path;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes size() so the component after the last slash is read too; "/a/../b" gives
  // a, pops it, then b: "/b", and a ".." at the root is dropped.
  while (start <= joined.size()) {
    auto end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::pair<std::string, std::string> split_extension(const std::string& path) {
  size_t name_start = path.rfind('/');
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  size_t dot = path.rfind('.');
  // A dot that comes before the first non-dot of the last component starts no extension:
  // "/a/.hidden" has dot 3 and first_non_dot 4, so it stays whole, while "/a/b.glb" has dot 4 and
  // first_non_dot 3, so it splits.
  size_t first_non_dot = path.find_first_not_of('.', name_start);
  if (dot == std::string::npos || dot < name_start || first_non_dot == std::string::npos || dot < first_non_dot)
    return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

}  // namespace zivodozu::engine::fsutil
