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
#include "features/modules.hpp"
#include "shell/cli.hpp"
#include "studio_fixture.hpp"

#include <csignal>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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

void script_generation(FakeStudio& studio, const std::string& project) {
  studio.expect("GET", "/v2/studio/project/detail/v3/" + project)
      .reply_json(200, ok({{"model_url", studio.base_url() + "/files/" + project + ".glb"}}));
  studio.expect("GET", "/files/" + project + ".glb").reply(200, "MODEL " + project);
}

Json submitted(const std::string& n) { return ok({{"project_id", "p" + n}, {"operator_id", "o" + n}}); }

// The session's calls in its order; paths taken side by side by two calls
// at once take their answers in turn.
void script_studio(FakeStudio& studio) {
  studio.order_per_path();
  const std::string TEXT = "/v2/studio/operation/text_to_model";
  const Json wallet = {{"wallet", {{"total_credit", 1200}}}};
  studio.expect("GET", PAYMENT).reply_json(200, ok(wallet));
  // text --wait: two progress steps, the detail, the model.
  studio.expect("POST", TEXT).reply_json(200, submitted("1"));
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
  // Two generations side by side: two polls each while running.
  studio.expect("POST", TEXT).reply_json(200, submitted("3"));
  studio.expect("POST", TEXT).reply_json(200, submitted("4"));
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("running", 10)).times(4);
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("success", 100)).times(2);
  script_generation(studio, "p3");
  script_generation(studio, "p4");
  // The call the host cuts after one poll, then resumes with task_wait.
  studio.expect("POST", TEXT).reply_json(200, submitted("5"));
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("queued", 0));
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("success", 100));
  script_generation(studio, "p5");
  // The same as a task.
  studio.expect("POST", TEXT).reply_json(200, submitted("6"));
  studio.expect("POST", PROGRESS).reply_json(200, progress_record("success", 100));
  script_generation(studio, "p6");
}

// What the parser offers as tools: every command that runs, but those
// that serve or install for good.
std::set<std::string> tool_names_of_the_tree() {
  auto tree = zivodozu::shell::build_parser(zivodozu::features::MODULES());
  std::set<std::string> names;
  for (const auto& [name, sub] : tree.parser->commands()) {
    if (tree.no_tool_commands.count(name)) continue;
    if (sub->commands().empty()) names.insert(name);
    for (const auto& [action, leaf] : sub->commands()) names.insert(name + "_" + action);
  }
  return names;
}

