/*
 * Builds small glTF 2.0 test models in memory and writes them as GLB, or as .gltf plus .bin.
 * ModelBuilder keeps the JSON in m_doc and all binary data in one growing buffer, m_bin; each add_
 * method appends aligned buffer views and the accessors, meshes, skins, images or animations that
 * use them, and returns the new index. Later calls take those indices, so a mesh must exist before
 * skins, morph targets, interleaving or extra primitives are added to it. document() adds the
 * single buffer entry at output time, and glb() wraps the result through glb_container. tiny_png
 * makes the uncompressed PNG used as embedded texture data.
 */
#include "gltf_fixtures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport::gltf {
namespace {

// Component-type and buffer-view target codes written into accessors and views.
constexpr int UNSIGNED_BYTE = 5121;
constexpr int UNSIGNED_SHORT = 5123;
constexpr int UNSIGNED_INT = 5125;
constexpr int FLOAT = 5126;
constexpr int ARRAY_BUFFER = 34962;
constexpr int ELEMENT_ARRAY_BUFFER = 34963;

template <typename T>
void put(std::string& out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));  // the test hosts are little-endian, like the format
  out.append(raw, sizeof(T));
}

// PNG integers are big-endian, unlike the rest of this output, so 0x0102 is written as 00 00 01
// 02.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// (0u - (crc & 1u)) is all ones when the low bit is set and zero otherwise, so the polynomial is
// XORed in only then, without a branch.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes the length of the data alone, the four type letters, the data, and a CRC over type plus
// data. IEND is therefore 12 bytes: length 0, the type, and the CRC of the type alone.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  put_be32(out, crc32(typed));
}

// GLB chunks and buffer views must be 4-byte aligned, so a 10-byte string gains 2 fill bytes.
void pad4(std::string& s, char fill) {
  while (s.size() % 4) s += fill;
}

// Truncates any existing file, and checks the stream after the write so a failed open or write
// throws with the path.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Creates a top-level array on first use, so a kind that is never added (skins, say) does not
// appear as an empty array.
Json& array_of(Json& doc, const char* key) {
  if (!doc.contains(key)) doc[key] = Json::array();
  return doc[key];
}

}  // namespace

// Red rises across columns and green down rows; blue is 128 and alpha opaque. The pixels go into
// zlib as stored deflate blocks with no compression. Each block holds at most 65535 bytes, after a
// final-block flag and the length with its one's complement, and the stream ends with the Adler-32
// of the raw bytes.
std::string tiny_png(std::uint32_t width, std::uint32_t height) {
  std::string raw;  // scanlines, each with filter byte 0
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x) {
      // max(1, width - 1) keeps a one-pixel width from dividing by zero; with width 3 the reds are
      // 0, 127 and 255.
      raw += static_cast<char>(x * 255 / std::max(1u, width - 1));
      raw += static_cast<char>(y * 255 / std::max(1u, height - 1));
      raw += static_cast<char>(128);
      raw += static_cast<char>(255);
    }
  }
  std::string zlib = "\x78\x01";
  std::size_t pos = 0;
  // The do-while makes a zero height still produce one final, empty block.
  do {
    std::size_t len = std::min<std::size_t>(raw.size() - pos, 65535);
    bool last = pos + len == raw.size();
    zlib += static_cast<char>(last ? 1 : 0);
    put<std::uint16_t>(zlib, static_cast<std::uint16_t>(len));
    put<std::uint16_t>(zlib, static_cast<std::uint16_t>(~len));
    zlib += raw.substr(pos, len);
    pos += len;
  } while (pos < raw.size());
  // Adler-32 of the uncompressed scanlines, stored big-endian after the blocks.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(zlib, (b << 16) | a);

  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no filter set, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", zlib);
  png_chunk(png, "IEND", "");
  return png;
}

// Starts from a 200-triangle grid mesh named "m" with its node, lets the caller change the
// builder, and returns the GLB bytes.
std::string edited_grid_glb(const std::function<void(ModelBuilder&)>& edit) {
  ModelBuilder b;
  b.add_grid_mesh("m", 200);
  edit(b);
  return b.glb();
}

