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
// Column-major, as glTF stores it, in the precision its user works in (the
// renderer's floats, the merge's doubles).
template <class T>
using Matrix4 = std::array<T, 16>;
using Mat4 = Matrix4<float>;

template <class T>
Matrix4<T> multiply(const Matrix4<T>& a, const Matrix4<T>& b) {
  Matrix4<T> out{};
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) {
      T sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
      out[col * 4 + row] = sum;
    }
  return out;
}

// Translation × rotation (the quaternion x, y, z, w, taken as it is) × scale.
template <class T>
Matrix4<T> trs_matrix(const T* t, const T* q, const T* s) {
  T x = q[0], y = q[1], z = q[2], w = q[3];
  return {(1 - 2 * (y * y + z * z)) * s[0], (2 * (x * y + z * w)) * s[0], (2 * (x * z - y * w)) * s[0], 0,
          (2 * (x * y - z * w)) * s[1], (1 - 2 * (x * x + z * z)) * s[1], (2 * (y * z + x * w)) * s[1], 0,
          (2 * (x * z + y * w)) * s[2], (2 * (y * z - x * w)) * s[2], (1 - 2 * (x * x + y * y)) * s[2], 0,
          t[0], t[1], t[2], 1};
}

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

Vec3 transform_point(const Mat4& m, const Vec3& p);

}  // namespace zivodozu::model
