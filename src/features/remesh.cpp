// remesh: rebuilds the whole model, or chosen parts, with clean topology.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  add_op_options(p);
  p.add_option({"--face-limit"}).type(argparse::Type::Int).range(argparse::at_least(1)).default_value(10000).help("目标面数（默认 10000）");
  p.add_flag({"--tri"}).help("输出三角面（默认四边面）");
  p.add_flag({"--no-bake"}).help("不烘焙原贴图");
  p.add_option({"--part"}).repeatable().help("只处理指定部件节点名，可重复；默认整个模型");
}

void run(Context& ctx) {
  ZivodOzuent& client = studio(ctx);
  std::string project_id = arg_string(ctx.args, "project");

  // Each --part value is one node name, commas included.
  Json parts = arg_value(ctx.args, "part");
  if (json_text::is_empty(parts)) parts = node_part_name(client, project_id);
  std::optional<std::string> version = project_version(client, project_id, optional_arg(ctx.args, "model"));

  Json body{
      {"project_id", project_id},
      {"face_limit", arg_value(ctx.args, "face_limit")},
      {"quad", !arg_flag(ctx.args, "tri")},
      {"smart_poly", false},
      {"bake", !arg_flag(ctx.args, "no_bake")},
      {"model_version", version && !version->empty() ? *version : "default"},
      {"part_name_list", parts},
  };
  Json answer = client.get_data("POST", "/v2/studio/operation/remesh", body);
  run_operator(ctx, answer, output_arg(ctx.args), arg_flag(ctx.args, "wait"), "重拓扑");
}

}  // namespace

const Module remesh{.name = "remesh",
                    .help = "重拓扑：将模型重制为干净的四边形/三角面网格",
                    .add_arguments = add_arguments,
                    .run = run};

}  // namespace zivodozu::features
