// Prints how far an optimised model's surface lies from its input's, both
// ways, relative to the input's bounding-box diagonal, the median angle its
// facets turn from the input's (degrees), and the length of the output's
// open edges (used by one triangle alone, by position; borders between parts
// that drifted apart add to it), in model units:
// "{worst} {mean} {normal deviation} {open edges}".
//
//   surface_distance_bench INPUT OUTPUT
#include <cstdio>
#include <exception>

#include "model_surface.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  try {
    testsupport::Surface input = testsupport::model_surface(argv[1]), output = testsupport::model_surface(argv[2]);
    testsupport::SurfaceDistance d = testsupport::surface_distance(input, output);
    std::printf("%.5f %.6f %.2f %.3f\n", d.worst, d.mean, testsupport::median_normal_deviation(input, output),
                testsupport::open_edge_length(output));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
