/*
 * Reads the motion catalog once, on first use, from motions.json in the resource data directory.
 * It serves the catalog's rig types in sorted order and builds preset identifiers from them. A
 * missing, unreadable, malformed or non-object file gives an empty catalog, not an error.
 */
#include "studio/motions.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/resources.hpp"

namespace zivodozu::studio::motions {
namespace {

Json load() {
  std::filesystem::path path = DATA_PATH();
  if (path.empty()) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  try {
    Json parsed = json_text::parse(text.str());
    // Only an object maps rig types to presets; anything else lists nothing.
    return parsed.is_object() ? parsed : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

}  // namespace

std::filesystem::path DATA_PATH() {
  std::filesystem::path dir = resource_dir("data");
  return dir.empty() ? dir : dir / "motions.json";
}

const Json& catalog() {
  // Loaded once per process; later changes to the file are not seen.
  static const Json loaded = load();
  return loaded;
}

std::vector<std::string> rig_types() {
  std::vector<std::string> types;
  for (const auto& [key, value] : catalog().items()) types.push_back(key);
  // UTF-8 byte order is code point order.
  std::sort(types.begin(), types.end());
  return types;
}

std::string identifier(const std::string& rig_type, const std::string& name) {
  // For example, rig type "biped" and name "walk" give "preset:biped:walk".
  return "preset:" + rig_type + ":" + name;
}

}  // namespace zivodozu::studio::motions
