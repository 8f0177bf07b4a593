/*
 * Flattens the default scene of a glTF file into one world-space triangle list. It walks the node
 * trees from an identity matrix and composes each local transform with its parent's. Every mesh
 * primitive then adds its transformed positions and rebased indices to the Surface.
 */
#include "model_surface.hpp"

#include "model/gltf/gltf_model.hpp"
#include "model/gltf/mesh_geometry.hpp"

#include <array>

namespace testsupport {
namespace {

using Json = nlohmann::ordered_json;
using Matrix = std::array<double, 16>;  // column-major, as glTF stores it

// Element (row r, column c) sits at 4*c + r, so in a·b the matrix b acts on a point first.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) m[4 * c + r] += a[4 * k + r] * b[4 * c + k];
  return m;
}

// A matrix member wins outright; otherwise T·R·S is built, each part defaulting to identity.
Matrix local_matrix(const Json& node) {
  Matrix m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  if (node.contains("matrix")) {
    for (int i = 0; i < 16; ++i) m[i] = node["matrix"][i].get<double>();
    return m;
  }
  auto get = [&](const char* key, std::array<double, 4> fallback, int n) {
    if (node.contains(key))
      for (int i = 0; i < n; ++i) fallback[i] = node[key][i].get<double>();
    return fallback;
  };
  auto t = get("translation", {0, 0, 0, 0}, 3), s = get("scale", {1, 1, 1, 0}, 3), q = get("rotation", {0, 0, 0, 1}, 4);
  double x = q[0], y = q[1], z = q[2], w = q[3];
  Matrix r{1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),     0,
           2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),     0,
           2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y), 0,
           t[0],                    t[1],                    t[2],                    1};
  // Scaling column c by s[c] gives R·S, so scale acts before rotation; scale (2,1,1) doubles the
  // first column.
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) r[4 * c + k] *= s[c];
  return r;
}

void add_mesh(const zivodozu::model::Model& model, std::size_t mesh, const Matrix& m, Surface& out) {
  const Json& primitives = model.doc["meshes"][mesh]["primitives"];
  for (std::size_t p = 0; p < primitives.size(); ++p) {
    auto g = zivodozu::model::read_geometry(model, primitives[p], "mesh", true);
    if (!g) continue;
    // Indices are offset by the vertices already present: after a 4-vertex primitive, index 0
    // becomes 4.
    auto base = static_cast<std::uint32_t>(out.xyz.size() / 3);
    std::vector<float> xyz = zivodozu::model::to_floats(zivodozu::model::find_stream(*g, "POSITION")->data);
    // Applies the upper 3x3 of m plus the translation column m[12..14].
    for (std::size_t v = 0; 3 * v < xyz.size(); ++v)
      for (int r = 0; r < 3; ++r)
        out.xyz.push_back(static_cast<float>(m[r] * xyz[3 * v] + m[4 + r] * xyz[3 * v + 1] + m[8 + r] * xyz[3 * v + 2] +
                                             m[12 + r]));
    for (std::uint32_t i : g->indices) out.indices.push_back(base + i);
  }
}

void add_node(const zivodozu::model::Model& model, std::size_t node, const Matrix& parent, Surface& out, int depth) {
  // The depth cap stops a cyclic children list from recursing forever.
  if (depth > 64) return;
  const Json& n = model.doc["nodes"][node];
  Matrix world = multiply(parent, local_matrix(n));
  if (n.contains("mesh")) add_mesh(model, n["mesh"].get<std::size_t>(), world, out);
  if (n.contains("children"))
    for (const Json& child : n["children"]) add_node(model, child.get<std::size_t>(), world, out, depth + 1);
}

}  // namespace

Surface model_surface(const std::filesystem::path& file) {
  zivodozu::model::Model model = zivodozu::model::load_model(file);
  Surface out;
  const Json& doc = model.doc;
  // Scene 0 is used without a scene member; an out-of-range scene leaves the surface empty.
  std::size_t scene = doc.contains("scene") ? doc["scene"].get<std::size_t>() : 0;
  const Matrix identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  if (doc.contains("scenes") && scene < doc["scenes"].size() && doc["scenes"][scene].contains("nodes"))
    for (const Json& node : doc["scenes"][scene]["nodes"]) add_node(model, node.get<std::size_t>(), identity, out, 0);
  return out;
}

}  // namespace testsupport
