// The option groups of the studio commands and the generation body.
#include "features/common.hpp"
#include "studio/versions.hpp"

namespace zivodozu::features {
namespace {

// The aliases as the help writes them, for completion.
std::vector<std::string> version_aliases() {
  std::vector<std::string> names;
  for (const auto& [alias, version] : versions::ALIASES) names.emplace_back(alias);
  return names;
}

}  // namespace

void add_generation_options(argparse::Parser& p) {
  p.add_flag({"--smart-mesh"}).help("智能网格模式 (S2.0/S1.0，四边面低模)");
  p.add_option({"-m", "--model"})
      .suggestions(version_aliases())
      .help("模型版本: S2.0 / S1.0 / D3.1 / v3.0 / v2.5（默认随模式选择）");
  p.add_option({"--face-limit"})
      .type(argparse::Type::Int)
      .range(argparse::at_least(0))  // 0: the mode's default
      .help("面数上限（智能网格默认 25000，高精度默认 2000000；游戏场景建议 10000~25000）");
  p.add_flag({"--quad"}).help("四边面拓扑（智能网格默认开启）");
  p.add_option({"--count"})
      .type(argparse::Type::Int)
      .default_value(1)
      .choices({"1", "2", "4"})
      .help("生成候选数量 1/2/4（默认 1）");
  p.add_flag({"--no-texture"}).help("不生成贴图");
  p.add_flag({"--no-pbr"}).help("不生成 PBR 材质");
  p.add_flag({"--no-delight"}).help("保留原图光影（不去光）");
  p.add_option({"--texture-quality"}).default_value("detailed").choices({"standard", "detailed"}).help("贴图质量");
  p.add_option({"--geometry-quality"}).default_value("detailed").choices({"standard", "detailed"}).help("几何精细度");
  p.add_flag({"--t-pose"}).help("人形角色输出 T-Pose");
  p.add_option({"--visibility"}).default_value("shareable").choices({"shareable", "private"}).help("模型可见性");
}

void add_wait_options(argparse::Parser& p, const std::string& output_help) {
  p.add_flag({"-w", "--wait"}).help("阻塞等待任务完成");
  p.add_option({"-o", "--output"}).path().help(output_help);
}

void add_op_options(argparse::Parser& p, const std::string& output_help) {
  p.add_option({"-p", "--project"}).required().help("项目 ID (project_id)");
  p.add_option({"-m", "--model"}).suggestions(version_aliases()).help("覆盖 model_version（默认取项目自身的模型版本）");
  add_wait_options(p, output_help);
}

Json generation_body(const Json& args) {
  bool smart_mesh = arg_flag(args, "smart_mesh");
  const Json& model = arg_value(args, "model");
  std::optional<std::string> model_name;
  if (model.is_string()) model_name = model.get<std::string>();

  const Json& face_limit = arg_value(args, "face_limit");
  Json faces = face_limit.is_number_integer() && face_limit.get<long long>() != 0 ? face_limit
                                                                                  : Json(smart_mesh ? 25000 : 2000000);
  const Json& count = arg_value(args, "count");

  return Json{
      {"model_version", versions::resolve(model_name, smart_mesh)},
      {"face_limit", faces},
      {"quad", smart_mesh || arg_flag(args, "quad")},
      {"texture", !arg_flag(args, "no_texture")},
      {"pbr", !arg_flag(args, "no_pbr")},
      {"delight", !arg_flag(args, "no_delight")},
      {"texture_quality", arg_string(args, "texture_quality", "detailed")},
      {"geometry_quality", arg_string(args, "geometry_quality", "detailed")},
      {"t_pose", arg_flag(args, "t_pose")},
      {"visibility", arg_string(args, "visibility", "shareable")},
      {"smart_poly", smart_mesh},
      {"model_count", count.is_number_integer() ? count : Json(1)},
  };
}

std::optional<std::string> optional_arg(const Json& args, const std::string& dest) {
  const Json& v = arg_value(args, dest);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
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
