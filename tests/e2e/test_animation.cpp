// animate (presets, --list, waiting for the retarget) and motion
// (text-to-motion) against the fake studio.
#include "operators.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace e2e;
using testsupport::FakeStudio;
namespace fs = std::filesystem;

namespace {

// Studio paths that the scripted exchanges below are built from.
const std::string RETARGET = "/v2/studio/operation/retarget_model";
const std::string GENERATE = "/v2/studio/motion/generate";
const std::string GET_TASK = "/v2/studio/motion/get_task";

// The program copied into a directory of its own, so it finds the
// catalog placed beside it (or none).
struct LoneProgram {
  // Holds the copied binary and, when a catalog is given, data/motions.json beside it.
  testsupport::TempDir dir;
  explicit LoneProgram(const std::optional<std::string>& catalog) {
    fs::copy_file(ZIVODOZU_BIN, dir / "zivodozu");
    // The catalog text is written exactly as given, so cases can supply broken or oddly shaped
    // files.
    if (catalog) testsupport::write_text(dir / "data" / "motions.json", *catalog);
  }
  testsupport::RunResult run(const Sandbox& box, std::vector<std::string> args) const {
    // The run gets HOME from the sandbox, a placeholder token, and an API base with no fake studio
    // behind it, since listing reads only the local catalog.
    testsupport::RunOptions options{.env = {{"HOME", box.home.path().string()}, {"KAVRO_TOKEN", "t"},
                                            {"KAVRO_API_BASE", "http://127.0.0.1:9"}}};
    return testsupport::run_process((dir / "zivodozu").string(), args, options);
  }
};

Exchange retarget_detail(const Json& entries) {
  // Scripted detail reply whose operator op1 carries the given retarget entries, which animate
  // searches after the retarget finishes.
  return {"GET", DETAIL, envelope({{"operator", {{"operator_id", "op1"}, {"retarget", entries}}}})};
}

}  // namespace

TEST(Animate, ListsTheShippedCatalog) {
  Sandbox box;
  FakeStudio studio;
  // This test uses the catalog that ships with the build. -p is given but ignored with --list, and
  // no request reaches the studio. Each preset is filled out with null action_type and category
  // when those are absent, and gets an id of the form preset:<group>:<name>.
  auto r = box.run({"animate", "--list", "--json", "-p", "ignored"}, studio_env(studio));
  ASSERT_EQ(r.status, 0) << r.err;
  Json listing = parse_json(r.out);
  ASSERT_TRUE(listing.contains("biped"));
  std::vector<std::string> names;
  for (const auto& preset : listing["biped"]) names.push_back(preset["name"]);
  for (const char* example : {"idle", "walk", "run", "slash", "cast_a_spell", "jump", "afraid"})
    EXPECT_NE(std::find(names.begin(), names.end(), example), names.end()) << example;
  EXPECT_EQ(listing["biped"][0], Json({{"name", "idle"}, {"action_type", nullptr}, {"category", nullptr},
                                       {"id", "preset:biped:idle"}}));
  EXPECT_TRUE(studio.requests().empty());
}

TEST(Animate, ListWithMissingOddOrBrokenCatalogs) {
  Sandbox box;
  struct Case {
    std::optional<std::string> catalog;
    std::string human;
    std::string json;
  } cases[] = {
      {std::nullopt, "", "{}\n"},
      {"not json", "", "{}\n"},
      {R"(["biped"])", "", "{}\n"},
      {R"({"zeta": [{"name": "z", "category": "c"}], "others": [], "biped": [{"name": "a"}, {"name": "b", "action_type": "t"}]})",
       "== biped (2) ==\n  a, b\n== others (0) ==\n  \n== zeta (1) ==\n  z\n",
       R"({
  "biped": [
    {
      "name": "a",
      "action_type": null,
      "category": null,
      "id": "preset:biped:a"
    },
    {
      "name": "b",
      "action_type": "t",
      "category": null,
      "id": "preset:biped:b"
    }
  ],
  "others": [],
  "zeta": [
    {
      "name": "z",
      "action_type": null,
      "category": "c",
      "id": "preset:zeta:z"
    }
  ]
}
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalog.value_or("(none)"));
    LoneProgram program(c.catalog);
    auto human = program.run(box, {"animate", "--list"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.human);
    auto json = program.run(box, {"animate", "--list", "--json"});
    EXPECT_EQ(json.out, c.json);
  }
  LoneProgram nameless(R"({"biped": [{"category": "c"}]})");
  auto r = nameless.run(box, {"animate", "--list"});
  EXPECT_EQ(r.status, 1);
  // An entry with no name is a runtime error whose message is just the missing key, quoted.
  EXPECT_EQ(r.err, "❌ 运行错误: 'name'\n");
}

