// The feature modules, and MODULES: their registration order, which is the
// order of the commands in the help.
#pragma once

#include "layers.hpp"

#include "shell/command.hpp"

#include <vector>

namespace zivodozu::features {

// The variable name can differ from the command it registers: image_to_3d is the "image" command
// and image_multiview is "imgmv".
extern const Module account_mgmt;
extern const Module serve;
extern const Module account;
extern const Module assets;
extern const Module text_to_3d;
extern const Module image_gen;
extern const Module image_assets;
extern const Module image_multiview;
extern const Module image_to_3d;
extern const Module import_model;
extern const Module mesh_edit;
extern const Module multiview;
extern const Module batch;
extern const Module cancel;
extern const Module remesh;
extern const Module rigging;
extern const Module animate;
extern const Module motion;
extern const Module segmentation;
extern const Module stylize;
extern const Module texture;
extern const Module texture_upscale;
extern const Module pbr;
extern const Module uv;
extern const Module fill_parts;
extern const Module export_model;
extern const Module download;
extern const Module inspect_model;
extern const Module optimize_model;
extern const Module preview;
extern const Module task;
extern const Module project;
extern const Module rename;
extern const Module config_cmd;
extern const Module update;
extern const Module mcp;

// One shared vector of module pointers, returned by reference; mcp passes it on whole to the
// server.
const std::vector<const Module*>& MODULES();

// Where each command and sub-action lives (files under src/features/, which
// carry their module's name): the first place to look when changing one.
struct CommandFile {
  // Sub-actions follow the command after a space, separated by '|'; an entry with no space, as
  // balance|whoami|quota, names several commands kept in one file.
  const char* command;  // "name", or "name sub|sub" for one with sub-actions
  // A bare file name under src/features/.
  const char* file;
};
// Rows follow the declaration order above; img (image_gen.cpp) and image (image_to_3d.cpp) are
// different commands.
inline constexpr CommandFile COMMAND_FILES[] = {
    {"account add|list|use|remove|show",  "account_mgmt.cpp"},
    {"serve",                             "serve.cpp"},
    {"balance|whoami|quota",              "account.cpp"},
    {"assets",                            "assets.cpp"},
    {"text",                              "text_to_3d.cpp"},
    {"img",                               "image_gen.cpp"},
    {"imgs",                              "image_assets.cpp"},
    {"imgmv",                             "image_multiview.cpp"},
    {"image",                             "image_to_3d.cpp"},
    {"import",                            "import_model.cpp"},
    {"edit",                              "mesh_edit.cpp"},
    {"multiview",                         "multiview.cpp"},
    {"batch",                             "batch.cpp"},
    {"cancel",                            "cancel.cpp"},
    {"remesh",                            "remesh.cpp"},
    {"rig",                               "rigging.cpp"},
    {"animate",                           "animate.cpp"},
    {"motion",                            "motion.cpp"},
    {"segment",                           "segmentation.cpp"},
    {"stylize",                           "stylize.cpp"},
    {"texture",                           "texture.cpp"},
    {"upscale",                           "texture_upscale.cpp"},
    {"pbr",                               "pbr.cpp"},
    {"uv",                                "uv.cpp"},
    {"fill",                              "fill_parts.cpp"},
    {"export",                            "export_model.cpp"},
    {"download",                          "download.cpp"},
    {"inspect",                           "inspect_model.cpp"},
    {"optimize",                          "optimize_model.cpp"},
    {"preview",                           "preview.cpp"},
    {"task status|wait",                  "task.cpp"},
    {"project",                           "project.cpp"},
    {"rename",                            "rename.cpp"},
    {"config show|set",                   "config_cmd.cpp"},
    {"update",                            "update.cpp"},
    {"mcp",                               "mcp.cpp"},
};

}  // namespace zivodozu::features
