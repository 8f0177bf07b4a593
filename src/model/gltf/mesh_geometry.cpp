// Decoding a primitive's geometry and renumbering its vertices.
#include "model/gltf/mesh_geometry.hpp"

#include "base/failure.hpp"

#include <algorithm>
#include <cstring>

namespace zivodozu::model {
namespace {

// Marks a vertex that has no new number yet; read_geometry refuses primitives with this many
// vertices or more, so no real index can equal it.
constexpr std::uint32_t UNSET = 0xffffffffu;

// Copies the accessor's JSON into `like` and reads its elements with read_accessor; the reference
// must be an unsigned number below the accessor count.
VertexStream read_stream(const Model& model, const std::string& semantic, int target, const Json& ref,
                         const std::string& where) {
  const Json& accessors = json_text::member(model.doc, "accessors");
  if (!ref.is_number_unsigned() || !accessors.is_array() || ref.get<std::size_t>() >= accessors.size())
    throw InvalidValue(where + ": 属性 " + semantic + " 引用的 accessor 无效");
  std::size_t index = ref.get<std::size_t>();
  VertexStream stream;
  stream.semantic = semantic;
  stream.target = target;
  stream.like = accessors[index];
  stream.sparse = stream.like.is_object() && stream.like.contains("sparse");
  stream.data = read_accessor(model, index);
  return stream;
}

// FNV-1a over every stream's bytes for vertex v, with a final shift-xor so the low bits that
// reindex masks with depend on the high ones too.
std::uint64_t vertex_hash(const Geometry& g, std::uint32_t v) {
  std::uint64_t h = 14695981039346656037ull;
  for (const VertexStream& s : g.streams) {
    const unsigned char* p = s.data.element(v);
    for (std::size_t k = 0; k < s.data.element_size; ++k) h = (h ^ p[k]) * 1099511628211ull;
  }
  return h ^ (h >> 29);
}

// Byte-wise equality over all streams, morph targets included, so welding never merges vertices
// that differ in any stream.
bool same_vertex(const Geometry& g, std::uint32_t a, std::uint32_t b) {
  for (const VertexStream& s : g.streams)
    if (std::memcmp(s.data.element(a), s.data.element(b), s.data.element_size) != 0) return false;
  return true;
}

}  // namespace

std::optional<Geometry> read_geometry(const Model& model, const Json& primitive, const std::string& where,
                                      bool lists_from_strips, const std::vector<std::string>* only) {
  if (!primitive.is_object()) return std::nullopt;
  const Json& mode_value = json_text::member(primitive, "mode");
  // A missing mode means triangles, the glTF default; a mode that is present but not an integer
  // becomes -1 and the primitive is skipped.
  int mode = mode_value.is_number_integer() ? mode_value.get<int>() : mode_value.is_null() ? gl::TRIANGLES : -1;
  bool strip_or_fan = mode == gl::TRIANGLE_STRIP || mode == gl::TRIANGLE_FAN;
  if (mode != gl::TRIANGLES && !(lists_from_strips && strip_or_fan)) return std::nullopt;
  const Json& attributes = json_text::member(primitive, "attributes");
  if (!attributes.is_object() || !attributes.contains("POSITION")) return std::nullopt;

  Geometry g;
  for (const auto& [semantic, ref] : attributes.items())
    if (!only || std::find(only->begin(), only->end(), semantic) != only->end())
      g.streams.push_back(read_stream(model, semantic, -1, ref, where));
  const Json& targets = json_text::member(primitive, "targets");
  // Morph targets are read only without `only`; each gets its target number so find_stream can
  // tell it from the primitive's own attributes.
  if (targets.is_array() && !only)
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (!targets[t].is_object()) throw InvalidValue(where + ".targets[" + std::to_string(t) + "]: 不是对象");
      for (const auto& [semantic, ref] : targets[t].items())
        g.streams.push_back(read_stream(model, semantic, static_cast<int>(t), ref, where));
    }
  // POSITION's count sets the vertex count that every other stream, targets included, must match.
  g.vertices = find_stream(g, "POSITION")->data.count;
  for (const VertexStream& s : g.streams)
    if (s.data.count != g.vertices)
      throw InvalidValue(where + ": 属性 " + (s.target < 0 ? "" : "targets[" + std::to_string(s.target) + "].") +
                         s.semantic + " 的数量 " + std::to_string(s.data.count) +
                         " 与 POSITION 的 " + std::to_string(g.vertices) + " 不一致");
  if (g.vertices >= UNSET) throw InvalidValue(where + ": 顶点过多");

