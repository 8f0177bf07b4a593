// Loading a glTF model with its data, checking it, and typed accessor access.
#include "model/gltf/gltf_model.hpp"

#include "base/failure.hpp"
#include "engine/crypto.hpp"
#include "engine/fsutil.hpp"
#include "model/gltf/draco_decode.hpp"
#include "model/gltf/glb.hpp"
#include "model/gltf/glb_container.hpp"
#include "model/gltf/gltf_uris.hpp"
#include "model/gltf/meshopt_decode.hpp"
#include "model/gltf/work_budget.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace zivodozu::model {
namespace {

namespace fs = std::filesystem;

// Extensions a required list may name: their data is read the usual way, or
// (for Draco) decoded on loading.
const char* const READABLE_EXTENSIONS[] = {
    "KHR_mesh_quantization",      "KHR_texture_transform", "KHR_texture_basisu",   "EXT_texture_webp",
    "EXT_texture_avif",           "KHR_lights_punctual",   "KHR_materials_variants", "KHR_xmp_json_ld",
    "KHR_animation_pointer",      "EXT_mesh_gpu_instancing", "KHR_materials_unlit", DRACO_EXTENSION,
    "EXT_meshopt_compression"};

// Names refused on sight in extensionsUsed, whether or not they are also required.
const char* const COMPRESSION_EXTENSIONS[] = {"KHR_meshopt_compression"};

// Every fault leaves as InvalidValue with the text "where: what"; the function never returns.
[[noreturn]] void invalid(const std::string& where, const std::string& what) { throw InvalidValue(where + ": " + what); }

// An absent or null member reads as a shared empty array; any other non-array value is a fault
// named after the key.
const Json& array_member(const Json& doc, const char* key) {
  static const Json empty = Json::array();
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return empty;
  if (!it->is_array()) invalid(key, "不是数组");
  return *it;
}

// An absent member gives `fallback`; a present but unusable one throws through index_member.
std::size_t size_member(const Json& object, const char* key, const std::string& where, std::size_t fallback) {
  auto value = index_member(object, key, where);
  return value ? *value : fallback;
}

// The `index`-th entry of a top-level array; a missing one is a fault of `where`.
const Json& entry(const Json& doc, const char* key, std::size_t index, const std::string& where) {
  // The index must fall inside the array and the entry must be an object, each fault naming a
  // different place.
  const Json& list = array_member(doc, key);
  if (index >= list.size()) invalid(where, std::string("引用的 ") + key + "[" + std::to_string(index) + "] 不存在");
  if (!list[index].is_object()) invalid(std::string(key) + "[" + std::to_string(index) + "]", "不是对象");
  return list[index];
}

// The bytes a buffer or image URI names: a data: URI, or a file inside the
// model's folder.
std::string uri_bytes(const std::string& uri, const fs::path& base_dir, const std::string& where) {
  // A data: URI must be base64 and decode under strict reading; any other URI goes to
  // external_bytes with the base folder and the glb::MAX_READ_BYTES cap.
  if (is_data_uri(uri)) {
    std::size_t comma = uri.find(',');
    if (comma == std::string::npos || uri.substr(0, comma).find(";base64") == std::string::npos)
      invalid(where, "data URI 不是 base64 编码");
    auto bytes = crypto::base64_decode(std::string_view(uri).substr(comma + 1), crypto::Base64Reading::Strict);
    if (!bytes) invalid(where, "data URI 的 base64 内容无效");
    return *bytes;
  }
  return external_bytes(uri, base_dir, where, glb::MAX_READ_BYTES);
}

// Picks the type from the leading signature bytes; anything unrecognised is labelled
// application/octet-stream.
std::string image_mime(const std::string& bytes) {
  if (bytes.rfind("\x89PNG", 0) == 0) return "image/png";
  if (bytes.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) return "image/webp";
  if (bytes.rfind("\xABKTX 20", 0) == 0) return "image/ktx2";
  return "application/octet-stream";
}

// Non-string entries in extensionsUsed are skipped, but in extensionsRequired they are faults. A
// required name is accepted when it starts with KHR_materials_ or appears in READABLE_EXTENSIONS.
void check_required_extensions(const Json& doc) {
  for (const Json& name : array_member(doc, "extensionsUsed")) {
    if (!name.is_string()) continue;
    for (const char* compression : COMPRESSION_EXTENSIONS)
      if (name == compression) invalid("extensionsUsed", "不支持的压缩扩展 " + name.get<std::string>());
  }
  for (const Json& name : array_member(doc, "extensionsRequired")) {
    if (!name.is_string()) invalid("extensionsRequired", "扩展名不是字符串");
    const auto& text = name.get_ref<const std::string&>();
    bool known = text.rfind("KHR_materials_", 0) == 0 ||
                 std::any_of(std::begin(READABLE_EXTENSIONS), std::end(READABLE_EXTENSIONS),
                             [&](const char* e) { return text == e; });
    if (!known) invalid("extensionsRequired", "不支持的必需扩展 " + text);
  }
}

// Pushes exactly one entry per document buffer, an empty one for meshopt fallbacks, so
// model.buffers indices match the document's. URI bytes live in model.held through shared_ptr, so
// the string_views stored here stay valid.
void load_buffers(Model& model, std::optional<std::string_view> bin, const fs::path& base_dir) {
  const Json& buffers = array_member(model.doc, "buffers");
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    std::string where = "buffers[" + std::to_string(i) + "]";
    if (!buffers[i].is_object()) invalid(where, "不是对象");
    std::size_t length = size_member(buffers[i], "byteLength", where, 0);
    const Json& uri = json_text::member(buffers[i], "uri");
    std::string_view bytes;
    if (is_meshopt_fallback(buffers[i])) {
      // Stands in for compressed views only, which are decoded from
      // elsewhere; its file need not even be there.
      model.buffers.emplace_back();
      continue;
    }
    if (uri.is_string()) {
      model.held.push_back(std::make_shared<const std::string>(uri_bytes(uri.get<std::string>(), base_dir, where)));
      bytes = *model.held.back();
    } else if (i == 0 && bin) {
      bytes = *bin;
      bin.reset();
    } else {
      invalid(where, "没有数据（既无 uri，也没有 GLB 二进制块）");
    }
    // Data longer than byteLength is cut down to it, while shorter data is a fault; byteLength
    // defaults to 0 when absent.
    if (bytes.size() < length)
      invalid(where, "声明 " + std::to_string(length) + " 字节，实际只有 " + std::to_string(bytes.size()) + " 字节");
    model.buffers.push_back(bytes.substr(0, length));
  }
}

