#include "features/tool_notes.hpp"

namespace zivodozu::features {

const std::vector<ToolNote>& TOOL_NOTES() {
  static const std::vector<ToolNote> notes = {
      {"account_add", "Add account", Effect::LocalWrites, "Stores a studio account from a browser cookie (cookie or cookie_file). Free."},
      {"account_list", "List accounts", Effect::LocalReads, "Lists stored accounts and which one is active. Free."},
      {"account_use", "Switch account", Effect::LocalWrites, "Makes a stored account the active one. Free."},
      {"account_remove", "Remove account", Effect::Removes, "Deletes a stored account from this machine. Free."},
      {"account_show", "Show account", Effect::LocalReads, "Shows one stored account (token expiry, email). Free."},
      {"assets", "List assets", Effect::Reads, "Lists the account's models or images in the studio. Free."},
      {"balance", "Credit balance", Effect::Reads, "Credits left and membership. Free; call before paid tools."},
      {"whoami", "Who am I", Effect::Reads, "Current identity and token expiry. Free."},
      {"quota", "Free quota", Effect::Reads, "Free trial / privilege quota left. Free."},
      {"text", "Text to 3D", Effect::Spends, "Generates a 3D model from a prompt. Costs credits.", true},
      {"img", "Text to image", Effect::Spends, "Generates reference images from text, saved as PNG. Costs credits. Next: image or imgmv."},
      {"imgs", "List images", Effect::Reads, "Lists reference images generated before. Free."},
      {"imgmv", "Image to 4 views", Effect::Spends, "Makes 4 consistent views of one picture. Costs credits. Next: multiview."},
      {"image", "Image to 3D", Effect::Spends, "Generates a 3D model from one picture. Costs credits.", true},
      {"import", "Import model", Effect::Changes, "Uploads a local model as a new studio project for the operators below.", true},
      {"edit", "Edit mesh in box", Effect::Spends, "Re-topologises a smart-mesh model inside a box. Costs credits.", true},
      {"multiview", "4 views to 3D", Effect::Spends, "Generates a 3D model from front/left/right/back pictures. Costs credits.", true},
      {"batch", "Images to 3D (batch)", Effect::Spends, "One 3D generation per picture. Costs credits per picture.", true},
      {"cancel", "Cancel task", Effect::Removes, "Stops a running studio operation. Free."},
      {"remesh", "Remesh", Effect::Spends, "Rebuilds a project's mesh as clean quads/triangles. Costs credits.", true},
      {"rig", "Auto rig", Effect::Spends, "Adds a skeleton to a project's model. Costs credits. Next: animate, motion.", true},
      {"animate", "Animate preset", Effect::Spends, "Applies a motion preset to a rigged model. Costs credits.", true},
      {"motion", "Text to motion", Effect::Spends, "Generates an animation from a sentence. Costs credits.", true},
      {"segment", "Segment parts", Effect::Spends, "Splits a model into semantic parts. Costs credits. Next: fill.", true},
      {"stylize", "Stylize", Effect::Spends, "Turns a model into a style (clay, ...). Costs credits.", true},
      {"texture", "Texture", Effect::Spends, "Generates or repaints textures. Costs credits.", true},
      {"upscale", "Upscale texture", Effect::Spends, "Raises texture resolution. Costs credits.", true},
      {"pbr", "PBR maps", Effect::Spends, "Generates metalness/roughness/normal maps. Costs credits.", true},
      {"uv", "Smart UV", Effect::Spends, "Unfolds UVs of a low-poly model. Costs credits.", true},
      {"fill", "Fill parts", Effect::Spends, "Completes split part meshes. Costs credits.", true},
      {"export", "Export format", Effect::Changes, "Converts a project to glb/fbx/obj/stl/usdz/3mf; with wait: true saves it.", true},
      {"download", "Download result", Effect::LocalWrites, "Saves an operator's file through a signed link. Free.", true},
      {"inspect", "Inspect model", Effect::LocalReads, "Local GLB/glTF report: triangles, size, bones, animations, warnings. Free, instant."},
      {"optimize", "Optimize model", Effect::LocalWrites, "Local decimation, texture limits, Draco, LODs into a new file. Free.", true},
      {"preview", "Preview image", Effect::LocalWrites, "Renders local models to a PNG and returns the picture. Free.", true},
      {"task_status", "Task status", Effect::Reads, "One task's status and percent. Free."},
      {"task_wait", "Wait for task", Effect::Reads, "Waits for a task (resume after any interruption) and can save the model. Free. "
                                                   "With timeout, returns the status when time runs out.", true},
      {"project", "Project detail", Effect::Reads, "A project's model link, previews and operator states. Free."},
      {"rename", "Rename project", Effect::Changes, "Renames a studio project. Free."},
      {"config_show", "Show settings", Effect::LocalReads, "Shows the API base and device id. Free."},
      {"config_set", "Change settings", Effect::LocalWrites, "Changes the API base or device id. Free."},
  };
  return notes;
}

}  // namespace zivodozu::features
