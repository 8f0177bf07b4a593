// Simplification in parts: a large triangle list is cut into spatial parts
// that are simplified side by side, then joined and simplified once more.
//
// The simplifier (the version the engine loads) has no way to hold a chosen
// vertex in place, but it never moves a vertex that shares its position
// with a vertex no triangle uses: each part gets such a twin for every
// vertex on its cuts (a test checks that the parts still meet). Two more unused
// vertices at the corners of the whole list's extent keep every part's error
// scale that of the whole list.
#include "model/optimize/mesh_parts.hpp"

#include "model/gltf/mesh_geometry.hpp"
#include "model/optimize/mesh_shape.hpp"
#include "model/optimize/mesh_simplify.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

namespace zivodozu::model {
namespace {

constexpr std::uint8_t NO_PART = 0xff, SEVERAL_PARTS = 0xfe;
// How much further than the regular result's the coarse result's facets may
// turn from the input's surface, in degrees.
constexpr double COARSE_EXTRA_DEGREES = 3;

const float* at(const float* xyz, std::uint32_t vertex) { return xyz + 3 * static_cast<std::size_t>(vertex); }

// Each triangle's centre, times three.
FloatList centres(const float* xyz, const IndexList& indices) {
  FloatList out(indices.size());
  for (std::size_t i = 0; i < indices.size(); i += 3) {
    const float *a = at(xyz, indices[i]), *b = at(xyz, indices[i + 1]), *c = at(xyz, indices[i + 2]);
    for (int k = 0; k < 3; ++k) out[i + k] = a[k] + b[k] + c[k];
  }
  return out;
}

// Halves every group of triangles at the median of their centres along the
// longest side of the centres' extent; group g's upper half becomes group
// g + groups.
void halve_all(const FloatList& centre, ByteBuffer& of_triangle, std::size_t groups) {
  std::size_t triangles = of_triangle.size();
  std::vector<std::array<float, 3>> low(groups, {INFINITY, INFINITY, INFINITY});
  std::vector<std::array<float, 3>> high(groups, {-INFINITY, -INFINITY, -INFINITY});
  std::vector<std::size_t> sizes(groups);
  for (std::size_t t = 0; t < triangles; ++t) {
    std::uint8_t g = of_triangle[t];
    ++sizes[g];
    for (int a = 0; a < 3; ++a) {
      low[g][a] = std::min(low[g][a], centre[3 * t + a]);
      high[g][a] = std::max(high[g][a], centre[3 * t + a]);
    }
  }
  std::vector<int> axis(groups, 0);
  std::vector<FloatList> keys(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    for (int a = 1; a < 3; ++a)
      if (high[g][a] - low[g][a] > high[g][axis[g]] - low[g][axis[g]]) axis[g] = a;
    keys[g].reserve(sizes[g]);
  }
  for (std::size_t t = 0; t < triangles; ++t) keys[of_triangle[t]].push_back(centre[3 * t + axis[of_triangle[t]]]);
  // Triangles at the median itself fill the lower half up to its size, so
  // that many equal centres do not unbalance the halves.
  std::vector<float> median(groups);
  std::vector<std::size_t> equal_low(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    FloatList& k = keys[g];
    if (k.empty()) continue;
    std::size_t half = k.size() / 2;
    std::nth_element(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(half), k.end());
    median[g] = k[half];
    std::size_t below = static_cast<std::size_t>(
        std::count_if(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(half), [&](float v) { return v < median[g]; }));
    equal_low[g] = half - below;
    FloatList().swap(k);
  }
  for (std::size_t t = 0; t < triangles; ++t) {
    std::uint8_t g = of_triangle[t];
    float key = centre[3 * t + axis[g]];
    bool stays = key < median[g] || (key == median[g] && equal_low[g] > 0);
    if (key == median[g] && stays) --equal_low[g];
    if (!stays) of_triangle[t] = static_cast<std::uint8_t>(g + groups);
  }
}

// Marks the vertices whose position triangles of more than one part use.
std::vector<bool> cut_vertices(const float* xyz, std::size_t vertices, const IndexList& indices,
                               const ByteBuffer& of_triangle) {
  IndexList classes = position_classes(xyz, vertices);
  ByteBuffer owner(vertices, NO_PART);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    std::uint8_t part = of_triangle[i / 3];
    std::uint8_t& own = owner[classes[indices[i]]];
    if (own == NO_PART)
      own = part;
    else if (own != part)
      own = SEVERAL_PARTS;
  }
  std::vector<bool> on_cut(vertices);
  for (std::size_t v = 0; v < vertices; ++v) on_cut[v] = owner[classes[v]] == SEVERAL_PARTS;
  return on_cut;
}

// Triangles renumbered onto the vertices they use, in order of first use.
struct LocalList {
  IndexList indices;
  IndexList global;  // local vertex -> vertex of the whole list
};

template <typename Keep>
LocalList gather(const IndexList& indices, std::size_t vertices, std::size_t triangles, Keep keep_triangle) {
  LocalList local;
  local.indices.reserve(3 * triangles);
  for (std::size_t t = 0; 3 * t < indices.size(); ++t)
    if (keep_triangle(t)) local.indices.insert(local.indices.end(), &indices[3 * t], &indices[3 * t] + 3);
  local.global = renumber_by_first_use(local.indices, vertices);
  return local;
}

// Which vertices a pass keeps where they are.
enum class Hold { cut, rest, none };

struct Simplified {
  IndexList indices;  // in the whole list's numbering
  float error = 0;    // the largest error a collapse made
  bool reached = true;  // the target was reached; else the error limit stopped it
};

// Simplifies a local list. Held vertices get an unused twin; the extent's
// corners come last.
Simplified simplify_local(LocalList local, const float* xyz, const TriangleParts& parts, Hold hold,
                          std::size_t target, float limit) {
  FloatList positions;
  positions.reserve(3 * (2 * local.global.size() + 2));
  auto add = [&positions](const float* p) { positions.insert(positions.end(), p, p + 3); };
  for (std::uint32_t v : local.global) add(at(xyz, v));
  auto held = [&](std::uint32_t v) {
    if (!parts.shared.empty() && parts.shared[v]) return true;
    return hold != Hold::none && parts.on_cut[v] == (hold == Hold::cut);
  };
  for (std::uint32_t v : local.global)
    if (held(v)) add(at(xyz, v));
  add(parts.low);
  add(parts.high);
  Simplified out;
  out.indices.resize(local.indices.size());
  std::size_t kept = simplify_list(out.indices.data(), local.indices.data(), local.indices.size(), positions.data(),
                                   positions.size() / 3, std::min(target, local.indices.size()), limit, &out.error);
  out.reached = kept <= target;
  out.indices.resize(kept);
  for (std::uint32_t& index : out.indices) index = local.global[index];
  return out;
}

// How far the parts go on their own: to their share of the target, or
// (`early`) only part of the way, so that the last pass over the joined
// parts, which sees across the cuts, takes the final steps, where the
// largest errors are made.
enum class Stop { share, early };

Simplified simplify_part(const float* xyz, std::size_t vertices, const IndexList& indices, const TriangleParts& parts,
                         std::uint8_t part, std::size_t target, float limit, Stop stop) {
  LocalList local = gather(indices, vertices, parts.triangles[part],
                           [&](std::size_t t) { return parts.of_triangle[t] == part; });
  if (local.indices.empty()) return {};
  std::size_t held = 0;
  for (std::uint32_t v : local.global) held += parts.on_cut[v];
  // Early: twice the part's share and no fewer than a tenth of its
  // triangles, but at most halfway from its share to all it has. Either
  // way with room for the band of triangles around its held vertices,
  // which the last passes thin.
  double size = static_cast<double>(local.indices.size()) / 3;
  double share = size * static_cast<double>(target) / static_cast<double>(indices.size());
  double aim = stop == Stop::share ? share : std::min(std::max(2 * share, 0.1 * size), (share + size) / 2);
  std::size_t own = static_cast<std::size_t>(aim) * 3 + 3 * held;
  return simplify_local(std::move(local), xyz, parts, Hold::cut, own, limit);
}

// The parts side by side, on as many threads as there are cores.
std::vector<Simplified> simplify_parts(const float* xyz, std::size_t vertices, const IndexList& indices,
                                       const TriangleParts& parts, std::size_t target, float limit, Stop stop) {
  std::vector<Simplified> results(parts.count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t p; (p = next++) < parts.count;)
      results[p] = simplify_part(xyz, vertices, indices, parts, static_cast<std::uint8_t>(p), target, limit, stop);
  };
  std::size_t workers = std::min<std::size_t>(parts.count, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::future<void>> helpers;
  for (std::size_t i = 1; i < workers; ++i) helpers.push_back(std::async(std::launch::async, work));
  work();
  for (std::future<void>& helper : helpers) helper.get();
  return results;
}

}  // namespace

