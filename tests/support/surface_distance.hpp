// How far apart two triangle surfaces lie: points sampled on each surface
// (its vertices, edge midpoints and triangle centres), each one's nearest
// point on the other surface, both ways.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

struct Surface {
  std::vector<float> xyz;               // x, y, z per vertex
  std::vector<std::uint32_t> indices;   // three per triangle
};

struct SurfaceDistance {
  double worst = 0;  // the largest distance of any sample
  double mean = 0;   // over all samples of both surfaces
};

// Distances relative to the diagonal of `a`'s bounding box. `b` may use its
// own vertex list or share `a`'s.
SurfaceDistance surface_distance(const Surface& a, const Surface& b);

// How far the facets of `output` turn from `input`'s: for each facet, the
// angle in degrees between its normal and that of the input's triangle
// nearest to its centre; the median over the facets weighted by area. A
// facet turned inside out counts up to 180.
double median_normal_deviation(const Surface& input, const Surface& output);

// The length of the edges one triangle alone uses, by position: the open
// border, with any crack between parts that drifted apart.
double open_edge_length(const Surface& s);

}  // namespace testsupport
