// Writing a model as one GLB 2.0 container: what the document still refers
// to is packed into one binary chunk, the rest is left out.
#include "model/gltf/gltf_writer.hpp"

#include "model/gltf/glb_container.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace zivodozu::model {
namespace {

constexpr std::size_t UNSET = static_cast<std::size_t>(-1);

// Extensions whose members refer to no accessor or buffer view, or only to
// those this file rewrites.
bool references_known(const std::string& name) {
  // Names are matched exactly, plus every name starting with "KHR_materials_"; any other extension
  // is treated as possibly indexing accessors or buffer views.
  static const char* const known[] = {"KHR_mesh_quantization", "KHR_texture_transform", "KHR_texture_basisu",
                                      "EXT_texture_webp",      "EXT_texture_avif",      "KHR_lights_punctual",
                                      "KHR_materials_variants", "KHR_xmp_json_ld",     "KHR_animation_pointer",
                                      "EXT_mesh_gpu_instancing", DRACO_EXTENSION};
  return name.rfind("KHR_materials_", 0) == 0 ||
         std::any_of(std::begin(known), std::end(known), [&](const char* k) { return name == k; });
}

// Whether `value` holds, anywhere inside, a whole number below `bound`: the
// only kind of member that could name an accessor or a buffer view.
bool holds_possible_index(const Json& value, double bound) {
  // Any non-negative whole number below the bound counts. With a bound of 10, a value of 3.0
  // counts, while 3.5, -1 and 10 do not; strings and booleans never count.
  if (value.is_number()) {
    double number = value.get<double>();
    return number >= 0 && number < bound && number == std::floor(number);
  }
  if (!value.is_structured()) return false;
  return std::any_of(value.begin(), value.end(), [&](const Json& inner) { return holds_possible_index(inner, bound); });
}

// Adds to `found` each unknown extension whose object, somewhere in `value`,
// might hold such an index.
void find_unfollowed(const Json& value, double bound, std::set<std::string>& found) {
  // Walks the whole document, so extensions on nested objects such as materials, textures or nodes
  // are found too; each name is recorded once.
  if (!value.is_structured()) return;
  if (value.is_object()) {
    auto extensions = value.find("extensions");
    if (extensions != value.end() && extensions->is_object())
      for (const auto& [name, body] : extensions->items())
        if (!references_known(name) && !found.count(name) && holds_possible_index(body, bound)) found.insert(name);
  }
  for (const Json& inner : value) find_unfollowed(inner, bound, found);
}

std::size_t count_of(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? it->size() : 0;
}

void put32(std::string& out, std::uint32_t v) {
  char raw[4];
  std::memcpy(raw, &v, 4);
  out.append(raw, 4);
}

Json* find_array(Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? &*it : nullptr;
}

// Calls `visit` with every member that holds an accessor index.
template <typename Visit>
void each_accessor_ref(Json& doc, Visit visit) {
  // Only unsigned integer members are visited, so a negative or fractional value is neither marked
  // as used nor rewritten.
  auto ref = [&](Json& holder, const char* key) {
    auto it = holder.find(key);
    if (it != holder.end() && it->is_number_unsigned()) visit(*it);
  };
  auto refs_in = [&](Json& map) {
    if (!map.is_object()) return;
    for (auto& [name, value] : map.items())
      if (value.is_number_unsigned()) visit(value);
  };
  // Accessor references come from primitive attributes, indices and morph targets, skin inverse
  // bind matrices, animation sampler input and output, and EXT_mesh_gpu_instancing attributes on
  // nodes.
  for_each_primitive(doc, [&](Json& primitive, std::size_t, std::size_t) {
    if (!primitive.is_object()) return;
    if (primitive.contains("attributes")) refs_in(primitive["attributes"]);
    ref(primitive, "indices");
    if (primitive.contains("targets") && primitive["targets"].is_array())
      for (Json& target : primitive["targets"]) refs_in(target);
  });
  if (Json* skins = find_array(doc, "skins"))
    for (Json& skin : *skins)
      if (skin.is_object()) ref(skin, "inverseBindMatrices");
  if (Json* animations = find_array(doc, "animations"))
    for (Json& animation : *animations) {
      if (!animation.is_object() || !animation.contains("samplers") || !animation["samplers"].is_array()) continue;
      for (Json& sampler : animation["samplers"])
        if (sampler.is_object()) {
          ref(sampler, "input");
          ref(sampler, "output");
        }
    }
  if (Json* nodes = find_array(doc, "nodes"))
    for (Json& node : *nodes) {
      Json* instancing = nullptr;
      if (node.is_object() && node.contains("extensions") && node["extensions"].is_object() &&
          node["extensions"].contains("EXT_mesh_gpu_instancing"))
        instancing = &node["extensions"]["EXT_mesh_gpu_instancing"];
      if (instancing && instancing->is_object() && instancing->contains("attributes"))
        refs_in((*instancing)["attributes"]);
    }
}

// Calls `visit` with every member that holds a buffer view index.
template <typename Visit>
void each_view_ref(Json& doc, Visit visit) {
  auto ref = [&](Json& holder, const char* key) {
    if (!holder.is_object()) return;
    auto it = holder.find(key);
    if (it != holder.end() && it->is_number_unsigned()) visit(*it);
  };
  // Views are referenced from accessors (including both halves of sparse storage), from images,
  // and from the Draco extension of primitives.
  if (Json* accessors = find_array(doc, "accessors"))
    for (Json& accessor : *accessors) {
      ref(accessor, "bufferView");
      if (accessor.is_object() && accessor.contains("sparse") && accessor["sparse"].is_object()) {
        Json& sparse = accessor["sparse"];
        if (sparse.contains("indices")) ref(sparse["indices"], "bufferView");
        if (sparse.contains("values")) ref(sparse["values"], "bufferView");
      }
    }
  if (Json* images = find_array(doc, "images"))
    for (Json& image : *images) ref(image, "bufferView");
  for_each_primitive(doc, [&](Json& primitive, std::size_t, std::size_t) {
    if (!primitive.is_object() || !primitive.contains("extensions") || !primitive["extensions"].is_object()) return;
    Json& extensions = primitive["extensions"];
    if (extensions.contains(DRACO_EXTENSION)) ref(extensions[DRACO_EXTENSION], "bufferView");
  });
}

// Keeps the entries of `list` whose `used` flag is set, in order, and
// rewrites every reference through `visit_refs` to the new positions.
template <typename VisitRefs>
void drop_unused(Json& doc, const char* key, VisitRefs visit_refs) {
  Json* list = find_array(doc, key);
  if (!list) return;
  // The first pass marks every referenced entry; a reference past the end of the list marks
  // nothing.
  std::vector<bool> used(list->size(), false);
  visit_refs(doc, [&](Json& ref) {
    auto i = ref.get<std::size_t>();
    if (i < used.size()) used[i] = true;
  });
  // Example: in a list of 4 where entries 0 and 2 are used, moved becomes {0, UNSET, 1, UNSET}, so
  // a reference to 2 becomes 1. The second pass uses the same visitor so that the references are
  // found again in the same places.
  std::vector<std::size_t> moved(list->size(), UNSET);
  Json kept = Json::array();
  for (std::size_t i = 0; i < list->size(); ++i)
    if (used[i]) {
      moved[i] = kept.size();
      kept.push_back(std::move((*list)[i]));
    }
  *list = std::move(kept);
  visit_refs(doc, [&](Json& ref) {
    auto i = ref.get<std::size_t>();
    if (i < moved.size() && moved[i] != UNSET) ref = moved[i];
  });
}

}  // namespace

