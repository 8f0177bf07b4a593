// stylize: turns the model into a style such as clay.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  add_op_options(p, "风格化结果保存到该路径（可选）");
  p.add_option({"--style"}).default_value("clay").help("目标风格（默认 clay 黏土风）");
}

void run(Context& ctx) {
  ZivodOzuent& client = studio(ctx);
  std::string project_id = arg_string(ctx.args, "project");
  std::optional<std::string> version = project_version(client, project_id, optional_arg(ctx.args, "model"));
  Json body{{"project_id", project_id}, {"style", arg_string(ctx.args, "style", "clay")}};
  if (version && !version->empty()) body["model_version"] = *version;
  Json answer = client.get_data("POST", "/v2/studio/operation/stylize", body);
  run_operator(ctx, answer, output_arg(ctx.args), arg_flag(ctx.args, "wait"), "风格化");
}

}  // namespace

const Module stylize{.name = "stylize",
                     .help = "3D 风格化：把已有模型转成某种风格（如 clay 黏土风）",
                     .add_arguments = add_arguments,
                     .run = run};

}  // namespace zivodozu::features
