// `zivodozu mcp` under a real agent host's client (tests/agent/), against
// the fake studio: the tools match the parser, calls answer with the
// command's documents, waits report progress, and a cancelled download
// leaves nothing behind while the server keeps serving.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "e2e.hpp"
#include "fake_studio.hpp"
#include "gltf_fixtures.hpp"
#include "jwt.hpp"
#include "shell/cli.hpp"
#include "studio_fixture.hpp"

#include <csignal>
#include <set>
#include <sstream>
#include <thread>

using e2e::parse_json;
using Json = nlohmann::ordered_json;
using testsupport::FakeStudio;
using testsupport::ok;

namespace {

const std::string PAYMENT = "/v2/studio/user/profile/payment";
const std::string PROGRESS = "/v2/studio/progress";

Json progress_record(const char* status, int percent) {
  return ok(Json::array({{{"status", status}, {"progress", percent}, {"left_time", 100 - percent}}}));
}

void script_studio(FakeStudio& studio) {
  const Json wallet = {{"wallet", {{"total_credit", 1200}}}};
  studio.expect("GET", PAYMENT).reply_json(200, ok(wallet));
  // text --wait: two progress steps, the detail, the model.
  studio.expect("POST", "/v2/studio/operation/text_to_model")
      .reply_json(200, ok({{"project_id", "p1"}, {"operator_id", "o1"}}));
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("running", 50));
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("success", 100));
  // The client runs a progress handler a turn after reading it and drops the
  // handler as soon as it reads the answer: a last notification read in the
  // same chunk as the answer would be lost. The pause keeps them apart.
  studio.expect("GET", "/v2/studio/project/detail/v3/p1")
      .reply_json(200, ok({{"model_url", studio.base_url() + "/files/a.glb"}}))
      .delay(1);
  studio.expect("GET", "/files/a.glb").reply(200, "MODEL");
  // The wait that is cancelled while its model comes in, a byte at a time.
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("success", 100));
  studio.expect("GET", "/v2/studio/project/detail/v3/p2")
      .reply_json(200, ok({{"model_url", studio.base_url() + "/files/slow.glb"}}));
  studio.expect("GET", "/files/slow.glb").reply(200, std::string(2000, 'x')).drip(0.05);
  studio.expect("GET", PAYMENT).reply_json(200, Json{{"code", 2001}, {"message", "studio is down"}});
}

// What the parser offers as tools: every command that runs, but those
// that serve or install for good.
std::set<std::string> tool_names_of_the_tree() {
  auto tree = zivodozu::shell::build_parser();
  std::set<std::string> names;
  for (const auto& [name, sub] : tree.parser->commands()) {
    if (tree.no_tool_commands.count(name)) continue;
    if (sub->commands().empty()) names.insert(name);
    for (const auto& [action, leaf] : sub->commands()) names.insert(name + "_" + action);
  }
  return names;
}

std::vector<std::string> export_formats_of_the_tree() {
  auto tree = zivodozu::shell::build_parser();
  for (const auto& [name, sub] : tree.parser->commands())
    if (name == "export")
      for (const auto& o : sub->options())
        if (o.dest_name() == "format") return o.choice_list();
  return {};
}

const Json& tool(const Json& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t["name"] == name) return t;
  throw std::runtime_error("no tool " + name);
}

std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

}  // namespace