std::vector<std::string> export_formats_of_the_tree() {
  auto tree = zivodozu::shell::build_parser(zivodozu::features::MODULES());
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

  EXPECT_EQ(report["server"], Json::parse(R"({"name":"zivodozu","title":"Kavro AI 3D","version":"2.0.0"})"));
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
  // The ids first, before any poll; then each poll with its status.
  const Json ids = Json::parse(R"({"project_id":"p1","operator_id":"o1"})");
  ASSERT_EQ(report["text_progress"].size(), 3u) << report["text_progress"];
  EXPECT_EQ(report["text_progress"][0]["_meta"]["zivodozu/task"], ids);
  std::string first = report["text_progress"][0]["message"];
  EXPECT_NE(first.find("operator_id o1"), std::string::npos) << first;
  EXPECT_EQ(report["text_progress"][1]["progress"], 50);
  EXPECT_EQ(report["text_progress"][2]["progress"], 100);
  EXPECT_EQ(report["text_progress"][1]["total"], 100);
  EXPECT_EQ(report["text_progress"][1]["message"], "running ⏳ 进度 50% (预估剩余 50s) · project_id p1, operator_id o1");

  EXPECT_EQ(report["inspect"]["structuredContent"]["triangles"], 12) << report["inspect"];
  EXPECT_EQ(report["bad"]["isError"], true);
  EXPECT_NE(text_of(report["bad"]).find("bmp"), std::string::npos) << report["bad"];
  EXPECT_EQ(report["bad"]["structuredContent"]["kind"], "usage");
  EXPECT_EQ(report["ping_after_bad"], Json::object());

  EXPECT_EQ(report["cancelled"], "rejected");
  EXPECT_EQ(report["during_cancelled"].size(), 1u) << report["during_cancelled"];
  // Not even the directory the download made is left.
  EXPECT_EQ(report["after_cancel"], Json::array());
  EXPECT_NE(report["log"].get<std::string>().find("已中断"), std::string::npos) << report["log"];

  EXPECT_EQ(report["failing"]["isError"], true);
  EXPECT_EQ(text_of(report["failing"]), "[Kavro Error 2001] studio is down");
  EXPECT_EQ(report["failing"]["structuredContent"],
            Json::parse(R"({"error":"[Kavro Error 2001] studio is down","kind":"studio","code":2001,"retryable":false})"));

  // Side by side: both generations were submitted before either finished,
  // and the local call was answered while both still waited.
  EXPECT_EQ(report["settled_at_inspect"], 0) << "inspect answered after " << report["inspect_during_ms"] << " ms";
  EXPECT_EQ(report["inspect_during"]["isError"], false);
  std::cout << "inspect during two waits: " << report["inspect_during_ms"] << " ms" << std::endl;
  std::set<std::string> models;
  for (const auto& result : report["side_by_side"]) {
    EXPECT_EQ(result["isError"], false) << result;
    models.insert(testsupport::read_text(result["structuredContent"]["output_file"].get<std::string>()));
  }
  EXPECT_EQ(models, (std::set<std::string>{"MODEL p3", "MODEL p4"}));
  std::vector<std::string> order;
  for (const auto& r : studio.requests())
    if (r.target == "/v2/studio/operation/text_to_model" || r.target.rfind("/v2/studio/project/detail/v3/p", 0) == 0)
      order.push_back(r.target.substr(r.target.rfind('/') + 1));
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.begin() + 5), (std::set<std::string>{"text_to_model"}))
      << ::testing::PrintToString(order);

  // Cut by the host's own time-out, resumed from the ids of the progress:
  // one paid submission, one model.
  EXPECT_NE(report["cut"].get<std::string>().find("timed out"), std::string::npos) << report["cut"];
  EXPECT_EQ(report["cut_progress"][0]["_meta"]["zivodozu/task"], Json::parse(R"({"project_id":"p5","operator_id":"o5"})"));
  EXPECT_EQ(report["resumed"]["isError"], false) << report["resumed"];
  EXPECT_EQ(testsupport::read_text(work / "resumed.glb"), "MODEL p5");

  // As a task: created at once, polled, its result the call's.
  const Json& stream = report["task_stream"];
  ASSERT_GE(stream.size(), 2u) << stream;
  EXPECT_EQ(stream.front()["type"], "taskCreated") << stream;
  EXPECT_EQ(stream.back()["type"], "result") << stream;
  EXPECT_EQ(stream.back()["result"]["isError"], false) << stream;
  EXPECT_EQ(report["task_got"]["status"], "completed") << report["task_got"];
  EXPECT_NE(report["task_got"]["statusMessage"].get<std::string>().find("operator_id o6"), std::string::npos);
  EXPECT_EQ(report["task_result"]["structuredContent"]["output_file"], (work / "task.glb").string());
  EXPECT_EQ(report["task_list"]["tasks"].size(), 1u);
  EXPECT_EQ(testsupport::read_text(work / "task.glb"), "MODEL p6");
  int submissions = 0;
  for (const auto& r : studio.requests()) submissions += r.target == "/v2/studio/operation/text_to_model";
  EXPECT_EQ(submissions, 5);

  EXPECT_EQ(report["preview"]["isError"], false) << report["preview"];
  // A 512-pixel view with the sheet's label band below it.
  EXPECT_EQ(report["preview_image"], Json::parse(R"({"mimeType":"image/png","signature":"PNG","width":512,"height":568})"));
  for (const auto& t : report["tools"])
    for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
      EXPECT_TRUE(t["annotations"][hint].is_boolean()) << t["name"] << " " << hint;

  EXPECT_EQ(report["work"], Json::parse(R"(["a.glb","box.glb","p.png","resumed.glb","task.glb","two"])"));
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

