/*
 * Tests the glTF/GLB readers and the model report built on them. gltf_document parses bytes and
 * read_gltf_file reads a path, and several tests require both to give the same document, or the
 * same failure kind and text, for the same bytes. inspect_document turns a parsed document plus a
 * path, size and display name into a report object with a fixed member order, and inspect_file
 * does the same from disk. report_lines renders a report as human-readable lines. Inputs come from
 * ModelBuilder, glb_container, raw strings and an on-disk fixture directory.
 */
#include "studio/errors.hpp"
#include "model/gltf/glb.hpp"
#include "model/gltf/glb_report.hpp"
#include "gltf_fixtures.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <typeinfo>
#include <unistd.h>

using namespace zivodozu::features;
using testsupport::TempDir;
using testsupport::write_text;
using testsupport::gltf::CHUNK_BIN;
using testsupport::gltf::CHUNK_JSON;
using testsupport::gltf::glb_container;
using testsupport::gltf::MeshOptions;
using testsupport::gltf::ModelBuilder;

namespace {

// The exact wording the reader must give when FBX binary bytes are handed to it as glTF.
const char* const FBX_MESSAGE =
    "该文件实际是 FBX 二进制格式（而非 GLB），可用 `zivodozu export -p <pid> -f glb --wait` 转为 GLB";
// The exact wording for bytes that have neither a GLB header nor JSON text.
const char* const NOT_GLTF = "不是 glTF/GLB 文件：没有 GLB 文件头，内容也不是 glTF 的 JSON 文本";

// Reports as if the file were /models/<given> with a fixed size of 1234 bytes, so the file, name
// and size members are predictable; the human line shows this size as 1.2 KB.
Json report_of(const Json& document, const std::string& given = "model.glb") {
  return glb::inspect_document(document, "/models/" + given, 1234, given);
}

// One mesh with one primitive over the given accessors.
Json one_primitive(Json primitive, Json accessors) {
  // The returned document holds only accessors and one mesh, so every other report member takes
  // its empty value.
  return Json{{"accessors", accessors}, {"meshes", Json::array({Json{{"primitives", Json::array({primitive})}}})}};
}

// Returns what() of a Kind exception, "wrong kind: " plus the text for any other std::exception,
// or "no failure" when nothing is thrown, so outcomes can be compared as strings; exceptions not
// derived from std::exception still propagate.
template <typename Kind>
std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Kind& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no failure";
}

}  // namespace

// The second container puts a 16-byte zero BIN chunk before the JSON chunk, so the reader must
// find the JSON chunk by its type rather than its position.
TEST(GlbDocument, FileAndBytesAgreeForJsonFirstAndBinFirstContainers) {
  ModelBuilder model;
  model.add_grid_mesh("plane", 8);
  std::string json = model.document().dump();
  TempDir dir;
  for (const auto& bytes : {model.glb(), glb_container({{CHUNK_BIN, std::string(16, '\0')}, {CHUNK_JSON, json}})}) {
    // Both containers are written to the same name, so each file read sees this pass's bytes.
    write_text(dir / "m.glb", bytes);
    Json from_bytes = glb::gltf_document(bytes);
    EXPECT_EQ(from_bytes, model.document());
    EXPECT_EQ(glb::read_gltf_file((dir / "m.glb").string()), from_bytes);
  }
  // A chunk that claims more than the data holds yields what is there.
  std::string cut = glb_container({{CHUNK_JSON, json}});
  // Dropping the final byte leaves the JSON chunk's declared length past the end of the data, and
  // both readers must then fail with the same InvalidValue text.
  cut.resize(cut.size() - 1);
  write_text(dir / "cut.glb", cut);
  EXPECT_NE(failure_of<InvalidValue>([&] { glb::read_gltf_file((dir / "cut.glb").string()); }), "no failure");
  EXPECT_EQ(failure_of<InvalidValue>([&] { glb::gltf_document(cut); }),
            failure_of<InvalidValue>([&] { glb::read_gltf_file((dir / "cut.glb").string()); }));
}

