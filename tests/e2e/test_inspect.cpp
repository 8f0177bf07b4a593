#include "e2e.hpp"
#include "gltf_fixtures.hpp"

#include <gtest/gtest.h>

using e2e::parse_json;
using e2e::Sandbox;
using testsupport::write_text;
using testsupport::gltf::CHUNK_JSON;
using testsupport::gltf::glb_container;
using testsupport::gltf::ModelBuilder;
using Json = testsupport::gltf::Json;

namespace {

// A skinned, animated, textured model whose bounds are those of two
// hand-written POSITION accessors: [-1, 0, -2]..[1, 2, 2] and [0, -0.5, 0]..[3, 1, 1].
std::string hero_glb() {
  ModelBuilder model;
  int tex = model.add_png_texture();
  int mat = model.add_material("skin", tex, tex);
  int body = model.add_grid_mesh("body", 150000, {.material = mat});
  model.add_skin(body, 3, "bone");
  model.add_animation("idle", {1, 2});
  model.add_animation("", {3});
  model.mark_draco();
  auto& accessors = model.json()["accessors"];
  accessors.push_back({{"count", 3}, {"min", {-1, 0, -2}}, {"max", {1, 2, 2}}});
  accessors.push_back({{"count", 3}, {"min", {0, -0.5, 0}}, {"max", {3, 1, 1}}});
  auto& primitive = model.json()["meshes"][0]["primitives"][0];
  primitive["attributes"]["POSITION"] = accessors.size() - 2;
  Json second = primitive;
  second["attributes"]["POSITION"] = accessors.size() - 1;
  second.erase("indices");
  model.json()["meshes"][0]["primitives"].push_back(second);
  return model.glb();
}

}  // namespace

TEST(Inspect, HumanLinesForOneModel) {
  Sandbox box;
  write_text(box.home / "hero.glb", hero_glb());
  auto r = box.run({"inspect", "hero.glb"}, {.cwd = box.home.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto size = std::filesystem::file_size(box.home / "hero.glb");
  char size_text[32];
  std::snprintf(size_text, sizeof size_text, "%.2f MB", double(size) / 1048576);
  ASSERT_GE(size, 1048576u);
  EXPECT_EQ(r.out, std::string("📦 hero.glb  (") + size_text + ", Draco)\n" +
                       "   网格面数 : 150,001 三角面 / 6 顶点 (1 mesh, 1 材质, 1 贴图, 含法线/PBR贴图)\n"
                       "   包围尺寸 : 宽 4.0 × 高 2.5 × 深 4.0 (minY=-0.5, 底部贴地需偏移 +0.5)\n"
                       "   骨骼动画 : 3 根骨骼 | 动作片段 (2): idle, clip_1\n"
                       "   ⚠️  面数较高 (150,001 三角面)，放入实时游戏场景建议先运行: kavrocli optimize hero.glb\n");
  EXPECT_EQ(r.err, "");
}

TEST(Inspect, JsonForOneAndForSeveralModels) {
  Sandbox box;
  write_text(box.home / "hero.glb", hero_glb());
  ModelBuilder plain;
  plain.add_grid_mesh("crate", 12);
  plain.write_gltf(box.home / "crate.gltf");

  auto one = box.run({"inspect", "--json", (box.home / "hero.glb").string()});
  ASSERT_EQ(one.status, 0) << one.err;
  Json report = parse_json(one.out);
  EXPECT_EQ(report["file"], (box.home / "hero.glb").string());
  EXPECT_EQ(report["triangles"], 150001);
  EXPECT_EQ(report["bbox"]["ground_offset_y"], 0.5);
  EXPECT_TRUE(report["file_size_mb"].is_number_float());
  EXPECT_NEAR(report["file_size_mb"].get<double>(), double(report["file_size"].get<std::uint64_t>()) / 1048576, 0.005);

  auto two = box.run({"--json", "inspect", "hero.glb", "./sub/../crate.gltf"}, {.cwd = box.home.path()});
  ASSERT_EQ(two.status, 0) << two.err;
  Json models = parse_json(two.out);
  ASSERT_EQ(models.size(), 1u);
  ASSERT_EQ(models["models"].size(), 2u);
  EXPECT_EQ(models["models"][0], report);
  EXPECT_EQ(models["models"][1]["file"], (box.home / "crate.gltf").string());
  EXPECT_EQ(models["models"][1]["triangles"], 12);

  auto human = box.run({"inspect", "hero.glb", "crate.gltf"}, {.cwd = box.home.path()});
  EXPECT_NE(human.out.find("kavrocli optimize hero.glb\n📦 crate.gltf  ("), std::string::npos) << human.out;
}

TEST(Inspect, AFailingFilePrintsNothingForTheOthers) {
  Sandbox box;
  write_text(box.home / "a.glb", hero_glb());
  std::string missing = (box.home / "b.glb").string();
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"inspect", "a.glb", "b.glb"};
    if (json) args.push_back("--json");
    auto r = box.run(args, {.cwd = box.home.path()});
    EXPECT_EQ(r.status, 1);
    std::string message = "文件或目录不存在: '" + missing + "'";
    EXPECT_EQ(r.err, "❌ " + message + "\n");
    EXPECT_EQ(r.out, json ? "{\n  \"error\": \"" + message + "\"\n}\n" : "");
  }
}

TEST(Inspect, FailureReports) {
  Sandbox box;
  write_text(box.home / "model.fbx", std::string("Kaydara FBX Binary  \0\x1a\0", 23));
  write_text(box.home / "only_header.glb", glb_container({}));
  write_text(box.home / "cut.glb", glb_container({}) + "abc");
  write_text(box.home / "bad.gltf", "{\"nodes\": [\xff]}");
  write_text(box.home / "crate.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  std::filesystem::create_directory(box.home / "dir.glb");
  struct Case {
    const char* file;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"model.fbx",
       "❌ 该文件实际是 FBX 二进制格式（而非 GLB），可用 `zivodozu export -p <pid> -f glb --wait` 转为 GLB\n"},
      {"only_header.glb", "❌ GLB 缺少 JSON chunk\n"},
      {"cut.glb", "❌ 运行错误: "},
      {"dir.glb", "❌ 运行错误: "},
      {"bad.gltf", "❌ [json.exception.parse_error"},
      {"crate.obj", "❌ 不是 glTF/GLB 文件：没有 GLB 文件头，内容也不是 glTF 的 JSON 文本\n"},
  };
  for (const auto& c : cases) {
    auto r = box.run({"inspect", c.file}, {.cwd = box.home.path()});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.file << ": " << r.err;
  }
  EXPECT_EQ(box.run({"inspect"}).status, 2);
}

// A length field may claim gigabytes; the reader must only ever hold what
// the file contains. Under a 256 MB address-space cap, a reader that trusted
// the field would die of an allocation failure instead of a JSON error.
TEST(Inspect, LengthFieldsDoNotDriveAllocation) {
  Sandbox box;
  std::string glb = glb_container({{CHUNK_JSON, R"({"asset": {"version": "2.0"}})"}});
  glb[12] = glb[13] = glb[14] = glb[15] = '\xff';
  write_text(box.home / "claims_4gib.glb", glb);
  testsupport::RunOptions options{.env = {{"HOME", box.home.path().string()}}, .cwd = box.home.path()};
  auto r = testsupport::run_process("/bin/sh", {"-c", std::string("ulimit -v 262144; exec ") + ZIVODOZU_BIN +
                                                          " --json inspect claims_4gib.glb"},
                                    options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["meshes"], 0);
}
