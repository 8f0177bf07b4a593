#include "studio/versions.hpp"
#include "base/text.hpp"


namespace zivodozu::studio::versions {
std::string resolve(const std::optional<std::string>& name, bool smart_mesh) {
  if (!name || name->empty()) return smart_mesh ? SMART_MESH_DEFAULT : HIGH_DETAIL_DEFAULT;
  std::string trimmed = text::trim(*name);
  std::string key = text::lower_ascii(trimmed);
  for (const auto& [alias, version] : ALIASES)
    if (text::lower_ascii(std::string(alias)) == key) return std::string(version);
  return trimmed;
}

}  // namespace zivodozu::studio::versions
