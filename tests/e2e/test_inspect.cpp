/*
 * Runs the inspect command end to end on GLB and glTF files built in the sandbox or taken from the
 * source tree, and compares its human lines, its JSON report and its failures with exact
 * expectations. hero_glb and raw_glb build inputs whose triangle counts, bounds, normals and
 * defects are known in advance. The failure cases write broken headers and documents, one case
 * runs under an address-space cap, and one takes a good GLB and cuts it, patches its length or
 * edits its document. The --check cases count flipped, degenerate and non-manifold faces, open
 * edges and the up axis, and take one model from a Z-up tool.
 */
#include "e2e.hpp"
#include "gltf_fixtures.hpp"
#include "converted_model.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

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
  // The grid mesh gives 150,000 indexed triangles. The count of a grid mesh is its triangle count,
  // as crate with 12 reports 12 triangles below.
  int body = model.add_grid_mesh("body", 150000, {.material = mat});
  model.add_skin(body, 3, "bone");
  model.add_animation("idle", {1, 2});
  // The unnamed second clip is listed as "clip_1", after its index.
  model.add_animation("", {3});
  model.mark_draco();
  auto& accessors = model.json()["accessors"];
  // Together the two boxes span [-1, -0.5, -2]..[3, 2, 2]. That gives width 4.0, height 2.5 and
  // depth 4.0, and minY -0.5 gives the ground offset +0.5.
  accessors.push_back({{"count", 3}, {"min", {-1, 0, -2}}, {"max", {1, 2, 2}}});
  accessors.push_back({{"count", 3}, {"min", {0, -0.5, 0}}, {"max", {3, 1, 1}}});
  auto& primitive = model.json()["meshes"][0]["primitives"][0];
  primitive["attributes"]["POSITION"] = accessors.size() - 2;
  Json second = primitive;
  second["attributes"]["POSITION"] = accessors.size() - 1;
  // Without indices the second primitive draws its three positions as one triangle, so the model
  // has 150,000 + 1 = 150,001 triangles and 3 + 3 = 6 vertices.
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
  // The check ensures the size shown is at least one MiB. "%.2f" divides by 1,048,576, so "MB"
  // here means MiB.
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

  // --json also works before the command name. "./sub/../crate.gltf" is expected as the home path
  // plus crate.gltf, although sub does not exist.
  auto two = box.run({"--json", "inspect", "hero.glb", "./sub/../crate.gltf"}, {.cwd = box.home.path()});
  ASSERT_EQ(two.status, 0) << two.err;
  Json models = parse_json(two.out);
  ASSERT_EQ(models.size(), 1u);
  ASSERT_EQ(models["models"].size(), 2u);
  // With several models the output is a single object holding "models", and its first entry equals
  // the single-model report, including the absolute file path.
  EXPECT_EQ(models["models"][0], report);
  EXPECT_EQ(models["models"][1]["file"], (box.home / "crate.gltf").string());
  EXPECT_EQ(models["models"][1]["triangles"], 12);

  auto human = box.run({"inspect", "hero.glb", "crate.gltf"}, {.cwd = box.home.path()});
  // In human output the next model's block follows the previous warning line directly, with no
  // blank line between them.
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
    // a.glb can be read, yet nothing is printed for it. With --json the error also appears on
    // standard output as a two-space-indented object.
    EXPECT_EQ(r.out, json ? "{\n  \"error\": \"" + message + "\"\n}\n" : "");
  }
}

TEST(Inspect, FailureReports) {
  Sandbox box;
  // 23 bytes given by length, so the NUL bytes of the FBX header are kept.
  write_text(box.home / "model.fbx", std::string("Kaydara FBX Binary  \0\x1a\0", 23));
  write_text(box.home / "only_header.glb", glb_container({}));
  write_text(box.home / "cut.glb", glb_container({}) + "abc");
  // \xff is not valid UTF-8, so the JSON parser's own exception text is what reaches stderr.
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
  // A missing file argument exits with 2, not the 1 of a failing file.
  EXPECT_EQ(box.run({"inspect"}).status, 2);
}

