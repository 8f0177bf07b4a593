// Draco compression of triangle-list primitives (KHR_draco_mesh_compression),
// with the quantisation and speed settings the glTF tools use by default.
#include "model/optimize/draco_compress.hpp"

#include "base/failure.hpp"
#include "model/gltf/mesh_geometry.hpp"

#include <draco/compression/config/compression_shared.h>
#include <draco/compression/expert_encode.h>
#include <draco/mesh/mesh.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

namespace zivodozu::model {
namespace {

constexpr int ENCODE_SPEED = 5;
constexpr int DECODE_SPEED = 5;

struct Kind {
  draco::GeometryAttribute::Type type;
  int quantization_bits;
};

Kind kind_of(const std::string& semantic) {
  if (semantic == "POSITION") return {draco::GeometryAttribute::POSITION, 14};
  if (semantic == "NORMAL") return {draco::GeometryAttribute::NORMAL, 10};
  if (semantic.rfind("COLOR_", 0) == 0) return {draco::GeometryAttribute::COLOR, 8};
  if (semantic.rfind("TEXCOORD_", 0) == 0) return {draco::GeometryAttribute::TEX_COORD, 12};
  return {draco::GeometryAttribute::GENERIC, 12};
}

draco::DataType data_type(int component_type) {
  switch (component_type) {
    case gl::BYTE: return draco::DT_INT8;
    case gl::UNSIGNED_BYTE: return draco::DT_UINT8;
    case gl::SHORT: return draco::DT_INT16;
    case gl::UNSIGNED_SHORT: return draco::DT_UINT16;
    case gl::UNSIGNED_INT: return draco::DT_UINT32;
    default: return draco::DT_FLOAT32;
  }
}

// One quantisation grid for the positions of every primitive of a mesh:
// on grids of their own, the two sides of a border between materials would
// round to different points and open a crack.
struct Grid {
  float origin[3] = {0, 0, 0};
  float range = 0;
};

// The grid spanning the plain float positions of the mesh's triangle
// primitives, or nullopt when it has fewer than two of them.
std::optional<Grid> mesh_grid(const Model& model, const Json& mesh, std::size_t m) {
  const Json& primitives = json_text::member(mesh, "primitives");
  if (!primitives.is_array() || primitives.size() < 2) return std::nullopt;
  static const std::vector<std::string> POSITION_ONLY{"POSITION"};
  float low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
  std::size_t found = 0;
  for (std::size_t p = 0; p < primitives.size(); ++p) {
    if (json_text::member(json_text::member(primitives[p], "extensions"), DRACO_EXTENSION).is_object()) continue;
    std::optional<Geometry> g = read_geometry(model, primitives[p], primitive_name(m, p), false, &POSITION_ONLY);
    const VertexStream* position = g ? find_stream(*g, "POSITION") : nullptr;
    if (!position || position->data.component_type != gl::FLOAT || position->data.normalized ||
        position->data.type != "VEC3")
      continue;
    const auto* xyz = reinterpret_cast<const float*>(position->data.bytes.data());
    for (std::size_t i = 0; i < 3 * position->data.count; ++i) {
      if (!std::isfinite(xyz[i])) return std::nullopt;  // the primitive's own check names it
      low[i % 3] = std::min(low[i % 3], xyz[i]);
      high[i % 3] = std::max(high[i % 3], xyz[i]);
    }
    ++found;
  }
  if (found < 2) return std::nullopt;
  Grid grid;
  for (int a = 0; a < 3; ++a) {
    grid.origin[a] = low[a];
    grid.range = std::max(grid.range, high[a] - low[a]);
  }
  if (!(grid.range > 0) || !std::isfinite(grid.range)) grid.range = 1;
  return grid;
}

// Compresses one primitive, its positions on `grid` when given; false when
// it stays as it is.
bool compress(Model& model, Json& primitive, const std::string& where, const std::optional<Grid>& grid) {
  if (json_text::member(json_text::member(primitive, "extensions"), DRACO_EXTENSION).is_object()) return false;
  std::optional<Geometry> g = read_geometry(model, primitive, where, false);
  if (!g || g->indices.empty()) return false;

  // Morph targets and sparse attributes stay outside the compressed data, so
  // the vertex order must survive: sequential coding, nothing merged.
  bool keep_order = false;
  for (const VertexStream& s : g->streams) keep_order |= s.target >= 0 || s.sparse;

  draco::Mesh mesh;
  mesh.set_num_points(static_cast<std::uint32_t>(g->vertices));
  std::vector<std::pair<const VertexStream*, int>> encoded;
  for (const VertexStream& s : g->streams) {
    if (s.target >= 0 || s.sparse) continue;
    std::size_t components = component_count(s.data.type);
    // Matrices with padded columns have no Draco form.
    if (s.data.element_size != components * component_size(s.data.component_type)) return false;
    // The integer coder keeps a table as large as the largest value: 32-bit
    // values beyond 16 bits would take gigabytes, so such data stays as it is.
    if (s.data.component_type == gl::UNSIGNED_INT)
      for (std::size_t i = 0; i < s.data.bytes.size(); i += 4) {
        std::uint32_t v;
        std::memcpy(&v, s.data.bytes.data() + i, 4);
        if (v > 0xffff) return false;
      }
    // Quantisation spans the value range: it must be finite.
    if (s.data.component_type == gl::FLOAT) {
      float lo = 0, hi = 0;
      for (std::size_t i = 0; i < s.data.bytes.size(); i += 4) {
        float v;
        std::memcpy(&v, s.data.bytes.data() + i, 4);
        if (!std::isfinite(v)) throw InvalidValue(where + ": 属性 " + s.semantic + " 含有非有限数值");
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      if (!std::isfinite(hi - lo)) return false;
    }
    draco::GeometryAttribute attribute;
    attribute.Init(kind_of(s.semantic).type, nullptr, static_cast<std::uint8_t>(components),
                   data_type(s.data.component_type), s.data.normalized, static_cast<std::int64_t>(s.data.element_size),
                   0);
    int id = mesh.AddAttribute(attribute, true, static_cast<std::uint32_t>(g->vertices));
    if (id < 0) throw std::runtime_error(where + ": 无法添加属性 " + s.semantic);
    if (!s.data.bytes.empty()) mesh.attribute(id)->buffer()->Write(0, s.data.bytes.data(), s.data.bytes.size());
    encoded.emplace_back(&s, id);
  }
  mesh.SetNumFaces(g->indices.size() / 3);
  for (std::size_t f = 0; f < g->indices.size() / 3; ++f)
    mesh.SetFace(draco::FaceIndex(static_cast<std::uint32_t>(f)),
                 {draco::PointIndex(g->indices[3 * f]), draco::PointIndex(g->indices[3 * f + 1]),
                  draco::PointIndex(g->indices[3 * f + 2])});
  if (!keep_order) {
    mesh.DeduplicateAttributeValues();
    mesh.DeduplicatePointIds();
  }

  draco::ExpertEncoder encoder(mesh);
  encoder.SetSpeedOptions(ENCODE_SPEED, DECODE_SPEED);
  for (auto [stream, id] : encoded) {
    if (stream->data.component_type != gl::FLOAT) continue;
    int bits = kind_of(stream->semantic).quantization_bits;
    if (grid && stream->semantic == "POSITION" && !stream->data.normalized && stream->data.type == "VEC3")
      encoder.SetAttributeExplicitQuantization(id, bits, 3, grid->origin, grid->range);
    else
      encoder.SetAttributeQuantization(id, bits);
  }
  encoder.SetEncodingMethod(keep_order ? draco::MESH_SEQUENTIAL_ENCODING : draco::MESH_EDGEBREAKER_ENCODING);
  encoder.SetTrackEncodedProperties(true);
  draco::EncoderBuffer buffer;
  draco::Status status = encoder.EncodeToBuffer(&buffer);
  if (!status.ok()) throw std::runtime_error(where + ": " + status.error_msg_string());
  std::size_t points = encoder.num_encoded_points(), faces = encoder.num_encoded_faces();
  if (faces == 0 || (keep_order && points != g->vertices)) return false;

  Json& accessors = model.doc["accessors"];
  Json ids = Json::object();
  for (auto [stream, id] : encoded) {
    Json accessor{{"componentType", stream->data.component_type}};
    if (stream->data.normalized) accessor["normalized"] = true;
    accessor["count"] = points;
    accessor["type"] = stream->data.type;
    if (stream->semantic == "POSITION" || stream->like.contains("min")) {
      auto [min, max] = bounds(stream->data);
      accessor["min"] = std::move(min);
      accessor["max"] = std::move(max);
    }
    for (const char* keep : {"name", "extras"})
      if (stream->like.contains(keep)) accessor[keep] = stream->like[keep];
    accessors.push_back(std::move(accessor));
    primitive["attributes"][stream->semantic] = accessors.size() - 1;
    ids[stream->semantic] = mesh.attribute(id)->unique_id();
  }
  accessors.push_back(Json{{"componentType", points <= 65534 ? gl::UNSIGNED_SHORT : gl::UNSIGNED_INT},
                           {"count", faces * 3},
                           {"type", "SCALAR"}});
  primitive["indices"] = accessors.size() - 1;
  std::size_t view = add_buffer_view(model, std::string_view(buffer.data(), buffer.size()));
  primitive["extensions"][DRACO_EXTENSION] = Json{{"bufferView", view}, {"attributes", ids}};
  return true;
}

}  // namespace

void compress_meshes(Model& model) {
  bool any = false;
  std::map<std::string, Json*> done;  // geometry key -> the primitive compressed with it, null when left as it was
  std::optional<Grid> grid;
  std::size_t grid_mesh = SIZE_MAX;
  for_each_primitive(model.doc, [&](Json& primitive, std::size_t m, std::size_t p) {
    if (m != grid_mesh) {
      grid = mesh_grid(model, model.doc["meshes"][m], m);
      grid_mesh = m;
    }
    auto [known, fresh] = done.try_emplace(geometry_key(primitive), nullptr);
    if (!fresh) {
      if (known->second) copy_geometry(*known->second, primitive);
      return;
    }
    if (compress(model, primitive, primitive_name(m, p), grid)) {
      known->second = &primitive;
      any = true;
    }
  });
  if (any) require_extension(model.doc, DRACO_EXTENSION);
}

}  // namespace zivodozu::model
