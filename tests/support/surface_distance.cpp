/*
 * Measures how far two triangle surfaces lie apart by sampling points on each and finding each
 * sample's nearest point on the other. A Grid buckets one surface's triangles into uniform cubic
 * cells; closest searches outward shell by shell from the query's cell and stops once no
 * unsearched cell could beat the best found, with squared_distance doing the exact
 * point-to-triangle test. surface_distance runs this both ways and scales by the first surface's
 * box diagonal. median_normal_deviation reuses the grid to pair facets by proximity, and
 * open_edge_length counts edges by vertex position.
 */
#include "surface_distance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <utility>

namespace testsupport {
namespace {

using Point = std::array<double, 3>;

Point operator-(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point operator+(const Point& a, const Point& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Point operator*(double s, const Point& a) { return {s * a[0], s * a[1], s * a[2]}; }
double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Point vertex(const Surface& s, std::uint32_t v) {
  return {s.xyz[3 * v], s.xyz[3 * v + 1], s.xyz[3 * v + 2]};
}

// Squared distance from p to the closest point of triangle abc (by the
// region of the triangle's plane p falls into).
double squared_distance(const Point& p, const Point& a, const Point& b, const Point& c) {
  // Region test on dot products: each branch checks whether p's closest point is a vertex, a point
  // on an edge or a point inside the face. Example: a=(0,0,0), b=(1,0,0), c=(0,1,0), p=(-1,-1,0)
  // give d1=d2=-1, the vertex region of a, so the result is 2.
  Point ab = b - a, ac = c - a, ap = p - a;
  double d1 = dot(ab, ap), d2 = dot(ac, ap);
  auto to = [&p](const Point& q) { return dot(p - q, p - q); };
  if (d1 <= 0 && d2 <= 0) return to(a);
  Point bp = p - b;
  double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return to(b);
  double vc = d1 * d4 - d3 * d2;
  // Edge ab region: p projects between a and b but outside the face; d1/(d1-d3) is the parameter
  // along ab.
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return to(a + (d1 / (d1 - d3)) * ab);
  Point cp = p - c;
  double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return to(c);
  double vb = d5 * d2 - d1 * d6;
  // Edge ac region, by the same reasoning with d2 and d6.
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return to(a + (d2 / (d2 - d6)) * ac);
  double va = d3 * d6 - d5 * d4;
  // Edge bc region, the parameter measured from b towards c.
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return to(b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * (c - b));
  double denominator = va + vb + vc;
  if (denominator <= 0) return std::min({to(a), to(b), to(c)});  // a degenerate triangle
  // Inside the face: vb and vc over their sum are the barycentric weights of b and c.
  return to(a + (vb / denominator) * ab + (vc / denominator) * ac);
}

// The triangles of a surface bucketed into a uniform grid of cubic cells
// by their bounding boxes, searched shell by shell around a point.
class Grid {
 public:
  // The box spans only vertices the indices use. The longest axis gets twice the cube root of the
  // triangle count in cells, clamped to 1..200: 1000 triangles give 20 cells. The 1e-12 floor
  // keeps cell_ positive when all points coincide.
  explicit Grid(const Surface& s) : s_(s) {
    low_ = {INFINITY, INFINITY, INFINITY};
    Point high{-INFINITY, -INFINITY, -INFINITY};
    for (std::uint32_t v : s.indices)
      for (int k = 0; k < 3; ++k) {
        low_[k] = std::min(low_[k], static_cast<double>(s.xyz[3 * v + k]));
        high[k] = std::max(high[k], static_cast<double>(s.xyz[3 * v + k]));
      }
    double longest = std::max({high[0] - low_[0], high[1] - low_[1], high[2] - low_[2], 1e-12});
    double per_axis = std::clamp(2 * std::cbrt(static_cast<double>(s.indices.size() / 3)), 1.0, 200.0);
    cell_ = longest / per_axis;
    // The +1 keeps a coordinate exactly at high inside the grid; shorter axes get fewer cells of
    // the same size.
    for (int k = 0; k < 3; ++k) size_[k] = static_cast<int>((high[k] - low_[k]) / cell_) + 1;
    // Counting sort into compressed rows: count[cell + 1] tallies, prefix sums turn tallies into
    // start offsets, and the second pass fills triangles_ using count as a write cursor. Then
    // start_[cell] to start_[cell + 1] lists a cell's triangles.
    std::vector<std::uint32_t> count(cells() + 1, 0);
    each_cell_of_triangles([&](std::size_t cell, std::uint32_t) { ++count[cell + 1]; });
    for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    // Copied before the fill pass advances count.
    start_ = count;
    triangles_.resize(start_.back());
    each_cell_of_triangles([&](std::size_t cell, std::uint32_t t) { triangles_[count[cell]++] = t; });
  }

  double nearest(const Point& p) const { return std::sqrt(closest(p).first); }

  // The squared distance to the triangle nearest to p, and that triangle.
  std::pair<double, std::uint32_t> closest(const Point& p) const {
    std::array<int, 3> c;
    // Points outside the box are clamped to the nearest border cell, so the search starts inside
    // the grid.
    for (int k = 0; k < 3; ++k) c[k] = clamp_cell(k, p[k]);
    double best = INFINITY;
    std::uint32_t which = 0;
    // Shell r holds the cells at Chebyshev distance r from c; this many shells cover the whole
    // grid from any start cell.
    int last = std::max({size_[0], size_[1], size_[2]});
    // Once shells 0 to r - 1 are searched, every cell left lies beyond the
    // faces of the cube they fill.
    auto reach = [&](int r) {
      double gap = INFINITY;
      for (int k = 0; k < 3; ++k) {
        // below and above are p's distances to the low and high faces of the cube made by cells c
        // - r + 1 to c + r - 1; the smallest bounds the distance to anything in shell r or beyond,
        // floored at 0 for points outside the grid.
        double below = p[k] - (low_[k] + (c[k] - r + 1) * cell_), above = low_[k] + (c[k] + r) * cell_ - p[k];
        gap = std::min({gap, below, above});
      }
      return std::max(gap, 0.0);
    };
    // Shell 0 always runs; later shells stop once the best squared distance is no more than the
    // squared reach, as no triangle left can come closer.
    for (int r = 0; r <= last && !(r > 0 && best <= reach(r) * reach(r)); ++r)
      for (int x = c[0] - r; x <= c[0] + r; ++x)
        for (int y = c[1] - r; y <= c[1] + r; ++y)
          for (int z = c[2] - r; z <= c[2] + r; ++z) {
            // Cells nearer than r were searched in earlier shells; only the surface of the cube is
            // new.
            if (std::max({std::abs(x - c[0]), std::abs(y - c[1]), std::abs(z - c[2])}) != r) continue;
            if (x < 0 || y < 0 || z < 0 || x >= size_[0] || y >= size_[1] || z >= size_[2]) continue;
            std::size_t cell = index(x, y, z);
            // A triangle listed in several cells may be tested more than once; only strict
            // improvements replace best, so the first minimum found is kept.
            for (std::uint32_t i = start_[cell]; i < start_[cell + 1]; ++i) {
              double d = to_triangle(p, triangles_[i]);
              if (d < best) {
                best = d;
                which = triangles_[i];
              }
            }
          }
    return {best, which};
  }

 private:
  std::size_t cells() const { return static_cast<std::size_t>(size_[0]) * size_[1] * size_[2]; }
  // Row-major with x fastest, then y, then z.
  std::size_t index(int x, int y, int z) const {
    return (static_cast<std::size_t>(z) * size_[1] + y) * size_[0] + x;
  }
  int clamp_cell(int axis, double value) const {
    return std::clamp(static_cast<int>(std::floor((value - low_[axis]) / cell_)), 0, size_[axis] - 1);
  }
  double to_triangle(const Point& p, std::uint32_t t) const {
    const std::uint32_t* i = &s_.indices[3 * t];
    return squared_distance(p, vertex(s_, i[0]), vertex(s_, i[1]), vertex(s_, i[2]));
  }
  template <typename Visit>
  void each_cell_of_triangles(Visit visit) const {
    // Each triangle is listed in every cell of its bounding box in cells: a cover that may include
    // cells the triangle misses but never drops one it touches.
    for (std::uint32_t t = 0; 3 * t < s_.indices.size(); ++t) {
      std::array<int, 3> from{}, to{};
      for (int k = 0; k < 3; ++k) {
        from[k] = size_[k];
        to[k] = 0;
        for (int j = 0; j < 3; ++j) {
          int cell = clamp_cell(k, s_.xyz[3 * s_.indices[3 * t + j] + k]);
          from[k] = std::min(from[k], cell);
          to[k] = std::max(to[k], cell);
        }
      }
      for (int x = from[0]; x <= to[0]; ++x)
        for (int y = from[1]; y <= to[1]; ++y)
          for (int z = from[2]; z <= to[2]; ++z) visit(index(x, y, z), t);
    }
  }

  // A reference: the Surface must outlive the Grid.
  const Surface& s_;
  Point low_;
  double cell_ = 1;
  std::array<int, 3> size_{1, 1, 1};
  std::vector<std::uint32_t> start_, triangles_;
};

// Calls visit with every vertex a triangle uses (once) and the edge
// midpoints and centre of every triangle.
template <typename Visit>
void each_sample(const Surface& s, Visit visit) {
  // Sized by vertex count, so every index must be below xyz.size() / 3. Shared vertices are
  // sampled once; each triangle then adds four points, so one lone triangle gives 7 samples.
  std::vector<bool> seen(s.xyz.size() / 3);
  for (std::uint32_t v : s.indices)
    if (!seen[v]) {
      seen[v] = true;
      visit(vertex(s, v));
    }
  for (std::size_t t = 0; t < s.indices.size(); t += 3) {
    Point a = vertex(s, s.indices[t]), b = vertex(s, s.indices[t + 1]), c = vertex(s, s.indices[t + 2]);
    for (const Point& p : {0.5 * (a + b), 0.5 * (b + c), 0.5 * (c + a), (1.0 / 3) * (a + b + c)}) visit(p);
  }
}

// Only vertices the indices use count towards the box.
double diagonal(const Surface& s) {
  Point low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
  for (std::uint32_t v : s.indices)
    for (int k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], static_cast<double>(s.xyz[3 * v + k]));
      high[k] = std::max(high[k], static_cast<double>(s.xyz[3 * v + k]));
    }
  Point span = high - low;
  return std::sqrt(dot(span, span));
}

}  // namespace

SurfaceDistance surface_distance(const Surface& a, const Surface& b) {
  SurfaceDistance out;
  // An empty surface on either side makes both measures infinite.
  if (a.indices.empty() || b.indices.empty()) {
    out.worst = out.mean = std::numeric_limits<double>::infinity();
    return out;
  }
  double sum = 0;
  std::size_t samples = 0;
  // worst and sum run over both directions together, so mean averages all samples of a and b
  // alike, not the two one-way means.
  auto one_way = [&](const Surface& from, const Surface& to) {
    Grid grid(to);
    each_sample(from, [&](const Point& p) {
      double d = grid.nearest(p);
      out.worst = std::max(out.worst, d);
      sum += d;
      ++samples;
    });
  };
  one_way(a, b);
  one_way(b, a);
  // Scaled by a's diagonal only; the 1e-30 floor avoids dividing by zero when a collapses to a
  // point. Example: a unit cube's diagonal is about 1.732, so an absolute gap of 0.01 reports
  // about 0.0058.
  double scale = std::max(diagonal(a), 1e-30);
  out.worst /= scale;
  out.mean = sum / static_cast<double>(samples) / scale;
  return out;
}

}  // namespace testsupport

