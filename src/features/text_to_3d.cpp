// text: a 3D model from a text prompt.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  p.add_option({"-p", "--prompt"}).required().help("模型描述提示词（英文效果更佳）");
  add_generation_options(p);
  add_wait_options(p, "生成完成后保存的 .glb 路径");
}

void run(Context& ctx) {
  submit_generation(ctx, ctx.args, "/v2/studio/operation/text_to_model", "prompt", arg_string(ctx.args, "prompt"));
}

}  // namespace

const Module text_to_3d{
    .name = "text", .help = "文本生成 3D 模型（文生 3D）", .add_arguments = add_arguments, .run = run};

}  // namespace zivodozu::features