TEST(GlbDocument, PlainGltfTextAndBinAreRead) {
  ModelBuilder model;
  model.add_grid_mesh("plane", 2);
  TempDir dir;
  model.write_gltf(dir / "m.gltf");
  EXPECT_TRUE(std::filesystem::exists(dir / "m.bin"));
  // The .gltf text comes back as written, so the buffer's relative uri still names the sibling
  // m.bin.
  EXPECT_EQ(glb::read_gltf_file((dir / "m.gltf").string())["buffers"][0]["uri"], "m.bin");
}

// Sorts bad inputs by failure kind: the first table must raise InvalidValue and the second
// OtherFailure. An empty expected message means only the kind is checked.
TEST(GlbDocument, FailureKindsAndMessages) {
  std::string json = R"({"asset": {"version": "2.0"}})";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // empty: the reader's own wording
  };
  // Covers a GLB with no JSON chunk, FBX and PNG signatures, OBJ text, a byte-order mark before
  // valid JSON, broken or trailing JSON, invalid UTF-8, and a JSON chunk that holds no JSON.
  const Case invalid[] = {
      {"only a binary chunk", glb_container({{CHUNK_BIN, "abcd"}}), "GLB 缺少 JSON chunk"},
      {"bare 12-byte header", glb_container({}), "GLB 缺少 JSON chunk"},
      {"fbx", std::string("Kaydara FBX Binary  \0\x1a\0", 23), FBX_MESSAGE},
      {"empty", "", NOT_GLTF},
      {"byte-order mark", "\xEF\xBB\xBF" + json, ""},
      {"obj text", "v 0 0 0\nv 1 0 0\nf 1 2 3\n", NOT_GLTF},
      {"png image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), NOT_GLTF},
      {"broken gltf text", "{\"asset\": ", ""},
      {"bad utf-8 in a string", "{\"a\": \"\xff\"}", ""},
      {"trailing garbage", json + " x", ""},
      {"json chunk not json", glb_container({{CHUNK_JSON, "v 1 2 3"}}), ""},
  };
  for (const auto& c : invalid) {
    std::string got = failure_of<InvalidValue>([&] { glb::gltf_document(c.bytes); });
    if (c.message.empty())
      EXPECT_EQ(got.find("wrong kind"), std::string::npos) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.what;
    // "no failure" is not an InvalidValue message, so this also catches inputs that were accepted.
    EXPECT_NE(got, "no failure") << c.what;
    // The reader quotes the bytes it stopped at; the message must stay printable.
    EXPECT_EQ(got.find('\xff'), std::string::npos) << c.what;
  }
  // A 12-byte header followed by only 4 of a chunk header's 8 bytes, and JSON whose top level is
  // an array or a string, must raise OtherFailure rather than InvalidValue.
  const Case other[] = {
      {"chunk header cut short", glb_container({}) + "abcd", ""},
      {"array document", "[1, 2]", ""},
      {"string document", "\"glTF\"", ""},
      {"json chunk holding an array", glb_container({{CHUNK_JSON, "[]"}}), ""},
  };
  for (const auto& c : other) {
    std::string got = failure_of<OtherFailure>([&] { glb::gltf_document(c.bytes); });
    EXPECT_EQ(got.find("wrong kind"), std::string::npos) << c.what << ": " << got;
    EXPECT_NE(got, "no failure") << c.what;
  }
}