// Each view needs a buffer index in range, and it must fit inside that buffer; the check is
// written as a subtraction so that offset plus length cannot wrap.
void check_views(const Model& model) {
  const Json& views = array_member(model.doc, "bufferViews");
  for (std::size_t i = 0; i < views.size(); ++i) {
    std::string where = "bufferViews[" + std::to_string(i) + "]";
    if (!views[i].is_object()) invalid(where, "不是对象");
    auto buffer = index_member(views[i], "buffer", where);
    if (!buffer || *buffer >= model.buffer_count()) invalid(where, "buffer 无效");
    std::size_t offset = size_member(views[i], "byteOffset", where, 0);
    std::size_t length = size_member(views[i], "byteLength", where, 0);
    std::size_t size = model.buffer(*buffer).size();
    if (offset > size || length > size - offset)
      invalid(where, "超出 buffers[" + std::to_string(*buffer) + "] 的范围");
    // A stride must be a multiple of 4 from 4 to 252: 8 passes, while 6 and 256 fail.
    if (auto stride = index_member(views[i], "byteStride", where); stride && (*stride < 4 || *stride > 252 || *stride % 4))
      invalid(where, "byteStride 无效");
  }
}

struct ViewSlice {
  const char* data;
  std::size_t size;
  // Zero stands for packed elements.
  std::size_t stride;  // 0 when the view does not set one
};