// Each chunk becomes its length, its type and its data, after a 12-byte header of "glTF", version
// 2 and the total length. Data is used as given, without padding.
std::string glb_container(const std::vector<std::pair<std::uint32_t, std::string>>& chunks) {
  std::string body;
  for (const auto& [type, data] : chunks) {
    put<std::uint32_t>(body, static_cast<std::uint32_t>(data.size()));
    put<std::uint32_t>(body, type);
    body += data;
  }
  std::string out = "glTF";
  put<std::uint32_t>(out, 2);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(12 + body.size()));
  return out + body;
}

// The scene starts with no nodes; document() drops scene and scenes if it stays empty.
ModelBuilder::ModelBuilder() {
  m_doc = Json{{"asset", {{"version", "2.0"}, {"generator", "zivodozu test fixtures"}}},
               {"scene", 0},
               {"scenes", Json::array({Json{{"nodes", Json::array()}}})}};
}

// Pads m_bin first so every view starts on a 4-byte boundary, as float and 32-bit index data need.
// A target of 0 leaves the view without one, as for images, inverse bind matrices and animation
// data.
int ModelBuilder::add_view(const std::string& bytes, int target) {
  pad4(m_bin, '\0');
  Json view{{"buffer", 0}, {"byteOffset", m_bin.size()}, {"byteLength", bytes.size()}};
  if (target) view["target"] = target;
  m_bin += bytes;
  auto& views = array_of(m_doc, "bufferViews");
  views.push_back(view);
  return static_cast<int>(views.size() - 1);
}

// min and max are written only when given; POSITION accessors always get them because glTF
// requires bounds there.
int ModelBuilder::add_accessor(int view, int component_type, std::size_t count, const char* type, Json min,
                               Json max) {
  Json accessor{{"bufferView", view}, {"componentType", component_type}, {"count", count}, {"type", type}};
  if (!min.is_null()) accessor["min"] = std::move(min);
  if (!max.is_null()) accessor["max"] = std::move(max);
  auto& accessors = array_of(m_doc, "accessors");
  accessors.push_back(accessor);
  return static_cast<int>(accessors.size() - 1);
}