TEST(GlbDocument, DeepNestingIsAnInvalidValueNotAStackOverflow) {
  // 200,000 nested arrays must be stopped by a depth limit whose message mentions nesting, instead
  // of recursing until the stack runs out.
  std::string deep = R"({"a": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_NE(failure_of<InvalidValue>([&] { glb::gltf_document(deep); }).find("nesting"), std::string::npos);
  // Brackets inside strings are text, and moderate nesting is fine.
  std::string fine = R"({"s": "[[[[{{{{\"[[", "a": )" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(glb::gltf_document(fine).is_object());
}

TEST(GlbDocument, FileFailures) {
  TempDir dir;
  std::string missing = (dir / "nope.glb").string();
  // A missing path gives MissingFile with the path quoted, and a directory gives OtherFailure
  // whose text names it.
  EXPECT_EQ(failure_of<MissingFile>([&] { glb::read_gltf_file(missing); }),
            "文件或目录不存在: '" + missing + "'");
  EXPECT_NE(failure_of<OtherFailure>([&] { glb::read_gltf_file(dir.path().string()); }).find(dir.path().string()),
            std::string::npos);
  // A JSON chunk length of 4 GiB in a tiny file reads what is there and fails on the JSON.
  std::string header = glb_container({{CHUNK_JSON, "{}"}});
  // In a GLB container, bytes 12 to 15 hold the first chunk's length. Setting them to 0xFFFFFFFF
  // claims about 4 GiB while only "{}" follows, and the read still yields an empty object.
  header[12] = header[13] = header[14] = header[15] = '\xff';
  write_text(dir / "huge.glb", header);
  EXPECT_EQ(glb::read_gltf_file((dir / "huge.glb").string()), Json::object());
  // With one byte fewer the JSON no longer parses, so the result must be InvalidValue rather than
  // a read error.
  header.resize(header.size() - 1);
  write_text(dir / "huge.glb", header);
  EXPECT_NE(failure_of<InvalidValue>([&] { glb::read_gltf_file((dir / "huge.glb").string()); }), "no failure");
}

TEST(GlbDocument, NodeNamesKeepFileOrderAndDuplicatesAndSkipUnnamed) {
  Json doc = {{"nodes", {{{"name", "b"}}, {{"mesh", 0}}, {{"name", ""}}, {{"name", "a"}}, {{"name", 7}}, {{"name", "b"}}}}};
  // Only string names count, in file order with duplicates kept. Nodes with no name, an empty name
  // or the number 7 are skipped, giving b, a, b.
  EXPECT_EQ(glb::node_names(doc.dump()), Json::array({"b", "a", "b"}));
  EXPECT_EQ(glb::node_names("{}"), Json::array());
  // node_names reads raw bytes, so a bare 12-byte GLB header fails the same way gltf_document
  // does.
  EXPECT_EQ(failure_of<InvalidValue>([] { glb::node_names(glb_container({})); }), "GLB 缺少 JSON chunk");
}

TEST(GlbReport, TriangleAndVertexCounting) {
  struct Case {
    const char* what;
    Json primitive;
    std::uint64_t vertices, triangles;
  };
  // Accessor 0: 9 positions; accessor 1: 300 indices; accessor 2: 1 index.
  Json accessors = {{{"count", 9}}, {{"count", 300}}, {{"count", 1}}, {{"count", "12"}}};
  Json pos = {{"POSITION", 0}};
  // Traced: an indexed list gives 300 / 3 = 100, and a strip or fan gives 300 − 2 = 298. Without
  // indices, the 9 positions give 9 / 3 = 3 or 9 − 2 = 7. Points, lines and a one-index strip give
  // 0, with no wrap below zero. An indices member that is out of range, negative, null or a string
  // falls back to the position count. Index accessor 3, whose count is the string "12", gives 0. A
  // string mode counts as a list, and mode -4 gives 0.
  const Case cases[] = {
      {"indexed list", {{"attributes", pos}, {"indices", 1}, {"mode", 4}}, 9, 100},
      {"indexed strip", {{"attributes", pos}, {"indices", 1}, {"mode", 5}}, 9, 298},
      {"indexed fan", {{"attributes", pos}, {"indices", 1}, {"mode", 6}}, 9, 298},
      {"indexed lines", {{"attributes", pos}, {"indices", 1}, {"mode", 1}}, 9, 0},
      {"list without indices", {{"attributes", pos}, {"mode", 4}}, 9, 3},
      {"no mode member", {{"attributes", pos}}, 9, 3},
      {"strip without indices", {{"attributes", pos}, {"mode", 5}}, 9, 7},
      {"fan without indices", {{"attributes", pos}, {"mode", 6}}, 9, 7},
      {"points", {{"attributes", pos}, {"mode", 0}}, 9, 0},
      {"strip of one index", {{"attributes", pos}, {"indices", 2}, {"mode", 5}}, 9, 0},
      {"indices past the end", {{"attributes", pos}, {"indices", 9}}, 9, 3},
      {"negative indices", {{"attributes", pos}, {"indices", -1}}, 9, 3},
      {"null indices", {{"attributes", pos}, {"indices", nullptr}}, 9, 3},
      {"index of the wrong type", {{"attributes", pos}, {"indices", "1"}}, 9, 3},
      {"count of the wrong type", {{"attributes", pos}, {"indices", 3}}, 9, 0},
      {"mode of the wrong type", {{"attributes", pos}, {"indices", 1}, {"mode", "5"}}, 9, 100},
      {"negative mode", {{"attributes", pos}, {"indices", 1}, {"mode", -4}}, 9, 0},
      {"position past the end", {{"attributes", {{"POSITION", 4}}}}, 0, 0},
      {"no attributes", Json::object(), 0, 0},
      {"primitive not an object", Json::array(), 0, 0},
  };
  for (const auto& c : cases) {
    Json r = report_of(one_primitive(c.primitive, accessors));
    // Every case counts one primitive, even when an empty object or an array stands in the
    // primitive's place.
    EXPECT_EQ(r["primitives"], 1) << c.what;
    EXPECT_EQ(r["vertices"], c.vertices) << c.what;
    EXPECT_EQ(r["triangles"], c.triangles) << c.what;
  }
}

TEST(GlbReport, CountsArePerPrimitiveOfEachMesh) {
  // Mesh 0 holds an indexed primitive (30 / 3 = 10 triangles) and a 9-position list (3 triangles),
  // each with 9 vertices, for 18 vertices and 13 triangles. Two nodes using mesh 0 do not double
  // this, and meshes with null or no primitives still count as meshes.
  Json doc = {{"accessors", {{{"count", 9}}, {{"count", 30}}}},
              {"meshes",
               {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}, {{"attributes", {{"POSITION", 0}}}}}}},
                {{"primitives", nullptr}},
                {{"name", "no primitives"}}}},
              {"nodes", {{{"mesh", 0}}, {{"mesh", 0}}}}};
  Json r = report_of(doc);
  EXPECT_EQ(r["meshes"], 3);
  EXPECT_EQ(r["primitives"], 2);
  EXPECT_EQ(r["vertices"], 18);
  EXPECT_EQ(r["triangles"], 13);
}

TEST(GlbReport, BoundingBoxIsTheUnionOfUsableBounds) {
  // Only accessors 0 and 1 carry three numeric min and max values. Accessor 2 has two components,
  // 3 lacks max and 4 holds a string, so none of these three adds to the box.
  Json accessors = {{{"count", 3}, {"min", {-1, 0, -2}}, {"max", {1, 2, 2}}},
                    {{"count", 3}, {"min", {0, -0.5, 0}}, {"max", {3, 1, 1}}},
                    {{"count", 3}, {"min", {-9, -9}}, {"max", {9, 9}}},
                    {{"count", 3}, {"min", {-9, -9, -9}}},
                    {{"count", 3}, {"min", {-9, "x", -9}}, {"max", {9, 9, 9}}}};
  auto doc_with = [&](std::vector<int> positions) {
    Json prims = Json::array();
    for (int p : positions) prims.push_back(Json{{"attributes", {{"POSITION", p}}}});
    return Json{{"accessors", accessors}, {"meshes", {{{"primitives", prims}}}}};
  };
  Json box = report_of(doc_with({0, 1, 2, 3, 4}))["bbox"];
  // The union of accessors 0 and 1 is min (-1, -0.5, -2) and max (3, 2, 2), so the size is (4,
  // 2.5, 4). ground_offset_y is minus the lowest y, which gives 0.5.
  EXPECT_EQ(box.dump(), R"({"min":[-1.0,-0.5,-2.0],"max":[3.0,2.0,2.0],"size":[4.0,2.5,4.0],"ground_offset_y":0.5})");
  // When no bounds are usable, the box is null rather than zeroed.
  EXPECT_TRUE(report_of(doc_with({2, 3, 4}))["bbox"].is_null());

  // Rounding to 4 decimals, the size taken before rounding, and no negative zero.
  accessors = {{{"count", 3}, {"min", {0.00001, 0.0, 0.12344}}, {"max", {1.00004, 0.3, 0.12346}}}};
  box = report_of(doc_with({0}))["bbox"];
  // Traced: 0.12344 and 0.12346 round to 0.1234 and 0.1235, but the z size is 0.00002 before
  // rounding and becomes 0.0. The x size of 1.00003 becomes 1.0, and an offset of -0.0 is written
  // as 0.0.
  EXPECT_EQ(json_text::body(box),
            R"({"min": [0.0, 0.0, 0.1234], "max": [1.0, 0.3, 0.1235], "size": [1.0, 0.3, 0.0], "ground_offset_y": 0.0})");
}

// A size that overflows (bounds near the largest double, one primitive's or
// the union of two) has no JSON number: the box is left out.
TEST(GlbReport, BoxWithAnInfiniteSizeIsAbsent) {
  // Traced: 1.7e308 − (−1.7e308) is 3.4e308, beyond the largest double, so the size is infinite
  // whether one accessor spans it or two halves are joined. 1e307 − (−1e308) = 1.1e308 stays
  // finite, so that box is kept.
  struct Case {
    Json accessors;
    bool absent;
  } cases[] = {
      {{{{"count", 3}, {"min", {-1.7e308, 0, 0}}, {"max", {1.7e308, 1, 1}}}}, true},
      {{{{"count", 3}, {"min", {-1.7e308, 0, 0}}, {"max", {0, 1, 1}}}, {{"count", 3}, {"min", {0, 0, 0}}, {"max", {1.7e308, 1, 1}}}},
       true},
      {{{{"count", 3}, {"min", {0, 0, -1e308}}, {"max", {1, 1, 1e307}}}}, false},
  };
  for (const auto& c : cases) {
    Json prims = Json::array();
    for (std::size_t i = 0; i < c.accessors.size(); ++i) prims.push_back(Json{{"attributes", {{"POSITION", i}}}});
    Json report = report_of(Json{{"accessors", c.accessors}, {"meshes", {{{"primitives", prims}}}}});
    EXPECT_EQ(report["bbox"].is_null(), c.absent) << c.accessors;
    // Even with the box left out, the report must serialise to parseable JSON.
    EXPECT_NO_THROW(Json::parse(json_text::document(report)));
    auto lines = glb::report_lines(report);
    // The size line is found by its label, and it must appear exactly when the box does.
    bool box_line = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("包围尺寸") != std::string::npos; });
    EXPECT_EQ(box_line, !c.absent);
  }
}

TEST(GlbReport, MaterialsRigAnimationsAndExtensions) {
  struct PbrCase {
    Json material;
    bool pbr;
  };
  // A PBR map counts only as pbrMetallicRoughness.metallicRoughnessTexture or normalTexture with
  // an index. A base color texture, a top-level metallicRoughnessTexture, an index-less
  // normalTexture and a text pbrMetallicRoughness do not count.
  const PbrCase pbr_cases[] = {
      {{{"pbrMetallicRoughness", {{"metallicRoughnessTexture", {{"index", 0}}}}}}, true},
      {{{"normalTexture", {{"index", 0}}}}, true},
      {{{"normalTexture", Json::object()}}, false},
      {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}, false},
      {{{"metallicRoughnessTexture", {{"index", 0}}}}, false},
      {{{"pbrMetallicRoughness", "text"}}, false},
  };
  for (const auto& c : pbr_cases)
    EXPECT_EQ(report_of({{"materials", {Json::object(), c.material}}})["has_pbr_maps"], c.pbr) << c.material.dump();

  Json nodes = Json::array();
  for (int i = 0; i < 30; ++i) nodes.push_back(Json{{"name", "n" + std::to_string(i)}});
  nodes[0] = Json{{"name", "joint_with_mesh"}, {"mesh", nullptr}};
  nodes[1] = Json{{"name", "plain_joint"}};
  nodes[2] = Json{{"mesh", 0}};
  nodes[3] = Json{{"name", ""}, {"mesh", 0}};
  // Joint lists {0, 1, 5} and {1, 6, "x"} plus a null list give 4 distinct integer joints. Unnamed
  // clips are called clip_<position>, and a missing or null channel list counts 0.
  Json doc = {{"nodes", nodes},
              {"skins", {{{"joints", {0, 1, 5}}}, {{"joints", {1, 6, "x"}}}, {{"joints", nullptr}}}},
              {"animations", {{{"name", "walk"}, {"channels", {1, 2, 3}}}, {{"name", ""}}, {{"channels", nullptr}}}},
              {"extensionsUsed", {"KHR_materials_unlit", "KHR_draco_mesh_compression"}}};
  Json r = report_of(doc);
  EXPECT_TRUE(r["is_rigged"]);
  EXPECT_EQ(r["joints"], 4);
  EXPECT_EQ(r["animations"].dump(),
            R"([{"name":"walk","channels":3},{"name":"clip_1","channels":0},{"name":"clip_2","channels":0}])");
  // mesh_nodes keeps named nodes in file order and drops joints unless they have a mesh member,
  // even a null one. It stops at 20 entries: joint_with_mesh, n4, then n7 onward, with joints n5
  // and n6 skipped.
  Json expected_nodes = {"joint_with_mesh"};
  for (int i = 4; expected_nodes.size() < 20; ++i)
    if (i != 5 && i != 6) expected_nodes.push_back("n" + std::to_string(i));
  EXPECT_EQ(r["mesh_nodes"], expected_nodes);
  EXPECT_TRUE(r["draco_compressed"]);
  EXPECT_EQ(r["extensions"], doc["extensionsUsed"]);

  // An empty skins array is not a rig, and an extension other than Draco does not set
  // draco_compressed.
  Json plain = report_of({{"skins", Json::array()}, {"extensionsUsed", {"KHR_texture_transform"}}});
  EXPECT_FALSE(plain["is_rigged"]);
  EXPECT_FALSE(plain["draco_compressed"]);
}

