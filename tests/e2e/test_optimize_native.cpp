// optimize with the native engine: how it is chosen, how it refuses bad
// input, and its output held against the real glTF tool's on the same input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>

#include "e2e.hpp"
#include "gltf_tool.hpp"
#include "gltf_fixtures.hpp"
#include "model_surface.hpp"
#include "model/gltf/glb.hpp"
#include "model/gltf/glb_report.hpp"

namespace fs = std::filesystem;
using e2e::parse_json;
using e2e::Sandbox;
using e2e::TOOL_BIN;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::gltf::ModelBuilder;
using Json = nlohmann::ordered_json;

namespace {

// Stands in for the tool: leaves a mark when it is run at all.
const char* MARKING_TOOL = "#!/bin/sh\n: > \"${0%/*}/called\"\nexit 1\n";

class NativeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelBuilder b;
    int tex = b.add_png_texture(64, 32);
    int mat = b.add_material("paint", tex);
    b.add_grid_mesh("panel", 20000, {.normals = true, .uvs = true, .material = mat});
    b.write_glb(work / "panel.glb");
    testsupport::write_text(tools / "gltf-transform", MARKING_TOOL);
    chmod((tools / "gltf-transform").c_str(), 0755);
  }

  RunResult run(const std::vector<std::string>& args, const std::string& path) {
    return box.run(args, {.env = {{"PATH", path}, {"TMPDIR", tmp.path().string()}}, .cwd = work.path()});
  }

  bool tool_called() const { return fs::exists(tools / "called"); }

  Sandbox box;
  TempDir work, tools, tmp, nothing;
};