// Performs no range checks of its own and dereferences the buffer index, relying on check_views
// having accepted every view first; entry still throws when the view index is missing.
ViewSlice view_slice(const Model& model, std::size_t index, const std::string& where) {
  const Json& view = entry(model.doc, "bufferViews", index, where);
  std::string view_where = "bufferViews[" + std::to_string(index) + "]";
  std::string_view buffer = model.buffer(*index_member(view, "buffer", view_where));
  std::size_t offset = size_member(view, "byteOffset", view_where, 0);
  return {buffer.data() + offset, size_member(view, "byteLength", view_where, 0),
          size_member(view, "byteStride", view_where, 0)};
}

// Checks that `count` items of `item` bytes, `stride` apart, fit in the view
// from `offset`; returns the view.
ViewSlice fitting_slice(const Model& model, std::size_t view, std::size_t offset, std::size_t count, std::size_t item,
                        std::size_t stride, const std::string& where) {
  ViewSlice slice = view_slice(model, view, where);
  if (count == 0) return slice;
  // A stride of 0 means the view's byteStride, or the element size when the view has none.
  if (stride == 0) stride = slice.stride ? slice.stride : item;
  std::size_t last = count - 1;
  // Worked case: view size 100, offset 4, item 12, stride 12. A count of 8 gives last 7 <= 96/12,
  // with 12 <= 96 - 84, so it fits; a count of 9 passes 8 <= 8 but needs 12 <= 96 - 96, so it
  // fails.
  if (offset > slice.size || (stride && last > (slice.size - offset) / stride) ||
      item > slice.size - offset - last * stride)
    invalid(where, "数据超出 bufferViews[" + std::to_string(view) + "] 的范围");
  return slice;
}

struct AccessorShape {
  int component_type;
  std::string type;
  std::size_t count;
  std::size_t element_size;
};

// A componentType that is not an integer, or a type that is not a string, falls to 0 or "" so that
// element_size rejects it; count must be present.
AccessorShape accessor_shape(const Json& accessor, const std::string& where) {
  if (!accessor.is_object()) invalid(where, "不是对象");
  const Json& ct = json_text::member(accessor, "componentType");
  const Json& type = json_text::member(accessor, "type");
  int component_type = ct.is_number_integer() ? ct.get<int>() : 0;
  std::string type_name = type.is_string() ? type.get<std::string>() : "";
  std::size_t size = element_size(component_type, type_name);
  if (size == 0) invalid(where, "componentType 或 type 无效");
  auto count = index_member(accessor, "count", where);
  if (!count) invalid(where, "缺少 count");
  return {component_type, type_name, *count, size};
}

// Validates every accessor and sparse block up front, so read_accessor can later read sparse
// members without checking them again.
void check_accessors(const Model& model) {
  const Json& accessors = array_member(model.doc, "accessors");
  for (std::size_t i = 0; i < accessors.size(); ++i) {
    std::string where = "accessors[" + std::to_string(i) + "]";
    AccessorShape shape = accessor_shape(accessors[i], where);
    if (auto view = index_member(accessors[i], "bufferView", where))
      fitting_slice(model, *view, size_member(accessors[i], "byteOffset", where, 0), shape.count, shape.element_size, 0,
                    where);
    const Json& sparse = json_text::member(accessors[i], "sparse");
    if (sparse.is_null()) continue;
    std::string sparse_where = where + ".sparse";
    auto count = index_member(sparse, "count", sparse_where);
    // Sparse count may not exceed the accessor's count; a sparse count of 0 is accepted.
    if (!count || *count > shape.count) invalid(sparse_where, "count 无效");
    const Json& indices = json_text::member(sparse, "indices");
    const Json& values = json_text::member(sparse, "values");
    auto index_view = index_member(indices, "bufferView", sparse_where + ".indices");
    auto value_view = index_member(values, "bufferView", sparse_where + ".values");
    const Json& index_type = json_text::member(indices, "componentType");
    int ict = index_type.is_number_integer() ? index_type.get<int>() : 0;
    if (!index_view || !value_view || (ict != gl::UNSIGNED_BYTE && ict != gl::UNSIGNED_SHORT && ict != gl::UNSIGNED_INT))
      invalid(sparse_where, "indices 或 values 无效");
    std::size_t isize = component_size(ict);
    // Sparse indices are read packed at their component size, and values at the element size, so
    // the stride equals the item size.
    fitting_slice(model, *index_view, size_member(indices, "byteOffset", sparse_where, 0), *count, isize, isize,
                  sparse_where + ".indices");
    fitting_slice(model, *value_view, size_member(values, "byteOffset", sparse_where, 0), *count, shape.element_size,
                  shape.element_size, sparse_where + ".values");
  }
}

