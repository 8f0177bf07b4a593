/*
 * Drives the preview command end to end in a sandbox: single-model and multi-model sheets and
 * their PNG sizes, the human and JSON reports, refusals that leave no picture behind, the bounds
 * on drawing work and picture size, interruption by SIGINT, and the back-face tint. Models are
 * built in memory by ModelBuilder or stacked_triangles and written into the sandbox home. Each run
 * uses that home as its working directory, so default output names land beside the input. Written
 * pictures are read back with the program's own image codec to check their format, size and pixel
 * colour.
 */
#include "child_process.hpp"
#include "e2e.hpp"
#include "gltf_fixtures.hpp"
#include "model/gltf/image_codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

using e2e::parse_json;
using e2e::Sandbox;
using testsupport::write_text;
using testsupport::gltf::ModelBuilder;
using Json = testsupport::gltf::Json;
namespace fs = std::filesystem;

namespace {

// Builds a GLB in memory: an 8×8 PNG texture on a material, and a grid mesh of the given triangle
// count with normals and UVs.
std::string textured_glb(std::size_t triangles) {
  ModelBuilder b;
  int tex = b.add_png_texture(8, 8);
  b.add_grid_mesh("panel", triangles, {.normals = true, .uvs = true, .material = b.add_material("paint", tex)});
  return b.glb();
}

// EXPECT only records a failure, so the size is still read and the caller's size checks still run.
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
  // Without -o, the picture takes the model's name plus _preview.png and sits beside it.
  fs::path picture = box.home / "hero_preview.png";
  EXPECT_EQ(out["file"], picture.string());
  // The view, and its label underneath.
  EXPECT_EQ(out["width"], 64);
  EXPECT_GT(out["height"], 64 + 12);
  EXPECT_EQ(out["views"], Json::array({"iso"}));
  EXPECT_EQ(out["models"][0]["triangles"], 200);
  // With a single view there is exactly one camera per model.
  EXPECT_EQ(out["models"][0]["cameras"].size(), 1u);
  auto size = png_size(picture);
  EXPECT_EQ(size.width, 64);
  EXPECT_EQ(size.height, out["height"]);

  auto human = box.run({"preview", "hero.glb", "--size", "32", "--view", "top", "-o", "out/top.png"},
                       {.cwd = box.home.path()});
  ASSERT_EQ(human.status, 0) << human.err;
  auto sheet = png_size(box.home / "out/top.png");
  // The human line gives the width from --size and the height read back from the file, because the
  // label band adds rows the test does not fix.
  EXPECT_EQ(human.out, "🖼️  预览已保存: " + (box.home / "out/top.png").string() + " (32×" +
                           std::to_string(sheet.height) + ", top)\n" + "   hero.glb: 200 三角面\n");
}

