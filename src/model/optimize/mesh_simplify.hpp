// Weld and simplify: identical vertices merged, then each welded triangle
// list reduced by the mesh simplifier library, loaded on first use.
// Positions are x, y, z floats per vertex.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"
#include "model/gltf/mesh_geometry.hpp"
#include "model/optimize/mesh_parts.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace zivodozu::model {

// The simplifier library's call, loaded on first use: `count` indices into
// `vertices` positions reduced toward `target` indices within `limit` (error
// relative to the extent of all `vertices`). `destination` holds `count`
// indices. Returns the indices kept; the error reached goes to `error` when
// given.
std::size_t simplify_list(std::uint32_t* destination, const std::uint32_t* indices, std::size_t count, const float* xyz,
                          std::size_t vertices, std::size_t target, float limit, float* error = nullptr);

// The library's coarser call, which merges the vertices of grid cells and
// so reaches targets that shapes the call above must keep (corners of hard
// edges, many seams) stop; same arguments. `destination` holds `count`
// indices.
std::size_t simplify_list_coarsely(std::uint32_t* destination, const std::uint32_t* indices, std::size_t count,
                                   const float* xyz, std::size_t vertices, std::size_t target, float limit,
                                   float* error);

// Numbers the distinct positions among `vertices`: equal numbers for
// equal positions.
IndexList position_classes(const float* xyz, std::size_t vertices);

// One triangle primitive after welding, ready to be simplified any number
// of times (one per output file).
struct WeldedPrimitive {
  std::size_t mesh = 0, primitive = 0;
  std::vector<std::pair<std::size_t, std::size_t>> copies;  // mesh and primitive of others with the same geometry
  Geometry geometry;
  std::vector<float> positions;  // x, y, z per welded vertex, when POSITION holds other than plain floats
  TriangleParts parts;           // how a large list is cut to be simplified in parts
};

// Welds identical vertices of every triangle primitive (strips and fans
// become lists). Other modes are left out. Each mesh is read once however
// many nodes use it, and each geometry once however many primitives hold it.
std::vector<WeldedPrimitive> weld_meshes(const Model& model);

// Triangles over all simplified primitives: those aimed at, those kept, and
// how many primitives the error limit stopped more than a tenth above their
// aim (their regular result kept, see simplify_triangles).
struct SimplifyTally {
  std::size_t target = 0, kept = 0, missed = 0;
};

// Simplifies each welded primitive toward `ratio` of its indices within
// `error` and stores the result in `model` in place of the primitive's data.
SimplifyTally simplify_welded(Model& model, const std::vector<WeldedPrimitive>& welded, double ratio, double error);

// Both steps in one.
SimplifyTally simplify_meshes(Model& model, double ratio, double error);

}  // namespace zivodozu::model
