// Gathering the scene to draw from a loaded model.
#include "model/render/render_scene.hpp"

#include "base/failure.hpp"
#include "base/number_text.hpp"
#include "model/gltf/mesh_geometry.hpp"
#include "model/gltf/work_budget.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace zivodozu::model {
namespace {

// The parent matrix given to each root node, so a root's world matrix is just its own local
// transform.
constexpr Mat4 IDENTITY{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Returns a reference to one static empty array when the member is absent or is not an array, so
// callers can loop over or size the result without checking; the static keeps the reference valid
// after the call.
const Json& array_of(const Json& doc, const char* key) {
  static const Json EMPTY = Json::array();
  const Json& value = json_text::member(doc, key);
  return value.is_array() ? value : EMPTY;
}

// The KHR_texture_transform object under the texture info's extensions; callers test it with
// is_object or is_number before reading it.
const Json& texture_transform(const Json& texture_info) {
  return json_text::member(json_text::member(texture_info, "extensions"), "KHR_texture_transform");
}

// offset × rotation × scale, as the texture transform extension composes them.
std::array<float, 6> uv_transform(const Json& transform, const std::string& where) {
  // These defaults, with rotation 0, give the identity when the transform leaves out any of the
  // three members.
  std::vector<float> offset{0, 0}, scale{1, 1};
  float rotation = 0;
  if (transform.contains("offset")) offset = numbers_of(transform["offset"], 2, where + ".offset");
  if (transform.contains("scale")) scale = numbers_of(transform["scale"], 2, where + ".scale");
  if (const Json& r = json_text::member(transform, "rotation"); r.is_number()) rotation = r.get<float>();
  // Laid out as RenderMaterial::uv_transform reads it: with rotation 0, scale (2, 3) and offset
  // (0.5, 0), the result is {2, 0, 0.5, 0, 3, 0}, so u' = 2u + 0.5 and v' = 3v.
  float c = std::cos(rotation), s = std::sin(rotation);
  return {c * scale[0], s * scale[1], offset[0], -s * scale[0], c * scale[1], offset[1]};
}

// 10497 (REPEAT) when the sampler has no integer for this axis; any other integer is passed on as
// it is, and TriangleShading::wrap treats values other than 33071 and 33648 as repeat.
int wrap_mode(const Json& sampler, const char* key) {
  const Json& mode = json_text::member(sampler, key);
  return mode.is_number_integer() ? mode.get<int>() : 10497;
}

// Turns the model's node tree into a Scene, caching geometry by accessor key and texture set, and
// materials and textures by their glTF index, so that each is built once into scene_ however many
// nodes place it; build moves scene_ out, so it must run once only.
class SceneBuilder {
 public:
  // limit_ caps the total bytes of all decoded textures together, as counted in texture_bytes_.
  explicit SceneBuilder(const Model& model) : model_(model), doc_(model.doc), limit_(work_limit(model)) {}

  Scene build() {
    const Json& nodes = array_of(doc_, "nodes");
    // A stack of (node index, parent world matrix): the node pushed last is placed first, and
    // children carry their parent's world matrix.
    std::vector<std::pair<std::size_t, Mat4>> pending;
    for (std::size_t root : root_nodes(doc_)) pending.emplace_back(root, IDENTITY);
    // Each node is placed once: a file whose children form a loop, or
    // name one node under many parents, cannot multiply the work.
    std::set<std::size_t> placed;
    while (!pending.empty()) {
      auto [index, parent] = pending.back();
      pending.pop_back();
      // insert reports false for a node already placed, and that node is skipped.
      if (!placed.insert(index).second) continue;
      std::string where = "nodes[" + std::to_string(index) + "]";
      // Root indices come from root_nodes and child indices are range-checked before they are
      // pushed, so this index is within nodes.
      const Json& node = nodes[index];
      if (!node.is_object()) throw InvalidValue(where + ": 不是对象");
      // Parent times local, so a child's transform is applied inside its parent's.
      Mat4 world = multiply(parent, local_transform(node, where));
      if (auto mesh = index_member(node, "mesh", where)) place_mesh(*mesh, world, where);
      // Children that are not unsigned integers, or that are out of range, are skipped without
      // raising.
      for (const Json& c : array_of(node, "children"))
        if (c.is_number_unsigned() && c.get<std::size_t>() < nodes.size()) pending.emplace_back(c.get<std::size_t>(), world);
    }
    // Appended after every real material, so its slot is size() - 1, as the header's "last one"
    // rule needs.
    scene_.materials.push_back(RenderMaterial{});  // for primitives without one
    // Swaps the NO_MATERIAL placeholder for the default material's slot, which is only known once
    // all real materials are in.
    for (Draw& draw : scene_.draws)
      if (draw.material == NO_MATERIAL) draw.material = scene_.materials.size() - 1;
    return std::move(scene_);
  }

 private:
  // A placeholder slot for primitives without a material, until build appends the default
  // material.
  static constexpr std::size_t NO_MATERIAL = static_cast<std::size_t>(-1);

  void place_mesh(std::size_t mesh, const Mat4& world, const std::string& where) {
    const Json& meshes = array_of(doc_, "meshes");
    if (mesh >= meshes.size()) throw InvalidValue(where + ": mesh " + std::to_string(mesh) + " 不存在");
    const Json& primitives = array_of(meshes[mesh], "primitives");
    for (std::size_t p = 0; p < primitives.size(); ++p) {
      std::string name = primitive_name(mesh, p);
      const Json& primitive = primitives[p];
      std::optional<std::size_t> material = index_member(primitive, "material", name);
      std::size_t material_slot = material ? material_index(*material, name) : NO_MATERIAL;
      // -1 when there is no material, or no base colour texture: the geometry is then read without
      // texture coordinates.
      int texcoord = material ? texcoord_set(*material) : -1;
      std::optional<std::size_t> geometry = geometry_index(primitive, name, texcoord);
      // Primitives that read_geometry gives no geometry for are left out of the scene.
      if (!geometry) continue;
      const RenderMesh& m = scene_.meshes[*geometry];
      // Counted for each placement: a 1000-triangle mesh placed by three nodes adds 3000.
      scene_.drawn_triangles += m.indices.size() / 3;
      // Checked after the count is raised and before the draw is added, so a refused primitive
      // adds nothing to the scene.
      if (scene_.drawn_triangles > MAX_DRAWN_TRIANGLES)
        throw InvalidValue("模型各节点放置的三角面合计超过 " + text::grouped(MAX_DRAWN_TRIANGLES) + "，无法预览");
      // Bounds take the placed (world-space) positions, so frame_camera sees where the node puts
      // the mesh.
      for (std::size_t v = 0; v < m.vertices(); ++v)
        scene_.bounds.add(transform_point(world, {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]}));
      scene_.draws.push_back({*geometry, material_slot, world});
    }
  }

  int texcoord_set(std::size_t material) {
    const Json& texture =
        json_text::member(json_text::member(array_of(doc_, "materials")[material], "pbrMetallicRoughness"),
                          "baseColorTexture");
    // -1 when the material has no base colour texture object; otherwise the transform's texCoord
    // wins, then the texture's own, then set 0.
    if (!texture.is_object()) return -1;
    // A texture transform may move the texture to another coordinate set.
    const Json& moved = json_text::member(texture_transform(texture), "texCoord");
    const Json& set = moved.is_number_unsigned() ? moved : json_text::member(texture, "texCoord");
    return set.is_number_unsigned() ? set.get<int>() : 0;
  }

  std::optional<std::size_t> geometry_index(const Json& primitive, const std::string& where, int texcoord) {
    // The texture set is part of the key, so one primitive read with set 0 and with no set ("…#0"
    // and "…#-1") becomes two meshes.
    std::string key = geometry_key(primitive) + "#" + std::to_string(texcoord);
    if (auto found = geometries_.find(key); found != geometries_.end()) return found->second;
    // The negative case is mapped to 0 only to build a name; the name is added to the wanted
    // streams only when texcoord >= 0.
    std::string uv = "TEXCOORD_" + std::to_string(texcoord < 0 ? 0 : texcoord);
    std::vector<std::string> wanted{"POSITION", "NORMAL", "COLOR_0"};
    if (texcoord >= 0) wanted.push_back(uv);
    // Only the wanted streams are read; the rest of the primitive's attributes are not loaded.
    std::optional<Geometry> g = read_geometry(model_, primitive, where, true, &wanted);
    std::optional<std::size_t> index;
    if (g) {
      RenderMesh mesh;
      mesh.positions = floats(*g, "POSITION", 3, where);
      mesh.normals = floats(*g, "NORMAL", 3, where);
      if (texcoord >= 0) mesh.uvs = floats(*g, uv, 2, where);
      mesh.colors = floats(*g, "COLOR_0", 4, where);
      mesh.indices = std::move(g->indices);
      scene_.meshes.push_back(std::move(mesh));
      index = scene_.meshes.size() - 1;
    }
    // An absent result is cached as well, so a primitive that gives no geometry is not read again
    // for every node that places it.
    geometries_[key] = index;
    return index;
  }

  // A stream's values as `width` floats per vertex (a missing alpha is 1);
  // empty when the stream is absent.
  static FloatList floats(const Geometry& g, const std::string& semantic, std::size_t width, const std::string& where) {
    const VertexStream* stream = find_stream(g, semantic);
    FloatList out;
    if (!stream) return out;
    std::size_t have = component_count(stream->data.type);
    // The type must have between min(width, 3) and width components: POSITION and NORMAL need
    // exactly 3 and texture coordinates exactly 2, while COLOR_0 takes 3 or 4.
    if (have < std::min<std::size_t>(width, 3) || have > width)
      throw InvalidValue(where + ": 属性 " + semantic + " 的类型 " + stream->data.type + " 不可用");
    out.resize(g.vertices * width);
    const Elements& data = stream->data;
    // The bytes are copied unchanged only when they are already floats, in the same count, packed
    // with no gap between elements.
    if (data.component_type == gl::FLOAT && have == width && data.element_size == width * sizeof(float)) {
      std::memcpy(out.data(), data.bytes.data(), out.size() * sizeof(float));  // already what is needed
      return out;
    }
    std::vector<float> values = to_floats(data);
    for (std::size_t v = 0; v < g.vertices; ++v)
      for (std::size_t c = 0; c < width; ++c) out[v * width + c] = c < have ? values[v * have + c] : 1.0f;
    return out;
  }

  std::size_t material_index(std::size_t material, const std::string& where) {
    const Json& materials = array_of(doc_, "materials");
    // The range check comes before the cache lookup, so a bad index raises for every primitive
    // that names it.
    if (material >= materials.size()) throw InvalidValue(where + ": material " + std::to_string(material) + " 不存在");
    if (auto found = materials_.find(material); found != materials_.end()) return found->second;
    const Json& m = materials[material];
    std::string name = "materials[" + std::to_string(material) + "]";
    RenderMaterial out;
    const Json& pbr = json_text::member(m, "pbrMetallicRoughness");
    if (pbr.contains("baseColorFactor")) {
      // baseColorFactor must hold exactly 4 numbers, which replace the default white.
      std::vector<float> f = numbers_of(pbr["baseColorFactor"], 4, name + ".baseColorFactor");
      std::copy(f.begin(), f.end(), out.base.begin());
    }
    const Json& texture = json_text::member(pbr, "baseColorTexture");
    if (texture.is_object())
      if (auto index = index_member(texture, "index", name)) out.texture = texture_index(*index, name);
    // The transform is read whenever the texture info carries one, even if the texture itself ends
    // up unread.
    if (const Json& transform = texture_transform(texture); transform.is_object())
      out.uv_transform = uv_transform(transform, name + ".KHR_texture_transform");
    const Json& mode = json_text::member(m, "alphaMode");
    // A missing or unknown alphaMode counts as opaque.
    out.alpha = mode == "MASK" ? AlphaMode::mask : mode == "BLEND" ? AlphaMode::blend : AlphaMode::opaque;
    const Json& cutoff = json_text::member(m, "alphaCutoff");
    if (cutoff.is_number()) out.cutoff = cutoff.get<float>();
    // Only a JSON true makes the material double-sided.
    out.double_sided = json_text::member(m, "doubleSided") == true;
    scene_.materials.push_back(std::move(out));
    // Records the new slot under the glTF index and returns it.
    return materials_[material] = scene_.materials.size() - 1;
  }

  // The texture's decoded image; -1 when it has none the renderer reads
  // (another format than PNG or JPEG is drawn without it).
  int texture_index(std::size_t texture, const std::string& where) {
    const Json& textures = array_of(doc_, "textures");
    if (texture >= textures.size()) throw InvalidValue(where + ": texture " + std::to_string(texture) + " 不存在");
    // As in material_index, the range check runs before the cache, and a cached -1 is returned
    // like any other result.
    if (auto found = textures_.find(texture); found != textures_.end()) return found->second;
    const Json& t = textures[texture];
    std::string name = "textures[" + std::to_string(texture) + "]";
    int result = -1;
    // A texture with no source stays at -1.
    if (auto source = index_member(t, "source", name)) {
      const Json& images = array_of(doc_, "images");
      if (*source >= images.size()) throw InvalidValue(name + ": image " + std::to_string(*source) + " 不存在");
      std::string image_name = "images[" + std::to_string(*source) + "]";
      // Only images held in a bufferView are decoded; an image given another way stays at -1.
      if (auto view = index_member(images[*source], "bufferView", image_name)) {
        std::string_view bytes = view_bytes(model_, *view);
        if (image_format(bytes) != ImageFormat::other) {
          // Every decoded texture stays until the pictures are drawn, so
          // they share one budget.
          ImageSize size = image_size(bytes, image_name);
          // What is left of the budget, floored at 0: with a limit of 100 MB and 80 MB already
          // decoded, this image may take 20 MB. The check uses the header's size, before any
          // decoding.
          check_image_work(static_cast<std::uint64_t>(size.width), static_cast<std::uint64_t>(size.height), 4,
                           limit_ - std::min(limit_, texture_bytes_), image_name);
          RenderTexture rt;
          // Decoded to 4 channels, whatever the file stores.
          rt.image = decode_image(bytes, 4, image_name);
          texture_bytes_ += rt.image.bytes();
          // Without a sampler, both axes keep the default REPEAT.
          if (auto sampler = index_member(t, "sampler", name)) {
            const Json& samplers = array_of(doc_, "samplers");
            if (*sampler >= samplers.size()) throw InvalidValue(name + ": sampler 不存在");
            rt.wrap_s = wrap_mode(samplers[*sampler], "wrapS");
            rt.wrap_t = wrap_mode(samplers[*sampler], "wrapT");
          }
          scene_.textures.push_back(std::move(rt));
          result = static_cast<int>(scene_.textures.size() - 1);
        }
      }
    }
    // The result is cached, -1 included, so an unreadable texture is examined once.
    return textures_[texture] = result;
  }

  const Model& model_;
  const Json& doc_;
  std::uint64_t limit_;
  std::uint64_t texture_bytes_ = 0;
  Scene scene_;
  // Geometry key to mesh index; an empty value means the primitive gave no geometry.
  std::map<std::string, std::optional<std::size_t>> geometries_;
  // glTF material index to its slot in scene_.materials.
  std::map<std::size_t, std::size_t> materials_;
  // glTF texture index to its slot in scene_.textures, or -1.
  std::map<std::size_t, int> textures_;
};

}  // namespace

Scene build_scene(const Model& model) { return SceneBuilder(model).build(); }

}  // namespace zivodozu::model
