// The stages of the native engine, each editing a loaded model in place.
#pragma once

#include "model/gltf_model.hpp"

#include <string>
#include <vector>

namespace zivodozu::model {

// Welds identical vertices of every triangle primitive and simplifies it
// toward `ratio` of its indices within `error`; strips and fans become
// lists. Other modes are left alone. Each mesh is handled once however many
// nodes use it.
void simplify_meshes(Model& model, double ratio, double error);

// Shrinks PNG and JPEG images with an edge above `limit` to fit it, keeping
// aspect ratio and format; appends a warning for each image of another format.
void resize_textures(Model& model, std::int64_t limit, std::vector<std::string>& warnings);

// Compresses every indexed or unindexed triangle-list primitive with Draco
// (KHR_draco_mesh_compression).
void compress_meshes(Model& model);

}  // namespace zivodozu::model
