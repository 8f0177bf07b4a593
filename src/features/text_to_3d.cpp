// text: a 3D model from a text prompt.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// The one Options value serves as both the generation options and the wait options when it is
// passed to submit_generation.
struct Options : GenerationOptions, WaitOptions {
  std::string prompt;
};

void declare(Binder<Options>& b) {
  b.option({"-p", "--prompt"}, &Options::prompt).required().help("模型描述提示词（英文效果更佳）");
  declare_generation(b);
  declare_wait(b, "生成完成后保存的 .glb 路径");
}

void run(Context& ctx, const Options& o) {
  // The prompt goes into the request body under the field name "prompt", posted to the
  // text_to_model endpoint.
  submit_generation(ctx, o, o, "/v2/studio/operation/text_to_model", "prompt", o.prompt);
}

}  // namespace

const Module text_to_3d{.name = "text", .help = "文本生成 3D 模型（文生 3D）", .build = command<declare, run>};

}  // namespace zivodozu::features
