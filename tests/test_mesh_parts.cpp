#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "gltf_fixtures.hpp"
#include "model/gltf/gltf_writer.hpp"
#include "model/optimize/mesh_parts.hpp"
#include "model/optimize/mesh_simplify.hpp"
#include "surface_distance.hpp"

using namespace zivodozu::model;
using testsupport::gltf::ModelBuilder;

namespace {

struct Mesh {
  FloatList xyz;
  IndexList indices;
  std::size_t vertices() const { return xyz.size() / 3; }
};

// n × n quads over [-1, 1]² with a wavy height. With `seam`, the vertices of
// that column are doubled, as a texture seam does: the quads right of it use
// the copies.
Mesh wavy_grid(std::size_t n, std::optional<std::size_t> seam = {}) {
  Mesh m;
  auto add = [&m, n](std::size_t c, std::size_t r) {
    float x = -1 + 2.0f * static_cast<float>(c) / static_cast<float>(n);
    float y = -1 + 2.0f * static_cast<float>(r) / static_cast<float>(n);
    for (float value : {x, y, 0.15f * std::sin(4 * x) * std::cos(3 * y)}) m.xyz.push_back(value);
    return static_cast<std::uint32_t>(m.vertices() - 1);
  };
  std::vector<std::uint32_t> id((n + 1) * (n + 1)), copy(n + 1);
  for (std::size_t r = 0; r <= n; ++r)
    for (std::size_t c = 0; c <= n; ++c) id[r * (n + 1) + c] = add(c, r);
  if (seam)
    for (std::size_t r = 0; r <= n; ++r) copy[r] = add(*seam, r);
  auto vertex = [&](std::size_t quad_column, std::size_t c, std::size_t r) {
    return seam && c == *seam && quad_column == *seam ? copy[r] : id[r * (n + 1) + c];
  };
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) {
      std::uint32_t a = vertex(c, c, r), b = vertex(c, c + 1, r), d = vertex(c, c, r + 1),
                    e = vertex(c, c + 1, r + 1);
      m.indices.insert(m.indices.end(), {a, b, e, a, e, d});
    }
  return m;
}

using Position = std::array<float, 3>;
using Edge = std::pair<Position, Position>;

std::map<Edge, int> edge_uses(const Mesh& m, const IndexList& indices) {
  auto position = [&m](std::uint32_t v) { return Position{m.xyz[3 * v], m.xyz[3 * v + 1], m.xyz[3 * v + 2]}; };
  std::map<Edge, int> uses;
  for (std::size_t t = 0; t < indices.size(); t += 3)
    for (int k = 0; k < 3; ++k) {
      Position a = position(indices[t + k]), b = position(indices[t + (k + 1) % 3]);
      ++uses[a < b ? Edge{a, b} : Edge{b, a}];
    }
  return uses;
}

// Edges of `out` that only one triangle uses and that do not lie on the
// input's own open border: cracks between parts that moved apart.
std::size_t cracks(const Mesh& input, const IndexList& out) {
  std::map<Position, bool> on_border;
  for (const auto& [edge, uses] : edge_uses(input, input.indices))
    if (uses == 1) on_border[edge.first] = on_border[edge.second] = true;
  std::size_t found = 0;
  for (const auto& [edge, uses] : edge_uses(input, out))
    if (uses == 1 && !(on_border.count(edge.first) && on_border.count(edge.second))) ++found;
  return found;
}


// A bumpy sphere of `slices` × `stacks` quads, its poles single vertices
// that fans of thin triangles meet at.
Mesh bumpy_sphere(std::size_t slices, std::size_t stacks) {
  Mesh m;
  auto add = [&m](double theta, double phi) {
    double r = 1 + 0.04 * std::sin(7 * theta) * std::sin(5 * phi) + 0.02 * std::cos(13 * phi + 2 * theta);
    for (double value : {r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi), r * std::cos(theta)})
      m.xyz.push_back(static_cast<float>(value));
    return static_cast<std::uint32_t>(m.vertices() - 1);
  };
  const double pi = std::acos(-1.0);
  std::uint32_t north = add(0, 0);
  std::vector<std::uint32_t> ring;
  for (std::size_t s = 1; s < stacks; ++s)
    for (std::size_t l = 0; l < slices; ++l)
      ring.push_back(add(pi * static_cast<double>(s) / static_cast<double>(stacks),
                         2 * pi * static_cast<double>(l) / static_cast<double>(slices)));
  std::uint32_t south = add(pi, 0);
  auto at = [&](std::size_t s, std::size_t l) { return ring[(s - 1) * slices + l % slices]; };
  for (std::size_t l = 0; l < slices; ++l) {
    m.indices.insert(m.indices.end(), {north, at(1, l), at(1, l + 1)});
    m.indices.insert(m.indices.end(), {south, at(stacks - 1, l + 1), at(stacks - 1, l)});
    for (std::size_t s = 1; s + 1 < stacks; ++s)
      m.indices.insert(m.indices.end(), {at(s, l), at(s + 1, l), at(s + 1, l + 1), at(s, l), at(s + 1, l + 1), at(s, l + 1)});
  }
  return m;
}