// Lays quads on a rows-by-cols grid over a square of side options.size, with y a gentle
// sine-cosine wave. For example, 200 triangles give 100 quads in a 10 by 10 grid of 121 vertices.
// 5 triangles give 3 quads with cols 2 and rows 2, and the last quad gets only its first triangle.
int ModelBuilder::add_grid_mesh(const std::string& name, std::size_t triangles, const MeshOptions& options) {
  std::size_t quads = (triangles + 1) / 2;
  std::size_t cols = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(double(quads)))));
  std::size_t rows = std::max<std::size_t>(1, (quads + cols - 1) / cols);
  float half = options.size / 2, amp = options.size * 0.05f, k = 3.0f / options.size;

  struct Vertex { float p[3], n[3], uv[2]; };
  auto vertex_at = [&](std::size_t r, std::size_t c) {
    Vertex v{};
    float x = -half + options.size * float(c) / float(cols), z = -half + options.size * float(r) / float(rows);
    v.p[0] = x;
    v.p[1] = amp * std::sin(k * x) * std::cos(k * z);
    v.p[2] = z;
    // dx and dz are the partial derivatives of the height, so (-dx, 1, -dz), normalised, is the
    // upward surface normal.
    float dx = amp * k * std::cos(k * x) * std::cos(k * z), dz = -amp * k * std::sin(k * x) * std::sin(k * z);
    float len = std::sqrt(dx * dx + 1 + dz * dz);
    v.n[0] = -dx / len, v.n[1] = 1 / len, v.n[2] = -dz / len;
    v.uv[0] = float(c) / float(cols), v.uv[1] = float(r) / float(rows);
    return v;
  };

  std::vector<Vertex> grid;
  for (std::size_t r = 0; r <= rows; ++r)
    for (std::size_t c = 0; c <= cols; ++c) grid.push_back(vertex_at(r, c));
  std::vector<std::uint32_t> indices;
  for (std::size_t q = 0; q < quads && indices.size() < triangles * 3; ++q) {
    // Quad q lies at row q / cols and column q % cols; vertex rows are cols + 1 wide, so v01 is
    // v00's neighbour in the next row.
    auto v00 = static_cast<std::uint32_t>((q / cols) * (cols + 1) + q % cols), v10 = v00 + 1;
    auto v01 = static_cast<std::uint32_t>(v00 + cols + 1), v11 = v01 + 1;
    indices.insert(indices.end(), {v00, v01, v10});
    if (indices.size() < triangles * 3) indices.insert(indices.end(), {v10, v01, v11});
  }
  std::vector<Vertex> vertices = grid;
  // Without indices each triangle corner gets its own copy, giving three vertices per triangle.
  if (!options.indexed) {
    vertices.clear();
    for (auto i : indices) vertices.push_back(grid[i]);
  }

  std::string pos, nrm, uv;
  std::array<float, 3> lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  std::vector<float> xs;
  for (const auto& v : vertices) {
    for (int i = 0; i < 3; ++i) {
      put(pos, v.p[i]);
      put(nrm, v.n[i]);
      lo[i] = std::min(lo[i], v.p[i]);
      hi[i] = std::max(hi[i], v.p[i]);
    }
    put(uv, v.uv[0]);
    put(uv, v.uv[1]);
    // The x of every emitted vertex is kept per mesh, so add_skin can spread joints along x and
    // assign each vertex to one.
    xs.push_back(v.p[0]);
  }
  Json attributes{{"POSITION", add_accessor(add_view(pos, ARRAY_BUFFER), FLOAT, vertices.size(), "VEC3",
                                            Json(lo), Json(hi))}};
  if (options.normals) attributes["NORMAL"] = add_accessor(add_view(nrm, ARRAY_BUFFER), FLOAT, vertices.size(), "VEC3");
  if (options.uvs) attributes["TEXCOORD_0"] = add_accessor(add_view(uv, ARRAY_BUFFER), FLOAT, vertices.size(), "VEC2");
  Json primitive{{"attributes", attributes}, {"mode", 4}};
  if (options.indexed) {
    // Meshes of more than 65535 vertices switch to 32-bit indices.
    bool wide = vertices.size() > 65535;
    std::string idx;
    for (auto i : indices) wide ? put<std::uint32_t>(idx, i) : put<std::uint16_t>(idx, static_cast<std::uint16_t>(i));
    primitive["indices"] = add_accessor(add_view(idx, ELEMENT_ARRAY_BUFFER), wide ? UNSIGNED_INT : UNSIGNED_SHORT,
                                        indices.size(), "SCALAR");
  }
  if (options.material >= 0) primitive["material"] = options.material;

  auto& meshes = array_of(m_doc, "meshes");
  meshes.push_back(Json{{"name", name}, {"primitives", Json::array({primitive})}});
  int mesh = static_cast<int>(meshes.size() - 1);
  // m_vertex_x is indexed by mesh number, so it is resized to the mesh count before storing.
  m_vertex_x.resize(meshes.size());
  m_vertex_x[mesh] = std::move(xs);
  // With add_node false the mesh stays out of the scene, as add_primitive needs for its temporary
  // mesh.
  if (options.add_node) {
    auto& nodes = array_of(m_doc, "nodes");
    nodes.push_back(Json{{"name", name}, {"mesh", mesh}});
    m_doc["scenes"][0]["nodes"].push_back(nodes.size() - 1);
  }
  return mesh;
}

// Builds a temporary mesh with the same options, then moves its only primitive onto mesh. The
// temporary mesh and its x list are removed, which works because it is always the last mesh. Its
// views and accessors stay in the buffer, since the moved primitive refers to them.
void ModelBuilder::add_primitive(int mesh, std::size_t triangles, const MeshOptions& options) {
  MeshOptions detached = options;
  detached.add_node = false;
  int extra = add_grid_mesh("extra", triangles, detached);
  Json primitive = m_doc["meshes"][extra]["primitives"][0];
  m_doc["meshes"].erase(static_cast<std::size_t>(extra));
  m_vertex_x.pop_back();
  m_doc["meshes"][mesh]["primitives"].push_back(primitive);
}

// The bytes of an accessor stored tightly in its own view.
static std::string accessor_bytes(const Json& doc, const std::string& bin, int accessor) {
  const Json& view = doc["bufferViews"][doc["accessors"][accessor]["bufferView"].get<std::size_t>()];
  return bin.substr(view["byteOffset"].get<std::size_t>(), view["byteLength"].get<std::size_t>());
}