TriangleParts cut_into_parts(const float* xyz, std::size_t vertices, const IndexList& indices, std::size_t count) {
  TriangleParts parts;
  for (int a = 0; a < 3; ++a) {
    parts.low[a] = vertices ? INFINITY : 0;
    parts.high[a] = vertices ? -INFINITY : 0;
  }
  for (std::size_t v = 0; v < vertices; ++v)
    for (int a = 0; a < 3; ++a) {
      parts.low[a] = std::min(parts.low[a], at(xyz, static_cast<std::uint32_t>(v))[a]);
      parts.high[a] = std::max(parts.high[a], at(xyz, static_cast<std::uint32_t>(v))[a]);
    }
  std::size_t triangles = indices.size() / 3;
  count = std::min<std::size_t>(count, 128);
  while (count & (count - 1)) count &= count - 1;  // down to a power of two
  if (count < 2 || triangles < 2 * count) return parts;
  parts.of_triangle.assign(triangles, 0);
  FloatList centre = centres(xyz, indices);
  for (std::size_t groups = 1; groups < count; groups *= 2) halve_all(centre, parts.of_triangle, groups);
  parts.count = count;
  parts.triangles.assign(count, 0);
  for (std::uint8_t part : parts.of_triangle) ++parts.triangles[part];
  parts.on_cut = cut_vertices(xyz, vertices, indices, parts.of_triangle);
  return parts;
}

