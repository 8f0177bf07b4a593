#include "versions.hpp"

#include <algorithm>
#include <cctype>

namespace zivodozu::versions {
namespace {

std::string trim(const std::string& text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), blank);
  auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), blank).base();
  return std::string(begin, end);
}

}  // namespace

std::string resolve(const std::optional<std::string>& name, bool smart_mesh) {
  if (!name || name->empty()) return smart_mesh ? SMART_MESH_DEFAULT : HIGH_DETAIL_DEFAULT;
  std::string trimmed = trim(*name);
  std::string key = trimmed;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [alias, version] : ALIASES)
    if (alias == key) return std::string(version);
  return trimmed;
}

}  // namespace zivodozu::versions
