// The inspection report: counts, bounds, rig and animation facts, warnings,
// and the human lines that show it. Every figure comes from accessor counts
// and bounds and from array lengths. Members of the wrong JSON type are
// treated as absent, so a sloppy file still gets a report.
#include "model/gltf/glb_report.hpp"

#include "base/failure.hpp"
#include "base/number_text.hpp"
#include "engine/fsutil.hpp"
#include "engine/fsutil_paths.hpp"
#include "model/gltf/glb.hpp"
#include "model/gltf/glb_data_check.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace zivodozu::model::glb {
namespace {

// Yields nullptr both when `object` is not a JSON object and when it lacks `key`, so callers test
// one pointer instead of two conditions.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member that is absent or not an array comes back as one shared static empty array, so the
// loops over meshes, nodes and the rest simply run zero times.
const Json& array_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  static const Json empty = Json::array();
  return value && value->is_array() ? *value : empty;
}

// The empty test, with an absent member counting as empty.
bool is_empty(const Json* value) { return !value || json_text::is_empty(*value); }

// Accepts unsigned integers and signed ones that are zero or more; a negative integer, a float
// such as 3.0, a string or an absent member all give nullopt.
std::optional<std::uint64_t> non_negative(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Resolves an index member against the accessors array; a missing, negative or out-of-range index
// (say 7 when there are 5 accessors) gives nullptr, not a fault.
const Json* usable_accessor(const Json& accessors, const Json* index) {
  auto i = non_negative(index);
  if (!i || *i >= accessors.size()) return nullptr;
  return &accessors[static_cast<std::size_t>(*i)];
}

// An absent accessor, or one whose count is missing or unusable, counts as zero.
std::uint64_t accessor_count(const Json* accessor) {
  return accessor ? non_negative(member(*accessor, "count")).value_or(0) : 0;
}

// Counts in a hostile file can be anything up to 2^64; saturate instead of wrapping.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // For example a = max - 1 and b = 5 gives max rather than wrapping round to 3.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Any integer is a mode, even one no primitive type has; a value of another
// type counts as absent.
std::int64_t mode_of(const Json* value) {
  // An absent or non-integer mode falls back to 4, the triangle list; an unsigned value too large
  // for int64 becomes -1, which then yields no triangles.
  if (!value || !value->is_number_integer()) return 4;
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) return -1;
  return value->get<std::int64_t>();
}

// Mode 4 gives one triangle per three indices (9 gives 3); modes 5 and 6 give count - 2 (9 gives
// 7, 2 or fewer give 0); every other mode gives 0.
std::uint64_t primitive_triangles(std::int64_t mode, std::uint64_t count) {
  if (mode == 4) return count / 3;
  if (mode == 5 || mode == 6) return count > 2 ? count - 2 : 0;
  return 0;
}

// Only the first three entries are read and any further ones are ignored; a shorter array, or any
// of the three not being a number, gives nullopt.
std::optional<std::array<double, 3>> bound(const Json* value) {
  if (!value || !value->is_array() || value->size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& v = (*value)[i];
    if (!v.is_number()) return std::nullopt;
    out[i] = v.get<double>();
  }
  return out;
}

// Starts inverted, lo at +infinity and hi at -infinity, so the first accessor widened sets both
// ends outright; `widened` tells an untouched box from a real one.
struct Box {
  std::array<double, 3> lo{INFINITY, INFINITY, INFINITY};
  std::array<double, 3> hi{-INFINITY, -INFINITY, -INFINITY};
  bool widened = false;

  // Uses an accessor only when both min and max carry three numbers; other accessors leave the box
  // unchanged.
  void widen(const Json* accessor) {
    if (!accessor) return;
    auto mn = bound(member(*accessor, "min"));
    auto mx = bound(member(*accessor, "max"));
    if (!mn || !mx) return;
    for (std::size_t i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], (*mn)[i]);
      hi[i] = std::max(hi[i], (*mx)[i]);
    }
    widened = true;
  }

  // No box when a bound or a size is not finite (bounds near the limits of a
  // double overflow when subtracted): JSON has no number for it, and an
  // infinite size tells nothing anyway.
  Json report() const {
    if (!widened) return nullptr;
    Json mn = Json::array(), mx = Json::array(), size = Json::array();
    for (std::size_t i = 0; i < 3; ++i) {
      if (!std::isfinite(lo[i]) || !std::isfinite(hi[i]) || !std::isfinite(hi[i] - lo[i])) return nullptr;
      mn.push_back(text::round_to(lo[i], 4));
      mx.push_back(text::round_to(hi[i], 4));
      size.push_back(text::round_to(hi[i] - lo[i], 4));
    }
    // ground_offset_y is the negated lowest Y: a model whose minY is -0.5 gets +0.5, the lift that
    // puts its base on the ground.
    return Json{{"min", mn}, {"max", mx}, {"size", size}, {"ground_offset_y", text::round_to(-lo[1], 4)}};
  }
};

