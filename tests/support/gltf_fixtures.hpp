// Builds small but valid glTF 2.0 models in code for tests: real vertex,
// index, skin, animation and image data in one binary buffer, written as a
// .glb container or as .gltf text beside a .bin file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport::gltf {

using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t CHUNK_JSON = 0x4E4F534A;
inline constexpr std::uint32_t CHUNK_BIN = 0x004E4942;

struct MeshOptions {
  bool indexed = true;
  bool normals = false;
  bool uvs = false;
  int material = -1;        // material index, -1 for none
  bool add_node = true;     // instantiate the mesh in a node (named after the mesh)
  float size = 2.0f;        // edge length of the square grid, centred on the origin
};

class ModelBuilder {
 public:
  ModelBuilder();

  // A mesh with one triangle-list primitive: a gently curved square grid of
  // exactly `triangles` triangles (POSITION with min/max, optional
  // NORMAL/TEXCOORD_0, uint16 or uint32 indices). Returns the mesh index.
  int add_grid_mesh(const std::string& name, std::size_t triangles, const MeshOptions& options = {});

  // Skins the mesh's node with a chain of `joint_count` joint nodes
  // ("{prefix}_{i}"): JOINTS_0/WEIGHTS_0 on every primitive of the mesh,
  // inverse bind matrices, and the skin on the node. Returns the skin index.
  int add_skin(int mesh, std::size_t joint_count, const std::string& prefix = "joint");

  // An animation named `name` (empty: no name member) that rotates each of
  // `targets` (node indices) over `keyframes` samples. Returns its index.
  int add_animation(const std::string& name, const std::vector<int>& targets, std::size_t keyframes = 3);

  // Moves the primitive of a new grid mesh of `triangles` into `mesh`, so
  // that the mesh has one primitive more (with its own material).
  void add_primitive(int mesh, std::size_t triangles, const MeshOptions& options = {});

  // A morph target (POSITION offsets along y) on every primitive of the
  // mesh, as a sparse accessor when `sparse`; the mesh gets its weights.
  void add_morph_target(int mesh, bool sparse = false);

  // Puts the vertex attributes of the mesh's first primitive into one
  // interleaved buffer view (byteStride set).
  void interleave(int mesh);

  // A plain node without a mesh (e.g. a skeleton root of an animation-only file).
  int add_node(const std::string& name);

  // A tiny valid PNG stored in the buffer, its image and a texture of it.
  // Returns the texture index.
  int add_png_texture(std::uint32_t width = 2, std::uint32_t height = 2);

  // A material with an optional base colour texture and optional normal and
  // metallic-roughness textures (texture indices, -1 for none).
  int add_material(const std::string& name, int base_color = -1, int normal = -1, int metallic_roughness = -1);

  // Lists KHR_draco_mesh_compression in extensionsUsed (and in
  // extensionsRequired when `required`). The data itself stays uncompressed.
  void mark_draco(bool required = false);

  // The document as written (buffer length filled in; no uri).
  Json document() const;
  // Direct access for tests that need an unusual member.
  Json& json() { return m_doc; }
  const std::string& binary() const { return m_bin; }

  std::string glb() const;
  void write_glb(const std::filesystem::path& path) const;
  // Writes the .gltf and, beside it, "{stem}.bin" referenced by a relative uri.
  void write_gltf(const std::filesystem::path& path) const;

 private:
  int add_view(const std::string& bytes, int target = 0);
  int add_accessor(int view, int component_type, std::size_t count, const char* type, Json min = nullptr,
                   Json max = nullptr);
  int node_of_mesh(int mesh) const;

  Json m_doc;
  std::string m_bin;
  std::vector<std::vector<float>> m_vertex_x;  // per mesh: x of every vertex, to bind it to a joint
};

// A 200-triangle grid in a GLB after `edit` has spoiled it: the base of
// the bad-input tables.
std::string edited_grid_glb(const std::function<void(ModelBuilder&)>& edit);

// A GLB container around arbitrary chunks, in the order given.
std::string glb_container(const std::vector<std::pair<std::uint32_t, std::string>>& chunks);

// A valid RGBA PNG of the given size (stored, uncompressed deflate).
std::string tiny_png(std::uint32_t width, std::uint32_t height);

}  // namespace testsupport::gltf
