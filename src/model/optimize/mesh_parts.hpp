// Simplification of one welded triangle list, whole or in parts on several
// threads. Positions are x, y, z floats per vertex.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

#include <cstddef>
#include <vector>

namespace zivodozu::model {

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
