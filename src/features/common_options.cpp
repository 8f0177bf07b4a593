// The option groups of the studio commands and the generation body.
#include "features/common.hpp"
#include "studio/versions.hpp"

namespace zivodozu::features {

std::vector<std::string> version_aliases() {
  std::vector<std::string> names;
  for (const auto& [alias, version] : versions::ALIASES) names.emplace_back(alias);
  return names;
}

std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Json generation_body(const GenerationOptions& o) {
  bool faces_given = o.face_limit && *o.face_limit != 0;
  return Json{
      {"model_version", versions::resolve(o.model, o.smart_mesh)},
      {"face_limit", faces_given ? *o.face_limit : (o.smart_mesh ? 25000 : 2000000)},
      {"quad", o.smart_mesh || o.quad},
      {"texture", !o.no_texture},
      {"pbr", !o.no_pbr},
      {"delight", !o.no_delight},
      {"texture_quality", o.texture_quality},
      {"geometry_quality", o.geometry_quality},
      {"t_pose", o.t_pose},
      {"visibility", o.visibility},
      {"smart_poly", o.smart_mesh},
      {"model_count", o.count},
  };
}

namespace {

// C0 and C1 controls and DEL: a line feed or ESC in a file name would
// garble every listing that shows it.
bool has_control(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
  }
  return false;
}

}  // namespace

std::string id_file_name(const std::string& id, const std::string& suffix) {
  bool names_another_place = id == "." || id == ".." || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
  // An empty id would make a hidden ".glb".
  if (id.empty() || names_another_place || has_control(id))
    throw OtherFailure("不能用作文件名的 id: " + json_text::line(Json(id)));
  return id + suffix;
}

std::string id_text(const Json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : json_text::human(*it);
}

ZivodOzuent& studio(Context& ctx) {
  // Only the credential runner builds contexts for studio commands, and it
  // always hands over a client.
  if (!ctx.client) throw OtherFailure("no studio client for this command");
  return *ctx.client;
}

}  // namespace zivodozu::features
