// stylize: turns the model into a style such as clay.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// style has no choices list, so any string reaches the studio unchanged.
struct Options : OperatorOptions {
  std::string style = "clay";
};

void declare(Binder<Options>& b) {
  declare_operator(b, "风格化结果保存到该路径（可选）");
  b.option({"--style"}, &Options::style).help("目标风格（默认 clay 黏土风）");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  std::optional<std::string> version = project_version(client, o.project, given(o.model));
  Json body{{"project_id", o.project}, {"style", o.style}};
  // An empty or absent version leaves model_version out of the body.
  if (version && !version->empty()) body["model_version"] = *version;
  Json answer = client.get_data("POST", "/v2/studio/operation/stylize", body);
  run_operator(ctx, answer, o.output_path(), o.wait, "风格化");
}

}  // namespace

const Module stylize{.name = "stylize",
                     .help = "3D 风格化：把已有模型转成某种风格（如 clay 黏土风）",
                     .build = command<declare, run>};

}  // namespace zivodozu::features
