// What the renderer draws of a loaded model: every triangle primitive that
// the default scene's nodes place, with the node transforms, the base
// colour of its material and the decoded base colour textures. Skins and
// morph targets are left in their bind pose (the vertices as stored).
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"
#include "model/gltf/image_codec.hpp"
#include "model/gltf/node_transforms.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace zivodozu::model {

enum class AlphaMode { opaque, mask, blend };

struct RenderMaterial {
  std::array<float, 4> base{1, 1, 1, 1};  // linear RGBA
  int texture = -1;                         // index into Scene::textures
  AlphaMode alpha = AlphaMode::opaque;
  float cutoff = 0.5f;
  bool double_sided = false;
  // Texture coordinates as the texture reads them: u' = t[0]u + t[1]v + t[2],
  // v' = t[3]u + t[4]v + t[5] (a texture transform; identity without one).
  std::array<float, 6> uv_transform{1, 0, 0, 0, 1, 0};
};

struct RenderTexture {
  DecodedImage image;  // RGBA, sRGB-encoded
  int wrap_s = 10497, wrap_t = 10497;  // REPEAT, CLAMP_TO_EDGE (33071) or MIRRORED_REPEAT (33648)
};

// One primitive's vertices in its mesh's own space.
struct RenderMesh {
  FloatList positions;  // x, y, z
  FloatList normals;    // x, y, z; empty: flat shading
  FloatList uvs;        // u, v of the material's texture coordinate set; empty when untextured
  FloatList colors;     // r, g, b, a (COLOR_0); empty when absent
  IndexList indices;    // a triangle list
  std::size_t vertices() const { return positions.size() / 3; }
};

// A primitive placed by a node.
struct Draw {
  std::size_t mesh = 0;
  std::size_t material = 0;
  Mat4 world{};
};

struct Scene {
  std::vector<RenderMesh> meshes;
  std::vector<Draw> draws;
  std::vector<RenderMaterial> materials;  // the last one is the default material
  std::vector<RenderTexture> textures;
  Box bounds;  // of every placed vertex
  std::uint64_t drawn_triangles = 0;
};

// Draws beyond this many triangles in all (a mesh placed by many nodes
// counts each time) are refused: the time to draw them has no bound else.
inline constexpr std::uint64_t MAX_DRAWN_TRIANGLES = 200'000'000;

// Faults raise InvalidValue naming the part, like load_model.
Scene build_scene(const Model& model);

}  // namespace zivodozu::model
