/*
 * Holds the tables that describe the agent-callable commands: one note per tool, notes on single
 * properties, and properties to keep out of the listing. Each table is a function-local static,
 * built on first use. TOOL_NOTES gathers all three into one static ToolNotes that is returned by
 * reference. The image model list is generated from IMAGE_MODELS, so its text follows that table
 * rather than being typed out here.
 */
#include "features/tool_notes.hpp"

#include "features/image_gen.hpp"

#include <string>

namespace zivodozu::features {

using shell::Effect;
using shell::PropertyNote;
using shell::ToolNote;
using shell::Unlisted;

namespace {

// "Paid" marks the tools that spend credits; the server's instructions say
// that every other tool is free, once instead of on every tool.
const std::vector<ToolNote>& tool_notes() {
  // A subcommand appears as command_action, for example account_add and task_wait. The Effect
  // value separates local reads and writes from studio reads, changes, removals and spending.
  // Every entry whose description says Paid is marked Spends, and no Spends entry lacks it.
  static const std::vector<ToolNote> notes = {
      {"account_add", "添加账号", Effect::LocalWrites, "Store an account from a browser cookie."},
      {"account_list", "账号列表", Effect::LocalReads, "Stored accounts and the active one."},
      {"account_use", "切换账号", Effect::LocalWrites, "Make a stored account the active one."},
      {"account_remove", "删除账号", Effect::Removes, "Delete a stored account."},
      {"account_show", "账号详情", Effect::LocalReads, "One stored account: email, token expiry."},
      {"assets", "资产列表", Effect::Reads, "The account's models or images."},
      {"balance", "积分余额", Effect::Reads, "Credits left and membership."},
      {"whoami", "当前身份", Effect::Reads, "Signed-in identity and token expiry."},
      {"quota", "免费额度", Effect::Reads, "Free trial quota left."},
      {"text", "文生 3D", Effect::Spends, "3D model from a prompt. Paid.", true},
      {"img", "文生图", Effect::Spends, "Reference images from a prompt. Paid. Next: image, imgmv.", true},
      {"imgs", "参考图列表", Effect::Reads, "Reference images made before."},
      {"imgmv", "单图生四视图", Effect::Spends, "4 consistent views of one picture. Paid. Next: multiview.", true},
      {"image", "图生 3D", Effect::Spends, "3D model from one picture. Paid.", true},
      {"import", "导入模型", Effect::Changes, "Upload a local model as a studio project.", true},
      {"edit", "局部重拓扑", Effect::Spends, "Re-topologise a smart-mesh model in a box. Paid.", true},
      {"multiview", "四视图生 3D", Effect::Spends, "3D model from 4 views. Paid.", true},
      {"batch", "批量图生 3D", Effect::Spends, "One 3D model per picture. Paid per picture.", true},
      {"cancel", "取消任务", Effect::Removes, "Stop a running operation."},
      {"remesh", "重拓扑", Effect::Spends, "Rebuild the mesh as clean quads or triangles. Paid.", true},
      {"rig", "自动绑骨", Effect::Spends, "Add a skeleton. Paid. Next: animate, motion.", true},
      {"animate", "预设动画", Effect::Spends, "Apply motion presets to a rigged model. Paid.", true},
      {"motion", "文生动作", Effect::Spends, "Animation from a sentence, for a rigged project. Paid.", true},
      {"segment", "部件分割", Effect::Spends, "Split a model into parts. Paid. Next: fill.", true},
      {"stylize", "风格化", Effect::Spends, "Restyle a model (clay, ...). Paid.", true},
      {"texture", "生成贴图", Effect::Spends, "Generate or repaint textures. Paid.", true},
      {"upscale", "贴图超分", Effect::Spends, "Raise texture resolution. Paid.", true},
      {"pbr", "PBR 贴图", Effect::Spends, "Metalness, roughness and normal maps. Paid.", true},
      {"uv", "智能 UV", Effect::Spends, "Unfold UVs of a low-poly model. Paid.", true},
      {"fill", "部件补全", Effect::Spends, "Complete split part meshes. Paid.", true},
      {"export", "导出格式", Effect::Changes, "Convert a project to another format.", true},
      {"download", "下载结果", Effect::LocalWrites, "Save an operator's result file.", true},
      {"inspect", "模型体检", Effect::LocalReads, "Local GLB/glTF report: triangles, size, bones, warnings."},
      {"optimize", "模型优化", Effect::LocalWrites, "Local decimation, texture limits, Draco, LODs.", true},
      {"preview", "模型预览", Effect::LocalWrites, "Render local models; returns the picture.", true},
      {"task_status", "任务状态", Effect::Reads, "A task's status and percent."},
      {"task_wait", "等待任务", Effect::Reads, "Wait for a task (also after a cut call) and save its model.", true},
      {"project", "项目详情", Effect::Reads, "A project's model link and operator states."},
      {"rename", "重命名项目", Effect::Changes, "Rename a studio project."},
      {"config_show", "查看设置", Effect::LocalReads, "The API base and device id."},
      {"config_set", "修改设置", Effect::LocalWrites, "Change the API base or device id."},
  };
  return notes;
}

// The image models by their aliases, as the table of the image commands
// has them.
const std::string& image_models() {
  // The immediately invoked lambda runs once, on the first call. Later calls return the same
  // string.
  static const std::string text = [] {
    std::string names;
    // The separator is added only once names is non-empty, so aliases x and y give "x, y", and a
    // single alias gives just its name.
    for (const auto& [alias, version] : IMAGE_MODELS) names += (names.empty() ? "" : ", ") + std::string(alias);
    return names;
  }();
  return text;
}

const std::vector<PropertyNote>& property_notes() {
  // Each entry pairs a tool name with one of its properties and a short hint. img and imgmv share
  // the same model alias list, which is built by image_models() the first time this table is
  // built.
  static const std::vector<PropertyNote> notes = {
      {"img", "model", image_models()},
      {"imgmv", "model", image_models()},
      {"account_add", "cookie", "cookie value or whole Cookie header"},
      {"img", "asset", "fetch this asset_id instead of generating"},
      {"edit", "bbox", "x1,y1,z1,x2,y2,z2 in -1..1"},
      {"batch", "images", "comma-separated paths"},
      {"fill", "parts", "comma-separated node names, or all"},
      {"animate", "preset", "idle, walk, run, ...; list: true shows all"},
      {"animate", "animation", "preset:{rig}:{name}"},
      {"motion", "segment", "seconds:description, one per stage"},
      {"optimize", "faces", "target triangles"},
      {"optimize", "ratio", "share of faces kept"},
      {"inspect", "check", "decode geometry for engine checks"},
  };
  return notes;
}

const std::vector<Unlisted>& unlisted_properties() {
  // Each entry pairs a tool name with a property name. The model property is listed for every
  // operator that takes the project's version by default.
  static const std::vector<Unlisted> unlisted = {
      // The project's own model version, which an operator takes unless told.
      {"edit", "model"}, {"remesh", "model"}, {"rig", "model"}, {"animate", "model"}, {"segment", "model"},
      {"stylize", "model"}, {"texture", "model"}, {"upscale", "model"}, {"pbr", "model"}, {"uv", "model"},
      {"fill", "model"}, {"export", "model"},
      // Generation quality already at its best, the studio's de-lighting,
      // quads (smart_mesh gives them), and the rarely moved placement and
      // scene.
      {"", "texture_quality"}, {"", "geometry_quality"}, {"", "no_delight"}, {"", "quad"}, {"import", "matrix"},
      {"cancel", "scene"},
      // Expert and risky knobs of the local tools and of two operators: an
      // agent writes a new file at the default error tolerance.
      {"optimize", "in_place"}, {"optimize", "error"}, {"uv", "generate_only"}, {"import", "no_original_uv"},
  };
  return unlisted;
}

}  // namespace

const shell::ToolNotes& TOOL_NOTES() {
  // This is built once from the three tables, on the first call to TOOL_NOTES. Each of the three
  // is itself built the first time it is called here.
  static const shell::ToolNotes notes{tool_notes(), property_notes(), unlisted_properties()};
  return notes;
}

}  // namespace zivodozu::features
