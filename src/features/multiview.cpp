// multiview: a 3D model from four views of one object.
#include "features/common.hpp"
#include "features/modules.hpp"
#include "studio/versions.hpp"

namespace zivodozu::features {
namespace {

struct Options : GenerationOptions, WaitOptions {
  std::string front, left, right, back;
};

void declare(Binder<Options>& b) {
  b.option({"--front"}, &Options::front).path().required().help("前视图本地图片");
  b.option({"--left"}, &Options::left).path().required().help("左视图本地图片");
  b.option({"--right"}, &Options::right).path().required().help("右视图本地图片");
  b.option({"--back"}, &Options::back).path().required().help("后视图本地图片");
  declare_generation(b);
  declare_wait(b, "生成完成后保存的 .glb 路径");
}

void run(Context& ctx, const Options& o) {
  // Four consistent views suit the smart-mesh models best, so that mode is
  // the default here; a chosen model alone keeps its own mode.
  GenerationOptions generation = o;
  if (!given(o.model)) {
    generation.smart_mesh = true;
    generation.model = versions::SMART_MESH_DEFAULT;
  }

  const std::pair<const char*, const std::string*> views[] = {
      {"front", &o.front}, {"left", &o.left}, {"right", &o.right}, {"back", &o.back}};
  Json images = Json::array();
  for (const auto& [view, path] : views) {
    ctx.out.line(std::string("📤 上传 ") + view + " 视图: " + *path);
    images.push_back(studio(ctx).upload_image(*path));
  }
  submit_generation(ctx, generation, o, "/v2/studio/operation/multiview_to_model", "image", images);
}

}  // namespace

const Module multiview{.name = "multiview",
                       .help = "多视角图片生成 3D 模型（前/左/右/后，必须 4 张）",
                       .build = command<declare, run>};

}  // namespace zivodozu::features
