// segment: splits the model into semantic parts.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// The segmentation model's own version. The studio fails the operation
// with a server error when it gets the project's version instead, so -m
// here is sent as typed and never goes through the alias table.
constexpr const char* SEGMENTATION_MODEL_VERSION = "v2.0-20240618";

struct Options : OperatorOptions {
  std::string granularity = "balanced";
};

void declare(Binder<Options>& b) {
  declare_operator(b, "分割结果保存到该路径（可选）");
  b.option({"--granularity"}, &Options::granularity).help("分割粒度（默认 balanced）");
}

void run(Context& ctx, const Options& o) {
  std::string model = o.model.value_or("");
  Json body{
      {"project_id", o.project},
      {"model_version", model.empty() ? SEGMENTATION_MODEL_VERSION : model},
      {"segmentation_granularity", o.granularity},
  };
  Json answer = studio(ctx).get_data("POST", "/v2/studio/operation/ai_segmentation", body);
  run_operator(ctx, answer, o.output_path(), o.wait, "智能分割");
}

}  // namespace

const Module segmentation{.name = "segment",
                          .help = "智能分割：把模型拆成可编辑的语义部件",
                          .build = command<declare, run>};

}  // namespace zivodozu::features