TEST(Animate, WaitsAndSavesTheMatchingEntry) {
  Sandbox box;
  FakeStudio studio;
  Json entries = Json::array({{{"operator_id", "r1"}, {"name", "idle"}, {"model_url", "@/files/idle.glb"}},
                              {{"operator_id", "r2"}, {"name", "walk"}, {"model_url", "@/files/walk.glb"}}});
  // The retarget reply names operator r1 and progress is polled until success. From the detail,
  // the entry whose operator_id matches r1 is chosen, which is idle rather than the later walk. A
  // model_url that starts with @ is resolved against the API base, and the file is downloaded to
  // the output path.
  std::vector<Exchange> exchanges = {
      {"POST", RETARGET, envelope({{"project_id", ""}, {"operator_id", "r1"}})},
      progress("success", "r1"),
      retarget_detail(entries),
      {"GET", "/files/idle.glb", "IDLE"}};
  script(studio, exchanges);
  auto r = box.run({"animate", "-p", "P", "--preset", "idle", "-wo", "anim/idle.glb"}, studio_env(studio, box.home.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  // The relative output path ends up under the sandbox home that was passed to studio_env.
  std::string saved = (box.home.path() / "anim/idle.glb").string();
  EXPECT_EQ(r.out, "⏳ 进度 100% (预估剩余 0s)\r\n🎉 动画重定向完成（idle）\n模型地址: " + studio.base_url() +
                       "/files/idle.glb\n已保存  : " + saved + "\n");
  EXPECT_EQ(testsupport::read_text(saved), "IDLE");
  check_requests(studio, exchanges);
}

TEST(Animate, WaitWithoutOperatorTakesTheLastEntry) {
  Sandbox box;
  FakeStudio studio;
  Json entries = Json::array({{{"operator_id", "r1"}, {"name", "idle"}, {"model_url", "@/files/idle.glb"}},
                              {{"operator_id", "r2"}, {"name", "walk"}, {"model_url", "@/files/walk.glb"}}});
  // A retarget reply with null data carries no operator id. No progress poll is scripted, and the
  // last detail entry, walk, is taken. Without -o, output_file is null and result mirrors the null
  // data.
  std::vector<Exchange> exchanges = {{"POST", RETARGET, envelope(nullptr)}, retarget_detail(entries)};
  script(studio, exchanges);
  auto r = box.run({"animate", "-p", "P", "--animation", "preset:biped:walk", "--wait", "--json"}, studio_env(studio));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out), Json({{"result", nullptr},
                                     {"animation", "walk"},
                                     {"model_url", studio.base_url() + "/files/walk.glb"},
                                     {"output_file", nullptr}}));
  check_requests(studio, exchanges);

  // No entry at all: a warning, not a failure.
  script(studio, {{"POST", RETARGET, envelope({{"operator_id", "r9"}})}, progress("success", "r9"),
                  retarget_detail(Json::array())});
  // This scripts the same studio again. With an empty retarget list the name and URL print None
  // and the warning follows. Exit stays 0 and -o writes nothing.
  auto none = box.run({"animate", "-p", "P", "--preset", "x", "--wait", "-o", "a.glb"}, studio_env(studio, box.home.path()));
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "⏳ 进度 100% (预估剩余 0s)\r\n🎉 动画重定向完成（None）\n模型地址: None\n⚠️ 未取到动画 model_url\n");
  EXPECT_FALSE(fs::exists(box.home.path() / "a.glb"));
}

