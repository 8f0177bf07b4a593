// segment: splits the model into semantic parts.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// The segmentation model's own version. The studio fails the operation
// with a server error when it gets the project's version instead, so -m
// here is sent as typed and never goes through the alias table.
constexpr const char* SEGMENTATION_MODEL_VERSION = "v2.0-20240618";

void add_arguments(argparse::Parser& p) {
  add_op_options(p, "分割结果保存到该路径（可选）");
  p.add_option({"--granularity"}).default_value("balanced").help("分割粒度（默认 balanced）");
}

void run(Context& ctx) {
  std::string model = arg_string(ctx.args, "model");
  Json body{
      {"project_id", arg_string(ctx.args, "project")},
      {"model_version", model.empty() ? SEGMENTATION_MODEL_VERSION : model},
      {"segmentation_granularity", arg_string(ctx.args, "granularity", "balanced")},
  };
  Json answer = studio(ctx).get_data("POST", "/v2/studio/operation/ai_segmentation", body);
  run_operator(ctx, answer, output_arg(ctx.args), arg_flag(ctx.args, "wait"), "智能分割");
}

}  // namespace

const Module segmentation{.name = "segment",
                          .help = "智能分割：把模型拆成可编辑的语义部件",
                          .add_arguments = add_arguments,
                          .run = run};

}  // namespace zivodozu::features