// Gives each primitive one POSITION morph target that lifts vertices in y by 0.1 plus a small sine
// of x. A dense target stores an offset for every vertex. A sparse one moves only vertices 0, 10,
// 20, and so on, stores just their indices and values, and has no bufferView, so the other
// vertices read as zero. The mesh's default weight is 0.5.
void ModelBuilder::add_morph_target(int mesh, bool sparse) {
  for (auto& primitive : m_doc["meshes"][mesh]["primitives"]) {
    int position = primitive["attributes"]["POSITION"].get<int>();
    std::string xyz = accessor_bytes(m_doc, m_bin, position);
    // Each VEC3 of floats takes 12 bytes.
    std::size_t count = xyz.size() / 12;
    std::string offsets, indices, values;
    float top = 0;
    for (std::size_t i = 0; i < count; ++i) {
      float x;
      std::memcpy(&x, xyz.data() + 12 * i, 4);
      float dy = sparse && i % 10 ? 0.0f : 0.1f + 0.05f * std::sin(3 * x);
      top = std::max(top, dy);
      for (float f : {0.0f, dy, 0.0f}) put(offsets, f);
      if (sparse && i % 10 == 0) {
        put<std::uint32_t>(indices, static_cast<std::uint32_t>(i));
        for (float f : {0.0f, dy, 0.0f}) put(values, f);
      }
    }
    Json min = Json::array({0.0, 0.0, 0.0}), max = Json::array({0.0, top, 0.0});
    int target;
    if (sparse) {
      Json accessor{{"componentType", FLOAT}, {"count", count}, {"type", "VEC3"}, {"min", min}, {"max", max}};
      // The sparse count is the number of 4-byte indices written.
      accessor["sparse"] = Json{{"count", indices.size() / 4},
                                {"indices", {{"bufferView", add_view(indices)}, {"componentType", UNSIGNED_INT}}},
                                {"values", {{"bufferView", add_view(values)}}}};
      auto& accessors = array_of(m_doc, "accessors");
      accessors.push_back(accessor);
      target = static_cast<int>(accessors.size() - 1);
    } else {
      target = add_accessor(add_view(offsets, ARRAY_BUFFER), FLOAT, count, "VEC3", min, max);
    }
    primitive["targets"] = Json::array({Json{{"POSITION", target}}});
  }
  m_doc["meshes"][mesh]["weights"] = Json::array({0.5});
}

// Rewrites the first primitive's attributes into one interleaved view, vertex by vertex, in the
// order the document lists them. Each accessor gets a byteOffset within the vertex, and the view
// gets byteStride. Attributes of 12, 12 and 8 bytes give a stride of 32 and offsets 0, 12 and 24.
// The old separate views stay in the buffer.
void ModelBuilder::interleave(int mesh) {
  Json& attributes = m_doc["meshes"][mesh]["primitives"][0]["attributes"];
  std::vector<std::pair<int, std::string>> parts;  // accessor, its bytes
  std::size_t stride = 0, count = 0;
  for (auto& [name, index] : attributes.items()) {
    std::string bytes = accessor_bytes(m_doc, m_bin, index.get<int>());
    count = m_doc["accessors"][index.get<int>()]["count"].get<std::size_t>();
    stride += bytes.size() / count;
    parts.emplace_back(index.get<int>(), bytes);
  }
  std::string data(stride * count, '\0');
  std::size_t offset = 0;
  int view = -1;
  for (auto& [accessor, bytes] : parts) {
    std::size_t size = bytes.size() / count;
    for (std::size_t i = 0; i < count; ++i) std::memcpy(data.data() + i * stride + offset, bytes.data() + i * size, size);
    m_doc["accessors"][accessor]["byteOffset"] = offset;
    offset += size;
  }
  view = add_view(data, ARRAY_BUFFER);
  m_doc["bufferViews"][view]["byteStride"] = stride;
  for (auto& [accessor, bytes] : parts) m_doc["accessors"][accessor]["bufferView"] = view;
}

// Returns the first node that references mesh; a mesh added without a node throws.
int ModelBuilder::node_of_mesh(int mesh) const {
  const Json& nodes = m_doc.contains("nodes") ? m_doc["nodes"] : Json::array();
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].contains("mesh") && nodes[i]["mesh"] == mesh) return static_cast<int>(i);
  throw std::logic_error("mesh has no node to skin");
}

// Adds a named node without a mesh as a new scene root.
int ModelBuilder::add_node(const std::string& name) {
  auto& nodes = array_of(m_doc, "nodes");
  nodes.push_back(Json{{"name", name}});
  m_doc["scenes"][0]["nodes"].push_back(nodes.size() - 1);
  return static_cast<int>(nodes.size() - 1);
}