TEST(GlbReport, WarningsInOrderAndAtTheirThresholds) {
  const std::string high_prefix = "面数较高 (";
  const std::string bare = "无贴图白模（materials 未包含纹理贴图）";
  // Builds one indexed primitive whose triangle count is the index count over three, optionally
  // with a texture.
  auto with_triangles = [](int indices, bool textured) {
    Json doc = one_primitive({{"indices", 0}}, {{{"count", indices}}});
    if (textured) doc["textures"] = {Json::object()};
    return doc;
  };
  // 300,000 indices make 100,000 triangles, which stays under the warning. 300,003 make 100,001,
  // which warns with a comma-grouped count and the given path's base name, followed by the
  // untextured warning.
  EXPECT_EQ(report_of(with_triangles(300000, true))["warnings"], Json::array());
  EXPECT_EQ(report_of(with_triangles(300003, false), "dir/hero.glb")["warnings"],
            Json::array({"面数较高 (100,001 三角面)，放入实时游戏场景建议先运行: kavrocli optimize hero.glb", bare}));
  // Animations without meshes get only the animation-track warning, and the empty document gets
  // none, so the untextured warning does not appear without meshes.
  EXPECT_EQ(report_of({{"animations", {Json::object()}}})["warnings"],
            Json::array({"纯骨骼动画轨道文件（无网格），在引擎中需挂载到 rig 导出的角色本体网格上播放"}));
  EXPECT_EQ(report_of(Json::object())["warnings"], Json::array());
}

