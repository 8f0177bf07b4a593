// Weld and simplify: identical vertices merged, then each triangle
// primitive reduced by the mesh simplifier library, loaded on first use.
#include "model/native_stages.hpp"

#include "base/failure.hpp"
#include "model/mesh_geometry.hpp"

#include <cmath>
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
  static SimplifyFn fn = [] {
    void* lib = dlopen(MESHOPTIMIZER_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(std::string("无法加载 ") + MESHOPTIMIZER_SONAME + ": " + dlerror());
    auto symbol = reinterpret_cast<SimplifyFn>(dlsym(lib, "meshopt_simplify"));
    if (!symbol) throw std::runtime_error(std::string(MESHOPTIMIZER_SONAME) + " 缺少 meshopt_simplify");
    return symbol;
  }();
  return fn;
}

void simplify(Geometry& g, double ratio, double error, const std::string& where) {
  VertexStream* position = find_stream(g, "POSITION");
  if (position->data.type != "VEC3") throw InvalidValue(where + ": POSITION 不是 VEC3");
  std::vector<float> xyz = to_floats(position->data);
  for (float v : xyz)
    if (!std::isfinite(v)) throw InvalidValue(where + ": POSITION 含有非有限数值");
  std::size_t count = g.indices.size();
  double wanted = std::floor(ratio * static_cast<double>(count) / 3) * 3;
  std::size_t target = !(wanted > 0) ? 0 : wanted >= static_cast<double>(count) ? count : static_cast<std::size_t>(wanted);
  float limit = error > 0 ? static_cast<float>(std::min(error, 1e30)) : 0.0f;
  std::vector<std::uint32_t> out(count);
  std::size_t kept = simplifier()(out.data(), g.indices.data(), count, xyz.data(), g.vertices, 3 * sizeof(float),
                                  target, limit, 0, nullptr);
  // A primitive that would vanish keeps its welded triangles: an empty
  // primitive is not valid glTF.
  if (kept == 0) return;
  out.resize(kept);
  g.indices = std::move(out);
  reindex(g, false);
}

void store(Model& model, Json& primitive, const Geometry& g) {
  for (const VertexStream& s : g.streams) {
    std::size_t index = add_accessor(model, s.data, s.like, gl::ARRAY_BUFFER, s.semantic == "POSITION");
    if (s.target < 0)
      primitive["attributes"][s.semantic] = index;
    else
      primitive["targets"][static_cast<std::size_t>(s.target)][s.semantic] = index;
  }
  Elements indices;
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
  if (g.converted) primitive["mode"] = gl::TRIANGLES;
}

}  // namespace

void simplify_meshes(Model& model, double ratio, double error) {
  auto meshes = model.doc.find("meshes");
  if (meshes == model.doc.end() || !meshes->is_array()) return;
  for (std::size_t m = 0; m < meshes->size(); ++m) {
    Json& mesh = (*meshes)[m];
    if (!mesh.is_object() || !mesh.contains("primitives") || !mesh["primitives"].is_array()) continue;
    Json& primitives = mesh["primitives"];
    for (std::size_t p = 0; p < primitives.size(); ++p) {
      std::string where = primitive_name(m, p);
      std::optional<Geometry> g = read_geometry(model, primitives[p], where, true);
      if (!g || g->indices.empty()) continue;
      reindex(*g, true);
      simplify(*g, ratio, error, where);
      store(model, primitives[p], *g);
    }
  }
}

}  // namespace zivodozu::model
