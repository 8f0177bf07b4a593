// Joining a scene's static parts: the triangle primitives that share a
// material, across meshes, become one primitive with the node transforms
// applied, so that a scene of thousands of small parts is simplified and
// compressed as a few large meshes.
#include "model/optimize/mesh_merge.hpp"

#include "model/gltf/gltf_writer.hpp"
#include "model/gltf/mesh_geometry.hpp"
#include "model/gltf/node_transforms.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace zivodozu::model {
namespace {

using Matrix = Matrix4<double>;
constexpr Matrix IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The node's own transform, or nullopt when it is not made of finite numbers.
std::optional<Matrix> local_matrix(const Json& node) {
  auto numbers = [&](const char* key, std::size_t n, std::array<double, 16>& out) {
    const Json& value = json_text::member(node, key);
    if (value.is_null()) return true;
    if (!value.is_array() || value.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!value[i].is_number() || !std::isfinite(value[i].get<double>())) return false;
      out[i] = value[i].get<double>();
    }
    return true;
  };
  Matrix m = IDENTITY;
  if (node.contains("matrix")) return numbers("matrix", 16, m) ? std::optional<Matrix>(m) : std::nullopt;
  std::array<double, 16> t{0, 0, 0}, s{1, 1, 1}, q{0, 0, 0, 1};
  if (!numbers("translation", 3, t) || !numbers("scale", 3, s) || !numbers("rotation", 4, q)) return std::nullopt;
  return trs_matrix(t.data(), q.data(), s.data());
}

// The nodes whose placement changes while the model plays or poses: the
// animated ones, a skin's joints and skeleton roots.
std::set<std::size_t> moving_nodes(const Json& doc) {
  std::set<std::size_t> moving;
  auto add = [&moving](const Json& index) {
    if (index.is_number_unsigned()) moving.insert(index.get<std::size_t>());
  };
  const Json& animations = json_text::member(doc, "animations");
  if (animations.is_array())
    for (const Json& animation : animations)
      for (const Json& channel : json_text::member(animation, "channels"))
        add(json_text::member(json_text::member(channel, "target"), "node"));
  const Json& skins = json_text::member(doc, "skins");
  if (skins.is_array())
    for (const Json& skin : skins) {
      add(json_text::member(skin, "skeleton"));
      for (const Json& joint : json_text::member(skin, "joints")) add(joint);
    }
  return moving;
}

// A material as drawn: its members but the name (converters give each
// part a copy of its own).
Json material_look(const Json& doc, const Json& index) {
  const Json& materials = json_text::member(doc, "materials");
  if (!index.is_number_unsigned() || !materials.is_array() || index.get<std::size_t>() >= materials.size())
    return index;
  Json look = materials[index.get<std::size_t>()];
  if (look.is_object()) look.erase("name");
  return look;
}

// A primitive's material, extensions and attribute layout: primitives with
// equal keys can be drawn as one.
std::string layout_key(const Model& model, const Json& primitive) {
  Json key = Json::array({material_look(model.doc, json_text::member(primitive, "material")),
                          json_text::member(primitive, "extensions")});
  for (const auto& [semantic, ref] : primitive["attributes"].items()) {
    const Json& accessor = model.doc["accessors"][ref.get<std::size_t>()];
    key.push_back(Json::array({semantic, json_text::member(accessor, "componentType"),
                               json_text::member(accessor, "type"), json_text::member(accessor, "normalized")}));
  }
  return key.dump();
}

// Whether the primitive can be joined to others: a triangle list (or strip
// or fan) with nothing beside its attributes that refers to its vertices
// (extensions only as empty markers).
bool joinable(const Model& model, const Json& primitive) {
  if (!primitive.is_object() || primitive.contains("targets")) return false;
  const Json& extensions = json_text::member(primitive, "extensions");
  if (!extensions.is_null()) {
    if (!extensions.is_object()) return false;
    for (const auto& [name, value] : extensions.items())
      if (!value.is_object() || !value.empty()) return false;
  }
  const Json& mode = json_text::member(primitive, "mode");
  if (!mode.is_null() && mode != gl::TRIANGLES && mode != gl::TRIANGLE_STRIP && mode != gl::TRIANGLE_FAN) return false;
  const Json& attributes = json_text::member(primitive, "attributes");
  if (!attributes.is_object() || !attributes.contains("POSITION")) return false;
  const Json& accessors = json_text::member(model.doc, "accessors");
  for (const auto& [semantic, ref] : attributes.items()) {
    if (!ref.is_number_unsigned() || ref.get<std::size_t>() >= accessors.size()) return false;
    const Json& accessor = accessors[ref.get<std::size_t>()];
    if (accessor.contains("sparse")) return false;
    // Directions are turned as floats; quantised ones stay where they are.
    bool direction = semantic == "POSITION" || semantic == "NORMAL" || semantic == "TANGENT";
    if (direction && (json_text::member(accessor, "componentType") != gl::FLOAT ||
                      json_text::member(accessor, "normalized") == true))
      return false;
  }
  return true;
}

