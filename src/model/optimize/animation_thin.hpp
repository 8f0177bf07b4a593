// Thinning animation data.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

#include <cstddef>

namespace zivodozu::model {

// Thins the node animations (translation, rotation and scale tracks,
// LINEAR or STEP, float keys, each sampler used by one channel): drops the
// keys that interpolating between the kept ones reproduces within a small
// tolerance, leaves one key of a track that never changes (and drops the
// channel when that key is the node's own pose), and lets tracks with the
// same key times share one time accessor; rotations are stored as
// normalised 16-bit integers. Returns the keys and channels dropped.
std::size_t thin_animations(Model& model);

}  // namespace zivodozu::model
