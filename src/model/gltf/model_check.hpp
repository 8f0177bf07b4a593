// What breaks in an engine, found by decoding the geometry the way the
// native engine reads it: faces wound against their normals, closed meshes
// facing inwards, open and non-manifold edges, degenerate faces, a model lying on its back (Z up),
// textures of awkward sizes. The inspection report itself decodes nothing;
// this is its optional addition.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <string>
#include <vector>

namespace zivodozu::model {

inline constexpr int MAX_TEXTURE_EDGE = 4096;
inline constexpr std::size_t CHECK_MESH_LINES = 20;

// The check of a local model file, as one JSON object. Refuses what
// load_model refuses, within the same memory budget.
Json check_model(const std::string& file);

// Human lines of one check, in print order.
std::vector<std::string> check_lines(const Json& check);

}  // namespace zivodozu::model
