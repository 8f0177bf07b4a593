#include <gtest/gtest.h>

#include <cstdlib>

#include "studio/client.hpp"
#include "studio/errors.hpp"
#include "fake_studio.hpp"
#include "gltf_fixtures.hpp"
#include "process.hpp"
#include "studio_fixture.hpp"

using namespace zivodozu::features;
using testsupport::FakeStudio;
using testsupport::ok;

namespace {

class EndpointTest : public testsupport::StudioClientTest {};

struct ProgressCall {
  Json status, progress, left_time, record;
};

}  // namespace

TEST_F(EndpointTest, RequestsCarryTheirPathsQueriesAndBodies) {
  studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(nullptr));
  studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array({{{"status", "running"}}})));
  studio.expect("GET", "/v2/studio/project/detail/v3/p1?locale=zh-CN").reply_json(200, ok({{"id", "p1"}}));
  studio.expect("GET", "/v2/studio/project/detail/v3/..%2Fuser%2Fprofile%3Fx?locale=en").reply_json(200, ok(nullptr));
  studio.expect("GET", "/v2/studio/assets/v2?asset_type=mine&type=model&page=1&size=20&offset=0&locale=zh-CN")
      .reply_json(200, ok({{"total", 0}}));
  studio.expect("GET", "/v2/studio/assets/v2?asset_type=all&type=image&page=3&size=5&offset=0&locale=zh-CN")
      .reply_json(200, ok(nullptr));
  studio.expect("GET", "/v2/studio/user/profile/payment").reply_json(200, ok({{"wallet", {{"total_credit", 5}}}}));
  studio.expect("POST", "/v2/studio/operation/quota").reply_json(200, ok({{"quota", Json::object()}}));
  studio.expect("POST", "/v2/studio/operation/download_with_name").reply_json(200, ok({{"model_url", "http://x/m"}}));
  studio.expect("POST", "/v2/studio/operation/download_with_name").reply_json(200, ok(Json::object()));

  EXPECT_EQ(client.progress("op1"), Json::array());
  EXPECT_EQ(client.progress(Json::array({"a", "b"})).size(), 1u);
  EXPECT_EQ(client.project_detail("p1"), (Json{{"id", "p1"}}));
  EXPECT_TRUE(client.project_detail("../user/profile?x", "en").is_null());
  EXPECT_EQ(client.assets(), (Json{{"total", 0}}));
  EXPECT_TRUE(client.assets("all", "image", 3, 5).is_null());
  EXPECT_EQ(client.payment_profile()["wallet"]["total_credit"], 5);
  EXPECT_EQ(client.quota(), (Json{{"quota", Json::object()}}));
  EXPECT_EQ(client.download_url("op9", "model.glb"), "http://x/m");
  EXPECT_TRUE(client.download_url("op9", "model.glb").is_null());

  auto reqs = studio.requests();
  ASSERT_EQ(reqs.size(), 10u);
  EXPECT_EQ(reqs[0].body, R"({"ids": ["op1"]})");
  EXPECT_EQ(reqs[1].body, R"({"ids": ["a", "b"]})");
  EXPECT_EQ(reqs[7].body, "{}");
  EXPECT_EQ(reqs[8].body, R"({"operator_id": "op9", "file_name": "model.glb"})");
}

TEST_F(EndpointTest, ExportSendsTheFormatTheStudioConvertsTo) {
  studio.expect("POST", "/v2/studio/operation/export").reply_json(200, ok({{"operator_id", "e1"}}));
  EXPECT_EQ(client.export_("p1", "o1", "GLB"), (Json{{"operator_id", "e1"}}));
  EXPECT_EQ(
      studio.requests().back().body,
      R"({"project_id": "p1", "operator_id": "o1", "format": "gltf", "name": "model", "model_version": "default"})");

  studio.expect("POST", "/v2/studio/operation/export").reply_json(200, ok(nullptr));
  client.export_("p1", "o1", "FBX", "chair", "v3.1-20240720");
  EXPECT_EQ(
      studio.requests().back().body,
      R"({"project_id": "p1", "operator_id": "o1", "format": "fbx", "name": "chair", "model_version": "v3.1-20240720"})");

  const std::pair<const char*, const char*> formats[] = {{"gltf", "gltf"}, {"Usdz", "usdz"}, {"3MF", "3mf"}};
  for (const auto& [given, sent] : formats) {
    studio.expect("POST", "/v2/studio/operation/export").reply_json(200, ok(nullptr));
    client.export_("p1", "o1", given);
    EXPECT_EQ(studio.requests().back().json()["format"], sent) << given;
  }
}

