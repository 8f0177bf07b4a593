/*
 * Lists every command module in one fixed order and hands the list out by reference. The vector is
 * a function-local static, so it is built on the first call and every caller then shares that same
 * instance. Each entry points at a Module defined in its own feature file.
 */
#include "features/modules.hpp"

namespace zivodozu::features {

const std::vector<const Module*>& MODULES() {
  static const std::vector<const Module*> modules = {
      &account_mgmt,
      &serve,
      &account,
      &assets,
      &text_to_3d,
      &image_gen,
      &image_assets,
      &image_multiview,
      &image_to_3d,
      &import_model,
      &mesh_edit,
      &multiview,
      &batch,
      &cancel,
      &remesh,
      &rigging,
      &animate,
      &motion,
      &segmentation,
      &stylize,
      &texture,
      &texture_upscale,
      &pbr,
      &uv,
      &fill_parts,
      &export_model,
      &download,
      &inspect_model,
      &optimize_model,
      &preview,
      &task,
      &project,
      &rename,
      &config_cmd,
      &update,
      &mcp,
  };
  return modules;
}

}  // namespace zivodozu::features
