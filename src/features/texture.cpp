// texture: generates (or repaints) the model's texture maps.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// resolution and quality default to 2K and detailed, and choices limits them to the listed values.
// prompt is optional.
struct Options : OperatorOptions {
  std::string resolution = "2K";
  std::string quality = "detailed";
  std::optional<std::string> prompt;
  bool keep_light = false;
};

void declare(Binder<Options>& b) {
  declare_operator(b, "贴图后的模型保存到该路径（可选）");
  b.option({"--resolution"}, &Options::resolution).choices({"2K", "4K", "8K"}).help("贴图分辨率");
  b.option({"--quality"}, &Options::quality).choices({"standard", "detailed"}).help("贴图质量");
  b.option({"--prompt"}, &Options::prompt).help("贴图风格提示词（可选）");
  b.option({"--keep-light"}, &Options::keep_light).help("保留原图光影（关闭去光处理）");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  const std::string& project_id = o.project;
  // The part list always comes from node_part_name, since this command has no --part option.
  Json parts = node_part_name(client, project_id);
  std::optional<std::string> version = project_version(client, project_id, given(o.model));

  // texture_alignment is fixed to original_image. delight is the negation of --keep-light, so it
  // is true by default.
  Json body{
      {"project_id", project_id},
      {"texture_quality", o.quality},
      {"texture_alignment", "original_image"},
      {"texture_resolution", o.resolution},
      {"delight", !o.keep_light},
      {"part_name_list", parts},
  };
  // model_version is added only when it is non-empty, and prompt only when --prompt was given.
  if (version && !version->empty()) body["model_version"] = *version;
  if (auto prompt = given(o.prompt)) body["prompt"] = *prompt;
  Json answer = client.get_data("POST", "/v2/studio/operation/texture_model", body);
  // run_operator receives the studio's answer together with the output path and the wait flag.
  run_operator(ctx, answer, o.output_path(), o.wait, "纹理生成");
}

}  // namespace

const Module texture{.name = "texture",
                     .help = "纹理生成：为模型生成/重绘贴图（2K/4K/8K）",
                     .build = command<declare, run>};

}  // namespace zivodozu::features