struct Part {
  std::size_t mesh, primitive;
  Matrix world;
};

void transform(VertexStream& s, const Matrix& m, bool mirrored) {
  auto* v = reinterpret_cast<float*>(s.data.bytes.data());
  std::size_t stride = s.data.element_size / sizeof(float);
  // Normals go by the cofactor matrix (the inverse transpose up to scale),
  // turned back when the transform mirrors.
  double n[9] = {m[5] * m[10] - m[6] * m[9], m[6] * m[8] - m[4] * m[10], m[4] * m[9] - m[5] * m[8],
                 m[2] * m[9] - m[1] * m[10], m[0] * m[10] - m[2] * m[8], m[1] * m[8] - m[0] * m[9],
                 m[1] * m[6] - m[2] * m[5],  m[2] * m[4] - m[0] * m[6],  m[0] * m[5] - m[1] * m[4]};
  double sign = mirrored ? -1 : 1;
  for (std::size_t i = 0; i < s.data.count; ++i) {
    float* p = v + i * stride;
    double x = p[0], y = p[1], z = p[2], out[3];
    if (s.semantic == "POSITION") {
      for (int r = 0; r < 3; ++r) out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r];
    } else if (s.semantic == "NORMAL") {
      for (int r = 0; r < 3; ++r) out[r] = sign * (n[3 * r] * x + n[3 * r + 1] * y + n[3 * r + 2] * z);
    } else {
      for (int r = 0; r < 3; ++r) out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * z;
    }
    if (s.semantic != "POSITION") {
      double length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
      if (length > 0)
        for (double& c : out) c /= length;
    }
    for (int r = 0; r < 3; ++r) p[r] = static_cast<float>(out[r]);
    if (s.semantic == "TANGENT" && mirrored) p[3] = -p[3];
  }
}

// The parts' geometry in one list, placed in the scene's space.
Geometry joined(const Model& model, const std::vector<Part>& parts) {
  Geometry all;
  for (const Part& part : parts) {
    const Json& primitive = model.doc["meshes"][part.mesh]["primitives"][part.primitive];
    std::optional<Geometry> g = read_geometry(model, primitive, primitive_name(part.mesh, part.primitive), true);
    if (!g) continue;
    const Matrix& m = part.world;
    double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[4] * (m[1] * m[10] - m[2] * m[9]) +
                 m[8] * (m[1] * m[6] - m[2] * m[5]);
    for (VertexStream& s : g->streams)
      if (s.semantic == "POSITION" || s.semantic == "NORMAL" || s.semantic == "TANGENT") transform(s, m, det < 0);
    if (det < 0)
      for (std::size_t i = 0; i + 2 < g->indices.size(); i += 3) std::swap(g->indices[i + 1], g->indices[i + 2]);
    if (all.streams.empty()) {
      all.streams = g->streams;
      for (VertexStream& s : all.streams) s.data.bytes.clear();
    }
    auto base = static_cast<std::uint32_t>(all.vertices);
    for (std::size_t i = 0; i < all.streams.size(); ++i) {
      // Equal layout keys list the attributes in the same order.
      const ByteBuffer& bytes = g->streams[i].data.bytes;
      all.streams[i].data.bytes.insert(all.streams[i].data.bytes.end(), bytes.begin(), bytes.end());
    }
    for (std::uint32_t index : g->indices) all.indices.push_back(base + index);
    all.vertices += g->vertices;
  }
  for (VertexStream& s : all.streams) s.data.count = all.vertices;
  all.had_indices = true;
  return all;
}

Json stored(Model& model, const Geometry& g, const Json& first) {
  Json primitive = Json::object();
  for (const VertexStream& s : g.streams)
    primitive["attributes"][s.semantic] =
        add_accessor(model, s.data, Json::object(), gl::ARRAY_BUFFER, s.semantic == "POSITION");
  Elements indices = index_elements(g);
  primitive["indices"] = add_accessor(model, indices, Json::object(), gl::ELEMENT_ARRAY_BUFFER, false);
  for (const char* keep : {"material", "extensions", "extras"})
    if (first.contains(keep)) primitive[keep] = first[keep];
  return primitive;
}

}  // namespace

