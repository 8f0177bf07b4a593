// Simplification of one welded triangle list, whole or in parts on several
// threads. Positions are x, y, z floats per vertex.
#pragma once

#include "model/gltf/gltf_model.hpp"

#include <cstdint>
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

// Whether the coarser call would break what the list shows: two vertices
// at one position (texture seams, split normals, colour borders) or creases
// of 60 degrees and more on more than a hundredth of its edges.
bool has_hard_features(const float* xyz, std::size_t vertices, const IndexList& indices);

// How far the facets of `result` turn from the surface of `input` (both
// lists into the same vertices): the angle in degrees between each facet's
// normal and the input's smoothed normals at its corners, averaged over the
// facets weighted by area. A facet turned inside out counts up to 180.
double normal_deviation(const float* xyz, std::size_t vertices, const IndexList& input, const IndexList& result);

// Triangle lists from this size on are simplified in parts.
constexpr std::size_t PART_MIN_TRIANGLES = 100000;
constexpr std::size_t PARTS = 4;

// A triangle list cut into spatial parts, worked out once per list.
struct TriangleParts {
  std::size_t count = 1;
  ByteBuffer of_triangle;                 // each triangle's part
  std::vector<std::size_t> triangles;     // per part
  std::vector<bool> on_cut;               // per vertex: its position is used by more than one part
  std::vector<bool> shared;               // per vertex, or empty: its position is used by another primitive
                                          // of the mesh, so it stays where it is in every pass
  float low[3] = {0, 0, 0}, high[3] = {0, 0, 0};  // extent of all positions
};

// Cuts the list by repeated halving at the median along the longest side
// into `parts` (rounded down to a power of two, at most 128). One part
// (nothing cut) below two triangles a part; the extent is found either way.
TriangleParts cut_into_parts(const float* xyz, std::size_t vertices, const IndexList& indices, std::size_t parts);

// The simplified triangle list, in the same vertex numbering; empty when
// nothing remains. `target` and `limit` as for simplify_list. With several
// parts, each part is simplified on its own with the vertices on its cuts
// held in place, so that the parts still meet; a last pass over the joined
// parts then thins the band the held vertices left dense. Vertices marked
// `shared` are held throughout, so that borders between primitives stay
// closed. When the target was missed by more than a tenth, nothing is
// shared and the list has no hard features, the coarser call gets its turn on the
// input and wins if it keeps fewer triangles within the same limit and its
// facets turn little further from the input's than the regular result's.
IndexList simplify_triangles(const float* xyz, std::size_t vertices, const IndexList& indices,
                             const TriangleParts& parts, std::size_t target, float limit);

}  // namespace zivodozu::model
