/*
 * Turns glTF node JSON into transforms: each node's matrix or translation, rotation and scale is
 * checked and built into a column-major 4×4 matrix, the nodes a walk of the default scene starts
 * from are listed, and points are carried through such a matrix and gathered into bounding boxes.
 * A caller starts from root_nodes, multiplies each parent's world matrix by the child's
 * local_transform, and passes points through transform_point.
 */
#include "model/gltf/node_transforms.hpp"

#include "base/failure.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace zivodozu::model {
namespace {

// A missing or non-array member yields one shared static empty array, so callers can loop over the
// result without checking it first.
const Json& array_of(const Json& doc, const char* key) {
  static const Json EMPTY = Json::array();
  const Json& value = json_text::member(doc, key);
  return value.is_array() ? value : EMPTY;
}

}  // namespace

// The box starts inverted (min 1e30, max -1e30), so the first point sets both corners; a NaN
// coordinate loses every comparison and leaves that axis unchanged.
void Box::add(const Vec3& p) {
  for (int i = 0; i < 3; ++i) {
    min[i] = std::min(min[i], p[i]);
    max[i] = std::max(max[i], p[i]);
  }
}

std::vector<float> numbers_of(const Json& value, std::size_t count, const std::string& where) {
  if (!value.is_array() || value.size() != count) throw InvalidValue(where + ": 应为 " + std::to_string(count) + " 个数");
  std::vector<float> out;
  for (const Json& v : value) {
    if (!v.is_number()) throw InvalidValue(where + ": 应为数字");
    out.push_back(v.get<float>());
  }
  return out;
}

// A "matrix" member wins even when translation, rotation or scale are also present, and its 16
// numbers are copied as stored.
Mat4 local_transform(const Json& node, const std::string& where) {
  if (node.contains("matrix")) {
    std::vector<float> m = numbers_of(node["matrix"], 16, where + ".matrix");
    Mat4 out{};
    std::copy(m.begin(), m.end(), out.begin());
    return out;
  }
  std::vector<float> t{0, 0, 0}, r{0, 0, 0, 1}, s{1, 1, 1};
  if (node.contains("translation")) t = numbers_of(node["translation"], 3, where + ".translation");
  if (node.contains("rotation")) r = numbers_of(node["rotation"], 4, where + ".rotation");
  if (node.contains("scale")) s = numbers_of(node["scale"], 3, where + ".scale");
  // A zero quaternion is left as it is, and trs_matrix then builds an unrotated, scaled matrix, so
  // it acts as no rotation.
  float length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
  if (length > 0)
    for (float& c : r) c /= length;
  return trs_matrix(t.data(), r.data(), s.data());
}

std::vector<std::size_t> root_nodes(const Json& doc) {
  const Json& nodes = array_of(doc, "nodes");
  const Json& scenes = array_of(doc, "scenes");
  std::vector<std::size_t> roots;
  if (!scenes.empty()) {
    const Json& chosen = json_text::member(doc, "scene");
    // Without a "scene" member, scene 0 is used; node references that are out of range are dropped
    // rather than raised.
    std::size_t scene = chosen.is_number_unsigned() ? chosen.get<std::size_t>() : 0;
    if (scene >= scenes.size()) throw InvalidValue("scene: 没有场景 " + std::to_string(scene));
    for (const Json& n : array_of(scenes[scene], "nodes"))
      if (n.is_number_unsigned() && n.get<std::size_t>() < nodes.size()) roots.push_back(n.get<std::size_t>());
    return roots;
  }
  // Example: node 0 has children [1, 2] and there is a node 3, so the roots are 0 and 3; nodes
  // that only list one another as children give no root.
  std::set<std::size_t> children;
  for (const Json& node : nodes)
    for (const Json& c : array_of(node, "children"))
      if (c.is_number_unsigned()) children.insert(c.get<std::size_t>());
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!children.count(i)) roots.push_back(i);
  return roots;
}

// The matrix is column-major with the translation in m[12..14]; the point is taken with w = 1 and
// nothing is divided by w.
Vec3 transform_point(const Mat4& m, const Vec3& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

}  // namespace zivodozu::model
