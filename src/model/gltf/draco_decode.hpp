// Draco-compressed primitives read back into plain accessors.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

namespace zivodozu::model {

// Replaces every Draco-compressed primitive (KHR_draco_mesh_compression)
// by plain accessors holding its decoded data; part of loading.
void decode_draco(Model& model);

}  // namespace zivodozu::model