TEST_F(EndpointTest, WaitTaskReportsOnlyChangesAndReturnsTheFinalRecord) {
  Json first = {{"id", "other"}, {"status", "queued"}, {"progress", -1}};
  Json running = {{"status", "running"}, {"progress", 40}, {"left_time", 12}};
  Json same_progress = {{"status", "waiting"}, {"progress", 40}};
  Json done = {{"status", "success"}, {"progress", 100}, {"extra", "kept"}};
  studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array({first})));
  studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array({running, first})));
  studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array({same_progress})));
  studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array({done})));

  std::vector<ProgressCall> calls;
  Json result = client.wait_task("op1", 30, 0.01, [&](const Json& s, const Json& p, const Json& l, const Json& r) {
    calls.push_back({s, p, l, r});
  });
  EXPECT_EQ(result, done);
  ASSERT_EQ(calls.size(), 2u);  // -1 first, then 40 once, then 100
  EXPECT_EQ(calls[0].status, "running");
  EXPECT_EQ(calls[0].progress, 40);
  EXPECT_EQ(calls[0].left_time, 12);
  EXPECT_EQ(calls[0].record, running);
  EXPECT_EQ(calls[1].progress, 100);
  EXPECT_EQ(calls[1].left_time, -1);  // absent
}

TEST_F(EndpointTest, WaitTaskFailures) {
  // No id: nothing is sent.
  try {
    client.wait_task("");
    FAIL() << "no error";
  } catch (const KavroAPIError& e) {
    EXPECT_STREQ(e.what(), "[Kavro Error no-operator] 没有可等待的 operator_id（接口未返回任务 id）");
  }
  // Timeout 0: fails before the first poll.
  try {
    client.wait_task("op1", 0);
    FAIL() << "no error";
  } catch (const KavroTimeout& e) {
    EXPECT_STREQ(e.what(), "任务 op1 在 0s 内未完成");
  }
  EXPECT_TRUE(studio.requests().empty());

  for (const char* status : {"failed", "banned", "expired"}) {
    SCOPED_TRACE(status);
    Json record = {{"status", status}, {"progress", 10}, {"reason", "内容违规"}, {"n", 1.5}};
    studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array({record})));
    try {
      client.wait_task("op2", 30, 0.01);
      FAIL() << "no error";
    } catch (const KavroAPIError& e) {
      EXPECT_TRUE(e.code().is_null());
      EXPECT_EQ(e.message(), std::string("任务 op2 失败: {\"status\": \"") + status +
                                 "\", \"progress\": 10, \"reason\": \"内容违规\", \"n\": 1.5}");
    }
  }
}

TEST_F(EndpointTest, WaitTaskKeepsPollingUntilTheDeadline) {
  // Polls at 0 s and about 2 s; the next would start after the 3.5 s
  // deadline. The margins leave a loaded machine a second and a half per poll.
  studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array()));
  studio.expect("POST", "/v2/studio/progress").reply_json(200, ok(Json::array({{{"status", "running"}}})));
  try {
    client.wait_task("op3", 3.5, 2);
    FAIL() << "no error";
  } catch (const KavroTimeout& e) {
    EXPECT_STREQ(e.what(), "任务 op3 在 3.5s 内未完成");
  }
}

TEST_F(EndpointTest, WaitTaskPassesStudioErrorsThrough) {
  studio.expect("POST", "/v2/studio/progress").reply_json(200, {{"code", 4001}, {"message", "no such task"}});
  EXPECT_THROW(client.wait_task("op4", 30, 0.01), KavroAPIError);
}

TEST_F(EndpointTest, PartNamesReadTheCurrentModelFile) {
  testsupport::gltf::ModelBuilder model;
  model.add_grid_mesh("body", 2);
  model.add_grid_mesh("", 2);  // an unnamed node is skipped
  model.add_grid_mesh("wheel", 2);
  std::string model_url = studio.base_url() + "/files/current.glb";

  studio.expect("GET", "/v2/studio/project/detail/v3/p1")
      .reply_json(200, ok({{"model_url", "http://unused"}, {"operator", {{"operator_id", "o1"}}}}));
  studio.expect("GET", "/v2/studio/project/detail/v3/p1")
      .reply_json(200, ok({{"operator", {{"operator_id", "o1"}, {"model_url", model_url}}}}));
  studio.expect("GET", "/files/current.glb").reply(200, model.glb()).header("Content-Type", "model/gltf-binary");

  EXPECT_EQ(client.part_names("p1"), Json::array());  // only the top-level link: nothing fetched
  EXPECT_EQ(client.part_names("p1"), Json::array({"body", "wheel"}));

  auto reqs = studio.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The signed link gets a plain fetch: no studio headers, no credentials.
  EXPECT_EQ(reqs[2].header("User-Agent"), "Mozilla/5.0");
  EXPECT_FALSE(reqs[2].header("Authorization").has_value());
  EXPECT_FALSE(reqs[2].header("x-kavro-device-id").has_value());
}

TEST_F(EndpointTest, ProjectOperatorIsEmptyWithoutOne) {
  studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok(nullptr));
  studio.expect("GET", "/v2/studio/project/detail/v3/p1").reply_json(200, ok({{"operator", nullptr}}));
  studio.expect("GET", "/v2/studio/project/detail/v3/p1")
      .reply_json(200, ok({{"operator", {{"operator_id", "o7"}, {"model_version", "v"}}}}));
  EXPECT_EQ(client.project_operator("p1"), Json::object());
  EXPECT_EQ(client.project_operator("p1"), Json::object());
  EXPECT_EQ(client.project_operator("p1"), (Json{{"operator_id", "o7"}, {"model_version", "v"}}));
}
