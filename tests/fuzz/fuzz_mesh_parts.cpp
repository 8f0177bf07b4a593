// Feeds arbitrary triangle lists through simplification in parts: the first
// bytes choose the part count, target and error, then come positions and
// indices. The result must use only the list's vertices and never outgrow
// it; a crash or a sanitizer report is a bug.
#include "model/optimize/mesh_parts.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zivodozu::model;
  if (size < 4) return 0;
  std::size_t parts = data[0] % 9;
  double ratio = data[1] / 255.0;
  float error = static_cast<float>(data[2]) / 64.0f;
  std::size_t vertices = data[3] % 64 + 1;
  data += 4;
  size -= 4;

  FloatList xyz(3 * vertices, 0.0f);
  std::size_t floats = std::min(xyz.size(), size / 4);
  for (std::size_t i = 0; i < floats; ++i) {
    float value;
    std::memcpy(&value, data + 4 * i, 4);
    xyz[i] = std::isfinite(value) ? std::fmod(value, 1e6f) : 0.0f;
  }
  data += 4 * floats;
  size -= 4 * floats;
  IndexList indices;
  for (std::size_t i = 0; i + 3 <= size; i += 3)
    for (int k = 0; k < 3; ++k) indices.push_back(data[i + k] % vertices);

  TriangleParts cut = cut_into_parts(xyz.data(), vertices, indices, parts);
  std::size_t target = static_cast<std::size_t>(ratio * static_cast<double>(indices.size()) / 3) * 3;
  IndexList out = simplify_triangles(xyz.data(), vertices, indices, cut, target, error);
  if (out.size() > indices.size() || out.size() % 3) std::abort();
  for (std::uint32_t v : out)
    if (v >= vertices) std::abort();
  return 0;
}