TEST(GlbReport, MembersInOrderForEmptyAndWrongTypedDocuments) {
  const std::vector<std::string> keys = {"file",       "name",         "file_size", "file_size_mb", "meshes",
                                         "primitives", "vertices",     "triangles", "bbox",         "materials",
                                         "textures",   "images",       "has_pbr_maps", "is_rigged", "joints",
                                         "animations", "draco_compressed", "extensions", "mesh_nodes", "warnings"};
  // The members keep their order whatever the input. The wrong-typed document still reports 0
  // meshes and a null box, and a non-string extension entry is dropped.
  for (const Json& doc : {Json::object(), Json{{"meshes", "x"}, {"nodes", 3}, {"accessors", {1, 2}},
                                               {"materials", {{{"normalTexture", true}}}}, {"extensionsUsed", {1, "A"}}}}) {
    Json r = report_of(doc);
    std::vector<std::string> got;
    for (auto it = r.begin(); it != r.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(r["meshes"], 0);
    EXPECT_TRUE(r["bbox"].is_null());
  }
  EXPECT_EQ(report_of({{"extensionsUsed", {1, "A"}}})["extensions"], Json::array({"A"}));
}

TEST(GlbInspectFile, BuiltModels) {
  TempDir dir;
  ModelBuilder statics;
  int tex = statics.add_png_texture();
  int mat = statics.add_material("paint", tex, tex);
  // The static model has a 3001-triangle grid and 10 unindexed triangles, 3011 in all, which is
  // under the triangle threshold. It is textured with PBR maps, so it gets no warnings.
  statics.add_grid_mesh("ground", 3001, {.normals = true, .uvs = true, .material = mat});
  statics.add_grid_mesh("loose", 10, {.indexed = false});
  statics.mark_draco();
  statics.write_glb(dir / "static.glb");
  Json r = glb::inspect_file((dir / "static.glb").string());
  EXPECT_EQ(r["file"], (dir / "static.glb").string());
  EXPECT_EQ(r["name"], "static.glb");
  EXPECT_EQ(r["file_size"], std::filesystem::file_size(dir / "static.glb"));
  EXPECT_EQ(r["meshes"], 2);
  EXPECT_EQ(r["triangles"], 3011);
  EXPECT_EQ(r["vertices"], 40 * 40 + 30);  // a 39×39-quad grid, and 10 unindexed triangles of 3 corners
  EXPECT_EQ(r["textures"], 1);
  EXPECT_EQ(r["images"], 1);
  EXPECT_TRUE(r["has_pbr_maps"]);
  EXPECT_TRUE(r["draco_compressed"]);
  EXPECT_EQ(r["mesh_nodes"], Json::array({"ground", "loose"}));
  EXPECT_EQ(r["bbox"]["size"][0], 2.0);
  EXPECT_EQ(r["warnings"], Json::array());

  ModelBuilder rigged;
  int body = rigged.add_grid_mesh("body", 200);
  // The rigged model has a 4-joint skin, one named and one unnamed clip, and no texture, so only
  // the untextured warning is expected.
  rigged.add_skin(body, 4);
  rigged.add_animation("wave", {1, 2, 3});
  rigged.add_animation("", {4});
  rigged.write_gltf(dir / "rigged.gltf");
  r = glb::inspect_file((dir / "rigged.gltf").string());
  EXPECT_TRUE(r["is_rigged"]);
  EXPECT_EQ(r["joints"], 4);
  EXPECT_EQ(r["mesh_nodes"], Json::array({"body"}));
  EXPECT_EQ(r["animations"].dump(), R"([{"name":"wave","channels":3},{"name":"clip_1","channels":1}])");
  EXPECT_EQ(r["warnings"], Json::array({"无贴图白模（materials 未包含纹理贴图）"}));

  ModelBuilder motion;
  // A lone animated node with no mesh must give exactly the animation-only warning.
  int root = motion.add_node("Hips");
  motion.add_animation("run", {root});
  motion.write_glb(dir / "motion.glb");
  r = glb::inspect_file((dir / "motion.glb").string());
  EXPECT_EQ(r["meshes"], 0);
  EXPECT_EQ(r["warnings"].size(), 1u);
  EXPECT_EQ(r["warnings"][0].get<std::string>().rfind("纯骨骼动画轨道文件", 0), 0u);
}

// What a reader made of some bytes: the document, or the failure kind and text.
std::string outcome(const std::function<Json()>& read) {
  // Folds a read into one comparable string: the document dump, the dynamic type name and text of
  // a Failure, or "other" and the text of an OtherFailure.
  try {
    return "document " + read().dump();
  } catch (const Failure& e) {
    return std::string(typeid(e).name()) + " " + e.what();
  } catch (const OtherFailure& e) {
    return std::string("other ") + e.what();
  }
}

TEST(GlbInspectFile, HostileFixturesEndInAReportOrACleanError) {
  auto fixtures = std::filesystem::path(ZIVODOZU_SOURCE_DIR) / "tests" / "fixtures" / "gltf";
  ASSERT_TRUE(std::filesystem::is_directory(fixtures));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    ++files;
    std::string path = entry.path().string();
    std::string bytes = testsupport::read_text(entry.path());
    // The file reader takes a shortcut for regular GLB files; it must agree
    // with the whole-bytes reader on every input.
    std::string from_bytes = outcome([&] { return glb::gltf_document(bytes); });
    EXPECT_EQ(outcome([&] { return glb::read_gltf_file(path); }), from_bytes) << path;
    std::string report = outcome([&] { return glb::inspect_file(path); });
    if (from_bytes.rfind("document ", 0) == 0) {
      EXPECT_EQ(report.rfind("document ", 0), 0u) << path << ": " << report;
    }
  }
  // An empty directory would pass without checking anything, so at least one fixture is required.
  EXPECT_GT(files, 0);
}