TEST(Preview, SeveralModelsOnATurntableSheetSideBySideWithLabels) {
  Sandbox box;
  write_text(box.home / "a.glb", textured_glb(800));
  write_text(box.home / "a_opt.glb", textured_glb(200));
  auto r = box.run({"preview", "a.glb", "a_opt.glb", "--view", "turntable", "--size", "32", "-o", "cmp.png", "--json"},
                   {.cwd = box.home.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  Json out = parse_json(r.out);
  // turntable gives eight views, and each model reports a camera for each view.
  EXPECT_EQ(out["views"].size(), 8u);
  EXPECT_EQ(out["models"][1]["triangles"], 200);
  EXPECT_EQ(out["models"][1]["cameras"].size(), 8u);
  auto size = png_size(box.home / "cmp.png");
  // The sheet is at least 2 × 4 × 32 = 256 pixels wide and less than 264, which leaves under 8
  // pixels for anything between the tiles.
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
  // edited_grid_glb takes an edit applied to a ModelBuilder and returns GLB bytes.
  const auto& built = testsupport::gltf::edited_grid_glb;
  const std::vector<Case> cases = {
      {"FBX", [] { return std::string("Kaydara FBX Binary  \0\x1a\0", 23); }, "该文件实际是 FBX 二进制格式"},
      {"accessor beyond its view",
       [&] { return built([](ModelBuilder& b) { b.json()["accessors"][0]["count"] = 100000; }); },
       "accessors[0]: 数据超出 bufferViews[0] 的范围"},
      {"huge accessor without data",
       [&] {
         return built([](ModelBuilder& b) {
           // In glTF, an accessor without a bufferView reads as zeros. The file stays small while
           // its 400,000,000-element count asks for a large decode, and dropping the indices
           // leaves the primitive drawn straight from its attributes.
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
         // A relative URI that climbs out of the model's folder must be refused.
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
    // good.glb comes first and is valid, yet the run must fail as a whole and write no picture for
    // it either.
    auto r = box.run({"preview", "good.glb", "bad.glb", "--size", "16", "--json"}, {.cwd = box.home.path()});
    EXPECT_EQ(r.status, 1);
    // The message is searched anywhere in stderr rather than as a prefix. The same text must also
    // appear in the JSON error field.
    EXPECT_NE(r.err.find("❌ " + c.message), std::string::npos) << r.err;
    EXPECT_NE(parse_json(r.out)["error"].get<std::string>().find(c.message), std::string::npos);
    EXPECT_FALSE(fs::exists(box.home / "good_preview.png"));
  }
  auto missing = box.run({"preview", "good.glb", "gone.glb"}, {.cwd = box.home.path()});
  EXPECT_EQ(missing.status, 1);
  // A missing file gets one fixed line on stderr naming its absolute path.
  EXPECT_EQ(missing.err, "❌ 文件不存在: " + (box.home / "gone.glb").string() + "\n");
  EXPECT_FALSE(fs::exists(box.home / "good_preview.png"));
}

namespace {

// Layers that take a turntable at --size 2048 many seconds to draw, within
// the drawing budget.
constexpr std::size_t PREVIEW_LONG_LAYERS = 60;

// `copies` of one triangle (drawn from both sides) that fills most of every view, stacked on each
// other: a few bytes that ask for any amount of drawing.
std::string stacked_triangles(std::size_t copies) {
  // 36 bytes of float corners spanning -1..1 in x and y at z = 0 are followed by copies × 6 bytes
  // of uint16 indices 0, 1, 2. For copies = 3 that is 36 + 18 = 54 bytes, padded with zeros to 56.
  const float corners[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
  std::string bin(reinterpret_cast<const char*>(corners), sizeof corners);
  for (std::size_t i = 0; i < copies; ++i)
    for (std::uint16_t v : {0, 1, 2}) bin.append(reinterpret_cast<const char*>(&v), 2);
  while (bin.size() % 4) bin += '\0';
  // In glTF, componentType 5126 is FLOAT and 5123 is UNSIGNED_SHORT. The index view starts at byte
  // 36, right after the positions, and holds 6 × copies bytes, while the buffer length includes
  // the padding.
  Json doc{{"asset", {{"version", "2.0"}}},
           {"nodes", {{{"mesh", 0}}}},
           {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}, {"material", 0}}}}}}},
           {"materials", {{{"doubleSided", true}}}},
           {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"},
                           {"min", {-1, -1, 0}}, {"max", {1, 1, 0}}},
                          {{"bufferView", 1}, {"componentType", 5123}, {"count", 3 * copies}, {"type", "SCALAR"}}}},
           {"bufferViews", {{{"buffer", 0}, {"byteLength", 36}}, {{"buffer", 0}, {"byteOffset", 36}, {"byteLength", 6 * copies}}}},
           {"buffers", {{{"byteLength", bin.size()}}}}};
  std::string text = doc.dump();
  while (text.size() % 4) text += ' ';
  return testsupport::gltf::glb_container({{testsupport::gltf::CHUNK_JSON, text}, {testsupport::gltf::CHUNK_BIN, bin}});
}

}  // namespace