// Images that live outside the binary data move into it: the output is one
// self-contained GLB file.
void embed_images(Model& model, const fs::path& base_dir) {
  // An image that already has a bufferView is only checked to reference an existing view. One
  // without a string uri is left alone. For the rest, the uri bytes become a new view, the uri is
  // removed, the bytes count toward input_bytes, and a mimeType is guessed when none is set.
  auto it = model.doc.find("images");
  if (it == model.doc.end() || !it->is_array()) return;
  for (std::size_t i = 0; i < it->size(); ++i) {
    Json& image = (*it)[i];
    std::string where = "images[" + std::to_string(i) + "]";
    if (!image.is_object()) invalid(where, "不是对象");
    if (auto view = index_member(image, "bufferView", where)) {
      view_slice(model, *view, where);
      continue;
    }
    const Json& uri = json_text::member(image, "uri");
    if (!uri.is_string()) continue;
    std::string bytes = uri_bytes(uri.get<std::string>(), base_dir, where);
    model.input_bytes += bytes.size();
    if (!json_text::member(image, "mimeType").is_string()) image["mimeType"] = image_mime(bytes);
    image.erase("uri");
    image["bufferView"] = add_buffer_view(model, bytes);
  }
}

}  // namespace

// For example mesh 2, primitive 0 gives "meshes[2].primitives[0]".
std::string primitive_name(std::size_t mesh, std::size_t primitive) {
  return "meshes[" + std::to_string(mesh) + "].primitives[" + std::to_string(primitive) + "]";
}

namespace {
// The primitive members that make up its geometry, shared by geometry_key and copy_geometry.
const char* const GEOMETRY_MEMBERS[] = {"attributes", "targets", "indices", "mode"};
}

// The dumped JSON array of these members plus the Draco extension; two primitives with identical
// text describe the same geometry.
std::string geometry_key(const Json& primitive) {
  Json key = Json::array();
  for (const char* name : GEOMETRY_MEMBERS) key.push_back(json_text::member(primitive, name));
  key.push_back(json_text::member(json_text::member(primitive, "extensions"), DRACO_EXTENSION));
  return key.dump();
}

// A member that is null or absent in `from` is erased from `to`. The Draco extension is copied or
// removed the same way, and an extensions object left empty is dropped.
void copy_geometry(const Json& from, Json& to) {
  for (const char* name : GEOMETRY_MEMBERS) {
    const Json& value = json_text::member(from, name);
    if (value.is_null())
      to.erase(name);
    else
      to[name] = value;
  }
  const Json& draco = json_text::member(json_text::member(from, "extensions"), DRACO_EXTENSION);
  if (!draco.is_null()) {
    to["extensions"][DRACO_EXTENSION] = draco;
  } else if (to.contains("extensions") && to["extensions"].is_object()) {
    to["extensions"].erase(DRACO_EXTENSION);
    if (to["extensions"].empty()) to.erase("extensions");
  }
}