std::vector<std::string> unfollowed_extensions(const Json& doc) {
  std::set<std::string> found;
  // The bound is the larger of the two list sizes, so one walk covers both kinds of index; with no
  // accessors and no views the walk is skipped.
  double bound = static_cast<double>(std::max(count_of(doc, "accessors"), count_of(doc, "bufferViews")));
  if (bound > 0) find_unfollowed(doc, bound, found);
  return {found.begin(), found.end()};
}

std::optional<std::string> kept_whole_warning(const Json& doc) {
  std::vector<std::string> names = unfollowed_extensions(doc);
  if (names.empty()) return std::nullopt;
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return "扩展 " + listed + " 的数据可能按序号引用访问器或缓冲视图，输入的网格数据已全部保留，文件可能偏大";
}

std::string write_glb(Model& model) {
  Json& doc = model.doc;
  // Pruning runs only when no unknown extension might hold such an index, since renumbering would
  // leave that index pointing at the wrong entry. Accessors go first, so each_view_ref no longer
  // sees views reached only through dropped accessors, and those views are dropped as well.
  if (unfollowed_extensions(doc).empty()) {
    drop_unused(doc, "accessors", [](Json& d, auto visit) { each_accessor_ref(d, visit); });
    drop_unused(doc, "bufferViews", [](Json& d, auto visit) { each_view_ref(d, visit); });
  }

  // Every view goes into the one binary chunk, each on a 4-byte boundary;
  // the bytes are copied once, straight into the container.
  struct Piece {
    std::string_view bytes;
    std::size_t at;
  };
  std::vector<Piece> pieces;
  std::size_t bin_size = 0;
  if (Json* views = find_array(doc, "bufferViews"))
    for (Json& view : *views) {
      // model.buffer serves the staging buffer from `staged` and every other index from `buffers`,
      // so edited and read data are packed alike.
      std::string_view buffer = model.buffer(view.at("buffer").get<std::size_t>());
      std::size_t offset = view.value("byteOffset", std::size_t{0});
      std::size_t length = view.value("byteLength", std::size_t{0});
      // Each view starts on a 4-byte boundary: views of 5 and 6 bytes land at offsets 0 and 8,
      // leaving bin_size at 14, which becomes the buffer's byteLength.
      bin_size = (bin_size + 3) / 4 * 4;
      view["buffer"] = 0;
      view["byteOffset"] = bin_size;
      pieces.push_back({buffer.substr(offset, length), bin_size});
      bin_size += length;
    }
  // When no bytes are left there is no buffer and no binary chunk at all.
  if (bin_size == 0) {
    doc.erase("buffers");
  } else {
    Json buffer{{"byteLength", bin_size}};
    doc["buffers"] = Json::array({buffer});
  }
  // Padding is added after byteLength is set, so in the example above the chunk holds 16 bytes
  // while the buffer declares 14.
  bin_size = (bin_size + 3) / 4 * 4;

  // Invalid UTF-8 in strings is replaced instead of raising an error, and the JSON is padded with
  // spaces to a multiple of 4.
  std::string json = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  while (json.size() % 4) json += ' ';
  // The total is 12 bytes of file header, 8 of JSON chunk header, the JSON, and, when present, 8
  // bytes of binary chunk header plus the padded binary bytes.
  std::size_t total = 12 + 8 + json.size() + (bin_size == 0 ? 0 : 8 + bin_size);
  std::string out;
  out.reserve(total);
  out += glb::GLB_MAGIC;
  put32(out, 2);
  put32(out, static_cast<std::uint32_t>(total));
  put32(out, static_cast<std::uint32_t>(json.size()));
  put32(out, glb::JSON_CHUNK);
  out += json;
  if (bin_size > 0) {
    put32(out, static_cast<std::uint32_t>(bin_size));
    put32(out, glb::BIN_CHUNK);
    std::size_t start = out.size();
    // The chunk is zero-filled first, so the gaps between views and the tail padding read as
    // zeros; each piece is then copied straight to its offset.
    out.resize(start + bin_size, '\0');
    for (const Piece& piece : pieces) std::memcpy(out.data() + start + piece.at, piece.bytes.data(), piece.bytes.size());
  }
  // The pieces point into these buffers and the source, so these are released only after the copy.
  // Afterwards the model holds no buffer bytes, so all reading of its data has to happen before
  // this call.
  model.buffers.clear();
  model.held.clear();
  model.staged.clear();
  model.staging.reset();
  model.source.reset();
  return out;
}

}  // namespace zivodozu::model
