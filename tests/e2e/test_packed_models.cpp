// Files from a mesh packer (quantised attributes, texture transforms,
// meshopt-compressed buffer views, fallback buffers) read by every local
// command as viewers read them.
#include "e2e.hpp"
#include "gltf_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstring>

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
  // Each option packs the same source into packed.glb, replacing the previous round's file. The
  // empty string adds no argument, so the packer runs with its defaults.
  for (const char* option : {"-noq", "", "-c", "-cc", "-cf"}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args{"-i", (box.home / "panel.glb").string(), "-o", (box.home / "packed.glb").string()};
    if (*option) args.push_back(option);
    auto packed = testsupport::run_process(packer.string(), args);
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;

    // --check adds the geometry counts under "check"; all 3000 triangles must survive every
    // packing, with none flipped or degenerate and no warnings.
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
    // The target is 1000 faces; anything up to 1100, ten percent above it, passes.
    EXPECT_LE(result["after_triangles"].get<int>(), 1100);
    auto after = box.run({"--json", "inspect", "out.glb"}, {.cwd = box.home.path()});
    Json out = parse_json(after.out);
    // Whichever option packed the input, the optimised output must not list the meshopt extension.
    for (const Json& name : out["extensions"]) EXPECT_NE(name, "EXT_meshopt_compression");
    EXPECT_EQ(out["warnings"].size(), 0u) << out["warnings"];
  }
}

// Compressed views that claim what their data does not hold are refused
// with the view named, before anything is decoded past the model's limit.
TEST(PackedModels, BrokenCompressedViewsAreRefused) {
  const fs::path packer = "/usr/bin/gltfpack";
  ASSERT_TRUE(fs::exists(packer)) << "run scripts/setup --test first";
  Sandbox box;
  ModelBuilder b;
  b.add_grid_mesh("panel", 3000, {.normals = true});
  b.write_glb(box.home / "panel.glb");
  auto packed = testsupport::run_process(
      packer.string(), {"-i", (box.home / "panel.glb").string(), "-o", (box.home / "packed.glb").string(), "-c"});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  std::string good = testsupport::read_text(box.home / "packed.glb");
  std::uint32_t json_length = 0;
  // A GLB file has a 12-byte header. The JSON chunk's length is the little-endian uint32 at byte
  // 12, and its data starts at byte 20. memcpy reads those bytes in host order.
  std::memcpy(&json_length, good.data() + 12, 4);
  Json doc = Json::parse(good.substr(20, json_length));
  // The BIN chunk's data starts after the JSON data and its own 8-byte length-and-type header.
  // Taking the rest of the file keeps the compressed bytes the same in every case.
  std::string bin = good.substr(20 + json_length + 8);
  std::size_t view = 0;
  while (!doc["bufferViews"][view].contains("extensions")) ++view;
  struct Case {
    const char* name;
    const char* key;
    Json value;
    std::string message;
  };
  std::string where = "bufferViews[" + std::to_string(view) + "].extensions.EXT_meshopt_compression: ";
  const Case cases[] = {
      {"past its buffer", "byteOffset", 1 << 24, where + "压缩数据超出 buffers[0] 的范围"},
      {"no such mode", "mode", "SPLINES", where + "mode 无效"},
      {"more than the limit", "count", std::uint64_t(1) << 32, where + "解码后的数据超出本模型的处理上限 "},
      {"bytes that do not decode", "byteLength", 3, where + "meshopt 压缩数据无法解码"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json edited = doc;
    // Each case edits one key of the extension on a fresh copy of the document, so no case sees
    // another's edit. For example, byteOffset 1 << 24 = 16,777,216 points past the buffer, and
    // count 1 << 32 = 4,294,967,296 asks for more than the limit.
    edited["bufferViews"][view]["extensions"]["EXT_meshopt_compression"][c.key] = c.value;
    std::string text = edited.dump();
    while (text.size() % 4) text += ' ';
    testsupport::write_text(box.home / "bad.glb", testsupport::gltf::glb_container(
                                                      {{testsupport::gltf::CHUNK_JSON, text}, {testsupport::gltf::CHUNK_BIN, bin}}));
    auto r = box.run({"preview", "bad.glb", "--size", "16"}, {.cwd = box.home.path()});
    EXPECT_EQ(r.status, 1);
    // rfind at position 0 is a prefix test: stderr must begin with the mark and the message that
    // names the view.
    EXPECT_EQ(r.err.rfind("❌ " + c.message, 0), 0u) << r.err;
  }
}
