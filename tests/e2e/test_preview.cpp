#include "e2e.hpp"
#include "gltf_fixtures.hpp"
#include "model/image_codec.hpp"

#include <gtest/gtest.h>

#include <functional>

using e2e::parse_json;
using e2e::Sandbox;
using testsupport::write_text;
using testsupport::gltf::ModelBuilder;
using Json = testsupport::gltf::Json;
namespace fs = std::filesystem;

namespace {

std::string textured_glb(std::size_t triangles) {
  ModelBuilder b;
  int tex = b.add_png_texture(8, 8);
  b.add_grid_mesh("panel", triangles, {.normals = true, .uvs = true, .material = b.add_material("paint", tex)});
  return b.glb();
}

zivodozu::model::ImageSize png_size(const fs::path& path) {
  std::string bytes = testsupport::read_text(path);
  EXPECT_EQ(zivodozu::model::image_format(bytes), zivodozu::model::ImageFormat::png);
  return zivodozu::model::image_size(bytes, path.string());
}

}  // namespace

TEST(Preview, OneModelGivesItsPictureBesideItAndTheFiguresInJson) {
  Sandbox box;
  write_text(box.home / "hero.glb", textured_glb(200));
  auto r = box.run({"preview", "hero.glb", "--size", "64", "--json"}, {.cwd = box.home.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  Json out = parse_json(r.out);
  fs::path picture = box.home / "hero_preview.png";
  EXPECT_EQ(out["file"], picture.string());
  EXPECT_EQ(out["width"], 64);
  EXPECT_EQ(out["height"], 64);
  EXPECT_EQ(out["views"], Json::array({"iso"}));
  EXPECT_EQ(out["models"][0]["triangles"], 200);
  EXPECT_EQ(out["models"][0]["cameras"].size(), 1u);
  auto size = png_size(picture);
  EXPECT_EQ(size.width, 64);
  EXPECT_EQ(size.height, 64);

  auto human = box.run({"preview", "hero.glb", "--size", "32", "--view", "top", "-o", "out/top.png"},
                       {.cwd = box.home.path()});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "🖼️  预览已保存: " + (box.home / "out/top.png").string() + " (32×32, top)\n" +
                           "   hero.glb: 200 三角面\n");
}

TEST(Preview, SeveralModelsOnATurntableSheetSideBySideWithLabels) {
  Sandbox box;
  write_text(box.home / "a.glb", textured_glb(800));
  write_text(box.home / "a_opt.glb", textured_glb(200));
  auto r = box.run({"preview", "a.glb", "a_opt.glb", "--view", "turntable", "--size", "32", "-o", "cmp.png", "--json"},
                   {.cwd = box.home.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  Json out = parse_json(r.out);
  EXPECT_EQ(out["views"].size(), 8u);
  EXPECT_EQ(out["models"][1]["triangles"], 200);
  EXPECT_EQ(out["models"][1]["cameras"].size(), 8u);
  auto size = png_size(box.home / "cmp.png");
  EXPECT_GE(size.width, 2 * 4 * 32);
  EXPECT_LT(size.width, 2 * 4 * 32 + 8);
  EXPECT_GT(size.height, 2 * 32);  // the label band under the views
}

TEST(Preview, BadInputIsRefusedAsOptimizeRefusesItAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<std::string()> glb;
    std::string message;
  };
  const auto& built = testsupport::gltf::edited_grid_glb;
  const std::vector<Case> cases = {
      {"FBX", [] { return std::string("Kaydara FBX Binary  \0\x1a\0", 23); }, "该文件实际是 FBX 二进制格式"},
      {"accessor beyond its view",
       [&] { return built([](ModelBuilder& b) { b.json()["accessors"][0]["count"] = 100000; }); },
       "accessors[0]: 数据超出 bufferViews[0] 的范围"},
      {"huge accessor without data",
       [&] {
         return built([](ModelBuilder& b) {
           b.json()["accessors"][0].erase("bufferView");
           b.json()["accessors"][0]["count"] = 400000000;
           b.json()["meshes"][0]["primitives"][0].erase("indices");
         });
       },
       "模型的几何数据解码后约需 "},
      {"buffer outside its folder",
       [] {
         ModelBuilder b;  // as .gltf text, which names its buffer by URI
         b.add_grid_mesh("m", 200);
         Json doc = b.document();
         doc["buffers"][0]["uri"] = "../secret.bin";
         return doc.dump();
       },
       "buffers[0]: "},
  };
  Sandbox box;
  write_text(box.home / "good.glb", textured_glb(50));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(box.home / "bad.glb", c.glb());
    auto r = box.run({"preview", "good.glb", "bad.glb", "--size", "16", "--json"}, {.cwd = box.home.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("❌ " + c.message), std::string::npos) << r.err;
    EXPECT_NE(parse_json(r.out)["error"].get<std::string>().find(c.message), std::string::npos);
    EXPECT_FALSE(fs::exists(box.home / "good_preview.png"));
  }
  auto missing = box.run({"preview", "good.glb", "gone.glb"}, {.cwd = box.home.path()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "❌ 文件不存在: " + (box.home / "gone.glb").string() + "\n");
  EXPECT_FALSE(fs::exists(box.home / "good_preview.png"));
}
