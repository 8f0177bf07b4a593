// Weld and simplify: identical vertices merged, then each triangle
// primitive reduced by the mesh simplifier library, loaded on first use.
#include "model/native_stages.hpp"

#include "base/failure.hpp"
#include "model/mesh_geometry.hpp"

#include <cmath>
#include <optional>
#include <cstring>
#include <dlfcn.h>
#include <meshoptimizer.h>
#include <stdexcept>
#include <type_traits>

namespace zivodozu::model {
namespace {

using SimplifyFn = std::size_t (*)(unsigned int*, const unsigned int*, std::size_t, const float*, std::size_t,
                                   std::size_t, std::size_t, float, unsigned int, float*);
// The header's C declaration must match (checked without linking to it).
static_assert(std::is_same_v<decltype(static_cast<SimplifyFn>(&meshopt_simplify)), SimplifyFn>);

// Loaded when first needed, so that the other commands start without it.
SimplifyFn simplifier() {
  // Initialised once per process on first call; if the lambda throws, the static stays
  // uninitialised and the next call tries to load the library again. The handle is never closed,
  // so the returned pointer stays valid.
  static SimplifyFn fn = [] {
    void* lib = dlopen(MESHOPTIMIZER_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("无法加载 ") + MESHOPTIMIZER_SONAME + ": " + dlerror());
    auto symbol = reinterpret_cast<SimplifyFn>(dlsym(lib, "meshopt_simplify"));
    if (!symbol) throw std::runtime_error(std::string(MESHOPTIMIZER_SONAME) + " 缺少 meshopt_simplify");
    return symbol;
  }();
  return fn;
}

// Checks the welded primitive's positions, which the simplifier measures
// distances with, and returns them as floats when they are stored otherwise
// (plain float positions are used where they are).
std::vector<float> positions_of(const Geometry& g, const std::string& where) {
  const VertexStream* position = find_stream(g, "POSITION");
  if (position->data.type != "VEC3") throw InvalidValue(where + ": POSITION 不是 VEC3");
  // Non-float or normalised positions are converted into `converted`; plain floats are checked in
  // place and an empty vector is returned, which `positions` below reads as "use the stream's own
  // bytes".
  bool plain = position->data.component_type == gl::FLOAT && !position->data.normalized;
  std::vector<float> converted;
  if (!plain) converted = to_floats(position->data);
  const float* xyz = plain ? reinterpret_cast<const float*>(position->data.bytes.data()) : converted.data();
  // Reads exactly 3 floats per vertex, so the stream must hold at least `g.vertices` VEC3
  // elements.
  for (std::size_t i = 0; i < 3 * g.vertices; ++i)
    if (!std::isfinite(xyz[i])) throw InvalidValue(where + ": POSITION 含有非有限数值");
  return converted;
}

// Pairs with `positions_of`: an empty `w.positions` means the POSITION stream already holds plain
// floats.
const float* positions(const WeldedPrimitive& w) {
  if (!w.positions.empty()) return w.positions.data();
  return reinterpret_cast<const float*>(find_stream(w.geometry, "POSITION")->data.bytes.data());
}

// The simplified primitive, or nullopt when it would vanish: it then keeps
// its welded triangles, as an empty primitive is not valid glTF.
std::optional<Geometry> simplified(const WeldedPrimitive& w, double ratio, double error) {
  const Geometry& g = w.geometry;
  std::size_t count = g.indices.size();
  // The target is rounded down to whole triangles: ratio 0.5 on 9 indices gives floor(1.5) * 3 = 3
  // indices.
  double wanted = std::floor(ratio * static_cast<double>(count) / 3) * 3;
  // A NaN, zero or negative target becomes 0, and a ratio above 1 is capped at the full index
  // count.
  std::size_t target = !(wanted > 0) ? 0 : wanted >= static_cast<double>(count) ? count : static_cast<std::size_t>(wanted);
  // An error of zero, below zero or NaN gives a limit of 0; large errors are clamped to 1e30 so
  // the float cast stays finite.
  float limit = error > 0 ? static_cast<float>(std::min(error, 1e30)) : 0.0f;
  std::vector<std::uint32_t> out(count);
  // The output buffer holds `count` entries because the result never has more indices than the
  // input. The position stride is 3 packed floats, with no options and no result error requested.
  std::size_t kept = simplifier()(out.data(), g.indices.data(), count, positions(w), g.vertices,
                                  3 * sizeof(float), target, limit, 0, nullptr);
  if (kept == 0) return std::nullopt;
  out.resize(kept);
  out.shrink_to_fit();
  return compacted(g, std::move(out));
}

// Every stream gets a new accessor, and morph target streams go under their target's index.
void store(Model& model, Json& primitive, const Geometry& g) {
  for (const VertexStream& s : g.streams) {
    std::size_t index = add_accessor(model, s.data, s.like, gl::ARRAY_BUFFER, s.semantic == "POSITION");
    if (s.target < 0)
      primitive["attributes"][s.semantic] = index;
    else
      primitive["targets"][static_cast<std::size_t>(s.target)][s.semantic] = index;
  }
  Elements indices;
  // Up to 65534 vertices the largest index is at most 65533, so 16-bit indices fit and avoid
  // 65535, which glTF does not allow in indices. The cast below cannot truncate.
  indices.component_type = g.vertices <= 65534 ? gl::UNSIGNED_SHORT : gl::UNSIGNED_INT;
  indices.element_size = component_size(indices.component_type);
  indices.count = g.indices.size();
  indices.bytes.resize(indices.count * indices.element_size);
  for (std::size_t i = 0; i < indices.count; ++i) {
    if (indices.element_size == 2) {
      auto v = static_cast<std::uint16_t>(g.indices[i]);
      std::memcpy(indices.bytes.data() + 2 * i, &v, 2);
    } else {
      std::memcpy(indices.bytes.data() + 4 * i, &g.indices[i], 4);
    }
  }
  Json like = Json::object();
  if (g.had_indices) {
    auto old = primitive["indices"].get<std::size_t>();
    like = model.doc["accessors"][old];
  }
  primitive["indices"] = add_accessor(model, indices, like, gl::ELEMENT_ARRAY_BUFFER, false);
  // Strips and fans were turned into lists when read, so the mode must say so.
  if (g.converted) primitive["mode"] = gl::TRIANGLES;
}

}  // namespace

std::vector<WeldedPrimitive> weld_meshes(const Model& model) {
  std::vector<WeldedPrimitive> welded;
  const Json& meshes = json_text::member(model.doc, "meshes");
  // A model with no meshes array gives no welded primitives.
  if (!meshes.is_array()) return welded;
  for (std::size_t m = 0; m < meshes.size(); ++m) {
    const Json& primitives = json_text::member(meshes[m], "primitives");
    if (!primitives.is_array()) continue;
    for (std::size_t p = 0; p < primitives.size(); ++p) {
      std::string where = primitive_name(m, p);
      std::optional<Geometry> g = read_geometry(model, primitives[p], where, true);
      // Primitives that `read_geometry` rejects, or that have no indices, are left untouched.
      if (!g || g->indices.empty()) continue;
      reindex(*g, true);
      std::vector<float> positions = positions_of(*g, where);
      welded.push_back({m, p, std::move(*g), std::move(positions)});
    }
  }
  return welded;
}

void simplify_welded(Model& model, const std::vector<WeldedPrimitive>& welded, double ratio, double error) {
  for (const WeldedPrimitive& w : welded) {
    std::optional<Geometry> g = simplified(w, ratio, error);
    // The mesh and primitive positions recorded at weld time are used, so the document's mesh
    // layout must not change in between. A vanished result stores the welded geometry instead.
    store(model, model.doc["meshes"][w.mesh]["primitives"][w.primitive], g ? *g : w.geometry);
  }
}

void simplify_meshes(Model& model, double ratio, double error) {
  // Every primitive is welded and checked before any is simplified, so an invalid position throws
  // before the document is edited.
  simplify_welded(model, weld_meshes(model), ratio, error);
}

}  // namespace zivodozu::model
