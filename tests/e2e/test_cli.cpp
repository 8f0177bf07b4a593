#include "e2e.hpp"
#include "engine/argparse.hpp"

#include <gtest/gtest.h>

#include <sstream>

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

TEST(Cli, NumbersOutsideTheirMeaningAreUsageErrorsNamingTheRange) {
  Sandbox box;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"optimize", "m.glb", "--faces", "-5"}, "argument --faces: invalid value: '-5' (must be at least 0)"},
           {{"optimize", "m.glb", "--ratio", "7"},
            "argument --ratio: invalid value: '7' (must be greater than 0 and at most 1)"},
           {{"optimize", "m.glb", "--texture-size", "-1"},
            "argument --texture-size: invalid value: '-1' (must be at least 0)"},
           {{"text", "-p", "x", "--face-limit", "-5"},
            "argument --face-limit: invalid value: '-5' (must be at least 0)"},
           {{"task", "wait", "op", "--timeout", "-1"}, "argument --timeout: invalid value: '-1' (must be at least 0)"},
           {{"assets", "--page", "0"}, "argument --page: invalid value: '0' (must be at least 1)"},
           {{"motion", "-p", "wave", "--duration", "0"},
            "argument --duration: invalid value: '0' (must be greater than 0)"},
       }) {
    auto args = c.args;
    args.insert(args.begin(), "--json");
    auto r = box.run(args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: " + c.error + "\n"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(box.home / ".kavro"));
}

TEST(Cli, UsageIsWrappedToTheTerminalAndTyposGetASuggestion) {
  Sandbox box;
  for (const char* command : {"text", "multiview", "optimize"}) {
    auto r = box.run({command, "--help"}, {.env = {{"COLUMNS", "60"}}});
    ASSERT_EQ(r.status, 0) << command;
    std::string usage = r.out.substr(0, r.out.find("\n\n"));
    EXPECT_NE(usage.find('\n'), std::string::npos) << usage;
    std::istringstream lines(usage);
    // A line goes past the width only when one option alone is that long.
    for (std::string line; std::getline(lines, line);)
      if (zivodozu::engine::argparse::display_width(line) > 58u) {
        EXPECT_EQ(line.find("] ["), std::string::npos) << command << ": " << line;
      }
  }
  struct Case {
    std::vector<std::string> args;
    std::string suggestion;
  };
  for (const Case& c : std::vector<Case>{{{"txet", "-p", "x"}, "text"},
                                         {{"optimise", "m.glb"}, "optimize"},
                                         {{"optimize", "m.glb", "--facse", "3"}, "--faces"},
                                         {{"account", "lsit"}, "list"}}) {
    auto r = box.run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("\ndid you mean '" + c.suggestion + "'?\n"), std::string::npos) << r.err;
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
