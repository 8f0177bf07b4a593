// upscale: raises the resolution of the model's existing textures.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

struct Options : OperatorOptions {
  std::string quality = "detailed";
};

void declare(Binder<Options>& b) {
  declare_operator(b, "放大后的模型保存到该路径（可选）");
  b.option({"--quality"}, &Options::quality).help("贴图质量（默认 detailed）");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  const std::string& project_id = o.project;
  std::string version = required_version(client, project_id, given(o.model));
  // No resolution field: the studio fails the operation when one is sent.
  Json body{
      {"project_id", project_id},
      {"model_version", version},
      {"texture_quality", o.quality},
  };
  Json answer = client.get_data("POST", "/v2/studio/operation/texture_upscaler", body);
  run_operator(ctx, answer, o.output_path(), o.wait, "纹理放大");
}

}  // namespace

const Module texture_upscale{.name = "upscale",
                             .help = "纹理放大：提升贴图分辨率",
                             .build = command<declare, run>};

}  // namespace zivodozu::features
