// upscale: raises the resolution of the model's existing textures.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  add_op_options(p, "放大后的模型保存到该路径（可选）");
  p.add_option({"--quality"}).default_value("detailed").help("贴图质量（默认 detailed）");
}

void run(Context& ctx) {
  ZivodOzuent& client = studio(ctx);
  std::string project_id = arg_string(ctx.args, "project");
  std::string version = required_version(client, project_id, optional_arg(ctx.args, "model"));
  // No resolution field: the studio fails the operation when one is sent.
  Json body{
      {"project_id", project_id},
      {"model_version", version},
      {"texture_quality", arg_string(ctx.args, "quality", "detailed")},
  };
  Json answer = client.get_data("POST", "/v2/studio/operation/texture_upscaler", body);
  run_operator(ctx, answer, output_arg(ctx.args), arg_flag(ctx.args, "wait"), "纹理放大");
}

}  // namespace

const Module texture_upscale{.name = "upscale",
                             .help = "纹理放大：提升贴图分辨率",
                             .add_arguments = add_arguments,
                             .run = run};

}  // namespace zivodozu::features
