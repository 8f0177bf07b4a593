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

}  // namespace testsupport
