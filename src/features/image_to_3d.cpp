// image: a 3D model from one picture.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// Both option groups come from shared bases, which is why run passes o twice to submit_generation,
// once in each role.
struct Options : GenerationOptions, WaitOptions {
  std::string image;
};

void declare(Binder<Options>& b) {
  b.option({"-i", "--image"}, &Options::image).path().required().help("本地图片路径 (png/jpg/webp)");
  declare_generation(b);
  declare_wait(b, "生成完成后保存的 .glb 路径");
}

void run(Context& ctx, const Options& o) {
  ctx.out.line("📤 上传并审核图片: " + o.image);
  Json image = studio(ctx).upload_image(o.image);
  // The uploaded image goes into the body under "image", beside the generation fields.
  submit_generation(ctx, o, o, "/v2/studio/operation/image_to_model", "image", image);
}

}  // namespace

const Module image_to_3d{.name = "image", .help = "单张图片生成 3D 模型（图生 3D）", .build = command<declare, run>};

}  // namespace zivodozu::features
