#include <fcntl.h>
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

#include "e2e.hpp"
#include "gltf_tool.hpp"
#include "terminal.hpp"
#include "model/gltf/glb_report.hpp"
#include "gltf_fixtures.hpp"
#include "engine/json_text.hpp"

namespace fs = std::filesystem;
using e2e::parse_json;
using e2e::Sandbox;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::gltf::ModelBuilder;
using Json = nlohmann::ordered_json;

namespace {

// The arguments of one tool call (the program name not included), with paths inside
// the run's temporary directory written as "@T/{name}".
using Call = std::vector<std::string>;

// Stands in for the glTF tool: logs its arguments, copies {in} to {out} and
// stamps a fixed time on it; STUB_FAIL_CALL=n makes the n-th call fail in the
// way STUB_FAIL_MODE says.
const char* STUB = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
for a in "$@"; do printf '%s\037' "$a"; done >> "$STUB_LOG"
echo >> "$STUB_LOG"
[ "$1" = "--yes" ] && shift 2
call=$(wc -l < "$STUB_LOG")
if [ "$call" = "${STUB_FAIL_CALL:-0}" ]; then
  case "$STUB_FAIL_MODE" in
    stdout) printf '  boom on stdout  \n'; exit 2 ;;
    stack)
      i=0; while [ $i -lt 40 ]; do echo "    at frame$i (/usr/lib/node_modules/cli/index.js:$i:17)" >&2; i=$((i+1)); done
      echo 'Error: boom' >&2
      exit 1 ;;
    interrupt)
      trap 'echo int > "$STUB_MARKER"; exit 130' INT
      kill -INT $PPID
      i=0; while [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
      exit 0 ;;
    stubborn)
      sleep 300 &
      echo $! > "$STUB_MARKER.grandchild"
      echo $$ > "$STUB_MARKER.child"
      trap '' INT TERM HUP
      kill -$STUB_SIGNAL $PPID
      i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
      exit 0 ;;
    *)
      echo 'progress noise'
      head -c 1400 /dev/zero | tr '\0' x >&2
      i=0; while [ $i -lt 100 ]; do printf '错' >&2; i=$((i+1)); done
      head -c 500 /dev/zero | tr '\0' y >&2
      printf '\n\n' >&2
      exit 1 ;;
  esac
fi
echo "$1: done"
echo "$1: a warning" >&2
cp "$2" "$3" && touch -d '2001-02-03 04:05:06' "$3"
)SH";

Call weld(const std::string& in) { return {"weld", in, "@T/welded.glb"}; }
Call simplify(const std::string& ratio, const std::string& error) {
  return {"simplify", "@T/welded.glb", "@T/simplified.glb", "--ratio", ratio, "--error", error};
}
Call resize(const std::string& in, const std::string& size) {
  return {"resize", in, "@T/resized.glb", "--width", size, "--height", size};
}
Call draco(const std::string& in) { return {"draco", in, "@T/draco.glb"}; }

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

const std::vector<std::string> REPORT_KEYS = {
    "output_file",    "before_triangles", "after_triangles",    "triangle_reduction_pct",
    "before_size_mb", "after_size_mb",    "size_reduction_pct", "ratio_used",
    "error_used",     "engine"};

// The line that says which engine made the files, with the tool installed.
const std::string TOOL_LINE = "🔧 优化引擎: gltf-transform\n";

std::string mb_text(const fs::path& model) {
  return zivodozu::engine::json_text::number(zivodozu::model::glb::inspect_file(model.string())["file_size_mb"].get<double>());
}

