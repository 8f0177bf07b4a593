// cancel: asks the studio to stop a running operation.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// The studio's own names of the operations it can cancel. Reference images
// and text-to-motion have none, so those tasks cannot be cancelled here.
constexpr const char* OPERATION_TYPES[] = {
    "text_to_model",    "image_to_model",      "multiview_to_model", "ai_segmentation", "ai_completion",
    "mesh_fill",        "modification",        "skeleton_adjustment", "texture_generation", "pre_rig_check",
    "rigging",          "retarget",            "stylize",            "export",          "retexture",
    "apply_texture",    "pbr",                 "remesh",             "texture_upscaler", "image_edit_to_model",
};

struct Options {
  std::string operator_id;
  std::string type;
  std::string scene = "workspace";
};

void declare(Binder<Options>& b) {
  b.option({"--operator"}, &Options::operator_id).required().help("要取消的 operator_id");
  b.option({"--type"}, &Options::type).required().choices(OPERATION_TYPES).help("要取消的任务类型");
  b.option({"--scene"}, &Options::scene).choices({"workspace", "assets"}).help("场景（默认 workspace）");
}

void run(Context& ctx, const Options& o) {
  const std::string& operator_id = o.operator_id;
  Json body{{"operator_id", operator_id}, {"scene", o.scene}, {"operation_type", o.type}};
  Json answer = studio(ctx).get_data("POST", "/v2/studio/operation/cancel", body);
  Json result = json_text::is_empty(answer) ? Json{{"operator_id", operator_id}, {"cancelled", true}} : answer;
  ctx.out.data(result, [&] { ctx.out.line("✅ 已取消: " + operator_id); });
}

}  // namespace

const Module cancel{.name = "cancel",
                    .help = "取消正在运行的任务（需指定操作类型）",
                    .build = command<declare, run>};

}  // namespace zivodozu::features
