// Weld and simplify: identical vertices merged, then each triangle
// primitive reduced by the mesh simplifier library, loaded on first use.
#include "model/optimize/mesh_simplify.hpp"

#include "base/failure.hpp"
#include "model/gltf/mesh_geometry.hpp"
#include "model/gltf/meshopt_library.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <meshoptimizer.h>
#include <stdexcept>
#include <type_traits>

namespace zivodozu::model {
namespace {

using SimplifyFn = std::size_t (*)(unsigned int*, const unsigned int*, std::size_t, const float*, std::size_t,
                                   std::size_t, std::size_t, float, unsigned int, float*);
// The header's C declaration must match (checked without linking to it).
static_assert(std::is_same_v<decltype(static_cast<SimplifyFn>(&meshopt_simplify)), SimplifyFn>);

using SloppyFn = std::size_t (*)(unsigned int*, const unsigned int*, std::size_t, const float*, std::size_t, std::size_t,
                                 std::size_t, float, float*);
static_assert(std::is_same_v<decltype(static_cast<SloppyFn>(&meshopt_simplifySloppy)), SloppyFn>);

using RemapFn = std::size_t (*)(unsigned int*, const unsigned int*, std::size_t, std::size_t, const meshopt_Stream*,
                                std::size_t);
using PositionRemapFn = std::size_t (*)(unsigned int*, const unsigned int*, std::size_t, const void*, std::size_t,
                                        std::size_t);
using RemapIndicesFn = void (*)(unsigned int*, const unsigned int*, std::size_t, const unsigned int*);
using RemapVerticesFn = void (*)(void*, const void*, std::size_t, std::size_t, const unsigned int*);
static_assert(std::is_same_v<decltype(static_cast<RemapFn>(&meshopt_generateVertexRemapMulti)), RemapFn>);
static_assert(std::is_same_v<decltype(static_cast<PositionRemapFn>(&meshopt_generateVertexRemap)), PositionRemapFn>);
static_assert(std::is_same_v<decltype(static_cast<RemapIndicesFn>(&meshopt_remapIndexBuffer)), RemapIndicesFn>);
static_assert(std::is_same_v<decltype(static_cast<RemapVerticesFn>(&meshopt_remapVertexBuffer)), RemapVerticesFn>);

struct Library {
  SimplifyFn simplify;
  SloppyFn sloppy;
  RemapFn remap;
  PositionRemapFn position_remap;
  RemapIndicesFn remap_indices;
  RemapVerticesFn remap_vertices;
};

// Loaded when first needed, so that the other commands start without it.
const Library& library() {
  static const Library lib = [] {
    const SharedLibrary& found = meshopt_library();
    return Library{found.function<SimplifyFn>("meshopt_simplify"), found.function<SloppyFn>("meshopt_simplifySloppy"),
                   found.function<RemapFn>("meshopt_generateVertexRemapMulti"),
                   found.function<PositionRemapFn>("meshopt_generateVertexRemap"),
                   found.function<RemapIndicesFn>("meshopt_remapIndexBuffer"),
                   found.function<RemapVerticesFn>("meshopt_remapVertexBuffer")};
  }();
  return lib;
}

// The library compares up to 16 streams of up to 256 bytes per vertex.
constexpr std::size_t MAX_STREAMS = 16;
constexpr std::size_t MAX_ELEMENT = 256;

// Merges the vertices whose every stream holds the same bytes and drops the
// unused ones, numbering them in order of first use.
void weld(Geometry& g) {
  bool fits = g.streams.size() <= MAX_STREAMS;
  for (const VertexStream& s : g.streams) fits &= s.data.element_size <= MAX_ELEMENT;
  if (!fits) return reindex(g, true);
  const Library& lib = library();
  meshopt_Stream streams[MAX_STREAMS];
  for (std::size_t i = 0; i < g.streams.size(); ++i)
    streams[i] = {g.streams[i].data.bytes.data(), g.streams[i].data.element_size, g.streams[i].data.element_size};
  IndexList remap(g.vertices);
  std::size_t unique =
      lib.remap(remap.data(), g.indices.data(), g.indices.size(), g.vertices, streams, g.streams.size());
  lib.remap_indices(g.indices.data(), g.indices.data(), g.indices.size(), remap.data());
  for (VertexStream& s : g.streams) {
    ByteBuffer bytes(unique * s.data.element_size);
    lib.remap_vertices(bytes.data(), s.data.bytes.data(), g.vertices, s.data.element_size, remap.data());
    s.data.bytes = std::move(bytes);
    s.data.count = unique;
  }
  g.vertices = unique;
}

// Checks the welded primitive's positions, which the simplifier measures
// distances with, and returns them as floats when they are stored otherwise
// (plain float positions are used where they are).
std::vector<float> positions_of(const Geometry& g, const std::string& where) {
  const VertexStream* position = find_stream(g, "POSITION");
  if (position->data.type != "VEC3") throw InvalidValue(where + ": POSITION 不是 VEC3");
  bool plain = position->data.component_type == gl::FLOAT && !position->data.normalized;
  std::vector<float> converted;
  if (!plain) converted = to_floats(position->data);
  const float* xyz = plain ? reinterpret_cast<const float*>(position->data.bytes.data()) : converted.data();
  bool negative_zero = false;
  for (std::size_t i = 0; i < 3 * g.vertices; ++i) {
    if (!std::isfinite(xyz[i])) throw InvalidValue(where + ": POSITION 含有非有限数值");
    negative_zero |= xyz[i] == 0.0f && std::signbit(xyz[i]);
  }
  // The simplifier knows the two copies of a corner on a texture seam by
  // their equal position bits; a -0 on one side and +0 on the other would
  // make the seam two borders that drift apart and open a crack.
  if (negative_zero) {
    if (plain) converted.assign(xyz, xyz + 3 * g.vertices);
    for (float& c : converted)
      if (c == 0.0f) c = 0.0f;
  }
  return converted;
}

const float* positions(const WeldedPrimitive& w) {
  if (!w.positions.empty()) return w.positions.data();
  return reinterpret_cast<const float*>(find_stream(w.geometry, "POSITION")->data.bytes.data());
}

// The simplified primitive, or nullopt when it would vanish: it then keeps
// its welded triangles, as an empty primitive is not valid glTF. Adds the
// triangles aimed at and kept to `tally`.
std::optional<Geometry> simplified(const WeldedPrimitive& w, double ratio, double error, SimplifyTally& tally) {
  const Geometry& g = w.geometry;
  std::size_t count = g.indices.size();
  double wanted = std::floor(ratio * static_cast<double>(count) / 3) * 3;
  std::size_t target = !(wanted > 0) ? 0 : wanted >= static_cast<double>(count) ? count : static_cast<std::size_t>(wanted);
  float limit = error > 0 ? static_cast<float>(std::min(error, 1e30)) : 0.0f;
  IndexList out = simplify_triangles(positions(w), g.vertices, g.indices, w.parts, target, limit);
  std::size_t instances = 1 + w.copies.size();
  tally.target += instances * target / 3;
  tally.kept += instances * (out.empty() ? count : out.size()) / 3;
  if (out.size() > target + target / 10) tally.missed += instances;
  if (out.empty()) return std::nullopt;
  out.shrink_to_fit();
  return compacted(g, std::move(out));
}

// A position's bits as a key; -0 and 0 count as one.
struct PositionKey {
  std::array<std::uint32_t, 3> bits;
  bool operator==(const PositionKey&) const = default;
};
struct PositionHash {
  std::size_t operator()(const PositionKey& k) const {
    return (k.bits[0] * 73856093u) ^ (k.bits[1] * 19349663u) ^ (k.bits[2] * 83492791u);
  }
};
PositionKey key_of(const float* p) {
  PositionKey k;
  for (int a = 0; a < 3; ++a) {
    float v = p[a] + 0.0f;
    std::memcpy(&k.bits[a], &v, 4);
  }
  return k;
}

// The vertices on the primitive's open border: on an edge between two
// positions that one triangle alone uses.
std::vector<bool> border_vertices(const WeldedPrimitive& w) {
  const IndexList& indices = w.geometry.indices;
  IndexList classes = position_classes(positions(w), w.geometry.vertices);
  auto edge = [&](std::size_t corner) {
    std::size_t next = corner % 3 == 2 ? corner - 2 : corner + 1;
    std::uint64_t a = classes[indices[corner]], b = classes[indices[next]];
    return a < b ? a << 32 | b : b << 32 | a;
  };
  // Sorted, an edge one triangle alone uses stands apart from its neighbours.
  std::vector<std::uint64_t> edges(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) edges[i] = edge(i);
  std::sort(edges.begin(), edges.end());
  std::vector<bool> border_class(w.geometry.vertices), border(w.geometry.vertices);
  for (std::size_t i = 0; i < edges.size(); ++i)
    if ((i == 0 || edges[i - 1] != edges[i]) && (i + 1 == edges.size() || edges[i + 1] != edges[i]))
      border_class[edges[i] >> 32] = border_class[edges[i] & 0xffffffffu] = true;
  for (std::size_t v = 0; v < border.size(); ++v) border[v] = border_class[classes[v]];
  return border;
}

// Marks in each primitive the border vertices whose position another
// primitive of the same mesh uses too (a border between materials), which
// simplifying each primitive on its own would move apart. Surfaces that
// merely overlap stay free.
void mark_shared(std::vector<WeldedPrimitive>& welded) {
  std::map<std::size_t, std::vector<WeldedPrimitive*>> by_mesh;
  for (WeldedPrimitive& w : welded) by_mesh[w.mesh].push_back(&w);
  constexpr std::size_t SEVERAL = SIZE_MAX;
  for (auto& entry : by_mesh) {
    std::vector<WeldedPrimitive*>& group = entry.second;
    if (group.size() < 2) continue;
    std::unordered_map<PositionKey, std::size_t, PositionHash> owner;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const float* xyz = positions(*group[i]);
      for (std::size_t v = 0; v < group[i]->geometry.vertices; ++v) {
        auto [it, fresh] = owner.try_emplace(key_of(xyz + 3 * v), i);
        if (!fresh && it->second != i) it->second = SEVERAL;
      }
    }
    for (WeldedPrimitive* w : group) {
      const float* xyz = positions(*w);
      std::vector<bool> shared = border_vertices(*w);
      bool any = false;
      for (std::size_t v = 0; v < shared.size(); ++v)
        any |= shared[v] = shared[v] && owner[key_of(xyz + 3 * v)] == SEVERAL;
      if (any) w->parts.shared = std::move(shared);
    }
  }
}

void store(Model& model, Json& primitive, const Geometry& g) {
  for (const VertexStream& s : g.streams) {
    std::size_t index = add_accessor(model, s.data, s.like, gl::ARRAY_BUFFER, s.semantic == "POSITION");
    if (s.target < 0)
      primitive["attributes"][s.semantic] = index;
    else
      primitive["targets"][static_cast<std::size_t>(s.target)][s.semantic] = index;
  }
  Elements indices = index_elements(g);
  Json like = Json::object();
  if (g.had_indices) {
    auto old = primitive["indices"].get<std::size_t>();
    like = model.doc["accessors"][old];
  }
  primitive["indices"] = add_accessor(model, indices, like, gl::ELEMENT_ARRAY_BUFFER, false);
  if (g.converted) primitive["mode"] = gl::TRIANGLES;
}

}  // namespace