class Optimize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures = new TempDir;
    {
      ModelBuilder b;
      b.add_grid_mesh("body", 100000);
      b.write_glb(*fixtures / "static100k.glb");
    }
    {
      ModelBuilder b;
      int mesh = b.add_grid_mesh("hero", 100000);
      b.add_skin(mesh, 3);
      b.write_glb(*fixtures / "rigged100k.glb");
    }
    {
      ModelBuilder b;
      int tex = b.add_png_texture();
      int mat = b.add_material("skin", tex);
      b.add_grid_mesh("crate", 30000, {.uvs = true, .material = mat});
      b.write_glb(*fixtures / "textured30k.glb");
      b.write_gltf(*fixtures / "textured30k.gltf");
    }
    {
      ModelBuilder b;
      int root = b.add_node("root");
      b.add_animation("walk", {root});
      b.write_glb(*fixtures / "anim.glb");
    }
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }

  void SetUp() override { install_stub("gltf-transform"); }

  fs::path fixture(const std::string& name, const std::string& as = "") {
    fs::path to = work / (as.empty() ? name : as);
    fs::create_directories(to.parent_path());
    fs::copy_file(*fixtures / name, to);
    return to;
  }

  void install_stub(const std::string& name) {
    fs::path path = tools / name;
    testsupport::write_text(path, STUB);
    chmod(path.c_str(), 0755);
  }

  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("PATH", tools.path().string());
    env["TMPDIR"] = tmp.path().string();
    env["STUB_LOG"] = (logs / "calls.log").string();
    env.emplace("STUB_MARKER", (logs / "interrupted").string());
    return box.run(args, {.env = env, .cwd = work.path()});
  }

  // The logged calls as the stub saw them.
  std::vector<Call> raw_calls() {
    std::vector<Call> out;
    std::istringstream log(fs::exists(logs / "calls.log") ? testsupport::read_text(logs / "calls.log") : "");
    for (std::string line; std::getline(log, line);) {
      Call call;
      size_t start = 0;
      for (size_t sep; (sep = line.find('\037', start)) != std::string::npos; start = sep + 1)
        call.push_back(line.substr(start, sep - start));
      out.push_back(call);
    }
    return out;
  }

  // The same with their temporary paths checked (under TMPDIR, in a
  // "kavro_opt_" directory) and shortened.
  std::vector<Call> calls() {
    std::vector<Call> out;
    for (const Call& raw : raw_calls()) {
      Call call;
      for (std::string arg : raw) {
        fs::path p(arg);
        if (p.parent_path().parent_path() == tmp.path()) {
          EXPECT_EQ(p.parent_path().filename().string().rfind("kavro_opt_", 0), 0u) << arg;
          arg = "@T/" + p.filename().string();
        }
        call.push_back(arg);
      }
      out.push_back(call);
    }
    return out;
  }

  bool temp_is_empty() const { return fs::is_empty(tmp.path()); }

  static TempDir* fixtures;
  Sandbox box;
  TempDir work, tools, tmp, logs;
};

TempDir* Optimize::fixtures = nullptr;