TEST(Motion, SegmentsAndDurations) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
    std::string body;
  } cases[] = {
      {{"-p", "wave hello"}, "🎬 生成动作: 5s wave hello", R"({"segments": [{"duration_seconds": 5, "prompt": "wave hello"}]})"},
      {{"-p", " wave ", "--duration", "5"}, "🎬 生成动作: 5.0s  wave ",
       R"({"segments": [{"duration_seconds": 5.0, "prompt": " wave "}]})"},
      {{"--segment", "3:jump", "--segment", " 2.5 : land: soft ", "-p", "ignored"},
       "🎬 生成动作: 3.0s jump | 2.5s land: soft",
       R"({"segments": [{"duration_seconds": 3.0, "prompt": "jump"}, {"duration_seconds": 2.5, "prompt": "land: soft"}]})"},
      {{"--segment", " spin ", "--duration", "2"}, "🎬 生成动作: 2.0s spin",
       R"({"segments": [{"duration_seconds": 2.0, "prompt": "spin"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Sandbox box;
    FakeStudio studio;
    // Each case posts one generate request whose body is compared as well. An unset duration
    // defaults to 5 and prints as the integer 5, while an explicit --duration prints 5.0. A -p
    // prompt is sent untrimmed. A segment is split at its first colon and both parts are trimmed,
    // so "land: soft" keeps its inner colon. Segments replace -p, and a segment without a colon
    // takes --duration.
    std::vector<Exchange> exchanges = {{"POST", GENERATE, envelope({{"task_id", "T1"}, {"status", "queued"}}), c.body}};
    script(studio, exchanges);
    std::vector<std::string> argv = {"motion"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    auto r = box.run(argv, studio_env(studio));
    ASSERT_EQ(r.status, 0) << r.err;
    // Without --wait the run ends after submitting, naming the task id and how to fetch the
    // result.
    EXPECT_EQ(r.out, c.line + "\n✅ 已提交 task_id=T1\n取结果: kavrocli motion --wait ... 或轮询 /motion/get_task\n");
    check_requests(studio, exchanges);
  }
}

TEST(Motion, Failures) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<Exchange> exchanges;
    std::string error;
  } cases[] = {
      {{"motion"}, {}, "❌ 需要 -p/--prompt 描述动作（或用 --segment 组合多阶段动作，--list 查看已有资产）\n"},
      {{"motion", "--segment", "x:jump"}, {}, "❌ --segment 的时长不是数字: 'x'\n"},
      {{"motion", "-p", "wave", "--duration", "inf"}, {}, "❌ 动作时长必须是有限的数字: Infinity\n"},
      {{"motion", "-p", "wave"},
       {{"POST", GENERATE, envelope({{"task_id", ""}, {"status", "queued"}})}},
       R"(❌ [Kavro Error None] motion/generate 未返回 task_id: {"task_id": "", "status": "queued"})" "\n"},
      {{"motion", "-p", "wave", "--wait", "--timeout", "0"},
       {{"POST", GENERATE, envelope({{"task_id", "T1"}})}},
       "❌ 动作生成在 0s 内未完成（task_id=T1）\n⏸ 任务仍在工作室运行: task_id T1\n"},
      {{"motion", "-p", "wave", "-w"},
       {{"POST", GENERATE, envelope({{"task_id", "T1"}})},
        {"POST", GET_TASK, envelope({{"status", "failed"}}), R"({"task_id": "T1"})"}},
       "❌ [Kavro Error None] 动作生成失败: status=failed error=None\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Sandbox box;
    FakeStudio studio;
    // Each failure exits 1 with exactly this stderr. The first three are rejected before any
    // request, so their scripts are empty. The empty task_id case quotes the returned data. A zero
    // timeout gives up without polling and says the task is still running. A failed status reports
    // error as None when the reply has none.
    script(studio, c.exchanges);
    auto r = box.run(c.argv, studio_env(studio));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    check_requests(studio, c.exchanges);
  }
}