testsupport::SurfaceDistance distance_to(const Mesh& input, const IndexList& out) {
  std::vector<float> xyz(input.xyz.begin(), input.xyz.end());
  return testsupport::surface_distance({xyz, {input.indices.begin(), input.indices.end()}}, {xyz, {out.begin(), out.end()}});
}
}  // namespace

TEST(MeshParts, CutsIntoBalancedCompactParts) {
  Mesh grid = wavy_grid(64);
  TriangleParts parts = cut_into_parts(grid.xyz.data(), grid.vertices(), grid.indices, 4);
  ASSERT_EQ(parts.count, 4u);
  for (std::size_t size : parts.triangles) EXPECT_NEAR(static_cast<double>(size), 64 * 64 * 2 / 4.0, 64.0);
  // Quarters of a square: two cuts across it, about 2 × 65 positions on them.
  std::size_t on_cut = 0;
  for (bool cut : parts.on_cut) on_cut += cut;
  EXPECT_GE(on_cut, 128u);
  EXPECT_LE(on_cut, 4 * 65u);

  // Equal centres still split evenly.
  Mesh same{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {}};
  for (int i = 0; i < 1000; ++i) same.indices.insert(same.indices.end(), {0, 1, 2});
  parts = cut_into_parts(same.xyz.data(), same.vertices(), same.indices, 4);
  ASSERT_EQ(parts.count, 4u);
  EXPECT_EQ(parts.triangles, (std::vector<std::size_t>{250, 250, 250, 250}));
  // Every vertex is on a cut then; the parts keep what they cannot reduce.
  for (std::uint32_t v : simplify_triangles(same.xyz.data(), same.vertices(), same.indices, parts, 300, 0.01f))
    EXPECT_LT(v, 3u);

  EXPECT_EQ(cut_into_parts(same.xyz.data(), same.vertices(), IndexList{0, 1, 2}, 4).count, 1u);
  EXPECT_EQ(cut_into_parts(same.xyz.data(), same.vertices(), same.indices, 7).count, 4u);
}

TEST(MeshParts, PartsMeetAndMatchAWholeRun) {
  // The seam lies on the first cut, so the copies on its two sides fall in
  // different parts: only a cut found by position holds them together.
  Mesh grid = wavy_grid(224, 112);
  TriangleParts whole = cut_into_parts(grid.xyz.data(), grid.vertices(), grid.indices, 1);
  TriangleParts parts = cut_into_parts(grid.xyz.data(), grid.vertices(), grid.indices, 4);
  ASSERT_EQ(parts.count, 4u);
  struct Case {
    double ratio;
    float error;
  };
  // Reductions the target stops, and ones the error limit stops first.
  for (Case c : {Case{0.5, 0.06f}, Case{0.05, 0.06f}, Case{0.01, 0.2f}, Case{0.01, 0.002f}, Case{0.01, 0.0005f},
                 Case{0.001, 0.0001f}}) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " error " << c.error);
    std::size_t target = static_cast<std::size_t>(c.ratio * static_cast<double>(grid.indices.size()) / 3) * 3;
    IndexList one = simplify_triangles(grid.xyz.data(), grid.vertices(), grid.indices, whole, target, c.error);
    IndexList split = simplify_triangles(grid.xyz.data(), grid.vertices(), grid.indices, parts, target, c.error);
    EXPECT_EQ(cracks(grid, one), 0u);
    EXPECT_EQ(cracks(grid, split), 0u);
    EXPECT_NEAR(static_cast<double>(split.size()), static_cast<double>(one.size()), 0.05 * one.size() + 30);
    for (std::uint32_t v : split) ASSERT_LT(v, grid.vertices());
  }
}

// Two primitives of one mesh meeting along a line (a border between two
// materials): each simplified on its own, the border stays closed only when
// the positions they share are held.
TEST(MeshParts, SharedBordersBetweenPrimitivesStayClosed) {
  Mesh grid = wavy_grid(96);
  IndexList left, right;
  for (std::size_t t = 0; t < grid.indices.size(); t += 3) {
    bool is_left = grid.xyz[3 * grid.indices[t]] + grid.xyz[3 * grid.indices[t + 1]] + grid.xyz[3 * grid.indices[t + 2]] < 0;
    (is_left ? left : right).insert((is_left ? left : right).end(), &grid.indices[t], &grid.indices[t] + 3);
  }
  std::vector<bool> in_left(grid.vertices()), shared(grid.vertices());
  for (std::uint32_t v : left) in_left[v] = true;
  for (std::uint32_t v : right) shared[v] = in_left[v];
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    IndexList joined;
    for (const IndexList* half : {&left, &right}) {
      TriangleParts parts = cut_into_parts(grid.xyz.data(), grid.vertices(), *half, 1);
      if (hold) parts.shared = shared;
      std::size_t target = half->size() / 30 * 3;
      IndexList out = simplify_triangles(grid.xyz.data(), grid.vertices(), *half, parts, target, 0.05f);
      joined.insert(joined.end(), out.begin(), out.end());
    }
    if (hold) {
      EXPECT_EQ(cracks(grid, joined), 0u);
      EXPECT_LE(joined.size(), grid.indices.size() / 5);
    } else {
      EXPECT_GT(cracks(grid, joined), 0u);  // the test can see a gap
    }
  }
}