TEST(GlbReport, HumanLinesOfOptionalParts) {
  // Rigged without clips, no bounds: no size line, clip list "无".
  Json rigged = report_of({{"skins", {{{"joints", {0, 1}}}}}, {"nodes", {Json::object(), Json::object()}}});
  EXPECT_EQ(glb::report_lines(rigged),
            (std::vector<std::string>{"📦 model.glb  (1.2 KB, 未压缩)",
                                      "   网格面数 : 0 三角面 / 0 顶点 (0 mesh, 0 材质, 0 贴图)",
                                      "   骨骼动画 : 2 根骨骼 | 动作片段 (0): 无"}));
  // A model floating above the ground needs a downward offset, shown with its own sign.
  Json floating = report_of(one_primitive({{"attributes", {{"POSITION", 0}}}},
                                          {{{"count", 3}, {"min", {0, 0.5, 0}}, {"max", {1, 1.5, 1}}}}));
  // A minY of 0.5 gives an offset printed as -0.5, and a model resting on the ground prints +0.0
  // with its sign.
  EXPECT_EQ(glb::report_lines(floating)[2], "   包围尺寸 : 宽 1.0 × 高 1.0 × 深 1.0 (minY=0.5, 底部贴地需偏移 -0.5)");
  Json grounded = report_of(one_primitive({{"attributes", {{"POSITION", 0}}}},
                                          {{{"count", 3}, {"min", {0, 0, 0}}, {"max", {1, 1, 1}}}}));
  EXPECT_EQ(glb::report_lines(grounded)[2], "   包围尺寸 : 宽 1.0 × 高 1.0 × 深 1.0 (minY=0.0, 底部贴地需偏移 +0.0)");
}