  IndexList raw;
  // read_indices is given the vertex count, which reindex and renumber_by_first_use rely on to
  // index their remap tables.
  if (auto indices = index_member(primitive, "indices", where)) {
    raw = read_indices(model, *indices, g.vertices, where + ".indices");
    g.had_indices = true;
  } else {
    // Without indices the vertices are taken in order, 0 to vertices-1.
    raw.resize(g.vertices);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint32_t>(i);
  }
  if (mode == gl::TRIANGLES) {
    // A trailing partial triangle is dropped, e.g. 7 indices become 6.
    raw.resize(raw.size() / 3 * 3);
    g.indices = std::move(raw);
    return g;
  }
  // Strips alternate their winding; fans share their first vertex.
  g.converted = true;
  // For strip [0,1,2,3] this gives (0,1,2) then, swapped on odd i, (2,1,3); a fan [0,1,2,3] gives
  // (0,1,2) and (0,2,3).
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    std::uint32_t a = mode == gl::TRIANGLE_FAN ? raw[0] : raw[i], b = raw[i + 1], c = raw[i + 2];
    if (mode == gl::TRIANGLE_STRIP && i % 2) std::swap(a, b);
    if (a == b || b == c || a == c) continue;  // the degenerate links between strips draw nothing
    g.indices.insert(g.indices.end(), {a, b, c});
  }
  return g;
}

// Each vertex gets its new number when an index first uses it, so vertices no index reaches are
// left out, and every stream is then rebuilt by gathering the vertices listed in `first`.
void reindex(Geometry& g, bool weld) {
  IndexList remap(g.vertices, UNSET), first;
  // The open-addressed table is a power of two, at least 16 and at least 1.25 times the vertex
  // count (100 vertices give 128), so masking replaces modulo and probing always reaches an empty
  // slot.
  std::size_t table_size = 16;
  while (table_size < g.vertices + g.vertices / 4) table_size *= 2;
  IndexList table(weld ? table_size : 0, UNSET);
  for (std::uint32_t& index : g.indices) {
    std::uint32_t v = index;
    if (remap[v] == UNSET) {
      if (weld) {
        // Linear probing from the hashed slot; a vertex is inserted at most once, since only
        // vertices still without a number get here.
        for (std::size_t slot = vertex_hash(g, v) & (table_size - 1);; slot = (slot + 1) & (table_size - 1)) {
          std::uint32_t other = table[slot];
          if (other == UNSET) {
            table[slot] = v;
            break;
          }
          // A vertex in the table already has its number, given when it was inserted, so the
          // duplicate takes it over.
          if (same_vertex(g, other, v)) {
            remap[v] = remap[other];
            break;
          }
        }
      }
      if (remap[v] == UNSET) {
        remap[v] = static_cast<std::uint32_t>(first.size());
        first.push_back(v);
      }
    }
    index = remap[v];
  }
  // The old buffers are replaced by copies in first-use order; the indices were already rewritten
  // above.
  for (VertexStream& s : g.streams) {
    ByteBuffer bytes(first.size() * s.data.element_size);
    for (std::size_t i = 0; i < first.size(); ++i)
      std::memcpy(bytes.data() + i * s.data.element_size, s.data.element(first[i]), s.data.element_size);
    s.data.bytes = std::move(bytes);
    s.data.count = first.size();
  }
  g.vertices = first.size();
}

// Indices must be below `vertices`; the returned list maps each new number back to the old vertex.
IndexList renumber_by_first_use(IndexList& indices, std::size_t vertices) {
  IndexList remap(vertices, UNSET), first;
  first.reserve(std::min(vertices, indices.size()));  // untouched room costs nothing
  for (std::uint32_t& index : indices) {
    if (remap[index] == UNSET) {
      remap[index] = static_cast<std::uint32_t>(first.size());
      first.push_back(index);
    }
    index = remap[index];
  }
  return first;
}

// Unlike reindex, `source` is left as is: its stream headers are copied and its elements gathered
// into new buffers.
Geometry compacted(const Geometry& source, IndexList indices) {
  IndexList first = renumber_by_first_use(indices, source.vertices);
  Geometry g;
  g.had_indices = source.had_indices;
  g.converted = source.converted;
  g.vertices = first.size();
  g.indices = std::move(indices);
  for (const VertexStream& s : source.streams) {
    VertexStream& out = g.streams.emplace_back();
    out.semantic = s.semantic;
    out.target = s.target;
    out.like = s.like;
    out.sparse = s.sparse;
    out.data.component_type = s.data.component_type;
    out.data.type = s.data.type;
    out.data.normalized = s.data.normalized;
    out.data.element_size = s.data.element_size;
    out.data.count = first.size();
    out.data.bytes.resize(first.size() * s.data.element_size);
    for (std::size_t i = 0; i < first.size(); ++i)
      std::memcpy(out.data.bytes.data() + i * s.data.element_size, s.data.element(first[i]), s.data.element_size);
  }
  return g;
}

// Morph target streams share semantics with the primitive's own, so only streams with target -1
// match.
const VertexStream* find_stream(const Geometry& g, const std::string& semantic) {
  for (const VertexStream& s : g.streams)
    if (s.target < 0 && s.semantic == semantic) return &s;
  return nullptr;
}

VertexStream* find_stream(Geometry& g, const std::string& semantic) {
  for (VertexStream& s : g.streams)
    if (s.target < 0 && s.semantic == semantic) return &s;
  return nullptr;
}

Elements index_elements(const Geometry& g) {
  Elements indices;
  // With at most 65534 vertices the largest index is 65533, which fits 16 bits.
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
  return indices;
}

}  // namespace zivodozu::model
