// Writes the input model of bench/optimize.sh: one textured, curved grid
// mesh of the given number of triangles.
//
//   model_gen_bench <out.glb> [triangles] [texture edge]
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "gltf_fixtures.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: model_gen_bench <out.glb> [triangles] [texture edge]\n";
    return 2;
  }
  try {
    std::size_t triangles = argc > 2 ? std::stoul(argv[2]) : 1000000;
    auto edge = static_cast<std::uint32_t>(argc > 3 ? std::stoul(argv[3]) : 2048);
    testsupport::gltf::ModelBuilder builder;
    int texture = builder.add_png_texture(edge, edge);
    int material = builder.add_material("surface", texture);
    builder.add_grid_mesh("terrain", triangles, {.normals = true, .uvs = true, .material = material});
    builder.write_glb(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "model_gen_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