namespace {

// The server on pipes that stay open, as under a host: it can only end by
// a signal, never by the end of its input.
struct PipedServer {
  pid_t pid = -1;
  int to_server = -1, from_server = -1;

  explicit PipedServer(const std::string& home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      for (int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
      ::setenv("HOME", home.c_str(), 1);
      ::execl(ZIVODOZU_BIN, ZIVODOZU_BIN, "mcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_server = in[1];
    from_server = out[0];
  }
  ~PipedServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(to_server);
    ::close(from_server);
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(to_server, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Some bytes of an answer within a few seconds.
  bool answered() {
    pollfd p{from_server, POLLIN, 0};
    char buffer[4096];
    return ::poll(&p, 1, 5000) == 1 && ::read(from_server, buffer, sizeof buffer) > 0;
  }

  // The exit status, or -1 when it still runs after `seconds`.
  int ends_within(double seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

}  // namespace

// Ctrl+C lands at any moment: while the server waits for a line, while it
// handles one, between two reads. Each time it ends, with 130, instead of
// living on and dropping every later call.
TEST(Mcp, AnInterruptAtAnyMomentEndsTheServer) {
  e2e::Sandbox box;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    PipedServer server(box.home.path().string());
    server.send(ping);
    ASSERT_TRUE(server.answered());
    server.send(ping);
    // From at once to well after the answer: every phase of the loop.
    std::this_thread::sleep_for(std::chrono::microseconds(attempt * attempt * 50));
    ::kill(server.pid, SIGINT);
    EXPECT_EQ(server.ends_within(10), 130);
  }
}

// Reference images and motions have task kinds of their own: their ids go
// out as surely as a generation's, first in the progress and then on the
// failure of a wait that ran out.
TEST(Mcp, ImagesAndMotionsNameTheirTasksFirst) {
  e2e::Sandbox box;
  FakeStudio studio;
  studio.order_per_path();
  studio.expect("POST", "/v2/studio/image/gen_image_v2").reply_json(200, ok({{"asset_id", "a1"}}));
  studio.expect("POST", "/v2/studio/image/get_image_asset")
      .reply_json(200, ok({{"status", "success"}, {"output", {{"data", Json::array()}}}}));
  studio.expect("POST", "/v2/studio/motion/generate").reply_json(200, ok({{"task_id", "m1"}}));
  auto call = [](int id, const char* tool, const Json& arguments) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}, {"_meta", {{"progressToken", id}}}}}}
        .dump();
  };
  testsupport::RunOptions options;
  options.input = call(1, "img", {{"prompt", "a barrel"}, {"wait", true}}) + "\n" +
                  call(2, "motion", {{"prompt", "wave"}, {"wait", true}, {"timeout", 0}}) + "\n";
  options.env = {{"KAVRO_API_BASE", studio.base_url()}, {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)}};
  auto r = box.run({"mcp"}, options);
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<int, std::vector<Json>> progress;
  std::map<int, Json> results;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    Json message = parse_json(line);
    if (message.contains("id")) results[message["id"].get<int>()] = message["result"];
    else progress[message["params"]["progressToken"].get<int>()].push_back(message["params"]);
  }
  ASSERT_EQ(progress[1].size(), 2u) << r.out;  // the ids, then the one poll
  EXPECT_EQ(progress[1][0]["_meta"]["zivodozu/task"], Json::parse(R"({"asset_id":"a1"})"));
  EXPECT_NE(progress[1][0]["message"].get<std::string>().find("asset_id a1"), std::string::npos) << progress[1][0];
  EXPECT_EQ(results[1]["isError"], false) << results[1];

  ASSERT_EQ(progress[2].size(), 1u) << r.out;
  EXPECT_EQ(progress[2][0]["_meta"]["zivodozu/task"], Json::parse(R"({"task_id":"m1"})"));
  EXPECT_EQ(results[2]["isError"], true);
  EXPECT_EQ(results[2]["structuredContent"]["kind"], "timeout") << results[2];
  EXPECT_EQ(results[2]["structuredContent"]["task_id"], "m1") << results[2];
}