TEST(Mcp, AnAgentHostListsCallsFollowsProgressAndCancels) {
  const std::string modules = std::string(ZIVODOZU_SOURCE_DIR) + "/.npm-prefix/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/@modelcontextprotocol/sdk")) << "run scripts/setup-test-mcp first";
  e2e::Sandbox box;
  FakeStudio studio;
  script_studio(studio);
  auto work = box.home / "work";
  std::filesystem::create_directories(work);
  testsupport::gltf::ModelBuilder model;
  model.add_grid_mesh("box", 12);
  testsupport::write_text(work / "box.glb", model.glb());

  testsupport::RunOptions node{.env = {{"NODE_PATH", modules},
                                       {"KAVRO_API_BASE", studio.base_url()},
                                       {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)}}};
  node.timeout_seconds = 240;
  auto r = box.run_program("/usr/bin/env",
                           {"node", std::string(ZIVODOZU_SOURCE_DIR) + "/tests/agent/mcp_session.cjs", ZIVODOZU_BIN,
                            work.string(), "box.glb"},
                           node);
  ASSERT_EQ(r.status, 0) << r.err;
  Json report = parse_json(r.out);

  EXPECT_EQ(report["server"], Json::parse(R"({"name":"zivodozu","version":"2.0.0"})"));
  EXPECT_TRUE(report["capabilities"].contains("tools"));
  std::set<std::string> listed;
  for (const auto& t : report["tools"]) listed.insert(t["name"].get<std::string>());
  EXPECT_EQ(listed, tool_names_of_the_tree());
  const Json& format = tool(report["tools"], "export")["inputSchema"]["properties"]["format"];
  EXPECT_EQ(format["enum"].get<std::vector<std::string>>(), export_formats_of_the_tree());
  EXPECT_EQ(tool(report["tools"], "task_wait")["inputSchema"]["required"], Json::array({"operator_id"}));
  EXPECT_EQ(tool(report["tools"], "text")["inputSchema"]["properties"]["wait"]["type"], "boolean");

  EXPECT_EQ(report["balance"]["isError"], false) << report["balance"];
  EXPECT_EQ(report["balance"]["structuredContent"], Json::parse(R"({"wallet":{"total_credit":1200}})"));
  EXPECT_EQ(parse_json(text_of(report["balance"])), report["balance"]["structuredContent"]);

  EXPECT_EQ(report["text"]["isError"], false) << report["text"];
  EXPECT_EQ(report["text"]["structuredContent"]["output_file"], (work / "a.glb").string());
  EXPECT_EQ(testsupport::read_text(work / "a.glb"), "MODEL");
  ASSERT_EQ(report["text_progress"].size(), 2u) << report["text_progress"];
  EXPECT_EQ(report["text_progress"][0]["progress"], 50);
  EXPECT_EQ(report["text_progress"][1]["progress"], 100);
  EXPECT_EQ(report["text_progress"][0]["total"], 100);
  EXPECT_EQ(report["text_progress"][0]["message"], "⏳ 进度 50% (预估剩余 50s)");

  EXPECT_EQ(report["inspect"]["structuredContent"]["triangles"], 12) << report["inspect"];
  EXPECT_EQ(report["bad"]["isError"], true);
  EXPECT_NE(text_of(report["bad"]).find("bmp"), std::string::npos) << report["bad"];
  EXPECT_EQ(report["ping_after_bad"], Json::object());

  EXPECT_EQ(report["cancelled"], "rejected");
  EXPECT_EQ(report["during_cancelled"].size(), 1u) << report["during_cancelled"];
  // Not even the directory the download made is left.
  EXPECT_EQ(report["after_cancel"], Json::array());
  EXPECT_EQ(report["work"], Json::parse(R"(["a.glb","box.glb"])"));
  EXPECT_NE(report["log"].get<std::string>().find("已中断"), std::string::npos) << report["log"];

  EXPECT_EQ(report["failing"]["isError"], true);
  EXPECT_EQ(text_of(report["failing"]), "[Kavro Error 2001] studio is down");
}

// A signal during a call ends the server with 128 + signal, and even with
// --json before the command, standard output holds protocol messages only.
TEST(Mcp, ASignalMidCallLeavesOnlyProtocolMessagesOnStdout) {
  e2e::Sandbox box;
  FakeStudio studio;
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("running", 10)).delay(30);
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"task_wait","arguments":{"operator_id":"o9"}}})";
  testsupport::RunOptions options;
  options.input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                  "\n" + call + "\n";
  options.env = {{"KAVRO_API_BASE", studio.base_url()}, {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)}};
  testsupport::Child server(ZIVODOZU_BIN, {"--json", "mcp"}, box.prepared(options));
  auto first = server.read_line();
  ASSERT_TRUE(first) << server.wait().err;
  for (int i = 0; i < 100 && studio.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(studio.requests().size(), 1u);
  server.signal(SIGTERM);
  auto r = server.wait();

  EXPECT_EQ(r.status, 128 + SIGTERM);
  std::string out = *first + "\n" + r.out;
  std::istringstream lines(out);
  int messages = 0;
  for (std::string line; std::getline(lines, line); ++messages) EXPECT_EQ(parse_json(line)["jsonrpc"], "2.0") << line;
  EXPECT_GE(messages, 1);
  EXPECT_NE(r.err.find("已中断"), std::string::npos) << r.err;
}