// A length field may claim gigabytes; the reader must only ever hold what
// the file contains. Under a 256 MB address-space cap, a reader that trusted
// the field would die of an allocation failure instead of a JSON error.
TEST(Inspect, LengthFieldsDoNotDriveAllocation) {
  Sandbox box;
  std::string glb = glb_container({{CHUNK_JSON, R"({"asset": {"version": "2.0"}})"}});
  // Bytes 12 to 15 are the first chunk's length, right after the 12-byte file header. All 0xff
  // claims 4,294,967,295 bytes.
  glb[12] = glb[13] = glb[14] = glb[15] = '\xff';
  write_text(box.home / "claims_4gib.glb", glb);
  testsupport::RunOptions options{.env = {{"HOME", box.home.path().string()}}, .cwd = box.home.path()};
  // ulimit -v counts KiB, so 262144 is 256 MiB. exec replaces the shell with the program, so the
  // cap applies to the program itself.
  auto r = testsupport::run_process("/bin/sh", {"-c", std::string("ulimit -v 262144; exec ") + ZIVODOZU_BIN +
                                                          " --json inspect claims_4gib.glb"},
                                    options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["meshes"], 0);
}

// What an engine refuses in the data: found without decoding, reported as
// warnings after the document's own, the report itself still given.
TEST(Inspect, BrokenDataGetsWarningsAfterTheWrittenOnes) {
  using testsupport::gltf::edited_grid_glb;
  std::string good = edited_grid_glb([](ModelBuilder&) {});
  // The good file with its document edited, its chunks as they were.
  auto rewritten = [&](const std::function<void(Json&)>& edit) {
    std::uint32_t json_length = 0;
    // The JSON chunk's length is read from bytes 12 to 15. Its text starts at byte 20, after the
    // 12-byte file header and the 8-byte chunk header.
    std::memcpy(&json_length, good.data() + 12, 4);
    Json doc = Json::parse(good.substr(20, json_length));
    edit(doc);
    std::string text = doc.dump();
    while (text.size() % 4) text += ' ';
    // The BIN chunk's data starts after the JSON text and the BIN chunk's own 8-byte header.
    return glb_container({{CHUNK_JSON, text}, {testsupport::gltf::CHUNK_BIN, good.substr(20 + json_length + 8)}});
  };
  auto patched_length = [&](std::uint32_t length) {
    std::string bytes = good;
    // Writes the total length into bytes 8 to 11, least significant byte first.
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string glb;
    std::vector<std::string> warnings;  // after the written one, in order
    bool native_refuses = true;          // the program's own reader tolerates a wrong total length
  };
  // Cutting 100 bytes trips three checks at once: total length, BIN chunk and buffer. 1 << 20
  // shows as "1,048,576". In the accessor case, accessor 0 overruns its view by count and accessor
  // 1 by offset, so two are counted and only the first is named.
  const Case cases[] = {
      {"truncated chunk", good.substr(0, good.size() - 100),
       {"GLB 文件头声明总长 ", "GLB 的 BIN chunk 声明 ", "buffers[0] 声明 "}},
      {"buffer past its data", rewritten([](Json& doc) { doc["buffers"][0]["byteLength"] = 1 << 20; }),
       {"buffers[0] 声明 1,048,576 字节，实际数据只有 "}},
      {"view past its buffer", rewritten([](Json& doc) { doc["bufferViews"][1]["byteOffset"] = 1 << 20; }),
       {"bufferViews[1] 超出 buffers[0] 的范围，引擎无法加载"}},
      {"accessor past its view", rewritten([](Json& doc) {
         doc["accessors"][0]["count"] = 100000;
         doc["accessors"][1]["byteOffset"] = 4;
       }),
       {"accessors[0] 超出 bufferViews[0] 的范围（共 2 个 accessor 如此），引擎无法加载"}},
      {"declared length wrong", patched_length(static_cast<std::uint32_t>(good.size() + 8)), {"GLB 文件头声明总长 "}, false},
  };
  Sandbox box;
  write_text(box.home / "good.glb", good);
  // Alone, the good file carries only the document warning for having no textures.
  auto clean = box.run({"--json", "inspect", "good.glb"}, {.cwd = box.home.path()});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(parse_json(clean.out)["warnings"], Json::array({"无贴图白模（materials 未包含纹理贴图）"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(box.home / "bad.glb", c.glb);
    // The broken file is read before the good one, and the run still succeeds and reports both.
    auto r = box.run({"--json", "inspect", "bad.glb", "good.glb"}, {.cwd = box.home.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    Json reports = parse_json(r.out)["models"];
    EXPECT_EQ(reports[0]["triangles"], 200);
    const Json& warnings = reports[0]["warnings"];
    // The document's own warning comes first, then the data warnings in the order the case lists
    // them.
    ASSERT_EQ(warnings.size(), 1 + c.warnings.size()) << warnings.dump(1);
    EXPECT_EQ(warnings[0], "无贴图白模（materials 未包含纹理贴图）");
    for (std::size_t i = 0; i < c.warnings.size(); ++i) {
      const std::string& text = warnings[i + 1].get_ref<const std::string&>();
      EXPECT_EQ(text.rfind(c.warnings[i], 0), 0u) << text;
      EXPECT_NE(text.find("引擎无法加载"), std::string::npos) << text;
    }
    // The good file keeps its single warning, so a broken file's warnings never spill into the
    // next report.
    EXPECT_EQ(reports[1]["warnings"].size(), 1u);
    // What inspect warns of, the program's other commands refuse.
    auto preview = box.run({"preview", "bad.glb", "--size", "16"}, {.cwd = box.home.path()});
    EXPECT_EQ(preview.status, c.native_refuses ? 1 : 0) << preview.err;
  }
  // A .gltf whose buffer file is shorter than it claims, or missing.
  ModelBuilder text;
  text.add_grid_mesh("m", 20);
  text.write_gltf(box.home / "t.gltf");
  // The external buffer file is cut to 10 bytes, shorter than the buffer it declares.
  std::filesystem::resize_file(box.home / "t.bin", 10);
  auto r = box.run({"inspect", "t.gltf"}, {.cwd = box.home.path()});
  EXPECT_NE(r.out.find("   ⚠️  buffers[0] 声明 "), std::string::npos) << r.out;
  std::filesystem::remove(box.home / "t.bin");
  // With the buffer file removed, the warning takes a different form: the buffer index followed by
  // a colon.
  r = box.run({"inspect", "t.gltf"}, {.cwd = box.home.path()});
  EXPECT_NE(r.out.find("   ⚠️  buffers[0]: "), std::string::npos) << r.out;
}

namespace {

// One triangle list with normals, as given.
std::string raw_glb(const std::vector<float>& positions, const std::vector<float>& normals,
                    const std::vector<std::uint16_t>& indices) {
  // The binary holds positions, then normals, then 16-bit indices, padded with zeros to a multiple
  // of four. The buffer views below use those offsets: 0, vertices * 12 and vertices * 24.
  std::string bin(reinterpret_cast<const char*>(positions.data()), positions.size() * 4);
  bin.append(reinterpret_cast<const char*>(normals.data()), normals.size() * 4);
  bin.append(reinterpret_cast<const char*>(indices.data()), indices.size() * 2);
  while (bin.size() % 4) bin += '\0';
  std::size_t vertices = positions.size() / 3;
  // 5126 is the glTF float component type and 5123 the unsigned 16-bit one.
  Json doc{{"asset", {{"version", "2.0"}}},
           {"nodes", {{{"mesh", 0}}}},
           {"meshes", {{{"name", "bits"}, {"primitives", {{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}}}, {"indices", 2}}}}}}},
           {"accessors", {{{"bufferView", 0}, {"componentType", 5126}, {"count", vertices}, {"type", "VEC3"}},
                          {{"bufferView", 1}, {"componentType", 5126}, {"count", vertices}, {"type", "VEC3"}},
                          {{"bufferView", 2}, {"componentType", 5123}, {"count", indices.size()}, {"type", "SCALAR"}}}},
           {"bufferViews", {{{"buffer", 0}, {"byteLength", vertices * 12}},
                            {{"buffer", 0}, {"byteOffset", vertices * 12}, {"byteLength", vertices * 12}},
                            {{"buffer", 0}, {"byteOffset", vertices * 24}, {"byteLength", indices.size() * 2}}}},
           {"buffers", {{{"byteLength", bin.size()}}}}};
  std::string text = doc.dump();
  while (text.size() % 4) text += ' ';
  return glb_container({{CHUNK_JSON, text}, {testsupport::gltf::CHUNK_BIN, bin}});
}

}  // namespace

TEST(InspectCheck, FindsWhatBreaksInAnEngine) {
  Sandbox box;
  const std::filesystem::path source = ZIVODOZU_SOURCE_DIR;
  std::filesystem::copy_file(source / "samples/barrel.glb", box.home / "barrel.glb");
  std::filesystem::copy_file(source / "tests/fixtures/gltf/barrel_lids_inward.glb", box.home / "old_barrel.glb");
  ModelBuilder open;
  open.add_png_texture(3, 5);
  open.add_grid_mesh("sheet", 200, {.normals = true});
  write_text(box.home / "sheet.glb", open.glb());
  // Three faces on one edge (two of them wound against their normals), and a
  // face whose corners lie on a line.
  write_text(box.home / "bits.glb", raw_glb({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 2, 0, 0},
                                            {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1},
                                            {0, 1, 2, 0, 1, 3, 0, 1, 4, 0, 1, 5}));
  // A closed tetrahedron wound inwards, its normals inwards too: nothing
  // disagrees with its normals, yet only its inside would show.
  write_text(box.home / "inward.glb",
             raw_glb({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
                     {0.25f, 0.25f, 0.25f, -0.75f, 0.25f, 0.25f, 0.25f, -0.75f, 0.25f, 0.25f, 0.25f, -0.75f},
                     {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2}));
  // The counts and closedness expected from --check, and the start of each problem line in order.
  struct Case {
    const char* file;
    int flipped, degenerate, non_manifold;
    bool closed;
    std::vector<std::string> problems;  // the start of each
  };
  // In bits.glb, vertex 5 at (2, 0, 0) lies on the line through vertices 0 and 1, so the fourth
  // face is degenerate. The other three share edge 0-1, which makes one non-manifold edge. Faces
  // 0-1-3 and 0-1-4 turn against their vertices' normals, so two are flipped. The sheet is open,
  // and its 3×5 texture is not a power of two.
  const Case cases[] = {
      {"barrel.glb", 0, 0, 0, true, {}},
      {"old_barrel.glb", 96, 0, 0, true, {"96 个三角面的绕序与法线相反"}},
      {"sheet.glb", 0, 0, 0, false, {"贴图 images[0] 尺寸 3×5 不是 2 的幂"}},
      {"bits.glb", 2, 1, 1, false, {"2 个三角面的绕序与法线相反", "1 个退化三角面", "1 条非流形边"}},
      {"inward.glb", 0, 0, 0, true, {"1 个 mesh 整体朝内（bits："}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = box.run({"--json", "inspect", "--check", c.file}, {.cwd = box.home.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    Json report = parse_json(r.out);
    // The check member must come last in the report.
    ASSERT_EQ(report.back(), report["check"]);
    const Json& check = report["check"];
    EXPECT_EQ(check["flipped_triangles"], c.flipped);
    EXPECT_EQ(check["degenerate_triangles"], c.degenerate);
    EXPECT_EQ(check["non_manifold_edges"], c.non_manifold);
    EXPECT_EQ(check["open_edges"] == 0, c.closed) << check["open_edges"];
    EXPECT_EQ(check["up_axis"], "Y");
    // The check counts the same triangles as the report itself.
    EXPECT_EQ(check["triangles"], report["triangles"]);
    ASSERT_EQ(check["problems"].size(), c.problems.size()) << check["problems"].dump(1);
    for (std::size_t i = 0; i < c.problems.size(); ++i)
      EXPECT_EQ(check["problems"][i].get<std::string>().rfind(c.problems[i], 0), 0u) << check["problems"][i];
    EXPECT_EQ(check["meshes"].size(), 1u);
  }

  // Without --check the report is as it always was; with it, the lines follow.
  auto plain = box.run({"--json", "inspect", "barrel.glb"}, {.cwd = box.home.path()});
  EXPECT_FALSE(parse_json(plain.out).contains("check"));
  auto human = box.run({"inspect", "--check", "old_barrel.glb"}, {.cwd = box.home.path()});
  ASSERT_EQ(human.status, 0) << human.err;
  // With --check, the human lines show the totals, one line per mesh and then each problem, with
  // the thousands separators written out.
  EXPECT_NE(human.out.find("\n   引擎检查 : 2,400 三角面, 反向 96, 退化 0, 开放边 0, 非流形边 0, Y 轴朝上\n"
                           "     · barrel: 2,400 三角面 / 1,323 顶点, 反向 96, 退化 0, 开放边 0, 非流形边 0\n"
                           "   ⚠️  96 个三角面的绕序与法线相反"),
            std::string::npos)
      << human.out;
}

// A model made in a Z-up tool and converted without turning it lies on its back.
TEST(InspectCheck, ZUpConversionIsNamed) {
  const char* source = "/usr/share/glmark2/models/horse.3ds";
  // The source is a system file, not part of the sandbox, so the test stops early when it is
  // absent.
  ASSERT_TRUE(std::filesystem::exists(source)) << "run scripts/setup --test first";
  Sandbox box;
  auto converted = testsupport::convert_to_glb(source, box.home / "horse.glb");
  ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
  auto r = box.run({"--json", "inspect", "--check", "horse.glb"}, {.cwd = box.home.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  Json check = parse_json(r.out)["check"];
  // The horse converted with the tool behind convert_to_glb must be reported as Z-up, with that
  // problem named.
  EXPECT_EQ(check["up_axis"], "Z");
  EXPECT_NE(check["problems"].dump().find("Z 轴朝上"), std::string::npos);
}