TEST(Motion, WaitsAndAppliesToTheProject) {
  Sandbox box;
  FakeStudio studio;
  Json entries = Json::array({{{"operator_id", "r1"}, {"name", "m"}, {"model_url", "@/files/m.glb"}}});
  // The finished task's asset_id feeds a retarget request that carries motion_asset_id, a default
  // model_version, the project, and the rig type from --type. That retarget is then waited on and
  // its file saved the same way animate does it. The JSON nests the task reply, the asset id and
  // the applied result.
  std::vector<Exchange> exchanges = {
      {"POST", GENERATE, envelope({{"task_id", "T1"}})},
      {"POST", GET_TASK, envelope({{"status", "success"}, {"asset_id", "A1"}}), R"({"task_id": "T1"})"},
      {"POST", RETARGET, envelope({{"operator_id", "r1"}}),
       R"({"motion_asset_id": "A1", "model_version": "default", "project_id": "P", "rig_type": "others"})"},
      progress("success", "r1"),
      retarget_detail(entries),
      {"GET", "/files/m.glb", "MOVED"}};
  script(studio, exchanges);
  auto r = box.run({"motion", "-p", "wave", "--project", "P", "--type", "others", "-w", "-o", "out/m.glb", "--json"},
                   studio_env(studio, box.home.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string saved = (box.home.path() / "out/m.glb").string();
  EXPECT_EQ(parse_json(r.out),
            Json({{"task", {{"status", "success"}, {"asset_id", "A1"}}},
                  {"motion_asset_id", "A1"},
                  {"applied",
                   {{"result", {{"operator_id", "r1"}}},
                    {"model_url", studio.base_url() + "/files/m.glb"},
                    {"output_file", saved}}}}));
  EXPECT_EQ(testsupport::read_text(saved), "MOVED");
  check_requests(studio, exchanges);

  // Human mode shows only the two closing lines after applying.
  script(studio, exchanges);
  auto human = box.run({"motion", "-p", "wave", "--project", "P", "--type", "others", "-w", "-o", "out/m.glb"},
                       studio_env(studio, box.home.path()));
  EXPECT_EQ(human.out, "🎬 生成动作: 5s wave\n🦴 应用到项目 P ...\n⏳ 进度 100% (预估剩余 0s)\r\n"
                       "🎉 动作已生成 motion_asset_id=A1\n"
                       "   应用到角色: kavrocli animate -p <project_id> --motion-asset A1 --wait\n");
}

TEST(Motion, ListsAssets) {
  Sandbox box;
  FakeStudio studio;
  Json assets = {{"assets", Json::array({{{"id", "a1"}, {"name", "wave"}},
                                         {{"asset_id", "a2"}, {"id", "x"}, {"category", "c"}, {"prompt", "p"}},
                                         {{"title", "t"}}})}};
  // The first reply has null data and counts 0 assets, and -p is ignored with --list. Rows prefer
  // asset_id over id and print None when neither is present. They bracket the category or nothing,
  // and show name, then prompt, then title.
  script(studio, {{"POST", "/v2/studio/motion/list_assets", envelope(nullptr), "{}"},
                  {"POST", "/v2/studio/motion/list_assets", envelope(assets), "{}"}});
  auto empty = box.run({"motion", "--list", "-p", "ignored"}, studio_env(studio));
  EXPECT_EQ(empty.out, "共 0 个动作资产\n");
  auto listed = box.run({"motion", "--list"}, studio_env(studio));
  EXPECT_EQ(listed.out, "共 3 个动作资产\n   a1  []  wave\n   a2  [c]  p\n   None  []  t\n");
}
