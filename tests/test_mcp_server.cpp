#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "gltf_fixtures.hpp"
#include "process.hpp"
#include "shell/cli.hpp"
#include "shell/mcp_call.hpp"
#include "shell/mcp_server.hpp"

using namespace zivodozu::shell;
using Json = nlohmann::ordered_json;
using testsupport::TempDir;

namespace {

// Runs the server over the given request lines until they end; returns its
// answers by id (notifications under "notifications").
struct Session {
  TempDir home;
  std::string log;

  Session() { ::setenv("HOME", home.path().c_str(), 1); }

  std::map<std::string, Json> run(const std::vector<Json>& requests) {
    std::string input;
    for (const auto& r : requests) input += r.dump() + "\n";
    std::istringstream in(input);
    std::ostringstream out, err;
    EXPECT_EQ(serve_mcp(in, out, err), 0);
    log = err.str();
    std::map<std::string, Json> answers;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      Json message = Json::parse(line);  // every line is one whole message
      std::string key = message.contains("id") ? message["id"].dump() : "notifications";
      answers[key] = message;
    }
    return answers;
  }
};

Json request(int id, const std::string& method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

Json call(int id, const std::string& tool, Json arguments) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

}  // namespace

TEST(McpServer, HandshakePingAndProtocolErrors) {
  Session s;
  auto answers = s.run({request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}),
                        request(2, "initialize", {{"protocolVersion", "1999-01-01"}}),
                        Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                        request(3, "ping"), request(4, "resources/list"),
                        request(5, "tools/call", {{"name", "no_such_tool"}})});
  EXPECT_EQ(answers["1"]["result"],
            Json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":false}},
                            "serverInfo":{"name":"zivodozu","version":"2.0.0"}})"));
  EXPECT_EQ(answers["2"]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(answers["3"]["result"], Json::object());
  EXPECT_EQ(answers["4"]["error"]["code"], -32601);
  EXPECT_EQ(answers["5"]["error"]["code"], -32602);
  EXPECT_FALSE(answers.count("notifications"));  // nothing answers a notification
  EXPECT_EQ(answers.size(), 5u);
}

TEST(McpServer, ListsEveryRunnableCommandOfTheTree) {
  Session s;
  auto answers = s.run({request(1, "tools/list")});
  std::set<std::string> listed;
  for (const auto& t : answers["1"]["result"]["tools"]) listed.insert(t["name"].get<std::string>());

  // Walk the tree the other way round: every leaf command but the ones that
  // serve, install or prompt for good.
  CommandTree tree = build_parser();
  std::set<std::string> expected;
  for (const auto& [name, sub] : tree.parser->commands()) {
    if (tree.no_tool_commands.count(name)) continue;
    if (sub->commands().empty()) expected.insert(name);
    for (const auto& [action, leaf] : sub->commands()) expected.insert(name + "_" + action);
  }
  EXPECT_EQ(listed, expected);
  for (const char* absent : {"serve", "update", "mcp"}) EXPECT_FALSE(listed.count(absent)) << absent;
  for (const char* present : {"balance", "text", "task_wait", "account_list", "inspect"})
    EXPECT_TRUE(listed.count(present)) << present;

  for (const auto& t : answers["1"]["result"]["tools"]) {
    const Json& props = t["inputSchema"]["properties"];
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << t["name"];
    EXPECT_TRUE(props.contains("no_fallback")) << t["name"];
    EXPECT_FALSE(props.contains("json")) << t["name"];
    if (t["name"] == "export") {
      EXPECT_EQ(props["format"]["enum"].size(), 6u) << props["format"];
    }
    if (t["name"] == "task_wait") {
      EXPECT_EQ(props["timeout"]["type"], "integer");
      EXPECT_EQ(props["timeout"]["default"], 900);
      EXPECT_EQ(t["inputSchema"]["required"], Json::array({"operator_id"}));
    }
  }
}

TEST(McpServer, CallsRunTheCommandAndReportFailuresAsToolErrors) {
  Session s;
  testsupport::gltf::ModelBuilder model;
  model.add_grid_mesh("box", 12);
  testsupport::write_text(s.home / "box.glb", model.glb());
  auto answers = s.run({call(1, "inspect", {{"files", {(s.home / "box.glb").string()}}}),
                        call(2, "inspect", {{"files", {(s.home / "missing.glb").string()}}}),
                        call(3, "inspect", {{"files", "box.glb"}}),
                        call(4, "inspect", {{"colour", "red"}}),
                        call(5, "task_wait", {{"operator_id", "x"}, {"timeout", -1}}),
                        call(6, "account_add", {{"cookie", "-"}}),
                        call(7, "account_list", Json::object())});
  const Json& ok = answers["1"]["result"];
  EXPECT_EQ(ok["isError"], false);
  EXPECT_EQ(ok["structuredContent"]["triangles"], 12) << ok;
  EXPECT_EQ(Json::parse(ok["content"][0]["text"].get<std::string>()), ok["structuredContent"]);

  struct Failed {
    const char* id;
    const char* says;
  };
  for (const Failed& f : {Failed{"2", "missing.glb"}, Failed{"3", "files"}, Failed{"4", "colour"},
                          Failed{"5", "timeout"}, Failed{"6", "cookie"}}) {
    const Json& result = answers[f.id]["result"];
    EXPECT_EQ(result["isError"], true) << f.id;
    std::string text = result["content"][0]["text"];
    EXPECT_NE(text.find(f.says), std::string::npos) << f.id << ": " << text;
  }
  EXPECT_EQ(answers["7"]["result"]["structuredContent"], Json::parse(R"({"active":null,"accounts":[]})"))
      << answers["7"];
  EXPECT_FALSE(std::filesystem::exists(s.home / ".kavro" / "accounts.json"));
}

TEST(McpServer, StructuredContentOfSeveralDocuments) {
  EXPECT_EQ(structured_content("{\n  \"a\": 1\n}\n"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(structured_content("{\"a\": 1}\n{\"error\": \"x\"}\n"),
            Json::parse(R"({"documents":[{"a":1},{"error":"x"}]})"));
  EXPECT_EQ(structured_content(""), Json::parse(R"({"documents":[]})"));
}
