// texture: generates (or repaints) the model's texture maps.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  add_op_options(p, "贴图后的模型保存到该路径（可选）");
  p.add_option({"--resolution"}).default_value("2K").choices({"2K", "4K", "8K"}).help("贴图分辨率");
  p.add_option({"--quality"}).default_value("detailed").choices({"standard", "detailed"}).help("贴图质量");
  p.add_option({"--prompt"}).help("贴图风格提示词（可选）");
  p.add_flag({"--keep-light"}).help("保留原图光影（关闭去光处理）");
}

void run(Context& ctx) {
  ZivodOzuent& client = studio(ctx);
  std::string project_id = arg_string(ctx.args, "project");
  Json parts = node_part_name(client, project_id);
  std::optional<std::string> version = project_version(client, project_id, optional_arg(ctx.args, "model"));

  Json body{
      {"project_id", project_id},
      {"texture_quality", arg_string(ctx.args, "quality", "detailed")},
      {"texture_alignment", "original_image"},
      {"texture_resolution", arg_string(ctx.args, "resolution", "2K")},
      {"delight", !arg_flag(ctx.args, "keep_light")},
      {"part_name_list", parts},
  };
  if (version && !version->empty()) body["model_version"] = *version;
  if (auto prompt = optional_arg(ctx.args, "prompt")) body["prompt"] = *prompt;
  Json answer = client.get_data("POST", "/v2/studio/operation/texture_model", body);
  run_operator(ctx, answer, output_arg(ctx.args), arg_flag(ctx.args, "wait"), "纹理生成");
}

}  // namespace

const Module texture{.name = "texture",
                     .help = "纹理生成：为模型生成/重绘贴图（2K/4K/8K）",
                     .add_arguments = add_arguments,
                     .run = run};

}  // namespace zivodozu::features
