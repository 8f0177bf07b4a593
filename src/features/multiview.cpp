// multiview: a 3D model from four views of one object.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"
#include "studio/versions.hpp"

namespace zivodozu::features {
namespace {

const char* const VIEWS[] = {"front", "left", "right", "back"};

void add_arguments(argparse::Parser& p) {
  p.add_option({"--front"}).path().required().help("前视图本地图片");
  p.add_option({"--left"}).path().required().help("左视图本地图片");
  p.add_option({"--right"}).path().required().help("右视图本地图片");
  p.add_option({"--back"}).path().required().help("后视图本地图片");
  add_generation_options(p);
  add_wait_options(p, "生成完成后保存的 .glb 路径");
}

void run(Context& ctx) {
  // Four consistent views suit the smart-mesh models best, so that mode is
  // the default here; a chosen model alone keeps its own mode.
  Json args = ctx.args;
  bool model_given = !json_text::is_empty(arg_value(args, "model"));
  if (!arg_flag(args, "smart_mesh") && !model_given) args["smart_mesh"] = true;
  if (!model_given) args["model"] = versions::SMART_MESH_DEFAULT;

  Json images = Json::array();
  for (const char* view : VIEWS) {
    std::string path = arg_string(args, view);
    ctx.out.line(std::string("📤 上传 ") + view + " 视图: " + path);
    images.push_back(studio(ctx).upload_image(path));
  }
  submit_generation(ctx, args, "/v2/studio/operation/multiview_to_model", "image", images);
}

}  // namespace

const Module multiview{.name = "multiview",
                       .help = "多视角图片生成 3D 模型（前/左/右/后，必须 4 张）",
                       .add_arguments = add_arguments,
                       .run = run};

}  // namespace zivodozu::features
