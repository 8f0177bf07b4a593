#include "e2e.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using e2e::parse_json;
using e2e::Sandbox;

TEST(Cli, NoCommandPrintsMainHelp) {
  Sandbox box;
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    auto r = box.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Kavro AI 3D 生成 CLI（面向 Agent 与开发者）"), std::string::npos);
    EXPECT_NE(r.out.find("  kavrocli export -p <project_id> -f fbx --wait -o m.fbx\n\n凭据："), std::string::npos);
    EXPECT_NE(r.out.find("config"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(box.home.path() / ".kavro"));
}

TEST(Cli, Version) {
  auto r = Sandbox().run({"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zivodozu 2.0.0\n");
}

TEST(Cli, JsonFlagAtEveryLevel) {
  Sandbox box;
  for (auto args : {std::vector<std::string>{"--json", "config", "show"}, {"config", "--json", "show"},
                    {"config", "show", "--json"}, {"--json", "config", "show", "--json"}}) {
    auto r = box.run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = parse_json(r.out);
    EXPECT_EQ(doc["active_account"], nullptr);
    EXPECT_EQ(doc["accounts"], nlohmann::ordered_json::array());
  }
}

TEST(Cli, ConfigShowHumanAndJson) {
  Sandbox box;
  testsupport::write_text(box.kavro("accounts.json"), R"({"active": "b", "accounts": {"b": {}, "a": {}}})");
  auto r = box.run({"config", "show"}, {.env = {{"KAVRO_API_BASE", "http://127.0.0.1:1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string home = box.home.path().string();
  EXPECT_EQ(r.out, "配置文件   : " + home + "/.kavro/config.json\n" +
                       "API Base   : http://127.0.0.1:1\n"
                       "Device ID  : 4b6176726f2d636c692d646576696365\n"
                       "账号文件   : " + home + "/.kavro/accounts.json\n" +
                       "当前账号   : b\n"
                       "账号列表   : a, b\n");
  auto j = box.run({"--json", "config", "show"});
  auto doc = parse_json(j.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config_path", "api_base", "device_id", "accounts_path", "active_account", "accounts"}));
  EXPECT_EQ(doc["accounts"], nlohmann::ordered_json::array({"a", "b"}));
  auto empty = Sandbox().run({"config", "show"});
  EXPECT_NE(empty.out.find("当前账号   : 未设置\n账号列表   : 空\n"), std::string::npos);
}

TEST(Cli, ConfigSetOnlyCountsValuesAfterSet) {
  Sandbox box;
  auto r = box.run({"--device-id", "X", "config", "set"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "✅ 配置已保存\n");
  EXPECT_EQ(testsupport::read_text(box.kavro("config.json")), "{}");
  auto j = box.run({"config", "set", "--dev", "D1", "--api-base", "https://x", "--json"});
  EXPECT_EQ(j.out, "{\n  \"saved\": true\n}\n");
  EXPECT_EQ(testsupport::read_text(box.kavro("config.json")),
            "{\n  \"device_id\": \"D1\",\n  \"api_base\": \"https://x\"\n}");
  EXPECT_NE(box.run({"config", "show"}).out.find("Device ID  : D1\n"), std::string::npos);
}

TEST(Cli, UsageErrorsExitTwoAsText) {
  Sandbox box;
  for (auto args : {std::vector<std::string>{"config", "show", "--account", "x"}, {"--json", "config"},
                    {"--json", "nonsense"}}) {
    auto r = box.run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: zivodozu"), std::string::npos);
  }
}

TEST(Cli, FailedWriteIsRuntimeErrorInBothModes) {
  Sandbox box;
  // A file where the settings directory should be makes every write fail.
  testsupport::write_text(box.home.path() / ".kavro", "not a directory");
  auto r = box.run({"config", "set", "--api-base", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("❌ 运行错误: ", 0), 0u) << r.err;
  auto j = box.run({"--json", "config", "set"});
  EXPECT_EQ(j.status, 1);
  auto doc = parse_json(j.out);
  EXPECT_EQ(doc["error"].get<std::string>().rfind("运行错误: ", 0), 0u);
  EXPECT_EQ(j.err, "❌ " + doc["error"].get<std::string>() + "\n");
  EXPECT_EQ(testsupport::read_text(box.home.path() / ".kavro"), "not a directory");
}