// Splits on '/' only, so a path with no slash comes back whole.
std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Floats go through json_text::number and every other value through json_text::human.
std::string text_of(const Json& value) {
  return value.is_number_float() ? json_text::number(value.get<double>()) : json_text::human(value);
}

}  // namespace

Json inspect_document(const Json& document, const std::string& file, std::uint64_t file_size,
                      const std::string& given_path) {
  const Json& accessors = array_member(document, "accessors");
  const Json& meshes = array_member(document, "meshes");
  const Json& nodes = array_member(document, "nodes");
  const Json& materials = array_member(document, "materials");
  const Json& textures = array_member(document, "textures");
  const Json& images = array_member(document, "images");
  const Json& skins = array_member(document, "skins");
  const Json& animations = array_member(document, "animations");
  const Json& extensions_used = array_member(document, "extensionsUsed");

  std::uint64_t primitives = 0, vertices = 0, triangles = 0;
  Box box;
  // Vertices come from each primitive's POSITION accessor count; triangles come from the indices
  // accessor count when it resolves, and otherwise from the vertex count, as for non-indexed
  // geometry.
  for (const auto& mesh : meshes) {
    for (const auto& primitive : array_member(mesh, "primitives")) {
      ++primitives;
      const Json* attributes = member(primitive, "attributes");
      const Json* position = attributes ? usable_accessor(accessors, member(*attributes, "POSITION")) : nullptr;
      std::uint64_t vertex_count = accessor_count(position);
      vertices = add_sat(vertices, vertex_count);
      box.widen(position);
      std::int64_t mode = mode_of(member(primitive, "mode"));
      const Json* indices = usable_accessor(accessors, member(primitive, "indices"));
      triangles = add_sat(triangles, primitive_triangles(mode, indices ? accessor_count(indices) : vertex_count));
    }
  }

  // Set when any material has a non-empty metallicRoughnessTexture or normalTexture; the scan
  // stops at the first such material.
  bool has_pbr_maps = false;
  for (const auto& material : materials) {
    const Json* pbr = member(material, "pbrMetallicRoughness");
    if ((pbr && !is_empty(member(*pbr, "metallicRoughnessTexture"))) || !is_empty(member(material, "normalTexture"))) {
      has_pbr_maps = true;
      break;
    }
  }

  // The set removes joints shared by several skins; joint entries that are negative or not
  // integers are skipped.
  std::set<std::uint64_t> joint_set;
  for (const auto& skin : skins)
    for (const auto& joint : array_member(skin, "joints"))
      if (auto index = non_negative(&joint)) joint_set.insert(*index);

  Json mesh_nodes = Json::array();
  // Keeps at most MESH_NODES_LIMIT names. A node with an empty or non-string name is skipped; the
  // rest are listed when they carry a mesh member or are not a skin joint.
  for (std::size_t i = 0; i < nodes.size() && mesh_nodes.size() < MESH_NODES_LIMIT; ++i) {
    const Json* name = member(nodes[i], "name");
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    if (member(nodes[i], "mesh") || !joint_set.count(i)) mesh_nodes.push_back(*name);
  }

  Json clips = Json::array();
  // An animation without a non-empty string name is reported as clip_ followed by its index, for
  // example clip_2.
  for (std::size_t i = 0; i < animations.size(); ++i) {
    const Json* name = member(animations[i], "name");
    bool named = name && name->is_string() && !name->get_ref<const std::string&>().empty();
    clips.push_back(Json{{"name", named ? name->get<std::string>() : "clip_" + std::to_string(i)},
                         {"channels", array_member(animations[i], "channels").size()}});
  }

  Json extensions = Json::array();
  bool draco = false;
  // Non-string entries are left out of the listed extensions; listing the Draco extension sets
  // draco_compressed.
  for (const auto& name : extensions_used) {
    if (!name.is_string()) continue;
    extensions.push_back(name);
    if (name == "KHR_draco_mesh_compression") draco = true;
  }

  Json warnings = Json::array();
  // The three warnings added here: animation without meshes, more than HIGH_TRIANGLES triangles,
  // and meshes with no textures at all.
  if (meshes.empty() && !animations.empty())
    warnings.push_back("纯骨骼动画轨道文件（无网格），在引擎中需挂载到 rig 导出的角色本体网格上播放");
  if (triangles > HIGH_TRIANGLES)
    warnings.push_back("面数较高 (" + text::grouped(triangles) +
                       " 三角面)，放入实时游戏场景建议先运行: kavrocli optimize " + last_component(given_path));
  if (!meshes.empty() && textures.empty()) warnings.push_back("无贴图白模（materials 未包含纹理贴图）");

  return Json{
      {"file", file},
      {"name", last_component(file)},
      {"file_size", file_size},
      {"file_size_mb", text::round_to(static_cast<double>(file_size) / 1048576, 2)},
      {"meshes", meshes.size()},
      {"primitives", primitives},
      {"vertices", vertices},
      {"triangles", triangles},
      {"bbox", box.report()},
      {"materials", materials.size()},
      {"textures", textures.size()},
      {"images", images.size()},
      {"has_pbr_maps", has_pbr_maps},
      {"is_rigged", !skins.empty()},
      {"joints", joint_set.size()},
      {"animations", clips},
      {"draco_compressed", draco},
      {"extensions", extensions},
      {"mesh_nodes", mesh_nodes},
      {"warnings", warnings},
  };
}

