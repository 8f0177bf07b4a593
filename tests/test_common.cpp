/*
 * Covers the shared command helpers. One part maps generation options to a request body. The rest
 * are flows that report a submitted task, poll progress, read project details, resolve model
 * versions and mesh names, and download models. parse_generation binds the generation options to a
 * throwaway parser and reads back what an argv yields. FlowTest builds on StudioClientTest with a
 * Context whose Out writes to string streams, so each test compares exact human or JSON output
 * with the requests the fake studio saw. expect_success_poll scripts the two replies every wait
 * consumes before any download.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "studio/errors.hpp"
#include "fake_studio.hpp"
#include "features/common.hpp"
#include "gltf_fixtures.hpp"
#include "process.hpp"
#include "studio_fixture.hpp"

using namespace zivodozu::features;
using testsupport::FakeStudio;
using testsupport::ok;
namespace fs = std::filesystem;

namespace {

// Declares the options on a fresh parser, parses argv and reads the outermost level back. A
// rejected value ends in argparse::Exit.
GenerationOptions parse_generation(std::vector<std::string> argv) {
  argparse::Parser p("t");
  argparse::Binder<GenerationOptions> b(p);
  declare_generation(b);
  return b.reader().read(p.parse(argv).outermost());
}

TEST(GenerationBody, FromOptions) {
  Json defaults = generation_body(parse_generation({}));
  // The defaults fix the body's member order and its single-line format as well as its values.
  EXPECT_EQ(json_text::body(defaults),
            R"({"model_version": "v3.1-20240720", "face_limit": 2000000, "quad": false, "texture": true, )"
            R"("pbr": true, "delight": true, "texture_quality": "detailed", "geometry_quality": "detailed", )"
            R"("t_pose": false, "visibility": "shareable", "smart_poly": false, "model_count": 1})");

  struct Case {
    std::vector<std::string> argv;
    Json expected;  // members that differ from the defaults
  };
  // Each expected object lists only the members that differ, and the loop overlays them on the
  // defaults. --smart-mesh turns quad and smart_poly on, sets face_limit to 25000 and picks the
  // smart-mesh model unless --model is given. Models are matched after trimming and ignoring case,
  // so " d3.1 " resolves. Unknown names pass through trimmed. --face-limit 0 keeps the default,
  // while 8000 overrides the smart-mesh value.
  std::vector<Case> cases = {
      {{"--smart-mesh"},
       {{"model_version", "Mirel-v2.0-20240915"}, {"face_limit", 25000}, {"quad", true}, {"smart_poly", true}}},
      // A smart-mesh model alone does not switch the mode on.
      {{"-m", "S2"}, {{"model_version", "Mirel-v2.0-20240915"}}},
      // The flag with a high-detail model keeps the model.
      {{"--smart-mesh", "--model", " d3.1 "},
       {{"model_version", "v3.1-20240720"}, {"face_limit", 25000}, {"quad", true}, {"smart_poly", true}}},
      {{"--model", "Custom-X1"}, {{"model_version", "Custom-X1"}}},
      {{"--model", "  "}, {{"model_version", ""}}},
      {{"--face-limit", "0"}, Json::object()},
      {{"--face-limit", "8000", "--smart-mesh"},
       {{"model_version", "Mirel-v2.0-20240915"}, {"face_limit", 8000}, {"quad", true}, {"smart_poly", true}}},
      {{"--quad", "--count", "4", "--no-texture", "--no-pbr", "--no-delight", "--t-pose"},
       {{"quad", true}, {"texture", false}, {"pbr", false}, {"delight", false}, {"t_pose", true}, {"model_count", 4}}},
      {{"--texture-quality", "standard", "--geometry-quality", "standard", "--visibility", "private"},
       {{"texture_quality", "standard"}, {"geometry_quality", "standard"}, {"visibility", "private"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Json expected = defaults;
    for (const auto& [k, v] : c.expected.items()) expected[k] = v;
    EXPECT_EQ(generation_body(parse_generation(c.argv)), expected);
  }
}

TEST(GenerationOptions, RefuseValuesOutsideTheirChoices) {
  // Each argv breaks a rule: a count outside its choices, a non-numeric or negative face limit, or
  // an unknown choice value. Parsing ends with status 2 in every case.
  for (std::vector<std::string> argv : {std::vector<std::string>{"--count", "3"},
                                        {"--face-limit", "many"},
                                        {"--face-limit", "-5"},
                                        {"--visibility", "public"},
                                        {"--texture-quality", "ultra"}}) {
    SCOPED_TRACE(argv[0]);
    try {
      parse_generation(argv);
      FAIL() << "accepted";
    } catch (const argparse::Exit& e) {
      EXPECT_EQ(e.status, 2);
    }
  }
}

// A client on a fake studio, and the sink of one command on string streams.
class FlowTest : public testsupport::StudioClientTest {
 protected:
  // Each call replaces out, so only the most recently created Context should be used.
  Context context(bool as_json) {
    out = std::make_unique<Out>(as_json, stdout_text, stderr_text);
    return Context{&client, config, accounts, *out};
  }

  std::string model_link() const { return studio.base_url() + "/files/model.glb"; }

  // One progress reply at 100% success and then the detail reply.
  void expect_success_poll(const std::string& detail_path, const Json& detail) {
    studio.expect("POST", "/v2/studio/progress")
        .reply_json(200, ok(Json::array({{{"status", "success"}, {"progress", 100}, {"left_time", 0}}})));
    studio.expect("GET", detail_path).reply_json(200, ok(detail));
  }

  std::ostringstream stdout_text, stderr_text;
  std::unique_ptr<Out> out;
};

TEST_F(FlowTest, FinishSingleWithoutWaitReportsTheIds) {
  Json record = {{"project_id", "p1"}, {"operator_id", "o1"}, {"extra", 3}};
  auto ctx = context(false);
  // Without waiting, the record comes back unchanged, and the human text lists both ids with
  // follow-up commands.
  EXPECT_EQ(finish_single(ctx, record, std::nullopt, false), record);
  EXPECT_EQ(stdout_text.str(),
            "✅ 任务已提交\n"
            "project_id  : p1\n"
            "operator_id : o1\n"
            "查询进度    : kavrocli task status o1\n"
            "等待并下载  : kavrocli task wait o1 -p p1 -o out.glb\n");

  // Clears the captured text before the JSON run.
  stdout_text.str("");
  auto json_ctx = context(true);
  finish_single(json_ctx, record, std::nullopt, false);
  // In JSON mode the record itself is printed, and neither mode sends a request.
  EXPECT_EQ(Json::parse(stdout_text.str()), record);
  EXPECT_TRUE(studio.requests().empty());
}

TEST_F(FlowTest, FinishSingleWaitsAndSavesTheModel) {
  Json detail = {{"id", "p1"}, {"model_url", model_link()}};
  expect_success_poll("/v2/studio/project/detail/v3/p1", detail);
  studio.expect("GET", "/files/model.glb").reply(200, "GLBDATA");

  fs::path target = dir / "out" / "a.glb";
  auto ctx = context(false);
  // The last argument is the label shown in the completion line.
  Json payload = finish_single(ctx, {{"project_id", "p1"}, {"operator_id", "o1"}}, target.string(), true, "导入");
  // The missing out directory is created for the save.
  EXPECT_EQ(testsupport::read_text(target), "GLBDATA");
  EXPECT_EQ(payload["output_file"], target.string());
  // The progress line ends in \r\n, so the cursor returns before the newline.
  EXPECT_EQ(stdout_text.str(),
            "⏳ 进度 100% (预估剩余 0s)\r\n"
            "🎉 导入完成\n"
            "模型地址: " +
                model_link() +
                "\n"
                "已保存  : " +
                target.string() + "\n");
}

TEST(IdFileName, RefusesIdsThatNameAnotherPlace) {
  EXPECT_EQ(id_file_name("p1", ".glb"), "p1.glb");
  EXPECT_EQ(id_file_name("a..b"), "a..b");
  EXPECT_EQ(id_file_name("模型-1"), "模型-1");
  // Refused: ids with path separators, the dot names, NUL, control characters and the empty
  // string. A double dot inside a name and non-ASCII text are accepted.
  for (const std::string& id : std::vector<std::string>{"../../x", "/etc/x", "a\\b", ".", "..", std::string("a\0b", 3),
                                                        "", "a\nb", "a\x1b[2J", "a\x7f", "a\xc2\x85"})
    EXPECT_THROW(id_file_name(id, ".glb"), OtherFailure) << id;
}

TEST_F(FlowTest, FinishSingleRefusesAProjectIdThatIsAPathBeforeTheWait) {
  auto ctx = context(false);
  // Nothing is scripted: the fake studio fails the test if anything is asked.
  EXPECT_THROW(finish_single(ctx, {{"project_id", "../x"}, {"operator_id", "o1"}}, std::nullopt, true), OtherFailure);
}

TEST_F(FlowTest, FinishSingleInJsonModePrintsOnlyThePayload) {
  Json detail = {{"id", "p1"}, {"model_url", model_link()}};
  expect_success_poll("/v2/studio/project/detail/v3/p1", detail);
  studio.expect("GET", "/files/model.glb").reply(200, "GLBDATA");

  // Without an output path the model goes to "{project_id}.glb" here.
  fs::path before = fs::current_path();
  // The working directory is switched to the temporary one so the default file lands there.
  // EXPECT_NO_THROW catches any exception, so the restore below still runs.
  fs::current_path(dir.path());
  auto ctx = context(true);
  Json payload;
  EXPECT_NO_THROW(payload = finish_single(ctx, {{"project_id", "p1"}, {"operator_id", "o1"}}, std::nullopt, true));
  fs::current_path(before);

  // The payload nests the last progress answer as task, the detail as project, and the saved path.
  Json expected = {{"task", {{"status", "success"}, {"progress", 100}, {"left_time", 0}}},
                   {"project", detail},
                   {"output_file", (dir / "p1.glb").string()}};
  EXPECT_EQ(payload, expected);
  // JSON mode prints only the payload, with no progress line.
  EXPECT_EQ(stdout_text.str(), json_text::document(expected) + "\n");  // no progress text
  EXPECT_EQ(testsupport::read_text(dir / "p1.glb"), "GLBDATA");
}

TEST_F(FlowTest, FinishSingleWithoutModelUrlSavesNothing) {
  // A null detail is reported as an empty object. With no model_url the output path is never
  // written, and the human text reports the missing link.
  expect_success_poll("/v2/studio/project/detail/v3/p1", nullptr);
  auto ctx = context(false);
  Json payload = finish_single(ctx, {{"project_id", "p1"}, {"operator_id", "o1"}}, (dir / "x.glb").string(), true);
  EXPECT_EQ(payload["project"], Json::object());
  EXPECT_TRUE(payload["output_file"].is_null());
  EXPECT_FALSE(fs::exists(dir / "x.glb"));
  EXPECT_EQ(stdout_text.str(),
            "⏳ 进度 100% (预估剩余 0s)\r\n🎉 模型完成\n模型地址: None\n⚠️ 未取到 model_url\n");
}

TEST_F(FlowTest, FinishSingleWaitWithoutOperatorFails) {
  auto ctx = context(false);
  try {
    // Waiting needs an operator_id, and its absence raises before anything is printed or
    // requested.
    finish_single(ctx, Json::object(), std::nullopt, true);
    FAIL() << "no error";
  } catch (const KavroAPIError& e) {
    EXPECT_EQ(e.message(), "没有可等待的 operator_id（接口未返回任务 id）");
  }
  EXPECT_EQ(stdout_text.str(), "");
}

TEST_F(FlowTest, RunOperatorWithoutWait) {
  struct Case {
    Json answer;
    const char* human;
  };
  // The human text shows operator_id only when the answer has one, and JSON output echoes the
  // answer unchanged.
  const Case cases[] = {
      {{{"project_id", "p1"}, {"operator_id", "o1"}}, "✅ 任务已提交\noperator_id : o1\n"},
      {{{"project_id", "p1"}}, "✅ 任务已提交\n"},
  };
  for (const auto& c : cases) {
    stdout_text.str("");
    auto ctx = context(false);
    EXPECT_EQ(run_operator(ctx, c.answer, std::nullopt, false), c.answer);
    EXPECT_EQ(stdout_text.str(), c.human);
    stdout_text.str("");
    auto json_ctx = context(true);
    run_operator(json_ctx, c.answer, std::nullopt, false);
    EXPECT_EQ(Json::parse(stdout_text.str()), c.answer);
  }
  EXPECT_TRUE(studio.requests().empty());
}

TEST_F(FlowTest, RunOperatorWaitsAndDownloadsOnlyWithAnOutputPath) {
  Json answer = {{"project_id", "p1"}, {"operator_id", "o2"}};
  Json detail = {{"model_url", model_link()}};
  // With an output path.
  expect_success_poll("/v2/studio/project/detail/v3/p1", detail);
  studio.expect("GET", "/files/model.glb").reply(200, "REMESHED");
  // Without one: the link is reported, nothing fetched.
  expect_success_poll("/v2/studio/project/detail/v3/p1", detail);

  fs::path target = dir / "low.glb";
  auto ctx = context(true);
  // With an output path, the result wraps the answer, the detail, the link and the saved file.
  Json saved = run_operator(ctx, answer, target.string(), true);
  EXPECT_EQ(
      saved,
      (Json{{"result", answer}, {"project", detail}, {"model_url", model_link()}, {"output_file", target.string()}}));
  EXPECT_EQ(testsupport::read_text(target), "REMESHED");
  EXPECT_EQ(stdout_text.str(), json_text::document(saved) + "\n");

  stdout_text.str("");
  auto human = context(false);
  Json reported = run_operator(human, answer, std::nullopt, true, "重拓扑");
  // Without a path the link is still reported, but output_file stays null.
  EXPECT_TRUE(reported["output_file"].is_null());
  EXPECT_EQ(stdout_text.str(), "⏳ 进度 100% (预估剩余 0s)\r\n🎉 重拓扑完成\n模型地址: " + model_link() + "\n");
}

TEST_F(FlowTest, RunOperatorWithoutLinkOrProject) {
  // No model link: both null, even with an output path.
  expect_success_poll("/v2/studio/project/detail/v3/p1", {{"id", "p1"}});
  auto ctx = context(true);
  Json payload = run_operator(ctx, {{"project_id", "p1"}, {"operator_id", "o2"}}, (dir / "x.glb").string(), true);
  EXPECT_TRUE(payload["model_url"].is_null());
  EXPECT_TRUE(payload["output_file"].is_null());
  EXPECT_FALSE(fs::exists(dir / "x.glb"));

  // No operator and no project id: nothing to wait for and nothing to look up.
  Json bare = run_operator(ctx, {{"ok", true}}, std::nullopt, true);
  EXPECT_EQ(bare,
            (Json{{"result", {{"ok", true}}}, {"project", nullptr}, {"model_url", nullptr}, {"output_file", nullptr}}));
  // Only the first call's progress and detail requests were sent.
  EXPECT_EQ(studio.requests().size(), 2u);
}

TEST_F(FlowTest, ProjectVersion) {
  studio.expect("GET", "/v2/studio/project/detail/v3/p1")
      .reply_json(200, ok({{"operator", {{"model_version", "Mirel-v1.0-20240402"}}}}));
  studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok({{"operator", {{"operator_id", "o"}}}}));

  // An override is resolved like --model, for example "D3.1" to the full version string, without
  // asking the studio.
  EXPECT_EQ(project_version(client, "p1", "D3.1"), "v3.1-20240720");
  EXPECT_EQ(project_version(client, "p1", "  Custom-X1 "), "Custom-X1");
  // Otherwise the operator's model_version is read from the project detail, and nullopt is
  // returned when it is absent.
  EXPECT_EQ(project_version(client, "p1", ""), "Mirel-v1.0-20240402");  // empty counts as no override
  EXPECT_EQ(project_version(client, "p1"), std::nullopt);
  EXPECT_EQ(studio.requests().size(), 2u);  // the overrides asked nothing
}

TEST_F(FlowTest, NodePartNameFallsBackToTheOperatorNode) {
  testsupport::gltf::ModelBuilder named;
  named.add_grid_mesh("seat", 2);
  named.add_grid_mesh("leg", 2);
  testsupport::gltf::ModelBuilder unnamed;
  unnamed.add_grid_mesh("", 2);
  Json with_link = {{"operator", {{"operator_id", "o5"}, {"model_url", model_link()}}}};

  studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok(with_link));
  studio.expect("GET", "/files/model.glb").reply(200, named.glb());

  studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok(with_link));
  studio.expect("GET", "/files/model.glb").reply(200, unnamed.glb());
  studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok(with_link));

  studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok({{"operator", Json::object()}}));
  studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok({{"operator", Json::object()}}));

  // Names come from the meshes in the downloaded model.
  EXPECT_EQ(node_part_name(client, "p1"), Json::array({"seat", "leg"}));
  // When no mesh has a name, the name falls back to kavro_node_ followed by the operator id.
  EXPECT_EQ(node_part_name(client, "p1"), Json::array({"kavro_node_o5"}));
  try {
    node_part_name(client, "p1");
    FAIL() << "no error";
  } catch (const KavroAPIError& e) {
    // The null code is shown as None inside what().
    EXPECT_STREQ(e.what(), "[Kavro Error None] 无法从项目 p1 读取 operator_id");
  }
}

TEST_F(FlowTest, NodePartNamePassesAnUnreadableModelThrough) {
  studio.expect("GET", "/v2/studio/project/detail/v3/p1")
      .reply_json(200, ok({{"operator", {{"operator_id", "o5"}, {"model_url", model_link()}}}}));
  studio.expect("GET", "/files/model.glb").reply(200, "not a model");
  // An unreadable download raises InvalidValue as is, rather than falling back to the operator
  // name.
  EXPECT_THROW(node_part_name(client, "p1"), InvalidValue);
}

}  // namespace

TEST_F(FlowTest, AnEmptyDetailOfAnyKindCountsAsAnEmptyObject) {
  // A null detail, an empty array, an empty string, 0 and false all come back as an empty object
  // with a null model_url.
  for (Json empty : {Json(nullptr), Json::array(), Json(""), Json(0), Json(false)}) {
    SCOPED_TRACE(empty.dump());
    studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok(empty));
    auto ctx = context(true);
    auto [model_url, detail] = fetch_model_url(ctx, "p1");
    EXPECT_TRUE(model_url.is_null());
    EXPECT_EQ(detail, Json::object());
  }
}
