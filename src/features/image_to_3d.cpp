// image: a 3D model from one picture.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  p.add_option({"-i", "--image"}).path().required().help("本地图片路径 (png/jpg/webp)");
  add_generation_options(p);
  add_wait_options(p, "生成完成后保存的 .glb 路径");
}

void run(Context& ctx) {
  std::string path = arg_string(ctx.args, "image");
  ctx.out.line("📤 上传并审核图片: " + path);
  Json image = studio(ctx).upload_image(path);
  submit_generation(ctx, ctx.args, "/v2/studio/operation/image_to_model", "image", image);
}

}  // namespace

const Module image_to_3d{
    .name = "image", .help = "单张图片生成 3D 模型（图生 3D）", .add_arguments = add_arguments, .run = run};

}  // namespace zivodozu::features
