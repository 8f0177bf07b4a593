// Files from a mesh packer (quantised attributes, texture transforms,
// meshopt-compressed buffer views, fallback buffers) read by every local
// command as viewers read them.
#include "e2e.hpp"
#include "gltf_fixtures.hpp"

#include <gtest/gtest.h>

using e2e::parse_json;
using e2e::Sandbox;
using testsupport::gltf::ModelBuilder;
using Json = testsupport::gltf::Json;
namespace fs = std::filesystem;

TEST(PackedModels, AreCheckedPreviewedAndOptimisedNatively) {
  const fs::path packer = "/usr/bin/gltfpack";
  ASSERT_TRUE(fs::exists(packer)) << "run scripts/setup --test first";
  Sandbox box;
  ModelBuilder b;
  int tex = b.add_png_texture(16, 16);
  b.add_grid_mesh("panel", 3000, {.normals = true, .uvs = true, .material = b.add_material("paint", tex)});
  b.write_glb(box.home / "panel.glb");
  for (const char* option : {"-noq", "", "-c", "-cc", "-cf"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args{"-i", (box.home / "panel.glb").string(), "-o", (box.home / "packed.glb").string()};
    if (*option) args.push_back(option);
    auto packed = testsupport::run_process(packer.string(), args);
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;

    auto inspected = box.run({"--json", "inspect", "--check", "packed.glb"}, {.cwd = box.home.path()});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    Json report = parse_json(inspected.out);
    EXPECT_EQ(report["triangles"], 3000);
    EXPECT_EQ(report["check"]["triangles"], 3000);
    EXPECT_EQ(report["check"]["flipped_triangles"], 0);
    EXPECT_EQ(report["check"]["degenerate_triangles"], 0);
    EXPECT_EQ(report["warnings"].size(), 0u) << report["warnings"];

    auto preview = box.run({"preview", "packed.glb", "--size", "32"}, {.cwd = box.home.path()});
    EXPECT_EQ(preview.status, 0) << preview.err;

    auto optimized = box.run({"--json", "optimize", "packed.glb", "--engine", "native", "--faces", "1000", "-o", "out.glb"},
                             {.cwd = box.home.path()});
    ASSERT_EQ(optimized.status, 0) << optimized.err;
    Json result = parse_json(optimized.out);
    EXPECT_LE(result["after_triangles"].get<int>(), 1100);
    auto after = box.run({"--json", "inspect", "out.glb"}, {.cwd = box.home.path()});
    Json out = parse_json(after.out);
    for (const Json& name : out["extensions"]) EXPECT_NE(name, "EXT_meshopt_compression");
    EXPECT_EQ(out["warnings"].size(), 0u) << out["warnings"];
  }
}
