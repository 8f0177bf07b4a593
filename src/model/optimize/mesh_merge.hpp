// Joining a scene's static parts into a few large meshes.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

#include <cstddef>

namespace zivodozu::model {

// Joins the triangle primitives that share a material and an attribute
// layout, across the meshes of the scene's static nodes (no skin, morph
// weights or animation at or above them, each mesh shown by that node
// alone), into one primitive each, node transforms applied, in a new mesh
// on a new root node named "merged". Every node stays, with its name and
// place; those whose mesh was joined whole lose their mesh. A primitive
// that no primitive of another mesh shares with stays where it is. Returns the primitives
// joined (0: the model is as it was).
std::size_t merge_meshes(Model& model);

}  // namespace zivodozu::model