std::size_t simplify_list(std::uint32_t* destination, const std::uint32_t* indices, std::size_t count, const float* xyz,
                          std::size_t vertices, std::size_t target, float limit, float* error) {
  return library().simplify(destination, indices, count, xyz, vertices, 3 * sizeof(float), target, limit, 0, error);
}

std::size_t simplify_list_coarsely(std::uint32_t* destination, const std::uint32_t* indices, std::size_t count,
                                   const float* xyz, std::size_t vertices, std::size_t target, float limit,
                                   float* error) {
  return library().sloppy(destination, indices, count, xyz, vertices, 3 * sizeof(float), target, limit, error);
}

IndexList position_classes(const float* xyz, std::size_t vertices) {
  IndexList classes(vertices);
  library().position_remap(classes.data(), nullptr, vertices, xyz, vertices, 3 * sizeof(float));
  return classes;
}

std::vector<WeldedPrimitive> weld_meshes(const Model& model) {
  std::vector<WeldedPrimitive> welded;
  std::map<std::string, std::optional<std::size_t>> done;  // geometry key -> its entry, none when it is left out
  for_each_primitive(model.doc, [&](const Json& primitive, std::size_t m, std::size_t p) {
    auto [known, fresh] = done.try_emplace(geometry_key(primitive));
    if (!fresh) {
      if (known->second) welded[*known->second].copies.emplace_back(m, p);
      return;
    }
    std::string where = primitive_name(m, p);
    std::optional<Geometry> g = read_geometry(model, primitive, where, true);
    if (!g || g->indices.empty()) return;
    weld(*g);
    std::vector<float> converted = positions_of(*g, where);
    known->second = welded.size();
    WeldedPrimitive& w = welded.emplace_back(WeldedPrimitive{m, p, {}, std::move(*g), std::move(converted), {}});
    bool large = w.geometry.indices.size() / 3 >= PART_MIN_TRIANGLES;
    w.parts = cut_into_parts(positions(w), w.geometry.vertices, w.geometry.indices, large ? PARTS : 1);
  });
  mark_shared(welded);
  return welded;
}

SimplifyTally simplify_welded(Model& model, const std::vector<WeldedPrimitive>& welded, double ratio, double error) {
  SimplifyTally tally;
  for (const WeldedPrimitive& w : welded) {
    std::optional<Geometry> g = simplified(w, ratio, error, tally);
    Json& primitive = model.doc["meshes"][w.mesh]["primitives"][w.primitive];
    store(model, primitive, g ? *g : w.geometry);
    for (auto [m, p] : w.copies) copy_geometry(primitive, model.doc["meshes"][m]["primitives"][p]);
  }
  return tally;
}

SimplifyTally simplify_meshes(Model& model, double ratio, double error) {
  return simplify_welded(model, weld_meshes(model), ratio, error);
}

}  // namespace zivodozu::model