namespace testsupport {
namespace {

// Unnormalised cross product of the edges from the first vertex: its length is twice the
// triangle's area and its sign follows the winding, so a facet turned inside out gives the
// opposite normal.
Point normal_of(const Surface& s, std::size_t t) {
  Point a = vertex(s, s.indices[t]), b = vertex(s, s.indices[t + 1]), c = vertex(s, s.indices[t + 2]);
  Point u = b - a, w = c - a;
  return {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
}

}  // namespace

double median_normal_deviation(const Surface& input, const Surface& output) {
  if (input.indices.empty() || output.indices.empty()) return 180;
  // The grid is built on input; each output facet's centre finds its nearest input triangle. The
  // weight is the cross-product length, twice the area, which leaves the weighted median
  // unchanged.
  Grid grid(input);
  std::vector<std::pair<double, double>> angles;  // degrees, area
  double total = 0;
  for (std::size_t t = 0; t < output.indices.size(); t += 3) {
    Point n = normal_of(output, t);
    double area = std::sqrt(dot(n, n));
    // Written as !(area > 0) so a NaN length is skipped too.
    if (!(area > 0)) continue;
    Point centre = (1.0 / 3) * (vertex(output, output.indices[t]) + vertex(output, output.indices[t + 1]) +
                                vertex(output, output.indices[t + 2]));
    Point m = normal_of(input, 3 * static_cast<std::size_t>(grid.closest(centre).second));
    double m_length = std::sqrt(dot(m, m));
    // The clamp keeps acos defined under rounding; a degenerate input triangle counts as 0
    // degrees.
    double cosine = m_length > 0 ? std::clamp(dot(n, m) / (area * m_length), -1.0, 1.0) : 1.0;
    angles.emplace_back(std::acos(cosine) * 180 / M_PI, area);
    total += area;
  }
  // Sorted by angle, the first angle where the running weight reaches half the total is the
  // weighted median. Example: angles 1, 5, 90 with weights 1, 1, 3 give 90, since 2 < 2.5 <= 5.
  std::sort(angles.begin(), angles.end());
  double so_far = 0;
  for (const auto& [angle, area] : angles)
    if ((so_far += area) >= total / 2) return angle;
  // Reached with an empty list when every output facet has zero area.
  return angles.empty() ? 180 : angles.back().first;
}

// Edges are keyed by float positions, not indices, so triangles reaching the same position through
// different vertex entries still pair up, and ordering the pair makes ab and ba one key. Example:
// one lone triangle gives its perimeter. An edge used twice or more counts as closed.
double open_edge_length(const Surface& s) {
  using Position = std::array<float, 3>;
  auto at = [&s](std::uint32_t v) { return Position{s.xyz[3 * v], s.xyz[3 * v + 1], s.xyz[3 * v + 2]}; };
  std::map<std::pair<Position, Position>, int> uses;
  for (std::size_t t = 0; t < s.indices.size(); t += 3)
    for (int k = 0; k < 3; ++k) {
      Position a = at(s.indices[t + k]), b = at(s.indices[t + (k + 1) % 3]);
      ++uses[a < b ? std::pair{a, b} : std::pair{b, a}];
    }
  double length = 0;
  for (const auto& [edge, count] : uses)
    if (count == 1)
      length += std::hypot(edge.first[0] - edge.second[0], edge.first[1] - edge.second[1], edge.first[2] - edge.second[2]);
  return length;
}

}  // namespace testsupport
