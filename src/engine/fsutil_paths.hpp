// Path names worked out as text, without asking the file system what they
// name.
#pragma once

#include "layers.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace zivodozu::engine::fsutil {

// Absolute form of a path: joined to the working directory, with ".", ".."
// and repeated separators folded lexically (symbolic links stay as they are).
std::string absolute_path(const std::filesystem::path& path);

// Stem and extension the usual way: the last dot of the final component
// starts the extension unless only dots come before it there
// ("/a/b.glb" -> "/a/b", ".glb"; "/a/.hidden" -> "/a/.hidden", "").
std::pair<std::string, std::string> split_extension(const std::string& path);

}  // namespace zivodozu::engine::fsutil