// The document is read into a local and then discarded.
Json inspect_file(const std::string& path) {
  Json document;
  return inspect_file(path, document);
}

Json inspect_file(const std::string& path, Json& document) {
  std::string file = fsutil::absolute_path(path);
  struct stat st{};
  // stat runs before parsing so that a missing file (ENOENT) throws MissingFile, and any other
  // errno throws OtherFailure, each with the errno text.
  if (::stat(file.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) throw MissingFile(fsutil::errno_text(err, file));
    throw OtherFailure(fsutil::errno_text(err, file));
  }
  document = read_gltf_file(file);
  // The size reported is the one stat gave, not the byte count of the parsed document.
  Json report = inspect_document(document, file, static_cast<std::uint64_t>(st.st_size), path);
  // Data warnings are appended to the report's own warnings array, after the ones inspect_document
  // wrote.
  add_data_warnings(report["warnings"], document, file);
  return report;
}

// Expects a report in the shape inspect_document builds: the at() calls throw on a missing member,
// and the get calls throw on a member of the wrong type.
std::vector<std::string> report_lines(const Json& report) {
  std::vector<std::string> lines;
  // Formats an unsigned member with digit grouping.
  auto n = [&](const char* key) { return text::grouped(report.at(key).get<std::uint64_t>()); };
  lines.push_back("📦 " + report.at("name").get<std::string>() + "  (" +
                  text::size_text(report.at("file_size").get<std::uint64_t>()) + ", " +
                  (report.at("draco_compressed").get<bool>() ? "Draco" : "未压缩") + ")");
  lines.push_back("   网格面数 : " + n("triangles") + " 三角面 / " + n("vertices") + " 顶点 (" +
                  std::to_string(report.at("meshes").get<std::uint64_t>()) + " mesh, " +
                  std::to_string(report.at("materials").get<std::uint64_t>()) + " 材质, " +
                  std::to_string(report.at("textures").get<std::uint64_t>()) + " 贴图" +
                  (report.at("has_pbr_maps").get<bool>() ? ", 含法线/PBR贴图" : "") + ")");
  const Json& bbox = report.at("bbox");
  // A null bbox, which Box::report gives when no usable bounds exist, drops the size line.
  if (!bbox.is_null()) {
    const Json& size = bbox.at("size");
    double offset = bbox.at("ground_offset_y").get<double>();
    // A model floating above the ground needs a downward offset: show its
    // sign rather than "+-0.5".
    std::string signed_offset = (offset < 0 ? "" : "+") + json_text::number(offset);
    lines.push_back("   包围尺寸 : 宽 " + text_of(size[0]) + " × 高 " + text_of(size[1]) + " × 深 " + text_of(size[2]) +
                    " (minY=" + text_of(bbox.at("min")[1]) + ", 底部贴地需偏移 " + signed_offset + ")");
  }
  const Json& clips = report.at("animations");
  // The rig line appears when the file has a skin or any animation; with no clips it shows "无" in
  // place of names.
  if (report.at("is_rigged").get<bool>() || !clips.empty()) {
    std::string names;
    for (const auto& clip : clips) names += (names.empty() ? "" : ", ") + clip.at("name").get<std::string>();
    lines.push_back("   骨骼动画 : " + std::to_string(report.at("joints").get<std::uint64_t>()) + " 根骨骼 | 动作片段 (" +
                    std::to_string(clips.size()) + "): " + (names.empty() ? "无" : names));
  }
  // Each warning, from the document and from the data check, becomes one indented line.
  for (const auto& warning : report.at("warnings")) lines.push_back("   ⚠️  " + warning.get<std::string>());
  return lines;
}

}  // namespace zivodozu::model::glb