TEST(GlbDocument, OnlyRegularFilesAreReadWholeAndNoneBeyond1GiB) {
  TempDir dir;
  // Sparse files: their size costs no disk, and nothing of them may be read.
  auto sparse = [&](const std::string& name, std::uint64_t size, const std::string& start) {
    std::string path = (dir / name).string();
    write_text(path, start);
    // truncate extends the file to the full size without writing any data.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  };
  // One byte over the limit, starting with a brace, must be refused by size before any JSON is
  // read.
  std::string big_gltf = sparse("big.gltf", glb::MAX_READ_BYTES + 1, "{");
  // The first 20 bytes are the 12-byte file header and the JSON chunk's 8-byte header. Its length
  // is set to 0xFFFFFFFF in a file past the limit, so it must be refused as an oversized chunk.
  std::string header = glb_container({{CHUNK_JSON, "{}"}}).substr(0, 20);
  header[12] = header[13] = header[14] = header[15] = '\xff';
  std::string big_chunk = sparse("big-chunk.glb", glb::MAX_READ_BYTES + 100, header);
  struct Case {
    std::string path;
    std::string message;
  };
  // /dev/zero is not a regular file and must be refused without being read.
  const Case cases[] = {
      {"/dev/zero", "not a regular file: '/dev/zero'"},
      {big_gltf, "file larger than 1 GiB: '" + big_gltf + "'"},
      {big_chunk, "GLB JSON chunk larger than 1 GiB: '" + big_chunk + "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<OtherFailure>([&] { glb::read_gltf_file(c.path); }), c.message);
}
