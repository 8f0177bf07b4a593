// Prints how far an optimised model's surface lies from its input's, both
// ways, relative to the input's bounding-box diagonal: "{worst} {mean}".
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
    testsupport::SurfaceDistance d =
        testsupport::surface_distance(testsupport::model_surface(argv[1]), testsupport::model_surface(argv[2]));
    std::printf("%.5f %.6f\n", d.worst, d.mean);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