std::size_t merge_meshes(Model& model) {
  Json& doc = model.doc;
  const Json& meshes = json_text::member(doc, "meshes");
  const Json& nodes = json_text::member(doc, "nodes");
  const Json& scenes = json_text::member(doc, "scenes");
  // With several scenes a node may show in one and not another; the
  // joined mesh could only stand in one of them.
  if (!meshes.is_array() || !nodes.is_array() || !scenes.is_array() || scenes.size() != 1 ||
      !unfollowed_extensions(doc).empty())
    return 0;
  const Json& chosen = json_text::member(doc, "scene");
  std::size_t scene = chosen.is_number_unsigned() ? chosen.get<std::size_t>() : 0;
  if (scene >= scenes.size() || !json_text::member(scenes[scene], "nodes").is_array()) return 0;

  // A mesh is joined only where one node alone shows it, and that node
  // stays put: no skin, no morph weights, no instancing, nothing above or at
  // it moving.
  std::vector<std::size_t> users(meshes.size());
  for (const Json& node : nodes) {
    const Json& mesh = json_text::member(node, "mesh");
    if (mesh.is_number_unsigned() && mesh.get<std::size_t>() < meshes.size()) ++users[mesh.get<std::size_t>()];
  }
  std::set<std::size_t> moving = moving_nodes(doc);
  std::map<std::string, std::vector<Part>> groups;
  std::vector<bool> visited(nodes.size());
  std::vector<std::pair<std::size_t, Matrix>> pending;
  for (const Json& root : scenes[scene]["nodes"])
    if (root.is_number_unsigned()) pending.emplace_back(root.get<std::size_t>(), IDENTITY);
  std::vector<bool> still(nodes.size());
  while (!pending.empty()) {
    auto [n, parent] = pending.back();
    pending.pop_back();
    if (n >= nodes.size() || visited[n]) continue;  // a cycle or a shared child: left alone
    visited[n] = true;
    const Json& node = nodes[n];
    std::optional<Matrix> local = local_matrix(node);
    if (!local) continue;
    Matrix world = multiply(parent, *local);
    const Json& mesh = json_text::member(node, "mesh");
    bool fixed = !moving.count(n) && !node.contains("skin") && !node.contains("weights") &&
                 !node.contains("extensions") && mesh.is_number_unsigned() && mesh.get<std::size_t>() < meshes.size() &&
                 users[mesh.get<std::size_t>()] == 1;
    if (fixed) {
      std::size_t m = mesh.get<std::size_t>();
      const Json& primitives = json_text::member(meshes[m], "primitives");
      bool all = primitives.is_array() && !json_text::member(meshes[m], "weights").is_array();
      for (std::size_t p = 0; all && p < primitives.size(); ++p) all = joinable(model, primitives[p]);
      if (all)
        for (std::size_t p = 0; p < primitives.size(); ++p)
          groups[layout_key(model, primitives[p])].push_back(Part{m, p, world});
    }
    // Whatever hangs below a moving node moves with it.
    if (moving.count(n)) continue;
    for (const Json& child : json_text::member(node, "children"))
      if (child.is_number_unsigned()) pending.emplace_back(child.get<std::size_t>(), world);
  }

  // Only parts of several meshes are joined: within one mesh, joining would
  // add a mesh and a node for what one draw call of it already holds.
  Json merged = Json::array();
  std::set<std::pair<std::size_t, std::size_t>> gone;
  std::size_t joined_count = 0;
  for (auto& [key, parts] : groups) {
    std::set<std::size_t> meshes_of;
    for (const Part& part : parts) meshes_of.insert(part.mesh);
    if (meshes_of.size() < 2) continue;
    Geometry g = joined(model, parts);
    if (g.indices.empty()) continue;
    merged.push_back(stored(model, g, doc["meshes"][parts.front().mesh]["primitives"][parts.front().primitive]));
    for (const Part& part : parts) gone.emplace(part.mesh, part.primitive);
    joined_count += parts.size();
  }
  if (merged.empty()) return 0;

  // Meshes left without primitives go, and the others are renumbered.
  std::vector<std::optional<std::size_t>> renumbered(meshes.size());
  Json kept = Json::array();
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    Json mesh = meshes[m];
    if (mesh.contains("primitives") && mesh["primitives"].is_array()) {
      Json left = Json::array();
      for (std::size_t p = 0; p < mesh["primitives"].size(); ++p)
        if (!gone.count({m, p})) left.push_back(mesh["primitives"][p]);
      if (left.empty()) continue;
      mesh["primitives"] = std::move(left);
    }
    renumbered[m] = kept.size();
    kept.push_back(std::move(mesh));
  }
  for (Json& node : doc["nodes"]) {
    const Json& mesh = json_text::member(node, "mesh");
    if (!mesh.is_number_unsigned() || mesh.get<std::size_t>() >= renumbered.size()) continue;
    if (auto to = renumbered[mesh.get<std::size_t>()])
      node["mesh"] = *to;
    else
      node.erase("mesh");
  }
  kept.push_back(Json{{"name", "merged"}, {"primitives", std::move(merged)}});
  doc["meshes"] = std::move(kept);
  doc["nodes"].push_back(Json{{"name", "merged"}, {"mesh", doc["meshes"].size() - 1}});
  doc["scenes"][scene]["nodes"].push_back(doc["nodes"].size() - 1);
  return joined_count;
}

}  // namespace zivodozu::model