// Accepts unsigned integers and whole non-negative floats below 9e15, so 3.0 gives 3; null gives
// nullopt. Negative integers, 2.5 and every other type throw.
std::optional<std::size_t> index_member(const Json& object, const char* key, const std::string& where) {
  const Json& value = json_text::member(object, key);
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<std::size_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (d >= 0 && d < 9.0e15 && std::floor(d) == d) return static_cast<std::size_t>(d);
  }
  invalid(where, std::string(key) + " 无效");
}

// Adds the name to both extensionsUsed and extensionsRequired, creating a list or replacing a
// non-array one, and never adds a duplicate.
void require_extension(Json& doc, const char* extension) {
  for (const char* list : {"extensionsUsed", "extensionsRequired"}) {
    Json& names = doc[list];
    if (!names.is_array()) names = Json::array();
    if (std::find(names.begin(), names.end(), extension) == names.end()) names.push_back(extension);
  }
}

// Removes the name from both lists and erases a list that ends up empty; a list that is absent or
// not an array is left alone.
void drop_extension(Json& doc, const char* extension) {
  for (const char* list : {"extensionsUsed", "extensionsRequired"}) {
    auto it = doc.find(list);
    if (it == doc.end() || !it->is_array()) continue;
    Json kept = Json::array();
    for (Json& name : *it)
      if (name != extension) kept.push_back(std::move(name));
    if (kept.empty())
      doc.erase(list);
    else
      *it = std::move(kept);
  }
}

// Byte size of one component; unknown types give 0, which callers treat as invalid.
std::size_t component_size(int component_type) {
  switch (component_type) {
    case gl::BYTE:
    case gl::UNSIGNED_BYTE: return 1;
    case gl::SHORT:
    case gl::UNSIGNED_SHORT: return 2;
    case gl::UNSIGNED_INT:
    case gl::FLOAT: return 4;
    default: return 0;
  }
}

std::size_t component_count(const std::string& type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4" || type == "MAT2") return 4;
  if (type == "MAT3") return 9;
  if (type == "MAT4") return 16;
  return 0;
}

// Matrices with 1- or 2-byte components pad each column to 4 bytes. MAT3 of bytes has columns of 3
// bytes rounded to 4, giving 12 rather than 9; MAT2 of bytes gives 8. MAT4 of floats stays 64.
std::size_t element_size(int component_type, const std::string& type) {
  std::size_t size = component_size(component_type), count = component_count(type);
  if (size == 0 || count == 0) return 0;
  // Matrix columns start on 4-byte boundaries.
  if (type.rfind("MAT", 0) == 0 && size < 4) {
    std::size_t rows = type == "MAT2" ? 2 : type == "MAT3" ? 3 : 4;
    return rows * ((rows * size + 3) / 4 * 4);
  }
  return size * count;
}

// Order matters: buffers load before meshopt decoding and the view check, accessors are checked
// after views, and images are embedded last. input_bytes counts the source and URI buffers before
// images add theirs. model.source keeps the bytes that every view points into alive.
Model parse_source(std::shared_ptr<const Source> source, const fs::path& base_dir) {
  Model model;
  model.source = std::move(source);
  std::string_view bytes = model.source->bytes();
  model.doc = glb::gltf_document(bytes);
  std::optional<std::string_view> bin;
  if (glb::is_glb(bytes)) {
    if (auto chunk = glb::first_chunk(bytes, glb::BIN_CHUNK)) bin = chunk->data;
  }
  check_required_extensions(model.doc);
  load_buffers(model, bin, base_dir);
  model.input_bytes = bytes.size();
  for (const auto& held : model.held) model.input_bytes += held->size();
  decode_meshopt(model);
  check_views(model);
  check_accessors(model);
  check_work(model);
  decode_draco(model);
  embed_images(model, base_dir);
  return model;
}

Model parse_model(std::string bytes, const fs::path& base_dir) {
  return parse_source(Source::hold(std::move(bytes)), base_dir);
}

