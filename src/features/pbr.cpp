// pbr: generates physically based material maps (metalness, roughness, normals).
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) { add_op_options(p, "PBR 结果保存到该路径（可选）"); }

void run(Context& ctx) {
  ZivodOzuent& client = studio(ctx);
  std::string project_id = arg_string(ctx.args, "project");
  std::string version = required_version(client, project_id, optional_arg(ctx.args, "model"));
  // The studio accepts a body without the node list, but the task then
  // fails at its end; the list is always sent.
  Json body{
      {"project_id", project_id},
      {"model_version", version},
      {"part_name_list", node_part_name(client, project_id)},
  };
  Json answer = client.get_data("POST", "/v2/studio/operation/pbr_generate", body);
  run_operator(ctx, answer, output_arg(ctx.args), arg_flag(ctx.args, "wait"), "PBR 生成");
}

}  // namespace

const Module pbr{.name = "pbr",
                 .help = "PBR：生成金属度/粗糙度/法线等物理材质贴图",
                 .add_arguments = add_arguments,
                 .run = run};

}  // namespace zivodozu::features
