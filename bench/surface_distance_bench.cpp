// Prints how far an optimised model's surface lies from its input's, both
// ways, relative to the input's bounding-box diagonal, and the length of the
// output's open edges (used by one triangle alone, by position; borders
// between parts that drifted apart add to it), in model units:
// "{worst} {mean} {open edges}".
//
//   surface_distance_bench INPUT OUTPUT
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>

#include "model_surface.hpp"

namespace {

double open_edge_length(const testsupport::Surface& s) {
  using Position = std::array<float, 3>;
  auto at = [&s](std::uint32_t v) { return Position{s.xyz[3 * v], s.xyz[3 * v + 1], s.xyz[3 * v + 2]}; };
  std::map<std::pair<Position, Position>, int> uses;
  for (std::size_t t = 0; t < s.indices.size(); t += 3)
    for (int k = 0; k < 3; ++k) {
      Position a = at(s.indices[t + k]), b = at(s.indices[t + (k + 1) % 3]);
      ++uses[a < b ? std::pair{a, b} : std::pair{b, a}];
    }
  double length = 0;
  for (const auto& [edge, count] : uses)
    if (count == 1)
      length += std::hypot(edge.first[0] - edge.second[0], edge.first[1] - edge.second[1], edge.first[2] - edge.second[2]);
  return length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    testsupport::Surface output = testsupport::model_surface(argv[2]);
    testsupport::SurfaceDistance d = testsupport::surface_distance(testsupport::model_surface(argv[1]), output);
    std::printf("%.5f %.6f %.3f\n", d.worst, d.mean, open_edge_length(output));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