// Builds a chain of joints along x, from the lowest to the highest vertex x of mesh. The first
// joint is a scene root at lo and each next one is a child offset by step, so joint j sits at lo +
// j * step. Its inverse bind matrix translates by minus that amount. The mesh's node receives the
// skin.
int ModelBuilder::add_skin(int mesh, std::size_t joint_count, const std::string& prefix) {
  int mesh_node = node_of_mesh(mesh);
  auto& nodes = array_of(m_doc, "nodes");
  const std::vector<float>& xs = m_vertex_x.at(mesh);
  float lo = xs.empty() ? 0 : *std::min_element(xs.begin(), xs.end());
  float hi = xs.empty() ? 1 : *std::max_element(xs.begin(), xs.end());
  // With x from -1 to 1 and 4 joints, step is 0.5 and the joints stand at -1, -0.5, 0 and 0.5. A
  // vertex at x 0.2 goes to joint 2, and x 1 is clamped to joint 3.
  float step = (hi - lo) / float(joint_count);

  Json joints = Json::array();
  std::string inverse;
  for (std::size_t j = 0; j < joint_count; ++j) {
    Json node{{"name", prefix + "_" + std::to_string(j)}, {"translation", {j == 0 ? lo : step, 0.0, 0.0}}};
    nodes.push_back(node);
    int index = static_cast<int>(nodes.size() - 1);
    if (j == 0)
      m_doc["scenes"][0]["nodes"].push_back(index);
    else
      nodes[joints.back().get<std::size_t>()]["children"] = Json::array({index});
    joints.push_back(index);
    // In column-major order the translation sits in elements 12 to 14.
    float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -(lo + step * float(j)), 0, 0, 1};  // column-major
    for (float f : matrix) put(inverse, f);
  }

  // Unsigned bytes hold joint indices only up to 255, so more than 256 joints switch to unsigned
  // short.
  bool wide = joint_count > 256;
  std::string joint_data, weight_data;
  for (float x : xs) {
    auto j = static_cast<std::size_t>(std::clamp((x - lo) / std::max(step, 1e-6f), 0.0f, float(joint_count - 1)));
    // Each vertex has four joint slots with a weight of 1 on the first only, so its weights sum to
    // 1.
    for (int k = 0; k < 4; ++k) {
      std::size_t value = k == 0 ? j : 0;
      wide ? put<std::uint16_t>(joint_data, static_cast<std::uint16_t>(value))
           : put<std::uint8_t>(joint_data, static_cast<std::uint8_t>(value));
      put<float>(weight_data, k == 0 ? 1.0f : 0.0f);
    }
  }
  int joints_accessor = add_accessor(add_view(joint_data, ARRAY_BUFFER), wide ? UNSIGNED_SHORT : UNSIGNED_BYTE,
                                     xs.size(), "VEC4");
  int weights_accessor = add_accessor(add_view(weight_data, ARRAY_BUFFER), FLOAT, xs.size(), "VEC4");
  // Every primitive of the mesh shares these accessors, whose count is the mesh's recorded x list.
  for (auto& primitive : m_doc["meshes"][mesh]["primitives"]) {
    primitive["attributes"]["JOINTS_0"] = joints_accessor;
    primitive["attributes"]["WEIGHTS_0"] = weights_accessor;
  }
  int ibm = add_accessor(add_view(inverse), FLOAT, joint_count, "MAT4");
  auto& skins = array_of(m_doc, "skins");
  skins.push_back(Json{{"inverseBindMatrices", ibm}, {"joints", joints}, {"skeleton", joints[0]}});
  int skin = static_cast<int>(skins.size() - 1);
  m_doc["nodes"][mesh_node]["skin"] = skin;
  return skin;
}