// On any failure the file is checked for change before the original exception is rethrown.
Model load_model(const fs::path& path) {
  std::shared_ptr<const Source> source = Source::open(path);
  try {
    return parse_source(source, path.parent_path());
  } catch (...) {
    source->check_unchanged();  // a file cut short while read: that, not what its zeros look like
    throw;
  }
}

// The string is moved into held_ before bytes_ is set, so the view points at the Source's own copy
// and not at the moved-from argument.
std::shared_ptr<const Source> Source::hold(std::string bytes) {
  std::shared_ptr<Source> source(new Source);
  source->held_ = std::move(bytes);
  source->bytes_ = source->held_;
  return source;
}

// bytes_ views the mapping held in mapped_, which lives as long as the Source.
std::shared_ptr<const Source> Source::open(const fs::path& path) {
  std::shared_ptr<Source> source(new Source);
  source->mapped_.emplace(path);
  source->bytes_ = source->mapped_->bytes();
  return source;
}

Source::~Source() = default;

// Does nothing for a Source built from held bytes.
void Source::release_pages() const {
  if (mapped_) mapped_->release_pages();
}

// Does nothing for a Source built from held bytes.
void Source::check_unchanged() const {
  if (mapped_) mapped_->check_unchanged();
}

// The result is always packed: a view whose stride equals the element size is copied in one
// memcpy, and any other stride is copied element by element. Without a view the elements are
// zeros. Sparse values then overwrite the elements their indices name.
Elements read_accessor(const Model& model, std::size_t index) {
  std::string where = "accessors[" + std::to_string(index) + "]";
  const Json& accessor = entry(model.doc, "accessors", index, where);
  AccessorShape shape = accessor_shape(accessor, where);
  Elements out;
  out.component_type = shape.component_type;
  out.type = shape.type;
  out.normalized = json_text::member(accessor, "normalized") == true;
  out.count = shape.count;
  out.element_size = shape.element_size;
  out.bytes.resize(shape.count * shape.element_size);
  if (auto view = index_member(accessor, "bufferView", where)) {
    std::size_t offset = size_member(accessor, "byteOffset", where, 0);
    ViewSlice slice = fitting_slice(model, *view, offset, shape.count, shape.element_size, 0, where);
    std::size_t stride = slice.stride ? slice.stride : shape.element_size;
    if (stride == shape.element_size && shape.count)
      std::memcpy(out.bytes.data(), slice.data + offset, shape.count * shape.element_size);
    else
      for (std::size_t i = 0; i < shape.count; ++i)
        std::memcpy(out.bytes.data() + i * shape.element_size, slice.data + offset + i * stride, shape.element_size);
  } else if (!out.bytes.empty()) {
    std::memset(out.bytes.data(), 0, out.bytes.size());  // an accessor without a view holds zeros
  }
  const Json& sparse = json_text::member(accessor, "sparse");
  if (sparse.is_object()) {
    std::string sparse_where = where + ".sparse";
    std::size_t count = size_member(sparse, "count", sparse_where, 0);
    // These members are read without further checks because check_accessors has already validated
    // every sparse block.
    const Json& indices = sparse["indices"];
    const Json& values = sparse["values"];
    int ict = indices["componentType"].get<int>();
    std::size_t isize = component_size(ict);
    std::size_t ioffset = size_member(indices, "byteOffset", sparse_where, 0);
    std::size_t voffset = size_member(values, "byteOffset", sparse_where, 0);
    ViewSlice islice = fitting_slice(model, *index_member(indices, "bufferView", sparse_where), ioffset, count, isize,
                                     isize, sparse_where + ".indices");
    ViewSlice vslice = fitting_slice(model, *index_member(values, "bufferView", sparse_where), voffset, count,
                                     shape.element_size, shape.element_size, sparse_where + ".values");
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t target = 0;
      const char* at = islice.data + ioffset + i * isize;
      if (isize == 1) target = static_cast<unsigned char>(*at);
      else if (isize == 2) { std::uint16_t v; std::memcpy(&v, at, 2); target = v; }
      else std::memcpy(&target, at, 4);
      // A sparse index that reaches or passes the accessor's count is a fault; with a count of 10,
      // index 10 throws.
      if (target >= shape.count)
        invalid(sparse_where, "索引 " + std::to_string(target) + " 超出 count " + std::to_string(shape.count));
      std::memcpy(out.bytes.data() + target * shape.element_size, vslice.data + voffset + i * shape.element_size,
                  shape.element_size);
    }
  }
  return out;
}

