// Draco compression of triangle-list primitives.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

namespace zivodozu::model {

// Compresses every indexed or unindexed triangle-list primitive with Draco
// (KHR_draco_mesh_compression).
void compress_meshes(Model& model);

}  // namespace zivodozu::model