namespace {

LocalList all_of(const IndexList& list, std::size_t vertices) {
  return gather(list, vertices, list.size() / 3, [](std::size_t) { return true; });
}

IndexList simplify_whole(const float* xyz, std::size_t vertices, const IndexList& indices, const TriangleParts& parts,
                         std::size_t target, float limit) {
  if (!parts.shared.empty()) return simplify_local(all_of(indices, vertices), xyz, parts, Hold::none, target, limit).indices;
  IndexList out(indices.size());
  out.resize(simplify_list(out.data(), indices.data(), indices.size(), xyz, vertices, target, limit));
  return out;
}

IndexList simplify_in_parts(const float* xyz, std::size_t vertices, const IndexList& indices,
                            const TriangleParts& parts, std::size_t target, float limit, Stop stop) {
  std::vector<Simplified> results = simplify_parts(xyz, vertices, indices, parts, target, limit, stop);
  float spent = 0;
  bool all_reached = true;
  std::size_t total = 0;
  for (const Simplified& r : results) {
    spent = std::max(spent, r.error);
    all_reached &= r.reached;
    total += r.indices.size();
  }
  IndexList joined;
  joined.reserve(total);
  for (Simplified& r : results) {
    joined.insert(joined.end(), r.indices.begin(), r.indices.end());
    IndexList().swap(r.indices);
  }
  if (joined.size() <= target) return joined;

  // When every part reached its share, the last pass may move any vertex,
  // within the error the parts left unspent: holding the rest in place would
  // pin the dense band along the cuts, and a fan of thin triangles would
  // close on a held vertex instead of the band thinning like the rest.
  IndexList out = std::move(joined);
  if (all_reached && spent < limit) {
    out = simplify_local(all_of(out, vertices), xyz, parts, Hold::none, target, limit - spent).indices;
    if (out.size() <= target) return out;
  }
  // Otherwise (or when that budget ran out first) the band alone: only the
  // vertices held so far may go, within the whole error, much as they would
  // have gone with nothing cut.
  return simplify_local(all_of(out, vertices), xyz, parts, Hold::rest, target, limit).indices;
}

}  // namespace

IndexList simplify_triangles(const float* xyz, std::size_t vertices, const IndexList& indices,
                             const TriangleParts& parts, std::size_t target, float limit) {
  IndexList out;
  if (parts.count < 2) {
    out = simplify_whole(xyz, vertices, indices, parts, target, limit);
  } else {
    // Only aggressive reductions need the last pass to take the final
    // steps; milder ones keep the parts' full share of the work.
    bool aggressive = 10 * target < indices.size();
    out = simplify_in_parts(xyz, vertices, indices, parts, target, limit, aggressive ? Stop::early : Stop::share);
    // When the error limit stops the work, the parts' own steps spent part
    // of it where the last pass needed it all: once more, to the share.
    if (aggressive && out.size() > target) {
      IndexList again = simplify_in_parts(xyz, vertices, indices, parts, target, limit, Stop::share);
      if (again.size() < out.size()) out = std::move(again);
    }
  }
  // The coarser call would move shared borders apart, and with no error
  // allowed nothing may move at all. It merges across creases and seams, so
  // a near miss keeps the finer result, and so does a list that has them.
  // The check for creases and seams sorts every edge: on a dense scan that
  // costs more than the simplifying, so it waits for a miss to look at.
  if (out.size() <= target + target / 10 || !parts.shared.empty() || !(limit > 0) ||
      has_hard_features(xyz, vertices, indices))
    return out;
  // Its error counts distance alone: a grid cell may fold a thin wall or
  // turn facets over within it, which the normals show.
  double allowed = -1;
  auto keeps_shape = [&](const IndexList& coarse) {
    if (allowed < 0) allowed = normal_deviation(xyz, vertices, indices, out) + COARSE_EXTRA_DEGREES;
    return normal_deviation(xyz, vertices, indices, coarse) <= allowed;
  };
  // The coarser the cells, the larger the error: aims part of the way back
  // toward what the first pass kept until one stays within the limit.
  IndexList coarse(indices.size());
  double low = std::max<double>(static_cast<double>(target), 3), high = static_cast<double>(out.size());
  for (int step = 0; step < 4; ++step) {
    double aim = std::min(low * std::pow(high / low, step / 4.0), high);
    float error = 0;
    std::size_t kept = simplify_list_coarsely(coarse.data(), indices.data(), indices.size(), xyz, vertices,
                                              static_cast<std::size_t>(aim) / 3 * 3, limit, &error);
    if (kept > 0 && kept < out.size() && error <= limit) {
      coarse.resize(kept);
      if (keeps_shape(coarse)) return coarse;
      coarse.resize(indices.size());
    }
  }
  return out;
}

}  // namespace zivodozu::model
