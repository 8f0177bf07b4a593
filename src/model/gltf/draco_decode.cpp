// Reading Draco-compressed primitives (KHR_draco_mesh_compression): each
// one is decoded into plain accessors when the model is loaded, so the
// stages see ordinary geometry; the Draco stage compresses it again.
#include "model/gltf/draco_decode.hpp"

#include "base/failure.hpp"

#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace zivodozu::model {
namespace {

[[noreturn]] void invalid(const std::string& where, const std::string& what) {
  throw InvalidValue(where + ": " + what);
}

// One decoded attribute in the accessor's own component type.
template <typename T>
void convert(const draco::PointAttribute& attribute, std::size_t points, int components, Elements& out,
             const std::string& where) {
  out.bytes.resize(points * out.element_size);
  T value[16];
  for (std::size_t p = 0; p < points; ++p) {
    draco::AttributeValueIndex at = attribute.mapped_index(draco::PointIndex(static_cast<std::uint32_t>(p)));
    if (at.value() >= attribute.size() || !attribute.ConvertValue<T>(at, static_cast<std::int8_t>(components), value))
      invalid(where, "Draco 属性数据无效");
    std::memcpy(out.bytes.data() + p * out.element_size, value, components * sizeof(T));
  }
}

void decode_primitive(Model& model, Json& primitive, const std::string& where) {
  const Json& extension = primitive["extensions"][DRACO_EXTENSION];
  std::string ext_where = where + ".extensions." + DRACO_EXTENSION;
  auto view = index_member(extension, "bufferView", ext_where);
  const Json& ids = json_text::member(extension, "attributes");
  if (!view || !ids.is_object()) invalid(ext_where, "缺少 bufferView 或 attributes");
  std::string_view bytes = view_bytes(model, *view);

  draco::DecoderBuffer buffer;
  buffer.Init(bytes.data(), bytes.size());
  draco::Decoder decoder;
  auto decoded = decoder.DecodeMeshFromBuffer(&buffer);
  if (!decoded.ok()) invalid(ext_where, "Draco 数据无法解码 (" + decoded.status().error_msg_string() + ")");
  std::unique_ptr<draco::Mesh> mesh = std::move(decoded).value();
  std::size_t points = mesh->num_points();
  // The work allowed for the model was reckoned from the accessors' counts;
  // data that decodes to more than they declare is refused.
  const Json& declared = json_text::member(primitive, "attributes");
  const Json& all = json_text::member(model.doc, "accessors");
  auto declared_count = [&](const Json& ref) -> std::size_t {
    if (!ref.is_number_unsigned() || !all.is_array() || ref.get<std::size_t>() >= all.size()) return 0;
    const Json& count = json_text::member(all[ref.get<std::size_t>()], "count");
    return count.is_number_unsigned() ? count.get<std::size_t>() : 0;
  };
  std::size_t most = 0;
  if (declared.is_object())
    for (const auto& [semantic, ref] : declared.items()) most = std::max(most, declared_count(ref));
  const Json& index_ref = json_text::member(primitive, "indices");
  if (points > most ||
      (!index_ref.is_null() && std::size_t{mesh->num_faces()} * 3 > declared_count(index_ref)))
    invalid(ext_where, "Draco 数据解码后的数量超出 accessor 声明的数量");

  Json attributes = json_text::member(primitive, "attributes");
  if (!attributes.is_object()) invalid(where, "缺少 attributes");
  const Json& accessors = json_text::member(model.doc, "accessors");
  for (const auto& [semantic, id] : ids.items()) {
    std::string attr_where = ext_where + ".attributes." + semantic;
    auto accessor_index = index_member(attributes, semantic.c_str(), where + ".attributes");
    if (!accessor_index || !accessors.is_array() || *accessor_index >= accessors.size())
      invalid(attr_where, "没有对应的 accessor");
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xffffffffu) invalid(attr_where, "属性编号无效");
    const draco::PointAttribute* attribute = mesh->GetAttributeByUniqueId(id.get<std::uint32_t>());
    if (!attribute) invalid(attr_where, "Draco 数据中没有该属性");

    const Json& like = accessors[*accessor_index];
    // The accessor gives the form the data must take.
    Elements e;
    const Json& ct = json_text::member(like, "componentType");
    const Json& type = json_text::member(like, "type");
    e.component_type = ct.is_number_integer() ? ct.get<int>() : 0;
    e.type = type.is_string() ? type.get<std::string>() : "";
    e.normalized = json_text::member(like, "normalized") == true;
    e.element_size = element_size(e.component_type, e.type);
    if (e.element_size == 0) invalid(attr_where, "accessor 的 componentType 或 type 无效");
    int components = static_cast<int>(component_count(e.type));
    if (e.element_size != components * component_size(e.component_type) || components > 16)
      invalid(attr_where, "Draco 属性不能是矩阵");
    e.count = points;
    switch (e.component_type) {
      case gl::BYTE: convert<std::int8_t>(*attribute, points, components, e, attr_where); break;
      case gl::UNSIGNED_BYTE: convert<std::uint8_t>(*attribute, points, components, e, attr_where); break;
      case gl::SHORT: convert<std::int16_t>(*attribute, points, components, e, attr_where); break;
      case gl::UNSIGNED_SHORT: convert<std::uint16_t>(*attribute, points, components, e, attr_where); break;
      case gl::UNSIGNED_INT: convert<std::uint32_t>(*attribute, points, components, e, attr_where); break;
      default: convert<float>(*attribute, points, components, e, attr_where); break;
    }
    attributes[semantic] = add_accessor(model, e, like, gl::ARRAY_BUFFER, semantic == "POSITION");
  }

