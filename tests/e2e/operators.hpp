// Shared pieces of the operator, task and export tests: a scripted studio
// exchange, the project details they read, and the run environment.
#pragma once

#include "e2e.hpp"
#include "fake_studio.hpp"
#include "studio_fixture.hpp"

#include <gtest/gtest.h>

namespace e2e {

using Json = nlohmann::ordered_json;

inline const std::string DETAIL = "/v2/studio/project/detail/v3/P";
inline const std::string PROGRESS = "/v2/studio/progress";
inline const std::string MODEL_FILE = "/files/m.gltf";

// One request the command must send, the answer it gets, and the body it
// must carry ("" when the body is not checked). "@" in an answer stands for
// the fake studio's base URL.
struct Exchange {
  std::string method;
  std::string path;
  std::string answer;
  std::string body = "";
};

inline std::string envelope(const Json& data) { return testsupport::ok(data).dump(); }

// The project detail: its current operator op1, with a model version and
// a model file unless told otherwise.
inline Exchange detail(bool version = true, bool operator_id = true) {
  Json op = Json::object();
  if (operator_id) op["operator_id"] = "op1";
  if (version) op["model_version"] = "v3.1-20240720";
  op["model_url"] = "@" + MODEL_FILE;
  return {"GET", DETAIL, envelope({{"id", "P"}, {"operator", op}})};
}

// The model file of the project: a split model with two parts.
inline Exchange model_file() {
  return {"GET", MODEL_FILE, R"({"asset": {"version": "2.0"}, "nodes": [{"name": "kavro_part_0"}, {"name": "kavro_part_1"}]})"};
}

inline Exchange submitted(const std::string& path, const std::string& body = "") {
  return {"POST", path, envelope({{"project_id", "P"}, {"operator_id", "t1"}}), body};
}

inline Exchange progress(const std::string& status, const std::string& id = "t1") {
  return {"POST", PROGRESS, envelope(Json::array({{{"status", status}, {"progress", 100}, {"left_time", 0}}})),
          R"({"ids": [")" + id + R"("]})"};
}

inline void script(testsupport::FakeStudio& studio, const std::vector<Exchange>& exchanges) {
  for (const auto& e : exchanges) {
    std::string answer = e.answer;
    for (size_t at = answer.find('@'); at != std::string::npos; at = answer.find('@', at + 1))
      answer.replace(at, 1, studio.base_url());
    studio.expect(e.method, e.path).reply(200, answer);
  }
}

// Every request arrived in order, each with its expected body.
inline void check_requests(const testsupport::FakeStudio& studio, const std::vector<Exchange>& exchanges) {
  auto requests = studio.requests();
  ASSERT_EQ(requests.size(), exchanges.size());
  for (size_t i = 0; i < exchanges.size(); ++i) {
    EXPECT_EQ(requests[i].path, exchanges[i].path) << "request " << i;
    if (!exchanges[i].body.empty()) {
      EXPECT_EQ(requests[i].body, exchanges[i].body) << "request " << i;
    }
  }
}

// A run with a JWT from the environment, in `cwd` when given.
inline testsupport::RunOptions studio_env(const testsupport::FakeStudio& studio,
                                          std::optional<std::filesystem::path> cwd = std::nullopt) {
  testsupport::RunOptions options{.env = {{"KAVRO_API_BASE", studio.base_url()}, {"KAVRO_TOKEN", "test-token"}}};
  options.cwd = std::move(cwd);
  return options;
}

}  // namespace e2e