TEST_F(NativeEngine, ChosenByOptionBySettingAndWhenTheToolIsMissing) {
  // auto without the tool or the package runner: the native engine.
  auto r = run({"optimize", "panel.glb", "--texture-size", "16", "--json"}, nothing.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = parse_json(r.out);
  EXPECT_EQ(report["before_triangles"], 20000);
  EXPECT_LT(report["after_triangles"].get<int>(), 20000);
  auto after = zivodozu::model::glb::inspect_file((work / "panel_opt.glb").string());
  EXPECT_TRUE(after["draco_compressed"].get<bool>());
  EXPECT_EQ(after["triangles"], report["after_triangles"]);
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // --engine native, and the setting, pass over a tool on the path.
  r = run({"optimize", "panel.glb", "--engine", "native", "-o", "a.glb"}, tools.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  testsupport::write_text(box.kavro("config.json"), R"({"optimize_engine": "native"})");
  r = run({"optimize", "panel.glb", "-o", "b.glb"}, tools.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(tool_called());
  EXPECT_TRUE(fs::exists(work / "a.glb") && fs::exists(work / "b.glb"));

  // The option wins over the setting.
  r = run({"optimize", "panel.glb", "--engine", "gltf-transform", "-o", "c.glb"}, tools.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(tool_called());
  r = run({"optimize", "panel.glb", "--engine", "gltf-transform"}, nothing.path().string());
  EXPECT_EQ(r.err, "❌ 未找到 npx 或 gltf-transform，请先安装 Node.js\n");

  testsupport::write_text(box.kavro("config.json"), R"({"optimize_engine": "fast"})");
  r = run({"optimize", "panel.glb"}, nothing.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ 设置 optimize_engine 的值无效: \"fast\"（可选 auto、native、gltf-transform）\n");
}

// Stands in for the package runner: logs its arguments; asked offline, it
// holds the tool only once "cached" exists beside it; otherwise it runs the
// "tool", which copies its input.
const char* PACKAGE_RUNNER = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
dir=${0%/*}
echo "$*" >> "$dir/npx.log"
if [ "$1" = --offline ]; then
  [ -f "$dir/cached" ] || { echo 'npm error code ENOTCACHED' >&2; exit 1; }
  echo 4.5.1
  exit 0
fi
shift 2
cp "$2" "$3"
)SH";

TEST_F(NativeEngine, AutoNeverTakesThePackageRunnerAndTheReportNamesTheEngine) {
  TempDir runner;
  testsupport::write_text(runner / "npx", PACKAGE_RUNNER);
  chmod((runner / "npx").c_str(), 0755);
  const std::string probe = "--offline --yes @gltf-transform/cli@4.5.1 --version";
  const std::string native_line = "🔧 优化引擎: native（内置引擎）\n";

  // Even with the pinned tool in its cache, auto leaves the runner alone.
  testsupport::write_text(runner / "cached", "");
  auto r = run({"optimize", "panel.glb", "--lods", "--json"}, runner.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, native_line);  // once for the three files
  for (const Json& lod : parse_json(r.out)["lods"]) EXPECT_EQ(lod["engine"], "native");
  EXPECT_FALSE(fs::exists(runner / "npx.log"));

  // Named, the tool runs through the runner; from its cache, nothing is said
  // of a download.
  r = run({"optimize", "panel.glb", "--engine", "gltf-transform", "--json"}, runner.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "🔧 优化引擎: gltf-transform（经 npx 运行）\n");
  auto report = parse_json(r.out);
  EXPECT_EQ(report["after_triangles"], 20000);  // the stand-in only copies
  EXPECT_EQ(report["engine"], "gltf-transform");
  std::istringstream log(testsupport::read_text(runner / "npx.log"));
  std::vector<std::string> stages;
  // Each stage call up to its stage word (the paths left out).
  for (std::string line; std::getline(log, line);)
    stages.push_back(line == probe ? line : line.substr(0, line.find(' ', std::string("--yes @gltf-transform/cli@4.5.1 ").size())));
  EXPECT_EQ(stages, (std::vector<std::string>{probe, "--yes @gltf-transform/cli@4.5.1 weld",
                                              "--yes @gltf-transform/cli@4.5.1 simplify",
                                              "--yes @gltf-transform/cli@4.5.1 resize",
                                              "--yes @gltf-transform/cli@4.5.1 draco"}));

  // Not yet in the cache: the download is said, with its size.
  fs::remove(runner / "cached");
  r = run({"optimize", "panel.glb", "--engine", "gltf-transform", "-o", "d.glb"}, runner.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "🔧 优化引擎: gltf-transform（经 npx 运行）\n"
            "📦 首次经 npx 运行，先下载 @gltf-transform/cli@4.5.1（约 170 个包、60 MB），请稍候...\n");
}

TEST_F(NativeEngine, TexturesFitTheLimitInTheirOwnFormat) {
  auto r = run({"optimize", "panel.glb", "--engine", "native", "--texture-size", "16", "--no-draco", "--ratio", "1"},
               nothing.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  auto out = testsupport::read_text(work / "panel_opt.glb");
  Json doc = zivodozu::model::glb::gltf_document(out);
  ASSERT_EQ(doc["images"].size(), 1u);
  EXPECT_EQ(doc["images"][0]["mimeType"], "image/png");
  // The PNG header's width and height: 64x32 fit into 16x8.
  std::size_t at = out.find("\x89PNG");
  ASSERT_NE(at, std::string::npos);
  auto be32 = [&](std::size_t i) {
    return (std::uint32_t(std::uint8_t(out[i])) << 24) | (std::uint32_t(std::uint8_t(out[i + 1])) << 16) |
           (std::uint32_t(std::uint8_t(out[i + 2])) << 8) | std::uint32_t(std::uint8_t(out[i + 3]));
  };
  EXPECT_EQ(be32(at + 16), 16u);
  EXPECT_EQ(be32(at + 20), 8u);
}

// A marker extension on every primitive that holds nothing like an index
// lets the output shrink; one that might refer to data keeps it all and says
// so in one line.
TEST_F(NativeEngine, UnknownExtensionsKeepTheInputsDataOnlyWhenTheyMayReferToIt) {
  for (bool may_refer : {false, true}) {
    SCOPED_TRACE(may_refer);
    ModelBuilder b;
    b.add_grid_mesh("scan", 20000, {.normals = true});
    b.json()["meshes"][0]["primitives"][0]["extensions"]["FB_ngon_encoding"] =
        may_refer ? Json{{"source", 0}} : Json::object();
    b.json()["extensionsUsed"] = Json::array({"FB_ngon_encoding"});
    b.write_glb(work / "scan.glb");
    auto r = run({"optimize", "scan.glb", "--engine", "native", "--json"}, nothing.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    double reduction = parse_json(r.out)["size_reduction_pct"].get<double>();
    if (may_refer) {
      EXPECT_LT(reduction, 0);
      EXPECT_EQ(r.err,
                "🔧 优化引擎: native（内置引擎）\n"
                "⚠️  扩展 FB_ngon_encoding 的数据可能按序号引用访问器或缓冲视图，输入的网格数据已全部保留，"
                "文件可能偏大\n");
    } else {
      EXPECT_GT(reduction, 80);
      EXPECT_EQ(r.err, "🔧 优化引擎: native（内置引擎）\n");
    }
  }
}

// The sample barrel's texture seam has z = -0 on one side and +0 on the
// other; simplified, the seam must stay closed (the sample has no open edge).
TEST_F(NativeEngine, ATextureSeamStaysClosedWhateverTheSignOfZero) {
  fs::copy_file(fs::path(ZIVODOZU_SOURCE_DIR) / "samples/barrel.glb", work / "barrel.glb");
  auto r = run({"optimize", "barrel.glb", "--engine", "native", "--faces", "600", "--no-draco", "-o", "b.glb"},
               nothing.path().string());
  ASSERT_EQ(r.status, 0) << r.err;
  auto open_edges = [](const fs::path& file) {
    testsupport::Surface s = testsupport::model_surface(file);
    using Corner = std::array<float, 3>;
    auto corner = [&](std::uint32_t v) {
      Corner c{s.xyz[3 * v], s.xyz[3 * v + 1], s.xyz[3 * v + 2]};
      for (float& x : c) x = x == 0.0f ? 0.0f : x;
      return c;
    };
    std::map<std::pair<Corner, Corner>, int> uses;
    for (std::size_t t = 0; t < s.indices.size(); t += 3)
      for (int k = 0; k < 3; ++k) {
        Corner a = corner(s.indices[t + k]), b = corner(s.indices[t + (k + 1) % 3]);
        ++uses[std::minmax(a, b)];
      }
    return std::count_if(uses.begin(), uses.end(), [](const auto& e) { return e.second == 1; });
  };
  ASSERT_EQ(open_edges(work / "barrel.glb"), 0);
  EXPECT_LE(zivodozu::model::glb::inspect_file((work / "b.glb").string())["triangles"].get<int>(), 660);
  EXPECT_EQ(open_edges(work / "b.glb"), 0);
}

TEST_F(NativeEngine, BadInputIsRefusedNamingThePartAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<std::string()> glb;
    std::string message;
  };
  const auto& built = testsupport::gltf::edited_grid_glb;
  const std::vector<Case> cases = {
      {"short buffer",
       [&] {
         std::string glb = built([](ModelBuilder&) {});
         return glb.substr(0, glb.size() - 100);  // the binary chunk ends early
       },
       "buffers[0]: 声明 "},
      {"accessor beyond its view",
       [&] { return built([](ModelBuilder& b) { b.json()["accessors"][0]["count"] = 100000; }); },
       "accessors[0]: 数据超出 bufferViews[0] 的范围"},
      {"index out of range",
       [&] {
         return built([](ModelBuilder& b) {
           b.json()["accessors"][0]["count"] = 3;
           b.json()["accessors"][0]["min"] = Json::array({-1.0, -0.1, -1.0});
           b.json()["accessors"][0]["max"] = Json::array({1.0, 0.1, 1.0});
         });
       },
       "meshes[0].primitives[0].indices: 索引 "},
      {"newer meshopt compression",
       [&] { return built([](ModelBuilder& b) { b.json()["extensionsUsed"] = Json::array({"KHR_meshopt_compression"}); }); },
       "extensionsUsed: 不支持的压缩扩展 KHR_meshopt_compression"},
      {"unknown required extension",
       [&] { return built([](ModelBuilder& b) { b.json()["extensionsRequired"] = Json::array({"ACME_packed"}); }); },
       "extensionsRequired: 不支持的必需扩展 ACME_packed"},
      {"texture that does not decode",
       [&] {
         ModelBuilder b;
         int tex = b.add_png_texture(300, 300);
         b.add_grid_mesh("m", 200, {.uvs = true, .material = b.add_material("x", tex)});
         std::string glb = b.glb();
         std::size_t idat = glb.find("IDAT");
         for (std::size_t i = idat + 4; i < idat + 200; ++i) glb[i] = '\x55';
         return glb;
       },
       "images[0]: 无法解码图片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_text(work / "bad.glb", c.glb());
    auto r = run({"optimize", "bad.glb", "--engine", "native", "--texture-size", "64", "--json"},
                 nothing.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("❌ " + c.message), std::string::npos) << r.err;
    EXPECT_NE(parse_json(r.out)["error"].get<std::string>().find(c.message), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "bad_opt.glb"));
    EXPECT_EQ(testsupport::entries(work.path()), (std::vector<std::string>{"bad.glb", "panel.glb"}));
  }
}

// The native output against the real tool's, on the same input and figures.
struct ProofCase {
  const char* name;
  std::function<void(ModelBuilder&)> build;
};

// Test listings show the case by its name, not as raw bytes.
void PrintTo(const ProofCase& c, std::ostream* os) { *os << c.name; }

const ProofCase PROOF_CASES[] = {
    {"textured",
     [](ModelBuilder& b) {
       int tex = b.add_png_texture(1200, 600);
       b.add_grid_mesh("panel", 6000, {.normals = true, .uvs = true, .material = b.add_material("paint", tex)});
     }},
    {"rigged",
     [](ModelBuilder& b) {
       int mesh = b.add_grid_mesh("hero", 6000, {.normals = true});
       int skin = b.add_skin(mesh, 4);
       std::vector<int> joints;
       for (const auto& j : b.json()["skins"][skin]["joints"]) joints.push_back(j.get<int>());
       b.add_animation("wave", joints);
       b.add_animation("", {joints[1]});
     }},
    {"primitives",
     [](ModelBuilder& b) {
       int mesh = b.add_grid_mesh("parts", 3000, {.material = b.add_material("a")});
       b.add_primitive(mesh, 2000, {.normals = true, .material = b.add_material("b")});
       b.add_primitive(mesh, 1000, {.indexed = false, .material = b.add_material("c")});
     }},
    {"interleaved_sparse",
     [](ModelBuilder& b) {
       int mesh = b.add_grid_mesh("blend", 4000, {.normals = true, .uvs = true});
       b.add_morph_target(mesh, true);
       b.interleave(mesh);
     }},
    {"untextured", [](ModelBuilder& b) { b.add_grid_mesh("plain", 5000, {.indexed = false}); }},
    {"morph",
     [](ModelBuilder& b) {
       int mesh = b.add_grid_mesh("face", 4000, {.normals = true});
       b.add_morph_target(mesh);
     }},
    // Large enough to be simplified in parts.
    {"large", [](ModelBuilder& b) { b.add_grid_mesh("terrain", 100000, {.normals = true, .uvs = true}); }},
};

class NativeAgainstTool : public ::testing::TestWithParam<ProofCase> {
 protected:
  RunResult tool(const std::vector<std::string>& args) { return e2e::run_tool(args, work.path()); }
  RunResult optimize(const std::string& engine, const std::string& output) {
    return box.run({"optimize", "in.glb", "--faces", "1500", "--texture-size", "1024", "--engine", engine, "-o",
                    output, "--json"},
                   {.env = {{"PATH", e2e::tool_path()}}, .cwd = work.path()});
  }

  Sandbox box;
  TempDir work;
};

// The reported triangles of every mesh in the tool's own listing, which it
// takes from the decoded data.
long decoded_triangles(const std::string& listing) {
  std::istringstream in(listing);
  long total = 0;
  bool meshes = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("MESHES") != std::string::npos) meshes = true;
    else if (line.find("MATERIALS") != std::string::npos) meshes = false;
    if (!meshes || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    total += std::stol(fields.at(4));  // #,name,mode,meshPrimitives,glPrimitives,...
  }
  return total;
}

TEST_P(NativeAgainstTool, OutputMatchesTheTools) {
  ASSERT_TRUE(fs::exists(TOOL_BIN / "gltf-transform")) << "run scripts/setup-test-gltf-transform first";
  ModelBuilder b;
  GetParam().build(b);
  b.write_glb(work / "in.glb");

  auto native_run = optimize("native", "native.glb");
  ASSERT_EQ(native_run.status, 0) << native_run.err;
  auto tool_run = optimize("gltf-transform", "tool.glb");
  ASSERT_EQ(tool_run.status, 0) << tool_run.err;

  e2e::expect_valid(work.path(), "native.glb");

  using zivodozu::model::glb::inspect_file;
  Json native = inspect_file((work / "native.glb").string()), reference = inspect_file((work / "tool.glb").string());
  double n = native["triangles"].get<double>(), t = reference["triangles"].get<double>();
  EXPECT_LE(std::abs(n - t), 0.1 * t) << n << " vs " << t;
  ASSERT_TRUE(native["bbox"].is_object() && reference["bbox"].is_object());
  for (int axis = 0; axis < 3; ++axis) {
    double extent = reference["bbox"]["size"][axis].get<double>();
    for (const char* end : {"min", "max"})
      EXPECT_NEAR(native["bbox"][end][axis].get<double>(), reference["bbox"][end][axis].get<double>(),
                  0.01 * std::max(extent, 1e-6))
          << end << " " << axis;
  }
  // The native engine drops animation channels that hold the node's own
  // pose and joins parts drawn alike: the clips keep their names, and no
  // mesh or primitive is added.
  ASSERT_EQ(native["animations"].size(), reference["animations"].size());
  for (std::size_t i = 0; i < native["animations"].size(); ++i) {
    EXPECT_EQ(native["animations"][i]["name"], reference["animations"][i]["name"]);
    EXPECT_LE(native["animations"][i]["channels"], reference["animations"][i]["channels"]);
  }
  for (const char* key : {"meshes", "primitives"}) EXPECT_LE(native[key], reference[key]) << key;
  for (const char* key :
       {"file", "name", "file_size", "file_size_mb", "vertices", "triangles", "bbox", "animations", "meshes", "primitives"}) {
    native.erase(key);
    reference.erase(key);
  }
  EXPECT_EQ(native, reference);

  auto listing = tool({"inspect", "native.glb", "--format", "csv"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(decoded_triangles(listing.out), static_cast<long>(n));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NativeAgainstTool, ::testing::ValuesIn(PROOF_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
