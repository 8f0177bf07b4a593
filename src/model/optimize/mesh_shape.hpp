// What the coarse simplifier would break, and how far a simplified list's
// facets turn away from the surface it came from. Positions are x, y, z
// floats per vertex.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

#include <cstddef>

namespace zivodozu::model {

// Whether the coarser call would break what the list shows: two vertices
// at one position (texture seams, split normals, colour borders) or creases
// of 60 degrees and more on more than a hundredth of its edges.
bool has_hard_features(const float* xyz, std::size_t vertices, const IndexList& indices);

// How far the facets of `result` turn from the surface of `input` (both
// lists into the same vertices): the angle in degrees between each facet's
// normal and the input's smoothed normals at its corners, averaged over the
// facets weighted by area. A facet turned inside out counts up to 180.
double normal_deviation(const float* xyz, std::size_t vertices, const IndexList& input, const IndexList& result);

}  // namespace zivodozu::model