  Elements indices;
  indices.component_type = points <= 65535 ? gl::UNSIGNED_SHORT : gl::UNSIGNED_INT;
  indices.element_size = component_size(indices.component_type);
  indices.count = static_cast<std::size_t>(mesh->num_faces()) * 3;
  indices.bytes.resize(indices.count * indices.element_size);
  for (std::size_t f = 0; f < mesh->num_faces(); ++f) {
    const draco::Mesh::Face& face = mesh->face(draco::FaceIndex(static_cast<std::uint32_t>(f)));
    for (std::size_t k = 0; k < 3; ++k) {
      std::uint32_t v = face[k].value();
      if (v >= points) invalid(ext_where, "Draco 面的顶点超出范围");
      unsigned char* at = indices.bytes.data() + (3 * f + k) * indices.element_size;
      if (indices.element_size == 2) {
        auto small = static_cast<std::uint16_t>(v);
        std::memcpy(at, &small, 2);
      } else {
        std::memcpy(at, &v, 4);
      }
    }
  }
  Json like = Json::object();
  if (auto old = index_member(primitive, "indices", where); old && accessors.is_array() && *old < accessors.size())
    like = accessors[*old];
  std::size_t index_accessor = add_accessor(model, indices, like, gl::ELEMENT_ARRAY_BUFFER, false);

  primitive["attributes"] = std::move(attributes);
  primitive["indices"] = index_accessor;
  primitive.erase("mode");  // Draco holds triangle lists
  primitive["extensions"].erase(DRACO_EXTENSION);
  if (primitive["extensions"].empty()) primitive.erase("extensions");
}

}  // namespace

void decode_draco(Model& model) {
  bool any = false;
  std::map<std::string, Json*> done;  // geometry key -> the primitive decoded from it
  for_each_primitive(model.doc, [&](Json& primitive, std::size_t m, std::size_t p) {
    if (!json_text::member(json_text::member(primitive, "extensions"), DRACO_EXTENSION).is_object()) return;
    auto [known, fresh] = done.try_emplace(geometry_key(primitive), &primitive);
    if (!fresh) return copy_geometry(*known->second, primitive);
    decode_primitive(model, primitive, primitive_name(m, p));
    any = true;
  });
  if (any) drop_extension(model.doc, DRACO_EXTENSION);
}

}  // namespace zivodozu::model