// The drawing work has a bound, named when it is reached; nothing is written.
// (The process time-out is only a backstop: the refusal comes before any
// triangle is drawn.)
TEST(Preview, DrawingWorkAndPictureSizeAreBounded) {
  Sandbox box;
  // 200000 copies take 1.2 MB of indices, yet the same area is covered 200000 times. Both sizes
  // must hit the coverage bound, 64 included.
  write_text(box.home / "stacked.glb", stacked_triangles(200000));
  for (const char* size : {"64", "1024"}) {
    SCOPED_TRACE(size);
    // The 60-second limit is only the backstop; the refusal has to come well before it.
    auto r = box.run({"preview", "stacked.glb", "--size", size}, {.cwd = box.home.path(), .timeout_seconds = 60});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("❌ 预览的绘制工作量超出上限：各三角面覆盖的像素合计超过 ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(box.home / "stacked_preview.png"));
  }
  // Three layers are ordinary.
  write_text(box.home / "three.glb", stacked_triangles(3));
  // Three layers stay within the bound at --size 64 and draw normally.
  EXPECT_EQ(box.run({"preview", "three.glb", "--size", "64"}, {.cwd = box.home.path()}).status, 0);

  std::vector<std::string> many{"preview", "--size", "2048"};
  for (int i = 0; i < 9; ++i) many.push_back("three.glb");
  auto r = box.run(many, {.cwd = box.home.path()});
  EXPECT_EQ(r.status, 1);
  // 9 × 2048 × 2048 = 37,748,736 pixels. The limit of 33,554,432 equals eight such views, so nine
  // one-view models get status 1 and this exact message.
  EXPECT_EQ(r.err, "❌ 预览画面过大：9 个模型 × 1 个视图 × 2048×2048 像素 = 37,748,736 像素，超出上限 33,554,432 像素；"
                   "请减小 --size 或分批预览\n");
}

// Ctrl+C ends a long drawing at once with 130, leaving no picture.
TEST(Preview, AnInterruptEndsALongDrawingAtOnce) {
  Sandbox box;
  // A 2048-pixel turntable of PREVIEW_LONG_LAYERS layers keeps drawing for seconds, so the signal
  // lands while drawing is under way.
  write_text(box.home / "layers.glb", stacked_triangles(PREVIEW_LONG_LAYERS));
  testsupport::Child child(ZIVODOZU_BIN, {"preview", "layers.glb", "--size", "2048", "--view", "turntable"},
                           box.prepared({.cwd = box.home.path()}));
  // The 1.5 s pause lets the child get into drawing before SIGINT arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  child.signal(SIGINT);
  auto r = child.wait(10);
  // 130 is 128 plus SIGINT's number 2, the shell's usual status for a process ended by that
  // signal.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.err, "❌ 已中断\n");
  EXPECT_FALSE(fs::exists(box.home / "layers_preview.png"));
}

// A face turned away is a hole by default, as engines draw it; with
// --back-faces it shows in its own tint. The old sample's lids were wound
// inwards: seen from the top, the lid's back is what faces the camera.
TEST(Preview, BackFacesInTheirOwnTint) {
  Sandbox box;
  const fs::path source = ZIVODOZU_SOURCE_DIR;
  fs::copy_file(source / "tests/fixtures/gltf/barrel_lids_inward.glb", box.home / "old.glb");
  fs::copy_file(source / "samples/barrel.glb", box.home / "new.glb");
  auto centre = [&](const std::string& file, bool tint) {
    std::vector<std::string> args{"preview", file, "--view", "top", "--size", "64", "-o", "p.png"};
    if (tint) args.push_back("--back-faces");
    auto r = box.run(args, {.cwd = box.home.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The picture is decoded to 3 channels, so each row is width × 3 bytes. Pixel (32, 32) is the
    // centre of the 64-pixel view, which sits at the top of the sheet above its label.
    auto image = zivodozu::model::decode_image(testsupport::read_text(box.home / "p.png"), 3, "p.png");
    const unsigned char* p = image.pixels.get() + (32 * static_cast<std::size_t>(image.size.width) + 32) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Magenta here means strong red and blue with little green.
  auto magenta = [](std::array<int, 3> c) { return c[0] > 120 && c[1] < 60 && c[2] > 60; };
  // The old lid's back faces the top camera: it is tinted only with --back-faces and is a hole
  // otherwise.
  EXPECT_TRUE(magenta(centre("old.glb", true)));
  EXPECT_FALSE(magenta(centre("old.glb", false)));
  EXPECT_FALSE(magenta(centre("new.glb", true)));
  // The new barrel shows no back face at the centre, so the flag changes nothing there.
  EXPECT_EQ(centre("new.glb", true), centre("new.glb", false));
}