// Accepts only SCALAR accessors of unsigned 1-, 2- or 4-byte components; every index must be below
// `limit`, so with 100 vertices an index of 100 throws.
IndexList read_indices(const Model& model, std::size_t index, std::size_t limit,
                                        const std::string& where) {
  Elements e = read_accessor(model, index);
  if (e.type != "SCALAR" ||
      (e.component_type != gl::UNSIGNED_BYTE && e.component_type != gl::UNSIGNED_SHORT && e.component_type != gl::UNSIGNED_INT))
    invalid(where, "indices 的类型无效");
  IndexList out(e.count);
  for (std::size_t i = 0; i < e.count; ++i) {
    const unsigned char* at = e.element(i);
    if (e.element_size == 1) out[i] = *at;
    else if (e.element_size == 2) { std::uint16_t v; std::memcpy(&v, at, 2); out[i] = v; }
    else std::memcpy(&out[i], at, 4);
    if (out[i] >= limit)
      invalid(where, "索引 " + std::to_string(out[i]) + " 超出顶点数 " + std::to_string(limit));
  }
  return out;
}

namespace {

// memcpy reads a value from any address, with no alignment demand on `at`.
template <typename T>
T load(const unsigned char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Returns the component as a double; the default branch reads FLOAT.
double component(const Elements& e, const unsigned char* at) {
  switch (e.component_type) {
    case gl::BYTE: return static_cast<std::int8_t>(*at);
    case gl::UNSIGNED_BYTE: return *at;
    case gl::SHORT: return load<std::int16_t>(at);
    case gl::UNSIGNED_SHORT: return load<std::uint16_t>(at);
    case gl::UNSIGNED_INT: return load<std::uint32_t>(at);
    default: return load<float>(at);
  }
}

// Where component `c` of an element starts (matrix columns may be padded).
std::size_t component_offset(const Elements& e, std::size_t c) {
  std::size_t size = component_size(e.component_type);
  if (e.type.rfind("MAT", 0) == 0 && size < 4) {
    std::size_t rows = e.type == "MAT2" ? 2 : e.type == "MAT3" ? 3 : 4;
    return (c / rows) * ((rows * size + 3) / 4 * 4) + (c % rows) * size;
  }
  return c * size;
}

}  // namespace

// Normalized integers map into [0, 1] or [-1, 1]; signed ones are clamped, so -128/127 becomes -1.
// UNSIGNED_INT and FLOAT values pass through unchanged, as do all non-normalized ones.
std::vector<float> to_floats(const Elements& e) {
  std::size_t n = component_count(e.type);
  std::vector<float> out(e.count * n);
  for (std::size_t i = 0; i < e.count; ++i)
    for (std::size_t c = 0; c < n; ++c) {
      double v = component(e, e.element(i) + component_offset(e, c));
      if (e.normalized) {
        switch (e.component_type) {
          case gl::BYTE: v = std::max(v / 127.0, -1.0); break;
          case gl::UNSIGNED_BYTE: v /= 255.0; break;
          case gl::SHORT: v = std::max(v / 32767.0, -1.0); break;
          case gl::UNSIGNED_SHORT: v /= 65535.0; break;
          default: break;
        }
      }
      out[i * n + c] = static_cast<float>(v);
    }
  return out;
}

// The view's bytes from its offset, for its byteLength, with no stride applied.
std::string_view view_bytes(const Model& model, std::size_t view) {
  ViewSlice slice = view_slice(model, view, "bufferViews[" + std::to_string(view) + "]");
  return {slice.data, slice.size};
}

// Float accessors keep double bounds; integer types are cast to int64, which is exact because
// every component of those types is a whole number. With zero elements the bounds stay infinite.
std::pair<Json, Json> bounds(const Elements& e) {
  std::size_t n = component_count(e.type);
  std::vector<double> lo(n, std::numeric_limits<double>::infinity()), hi(n, -std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < e.count; ++i)
    for (std::size_t c = 0; c < n; ++c) {
      double v = component(e, e.element(i) + component_offset(e, c));
      lo[c] = std::min(lo[c], v);
      hi[c] = std::max(hi[c], v);
    }
  Json min = Json::array(), max = Json::array();
  for (std::size_t c = 0; c < n; ++c) {
    if (e.component_type == gl::FLOAT) {
      min.push_back(lo[c]);
      max.push_back(hi[c]);
    } else {
      min.push_back(static_cast<std::int64_t>(lo[c]));
      max.push_back(static_cast<std::int64_t>(hi[c]));
    }
  }
  return {min, max};
}

std::size_t add_buffer_view(Model& model, std::string_view bytes, int target, std::size_t stride) {
  // The first call appends a staging buffer to the document, and an empty slot to model.buffers,
  // recording its index; the view data itself accumulates in model.staged.
  if (!model.staging) {
    Json& buffers = model.doc["buffers"];
    if (!buffers.is_array()) buffers = Json::array();
    model.staging = buffers.size();
    buffers.push_back(Json{{"byteLength", 0}});
    model.buffers.emplace_back();
  }
  std::string& staging = model.staged;
  while (staging.size() % 4) staging += '\0';
  Json view{{"buffer", *model.staging}, {"byteOffset", staging.size()}, {"byteLength", bytes.size()}};
  if (stride) view["byteStride"] = stride;
  if (target) view["target"] = target;
  staging += bytes;
  model.doc["buffers"][*model.staging]["byteLength"] = staging.size();
  Json& views = model.doc["bufferViews"];
  if (!views.is_array()) views = Json::array();
  views.push_back(std::move(view));
  return views.size() - 1;
}

std::size_t add_accessor(Model& model, const Elements& e, const Json& like, int target, bool with_bounds) {
  std::size_t stride = e.element_size;
  // Vertex data gets strides rounded up to 4, so VEC3 of bytes (3 bytes) is rewritten with a
  // stride of 4 and zero padding; other targets stay packed.
  if (target == gl::ARRAY_BUFFER) stride = (stride + 3) / 4 * 4;
  std::size_t view;
  if (stride == e.element_size) {
    view = add_buffer_view(model, {reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()}, target);
  } else {
    std::string bytes(e.count * stride, '\0');
    for (std::size_t i = 0; i < e.count; ++i) std::memcpy(bytes.data() + i * stride, e.element(i), e.element_size);
    view = add_buffer_view(model, bytes, target, stride);
  }

  Json accessor = Json::object();
  accessor["bufferView"] = view;
  accessor["componentType"] = e.component_type;
  if (e.normalized) accessor["normalized"] = true;
  accessor["count"] = e.count;
  accessor["type"] = e.type;
  // Bounds are written only for a non-empty accessor, and only when asked for or when `like` had
  // min or max.
  if (e.count > 0 && (with_bounds || like.contains("min") || like.contains("max"))) {
    auto [min, max] = bounds(e);
    accessor["min"] = std::move(min);
    accessor["max"] = std::move(max);
  }
  // name, extras and extensions are copied from `like` when it is an object that has them.
  for (const char* keep : {"name", "extras", "extensions"})
    if (like.is_object() && like.contains(keep)) accessor[keep] = like[keep];
  Json& accessors = model.doc["accessors"];
  if (!accessors.is_array()) accessors = Json::array();
  accessors.push_back(std::move(accessor));
  return accessors.size() - 1;
}

}  // namespace zivodozu::model
