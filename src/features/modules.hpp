// The feature modules, and MODULES: their registration order, which is the
// order of the commands in the help.
#pragma once

#include "layers.hpp"

#include "app/context.hpp"

#include <vector>

namespace zivodozu::features {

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

const std::vector<const Module*>& MODULES();

}  // namespace zivodozu::features