// Turns each target node about y from 0 to 0.5 radians over one second, all channels sharing one
// linear sampler, with at least two keyframes. With 3 keyframes the times are 0, 0.5 and 1.
// Rotations are stored as (0, sin(a/2), 0, cos(a/2)).
int ModelBuilder::add_animation(const std::string& name, const std::vector<int>& targets, std::size_t keyframes) {
  keyframes = std::max<std::size_t>(keyframes, 2);
  std::string times, rotations;
  for (std::size_t i = 0; i < keyframes; ++i) {
    float t = float(i) / float(keyframes - 1);
    put(times, t);
    float angle = 0.5f * t;
    for (float f : {0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)}) put(rotations, f);
  }
  int input = add_accessor(add_view(times), FLOAT, keyframes, "SCALAR", Json::array({0.0}), Json::array({1.0}));
  int output = add_accessor(add_view(rotations), FLOAT, keyframes, "VEC4");
  Json animation = Json::object();
  if (!name.empty()) animation["name"] = name;
  animation["samplers"] = Json::array({Json{{"input", input}, {"output", output}, {"interpolation", "LINEAR"}}});
  animation["channels"] = Json::array();
  for (int node : targets) animation["channels"].push_back(Json{{"sampler", 0}, {"target", {{"node", node}, {"path", "rotation"}}}});
  auto& animations = array_of(m_doc, "animations");
  animations.push_back(animation);
  return static_cast<int>(animations.size() - 1);
}

// The PNG is stored as a buffer view rather than a separate file, and the texture index is
// returned.
int ModelBuilder::add_png_texture(std::uint32_t width, std::uint32_t height) {
  int view = add_view(tiny_png(width, height));
  auto& images = array_of(m_doc, "images");
  images.push_back(Json{{"bufferView", view}, {"mimeType", "image/png"}});
  auto& textures = array_of(m_doc, "textures");
  textures.push_back(Json{{"source", images.size() - 1}});
  return static_cast<int>(textures.size() - 1);
}

// A negative index leaves that texture out; the material is non-metallic and fully rough.
int ModelBuilder::add_material(const std::string& name, int base_color, int normal, int metallic_roughness) {
  Json pbr{{"metallicFactor", 0.0}, {"roughnessFactor", 1.0}};
  if (base_color >= 0) pbr["baseColorTexture"] = Json{{"index", base_color}};
  if (metallic_roughness >= 0) pbr["metallicRoughnessTexture"] = Json{{"index", metallic_roughness}};
  Json material{{"name", name}, {"pbrMetallicRoughness", pbr}};
  if (normal >= 0) material["normalTexture"] = Json{{"index", normal}};
  auto& materials = array_of(m_doc, "materials");
  materials.push_back(material);
  return static_cast<int>(materials.size() - 1);
}

// Only declares the extension, in extensionsUsed and, when required, in extensionsRequired; no
// mesh data is changed.
void ModelBuilder::mark_draco(bool required) {
  array_of(m_doc, "extensionsUsed").push_back("KHR_draco_mesh_compression");
  if (required) array_of(m_doc, "extensionsRequired").push_back("KHR_draco_mesh_compression");
}

// Works on a copy so the builder can keep adding after output. The buffer's byteLength is the
// unpadded data size.
Json ModelBuilder::document() const {
  Json doc = m_doc;
  if (!m_bin.empty()) doc["buffers"] = Json::array({Json{{"byteLength", m_bin.size()}}});
  // A builder with no scene roots outputs no scene at all.
  if (doc["scenes"][0]["nodes"].empty()) {
    doc.erase("scene");
    doc.erase("scenes");
  }
  return doc;
}

// The JSON is padded with spaces and the binary data with zeros; without binary data only the JSON
// chunk is written.
std::string ModelBuilder::glb() const {
  std::string json = document().dump();
  pad4(json, ' ');
  std::vector<std::pair<std::uint32_t, std::string>> chunks{{CHUNK_JSON, json}};
  if (!m_bin.empty()) {
    std::string bin = m_bin;
    pad4(bin, '\0');
    chunks.emplace_back(CHUNK_BIN, bin);
  }
  return glb_container(chunks);
}

void ModelBuilder::write_glb(const std::filesystem::path& path) const { write_bytes(path, glb()); }

// Writes the binary data beside the .gltf as <stem>.bin and sets the buffer's uri to that relative
// name; the JSON is indented by two spaces.
void ModelBuilder::write_gltf(const std::filesystem::path& path) const {
  Json doc = document();
  if (!m_bin.empty()) {
    std::string bin_name = path.stem().string() + ".bin";
    doc["buffers"][0]["uri"] = bin_name;
    write_bytes(path.parent_path() / bin_name, m_bin);
  }
  write_bytes(path, doc.dump(2));
}

}  // namespace testsupport::gltf