TEST_F(Optimize, StagesFollowTheInputsReportAndTheOptions) {
  struct Case {
    const char* fixture;
    std::vector<std::string> options;
    std::function<std::vector<Call>(const std::string& in)> stages;
    double ratio, error;
  };
  const std::vector<Case> cases = {
      {"static100k.glb",
       {},
       [](auto in) {
         return std::vector<Call>{weld(in), simplify("0.18", "0.06"), draco("@T/simplified.glb")};
       },
       0.18,
       0.06},
      {"static100k.glb",
       {"--faces", "0"},
       [](auto in) {
         return std::vector<Call>{weld(in), simplify("0.18", "0.06"), draco("@T/simplified.glb")};
       },
       0.18,
       0.06},
      {"rigged100k.glb",
       {},
       [](auto in) {
         return std::vector<Call>{weld(in), simplify("0.45", "0.02"), draco("@T/simplified.glb")};
       },
       0.45,
       0.02},
      {"static100k.glb",
       {"--ratio", "0.5", "--faces", "3000", "--error", "0"},
       [](auto in) {
         return std::vector<Call>{weld(in), simplify("0.5", "0.0"), draco("@T/simplified.glb")};
       },
       0.5,
       0.0},
      {"static100k.glb", {"--faces", "150000"}, [](auto in) { return std::vector<Call>{draco(in)}; }, 1.0, 0.06},
      {"textured30k.glb",
       {},
       [](auto in) {
         return std::vector<Call>{weld(in), simplify("0.6", "0.06"), resize("@T/simplified.glb", "1024"),
                                  draco("@T/resized.glb")};
       },
       0.6,
       0.06},
      {"textured30k.glb",
       {"--faces", "30000", "--texture-size", "512"},
       [](auto in) {
         return std::vector<Call>{resize(in, "512"), draco("@T/resized.glb")};
       },
       1.0,
       0.06},
      {"textured30k.glb",
       {"--texture-size", "0", "--no-draco", "--error", "0.25"},
       [](auto in) {
         return std::vector<Call>{weld(in), simplify("0.6", "0.25")};
       },
       0.6,
       0.25},
      {"textured30k.glb",
       {"--texture-size", "0", "--ratio", "1"},
       [](auto in) { return std::vector<Call>{draco(in)}; },
       1.0,
       0.06},
      {"anim.glb", {}, [](auto) { return std::vector<Call>{}; }, 1.0, 0.06},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + ::testing::PrintToString(c.options));
    fs::remove_all(work.path());
    fs::create_directory(work.path());
    fs::remove(logs / "calls.log");
    fs::path input = fixture(c.fixture);
    std::vector<std::string> args = {"optimize", c.fixture, "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, TOOL_LINE);
    EXPECT_EQ(calls(), c.stages(input.string()));
    auto report = parse_json(r.out);
    EXPECT_EQ(keys_of(report), REPORT_KEYS);
    EXPECT_EQ(report["engine"], "gltf-transform");
    fs::path output = input.parent_path() / (input.stem().string() + "_opt.glb");
    EXPECT_EQ(report["output_file"], output.string());
    EXPECT_TRUE(report["ratio_used"].is_number_float());
    EXPECT_EQ(report["ratio_used"].get<double>(), c.ratio);
    EXPECT_EQ(report["error_used"].get<double>(), c.error);
    EXPECT_EQ(testsupport::read_text(output), testsupport::read_text(input));
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(Optimize, HumanLinesAndTheCopyKeepsTheLastStagesTimes) {
  fs::path input = fixture("rigged100k.glb", "hero.glb");
  auto r = run({"optimize", "hero.glb"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string mb = mb_text(input);
  fs::path output = work / "hero_opt.glb";
  EXPECT_EQ(r.out, "⚙️  优化模型: hero.glb (原始 100,000 三角面, " + mb +
                       " MB, 带骨骼蒙皮)...\n"
                       "🎉 优化完成: 100,000 -> 100,000 三角面 (-0.0%)\n"
                       "   体积变化: " +
                       mb + " MB -> " + mb +
                       " MB (-0.0%)\n"
                       "   已保存  : " +
                       output.string() + "\n");
  EXPECT_EQ(r.err, TOOL_LINE);  // the tool's own chatter is not shown on success
  // The written file carries the time the stub stamped on its last output.
  fs::path stamped = logs / "stamped";
  testsupport::write_text(stamped, "");
  ASSERT_EQ(testsupport::run_process("/usr/bin/touch", {"-d", "2001-02-03 04:05:06", stamped.string()}).status, 0);
  EXPECT_EQ(stat_of(output).st_mtim.tv_sec, stat_of(stamped).st_mtim.tv_sec);
}

TEST_F(Optimize, DestinationChoice) {
  // No extension: "_opt.glb" beside the input; the copy keeps mode and times.
  fs::path house = fixture("anim.glb", "house");
  chmod(house.c_str(), 0640);
  auto r = run({"optimize", "house", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["output_file"], (work / "house_opt.glb").string());
  EXPECT_EQ(stat_of(work / "house_opt.glb").st_mode & 07777, 0640u);
  EXPECT_EQ(stat_of(work / "house_opt.glb").st_mtim.tv_sec, stat_of(house).st_mtim.tv_sec);

  // -o relative to the working directory, parents created.
  r = run({"optimize", "house", "-o", "sub/dir/x.glb", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["output_file"], (work / "sub/dir/x.glb").string());
  EXPECT_EQ(testsupport::read_text(work / "sub/dir/x.glb"), testsupport::read_text(house));

  // --in-place replaces the input with the last stage's file.
  fs::path in_place = fixture("static100k.glb", "big.glb");
  r = run({"optimize", "big.glb", "--in-place", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["output_file"], in_place.string());
  EXPECT_EQ(calls().back(), draco("@T/simplified.glb"));
  EXPECT_LT(stat_of(in_place).st_mtim.tv_sec, stat_of(house).st_mtim.tv_sec);  // stamped 2001
}

TEST_F(Optimize, NothingToDoLeavesTheInputItselfUntouched) {
  fs::path input = fixture("anim.glb");
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, input.c_str(), old_times, 0);
  ino_t inode = stat_of(input).st_ino;
  std::string bytes = testsupport::read_text(input);
  for (auto args : {std::vector<std::string>{"optimize", "anim.glb", "--in-place", "--json"},
                    {"optimize", "anim.glb", "-o", "./x/../anim.glb", "--json"}}) {
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_json(r.out)["output_file"], input.string());
    EXPECT_EQ(stat_of(input).st_ino, inode);
    EXPECT_EQ(stat_of(input).st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(testsupport::read_text(input), bytes);
  }
  EXPECT_EQ(calls(), std::vector<Call>{});
}

TEST_F(Optimize, LodTiersFromTheInputEachWithItsOwnFigures) {
  fs::path input = fixture("rigged100k.glb", "hero.glb");
  auto r = run({"optimize", "hero.glb", "--lods"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string in = input.string(), mb = mb_text(input);
  EXPECT_EQ(calls(), (std::vector<Call>{weld(in), simplify("0.45", "0.03"), draco("@T/simplified.glb"), weld(in),
                                        simplify("0.12", "0.05"), draco("@T/simplified.glb"), weld(in),
                                        simplify("0.035", "0.1"), draco("@T/simplified.glb")}));
  std::string expected;
  for (auto [tier, faces] : {std::pair{"LOD0", "45,000"}, {"LOD1", "12,000"}, {"LOD2", "3,500"}}) {
    std::string lower = tier == std::string("LOD0") ? "lod0" : tier == std::string("LOD1") ? "lod1" : "lod2";
    expected += std::string("⚙️  生成 ") + tier + " (目标 ≤" + faces + " 面) -> hero_" + lower + ".glb...\n";
  }
  for (const char* tier : {"0", "1", "2"})
    expected += std::string("✅ LOD") + tier + ": 100,000 -> 100,000 三角面 (-0.0%), " + mb + "MB -> " + mb + "MB (" +
                (work / ("hero_lod" + std::string(tier) + ".glb")).string() + ")\n";
  EXPECT_EQ(r.out, expected);

  // --faces moves LOD0 only; --ratio, --error and --in-place do nothing here.
  fs::remove(logs / "calls.log");
  r = run({"optimize", "hero.glb", "--lods", "--faces", "30000", "--ratio", "0.9", "--error", "0.5", "--in-place",
           "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto payload = parse_json(r.out);
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"input", "before_triangles", "lods"}));
  EXPECT_EQ(payload["input"], in);
  EXPECT_EQ(payload["before_triangles"], 100000);
  ASSERT_EQ(payload["lods"].size(), 3u);
  auto with_lod = REPORT_KEYS;
  with_lod.insert(with_lod.end() - 1, "lod");
  const char* names[] = {"lod0", "lod1", "lod2"};
  const double ratios[] = {0.3, 0.12, 0.035}, errors[] = {0.03, 0.05, 0.1};
  for (int i = 0; i < 3; ++i) {
    const auto& lod = payload["lods"][i];
    EXPECT_EQ(keys_of(lod), with_lod);
    EXPECT_EQ(lod["lod"], names[i]);
    EXPECT_EQ(lod["output_file"], (work / ("hero_" + std::string(names[i]) + ".glb")).string());
    EXPECT_EQ(lod["ratio_used"].get<double>(), ratios[i]);
    EXPECT_EQ(lod["error_used"].get<double>(), errors[i]);
  }
  EXPECT_EQ(testsupport::read_text(input), testsupport::read_text(*fixtures / "rigged100k.glb"));
}

TEST_F(Optimize, LodOutputBaseTakesTheInputsExtension) {
  fixture("textured30k.gltf", "a.gltf");
  fixture("textured30k.bin");  // the buffer file the model names
  auto r = run({"optimize", "a.gltf", "--lods", "-o", "out/h.glb", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"h_lod0.gltf", "h_lod1.gltf", "h_lod2.gltf"})
    EXPECT_TRUE(fs::exists(work / "out" / name)) << name;
  EXPECT_FALSE(fs::exists(work / "out" / "h_lod0.glb"));
}

TEST_F(Optimize, Failures) {
  fs::path input = fixture("static100k.glb");

  auto missing = run({"optimize", "nope.glb"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "❌ 文件不存在: " + (work / "nope.glb").string() + "\n");

  TempDir empty_path;
  auto none = run({"optimize", "static100k.glb", "--engine", "gltf-transform"}, {{"PATH", empty_path.path().string()}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "❌ 未找到 npx 或 gltf-transform，请先安装 Node.js\n");
  EXPECT_FALSE(fs::exists(work / "static100k_opt.glb"));

  // A failing stage quotes the last 600 characters of its standard error,
  // and points to the built-in engine; with only the package runner (named
  // by --engine: auto never uses it), the command head is its words and the
  // stage. The runner's cache is asked first (offline): the stub fails that
  // call, so the tool counts as still to be downloaded, which is said.
  TempDir npx_only;
  testsupport::write_text(npx_only / "npx", STUB);
  chmod((npx_only / "npx").c_str(), 0755);
  auto failed = run({"optimize", "static100k.glb", "--json", "--engine", "gltf-transform"},
                    {{"PATH", npx_only.path().string()}, {"STUB_FAIL_CALL", "2"}});
  EXPECT_EQ(failed.status, 1);
  std::string tail;
  for (int i = 0; i < 100; ++i) tail += "错";
  tail += std::string(500, 'y');
  std::string message = "执行失败 (npx --yes @gltf-transform/cli@4.5.1 weld): " + tail;
  EXPECT_EQ(failed.err,
            "🔧 优化引擎: gltf-transform（经 npx 运行）\n"
            "📦 首次经 npx 运行，先下载 @gltf-transform/cli@4.5.1（约 170 个包、60 MB），请稍候...\n"
            "💡 可加 --engine native 改用内置引擎（不需要 Node.js 和外部工具）\n❌ " +
                message + "\n");
  EXPECT_EQ(parse_json(failed.out), (Json{{"error", message}}));
  EXPECT_EQ(calls(),
            (std::vector<Call>{{"--offline", "--yes", "@gltf-transform/cli@4.5.1", "--version"},
                               {"--yes", "@gltf-transform/cli@4.5.1", "weld", input.string(), "@T/welded.glb"}}));
  EXPECT_FALSE(fs::exists(work / "static100k_opt.glb"));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(Optimize, ToolStagesShowOnATerminalAndAreClearedAfter) {
  fs::path input = fixture("static100k.glb");
  std::map<std::string, std::string> env = {{"HOME", box.home.path().string()},
                                            {"PATH", tools.path().string()},
                                            {"TMPDIR", tmp.path().string()},
                                            {"STUB_LOG", (logs / "calls.log").string()}};
  auto r = testsupport::run_with_terminal_stderr(ZIVODOZU_BIN, {"optimize", input.string(), "--json"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["after_triangles"], 100000);  // the stub copies
  size_t weld = r.err.find("\r⚙️  weld 1/3"), simplify = r.err.find("\r⚙️  simplify 2/3"),
         draco = r.err.find("\r⚙️  draco 3/3");
  EXPECT_NE(weld, std::string::npos) << r.err;
  EXPECT_LT(weld, simplify) << r.err;
  EXPECT_LT(simplify, draco) << r.err;
  EXPECT_EQ(r.err.back(), '\r') << r.err;
  // Not on a pipe.
  EXPECT_EQ(run({"optimize", "static100k.glb", "--json", "-o", "b.glb"}).err, TOOL_LINE);
}

TEST_F(Optimize, FailingStageIsQuotedFromTheStartOfALine) {
  fixture("static100k.glb");
  auto r = run({"optimize", "static100k.glb"}, {{"STUB_FAIL_CALL", "1"}, {"STUB_FAIL_MODE", "stack"}});
  EXPECT_EQ(r.status, 1);
  std::string lead = "❌ 执行失败 (gltf-transform weld ";
  size_t at = r.err.find(lead);
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string detail = r.err.substr(r.err.find("): ", at) + 3);
  EXPECT_LE(detail.size(), 600u + 1);
  EXPECT_EQ(detail.substr(detail.size() - 12), "Error: boom\n");
  // The first quoted line is whole: a frame line from its start.
  std::string first = detail.substr(0, detail.find('\n'));
  std::smatch frame;
  ASSERT_TRUE(std::regex_match(first, frame, std::regex(R"(at frame(\d+) \(/usr/lib/node_modules/cli/index\.js:(\d+):17\))")))
      << first;
  EXPECT_EQ(frame[1], frame[2]);
}

TEST_F(Optimize, FailingStageQuotesStandardOutputAndKeepsTheInput) {
  fs::path input = fixture("static100k.glb");
  std::string bytes = testsupport::read_text(input);
  auto r = run({"optimize", "static100k.glb", "--in-place"}, {{"STUB_FAIL_CALL", "3"}, {"STUB_FAIL_MODE", "stdout"}});
  EXPECT_EQ(r.status, 1);
  auto last = raw_calls().back();
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(r.err, TOOL_LINE + "💡 可加 --engine native 改用内置引擎（不需要 Node.js 和外部工具）\n❌ 执行失败 (gltf-transform draco " +
                       last[1] + " " + last[2] + "): boom on stdout\n");
  // The progress line stays; the input is as it was and no temporary file is left.
  EXPECT_EQ(r.out, "⚙️  优化模型: static100k.glb (原始 100,000 三角面, " + mb_text(input) + " MB)...\n");
  EXPECT_EQ(testsupport::read_text(input), bytes);
  EXPECT_TRUE(temp_is_empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"static100k.glb"});
}

TEST_F(Optimize, LodFailureKeepsTheTiersAlreadyWritten) {
  fixture("static100k.glb", "m.glb");
  auto r = run({"optimize", "m.glb", "--lods"}, {{"STUB_FAIL_CALL", "4"}});  // LOD1's weld
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::exists(work / "m_lod0.glb"));
  EXPECT_FALSE(fs::exists(work / "m_lod1.glb"));
  EXPECT_FALSE(fs::exists(work / "m_lod2.glb"));
  EXPECT_EQ(r.out,
            "⚙️  生成 LOD0 (目标 ≤20,000 面) -> m_lod0.glb...\n⚙️  生成 LOD1 (目标 ≤5,000 面) -> "
            "m_lod1.glb...\n");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(Optimize, CtrlCWhileTheToolRunsReachesItAndCleansUp) {
  fixture("static100k.glb");
  auto r = run({"optimize", "static100k.glb"}, {{"STUB_FAIL_CALL", "2"}, {"STUB_FAIL_MODE", "interrupt"}});
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, TOOL_LINE + "❌ 已中断\n");
  EXPECT_EQ(testsupport::read_text(logs / "interrupted"), "int\n");
  EXPECT_FALSE(fs::exists(work / "static100k_opt.glb"));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(Optimize, ASignalToTheProgramAloneEndsTheWholeToolAndCleansUp) {
  // The tool ignores the signal passed on to it and leaves a process of its
  // own holding its output: both go with the kill after the grace period.
  fixture("static100k.glb");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove(logs / "calls.log");
    auto r = run({"optimize", "static100k.glb"}, {{"STUB_FAIL_CALL", "2"},
                                                  {"STUB_FAIL_MODE", "stubborn"},
                                                  {"STUB_SIGNAL", std::to_string(signal)}});
    EXPECT_EQ(r.status, 128 + signal);
    EXPECT_EQ(r.err, TOOL_LINE + "❌ 已中断\n");
    for (const char* marker : {"interrupted.child", "interrupted.grandchild"})
      EXPECT_TRUE(testsupport::ends_soon(std::stoi(testsupport::read_text(logs / marker)))) << marker;
    EXPECT_FALSE(fs::exists(work / "static100k_opt.glb"));
    EXPECT_TRUE(temp_is_empty());
  }
}

// The real tool, installed by scripts/setup-test-gltf-transform. Node takes
// about a second to start, so these runs are few and the model is small.
class OptimizeWithTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(e2e::TOOL_BIN / "gltf-transform")) << "run scripts/setup-test-gltf-transform first";
    ModelBuilder b;
    int tex = b.add_png_texture(64, 64);
    int mat = b.add_material("paint", tex);
    b.add_grid_mesh("panel", 4000, {.normals = true, .uvs = true, .material = mat});
    b.write_glb(work / "panel.glb");
  }

  RunResult run(const std::vector<std::string>& args) {
    return box.run(args, {.env = {{"PATH", e2e::tool_path()}, {"TMPDIR", tmp.path().string()}},
                          .cwd = work.path()});
  }

  Sandbox box;
  TempDir work, tmp;
};

TEST_F(OptimizeWithTool, ReducesResizesAndCompresses) {
  auto r = run({"optimize", "panel.glb", "--faces", "1000", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = parse_json(r.out);
  EXPECT_EQ(report["before_triangles"], 4000);
  EXPECT_EQ(report["ratio_used"], 0.25);
  EXPECT_LT(report["after_triangles"].get<int>(), 4000);
  EXPECT_GT(report["after_triangles"].get<int>(), 0);
  auto after = zivodozu::model::glb::inspect_file((work / "panel_opt.glb").string());
  EXPECT_TRUE(after["draco_compressed"].get<bool>());
  EXPECT_EQ(after["textures"], 1);
  EXPECT_EQ(after["triangles"], report["after_triangles"]);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(OptimizeWithTool, LodFilesUnderTheOutputBase) {
  auto r = run({"optimize", "panel.glb", "--lods", "-o", "lods/m.glb", "--texture-size", "0", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lods = parse_json(r.out)["lods"];
  // Under LOD0's and LOD1's targets alike, the two would be the same file:
  // LOD1 is left out, and said so.
  ASSERT_EQ(lods.size(), 2u);
  EXPECT_NE(r.err.find("ℹ️  模型已低于 LOD1 的目标 (≤5,000 面)，与 LOD0 相同，不再写出 m_lod1.glb\n"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work / "lods" / "m_lod1.glb"));
  int i = 0;
  for (const char* name : {"m_lod0.glb", "m_lod2.glb"}) {
    fs::path file = work / "lods" / name;
    ASSERT_TRUE(fs::exists(file)) << name;
    auto report = zivodozu::model::glb::inspect_file(file.string());
    EXPECT_TRUE(report["draco_compressed"].get<bool>()) << name;
    EXPECT_EQ(lods[i]["lod"], i == 0 ? "lod0" : "lod2");
    EXPECT_EQ(lods[i++]["after_triangles"], report["triangles"]);
  }
  EXPECT_EQ(lods[0]["after_triangles"], 4000);  // under its target: compressed only
  EXPECT_LT(lods[1]["after_triangles"].get<int>(), 4000);
}

}  // namespace