TEST(MeshParts, PositionsSharedWithinAMeshAreMarkedWhenWelded) {
  ModelBuilder b;
  int mesh = b.add_grid_mesh("two", 200, {});
  b.add_primitive(mesh, 200, {.normals = true});  // the same positions: its border is held, its inside free
  b.add_primitive(mesh, 50, {});                   // a coarser grid on the same square: its border lies on theirs
  b.add_grid_mesh("alone", 200, {});               // the same positions, but in another mesh
  std::vector<WeldedPrimitive> welded = weld_meshes(parse_model(b.glb(), {}));
  ASSERT_EQ(welded.size(), 4u);
  auto marked = [](const WeldedPrimitive& w) { return std::count(w.parts.shared.begin(), w.parts.shared.end(), true); };
  EXPECT_EQ(marked(welded[0]), 4 * 10);  // 10 × 10 quads
  EXPECT_EQ(marked(welded[1]), 4 * 10);
  EXPECT_EQ(marked(welded[2]), 4 * 5);   // 5 × 5 quads
  EXPECT_TRUE(welded[3].parts.shared.empty());
}

TEST(MeshParts, LargePrimitivesAreCutWhenWelded) {
  ModelBuilder b;
  b.add_grid_mesh("small", PART_MIN_TRIANGLES / 2, {});
  b.add_grid_mesh("large", PART_MIN_TRIANGLES, {});
  Model model = parse_model(b.glb(), {});
  std::vector<WeldedPrimitive> welded = weld_meshes(model);
  ASSERT_EQ(welded.size(), 2u);
  EXPECT_EQ(welded[0].parts.count, 1u);
  EXPECT_EQ(welded[1].parts.count, PARTS);
  simplify_welded(model, welded, 0.1, 0.05);
  Model again = parse_model(write_glb(model), {});
  const Json& large = again.doc["meshes"][1]["primitives"][0];
  std::size_t triangles = again.doc["accessors"][large["indices"].get<std::size_t>()]["count"].get<std::size_t>() / 3;
  EXPECT_NEAR(static_cast<double>(triangles), PART_MIN_TRIANGLES * 0.1, PART_MIN_TRIANGLES * 0.01);
}

// Held vertices must not pin the band along the cuts: on a bumpy sphere
// (poles where fans of thin triangles meet, the equator on a cut) the parts
// keep the shape within 1.25 times the worst distance of a whole run.
TEST(MeshParts, PartsKeepTheShapeOfAWholeRun) {
  Mesh sphere = bumpy_sphere(256, 240);
  ASSERT_GE(sphere.indices.size() / 3, PART_MIN_TRIANGLES);
  TriangleParts whole = cut_into_parts(sphere.xyz.data(), sphere.vertices(), sphere.indices, 1);
  TriangleParts parts = cut_into_parts(sphere.xyz.data(), sphere.vertices(), sphere.indices, PARTS);
  for (double ratio : {0.18, 0.1, 0.03}) {
    std::size_t target = static_cast<std::size_t>(ratio * static_cast<double>(sphere.indices.size()) / 3) * 3;
    auto one = distance_to(sphere, simplify_triangles(sphere.xyz.data(), sphere.vertices(), sphere.indices, whole,
                                                      target, 0.06f));
    auto split = distance_to(sphere, simplify_triangles(sphere.xyz.data(), sphere.vertices(), sphere.indices, parts,
                                                        target, 0.06f));
    std::printf("ratio %.2f: worst distance whole %.5f, parts %.5f; mean whole %.6f, parts %.6f\n", ratio, one.worst,
                split.worst, one.mean, split.mean);
    EXPECT_LE(split.worst, 1.25 * one.worst) << "ratio " << ratio;
    EXPECT_LE(split.mean, 1.25 * one.mean) << "ratio " << ratio;
  }
}

TEST(MeshParts, SurfaceDistanceMeasuresTheGapBothWays) {
  Mesh grid = wavy_grid(8);
  std::vector<float> xyz(grid.xyz.begin(), grid.xyz.end()), raised = xyz;
  for (std::size_t i = 2; i < raised.size(); i += 3) raised[i] += 0.1f;
  std::vector<std::uint32_t> all(grid.indices.begin(), grid.indices.end());
  EXPECT_LT(testsupport::surface_distance({xyz, all}, {xyz, all}).worst, 1e-9);
  double diagonal = std::hypot(2.0, 2.0, 0.3);  // about: the wave spans nearly ±0.15
  auto gap = testsupport::surface_distance({xyz, all}, {raised, all});
  EXPECT_LE(gap.worst * diagonal, 0.1001);  // less where the surface slopes
  EXPECT_GT(gap.worst * diagonal, 0.09);
  // Half the grid missing: its far corner lies a whole half-side from the rest.
  std::vector<std::uint32_t> half(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2));
  EXPECT_GT(testsupport::surface_distance({xyz, all}, {xyz, half}).worst * diagonal, 0.9);
}
