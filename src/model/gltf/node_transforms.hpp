// Where a glTF document's nodes place things: each node's own transform and
// the nodes the default scene starts from.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace zivodozu::model {

using Vec3 = std::array<float, 3>;
// Column-major, as glTF stores it.
using Mat4 = std::array<float, 16>;

// The extent of the points added.
struct Box {
  Vec3 min{1e30f, 1e30f, 1e30f};
  Vec3 max{-1e30f, -1e30f, -1e30f};
  bool empty() const { return min[0] > max[0]; }
  void add(const Vec3& p);
};

// A JSON array of exactly `count` numbers; anything else raises
// InvalidValue naming `where`.
std::vector<float> numbers_of(const Json& value, std::size_t count, const std::string& where);

// A node's own transform: its matrix, else translation × rotation × scale.
Mat4 local_transform(const Json& node, const std::string& where);

// The nodes the default scene starts from; without scenes, every node that
// is no other node's child.
std::vector<std::size_t> root_nodes(const Json& doc);

Mat4 multiply(const Mat4& a, const Mat4& b);
Vec3 transform_point(const Mat4& m, const Vec3& p);

}  // namespace zivodozu::model
