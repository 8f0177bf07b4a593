// What the coarse simplifier would break, and how far a simplified list's
// facets turn away from the surface it came from.
#include "model/optimize/mesh_shape.hpp"

#include "model/optimize/mesh_simplify.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace zivodozu::model {
namespace {

using Vector = std::array<double, 3>;

Vector corner(const float* xyz, std::uint32_t v) {
  const float* p = xyz + 3 * static_cast<std::size_t>(v);
  return {p[0], p[1], p[2]};
}

// The triangle's normal scaled by twice its area.
Vector face_normal(const float* xyz, const std::uint32_t* t) {
  Vector a = corner(xyz, t[0]), b = corner(xyz, t[1]), c = corner(xyz, t[2]);
  Vector u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  return {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
}

double length(const Vector& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
double dot(const Vector& a, const Vector& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Facets meeting at this angle or more make a crease.
constexpr double CREASE_COS = 0.5;  // 60 degrees
// A share of creased edges from which a surface counts as hard.
constexpr double HARD_EDGE_SHARE = 0.01;

}  // namespace

bool has_hard_features(const float* xyz, std::size_t vertices, const IndexList& indices) {
  IndexList classes = position_classes(xyz, vertices);
  std::size_t positions = 0;
  for (std::size_t v = 0; v < vertices; ++v) positions = std::max<std::size_t>(positions, classes[v] + 1);
  // After welding, two vertices at one position differ in another stream:
  // a texture seam, a split normal or a colour border.
  std::vector<bool> used(vertices);
  for (std::uint32_t v : indices) used[v] = true;
  std::vector<bool> seen(positions);
  for (std::size_t v = 0; v < vertices; ++v) {
    if (!used[v]) continue;
    if (seen[classes[v]]) return true;
    seen[classes[v]] = true;
  }
  // One normal per position: creases between facets still show. Sorted by
  // edge, the facets that share one stand side by side.
  std::vector<Vector> normals(indices.size() / 3);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;  // edge by position, facet
  edges.reserve(indices.size());
  for (std::size_t t = 0; t < indices.size(); t += 3) {
    Vector n = face_normal(xyz, &indices[t]);
    double l = length(n);
    if (!(l > 0)) continue;
    for (int k = 0; k < 3; ++k) normals[t / 3][k] = n[k] / l;
    for (int k = 0; k < 3; ++k) {
      std::uint64_t a = classes[indices[t + k]], b = classes[indices[t + (k + 1) % 3]];
      edges.emplace_back(a < b ? a << 32 | b : b << 32 | a, static_cast<std::uint32_t>(t / 3));
    }
  }
  std::sort(edges.begin(), edges.end());
  std::size_t distinct = 0, creased = 0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i == 0 || edges[i - 1].first != edges[i].first) {
      ++distinct;
    } else if (dot(normals[edges[i - 1].second], normals[edges[i].second]) < CREASE_COS) {
      ++creased;
    }
  }
  return static_cast<double>(creased) > HARD_EDGE_SHARE * static_cast<double>(distinct);
}

double normal_deviation(const float* xyz, std::size_t vertices, const IndexList& input, const IndexList& result) {
  // The input's normal at each position, area-weighted over the facets
  // around it, so that seams and split normals do not matter.
  IndexList classes = position_classes(xyz, vertices);
  std::vector<Vector> normals(vertices, Vector{0, 0, 0});
  for (std::size_t t = 0; t < input.size(); t += 3) {
    Vector n = face_normal(xyz, &input[t]);
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) normals[classes[input[t + k]]][a] += n[a];
  }
  for (Vector& n : normals) {
    double l = length(n);
    if (l > 0)
      for (double& c : n) c /= l;
  }
  double weighted = 0, area = 0;
  for (std::size_t t = 0; t < result.size(); t += 3) {
    Vector n = face_normal(xyz, &result[t]);
    double l = length(n);
    if (!(l > 0)) continue;
    Vector reference{0, 0, 0};
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) reference[a] += normals[classes[result[t + k]]][a];
    double r = length(reference);
    double cosine = r > 0 ? std::clamp(dot(n, reference) / (l * r), -1.0, 1.0) : 1.0;
    weighted += l * std::acos(cosine);
    area += l;
  }
  return area > 0 ? weighted / area * 180 / M_PI : 0;
}

}  // namespace zivodozu::model
