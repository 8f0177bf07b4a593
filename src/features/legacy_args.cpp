// TRANSITION: untyped option reads, until every command has its options struct.
#include "features/legacy_args.hpp"
#include "studio/versions.hpp"

namespace zivodozu::features {

// The typed reads below test the kind of this value, so an absent or wrongly typed dest falls to
// their fallback.
const Json& arg_value(const Json& args, const std::string& dest) { return json_text::member(args, dest); }

std::string arg_string(const Json& args, const std::string& dest, const std::string& fallback) {
  const Json& v = arg_value(args, dest);
  // A number or flag under dest also yields the fallback rather than its text.
  return v.is_string() ? v.get<std::string>() : fallback;
}

bool arg_flag(const Json& args, const std::string& dest) {
  const Json& v = arg_value(args, dest);
  // Only a boolean true counts; an absent or non-boolean value reads as false.
  return v.is_boolean() && v.get<bool>();
}

std::optional<std::string> optional_arg(const Json& args, const std::string& dest) {
  const Json& v = arg_value(args, dest);
  // An empty string is treated the same as an absent one.
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  return v.get<std::string>();
}

Json submit_generation(Context& ctx, const Json& args, const std::string& endpoint, const std::string& field,
                       const Json& value) {
  // The endpoint's own field goes in first; the generation fields are then copied over it, so a
  // generation member of the same name would replace it.
  Json body = {{field, value}};
  Json generation = generation_body(args);
  for (const auto& [name, member] : generation.items()) body[name] = member;
  Json record = studio(ctx).get_data("POST", endpoint, body);
  // Waits and saves only when --wait was set; -o is passed either way.
  return finish_single(ctx, record, output_arg(args), arg_flag(args, "wait"));
}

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
  // Only 1, 2 or 4 pass; generation_body sends the value as model_count.
  p.add_option({"--count"})
      .type(argparse::Type::Int)
      .default_value(1)
      .choices({"1", "2", "4"})
      .help("生成候选数量 1/2/4（默认 1）");
  p.add_flag({"--no-texture"}).help("不生成贴图");
  p.add_flag({"--no-pbr"}).help("不生成 PBR 材质");
  p.add_flag({"--no-delight"}).help("保留原图光影（不去光）");
  // These defaults repeat generation_body's fallbacks, so args lacking them still give the same
  // body.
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
  // A non-string -m leaves model_name empty, and versions::resolve gets only the mode to go on.
  if (model.is_string()) model_name = model.get<std::string>();

  const Json& face_limit = arg_value(args, "face_limit");
  // A non-integer or zero face limit takes the mode's default: 25000 with --smart-mesh, else
  // 2000000; --face-limit 10000 is sent as 10000.
  Json faces = face_limit.is_number_integer() && face_limit.get<long long>() != 0 ? face_limit
                                                                                  : Json(smart_mesh ? 25000 : 2000000);
  const Json& count = arg_value(args, "count");

  // Smart mesh forces quad on and is also sent as smart_poly; each no_ flag is inverted, so an
  // absent --no-pbr sends pbr true.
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

}  // namespace zivodozu::features
