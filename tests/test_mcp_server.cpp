/*
 * Tests the MCP server end to end and some of its parts. Session writes request lines to a file
 * under a temporary HOME, runs serve_mcp on that descriptor until input ends, and indexes each
 * answer line by its id. Coverage includes the handshake and protocol errors, and tools/list
 * against the command tree and its size budget. It also covers tool calls, failures reported as
 * tool errors with a kind, the line-length limit, the TaskBoard that tracks tasks, and classify,
 * which maps exceptions to a kind and a retry flag.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "gltf_fixtures.hpp"
#include "process.hpp"
#include "features/modules.hpp"
#include "features/tool_notes.hpp"
#include "shell/cli.hpp"
#include "shell/mcp_call.hpp"
#include "shell/mcp_server.hpp"
#include "shell/mcp_tasks.hpp"
#include "base/failure.hpp"
#include "engine/jsonrpc.hpp"
#include "shell/failure_kind.hpp"
#include "studio/errors.hpp"

using namespace zivodozu::shell;
using Json = nlohmann::ordered_json;
using testsupport::TempDir;

namespace {

// Runs the server over the given request lines until they end; returns its
// answers by id (notifications under "notifications").
struct Session {
  // HOME points at this directory, so commands that read or write user files stay inside it.
  TempDir home;
  std::string log;

  // The last argument 1 overwrites any HOME already set for the process.
  Session() { ::setenv("HOME", home.path().c_str(), 1); }

  std::map<std::string, Json> run(const std::vector<Json>& requests) {
    std::string input;
    for (const auto& r : requests) input += r.dump() + "\n";
    return run_text(input);
  }

  std::map<std::string, Json> run_text(const std::string& input) {
    // Input goes through a real file so serve_mcp reads from a descriptor that reaches end of
    // file, after which it returns.
    testsupport::write_text(home / "requests", input);
    int fd = ::open((home / "requests").c_str(), O_RDONLY);
    std::ostringstream out, err;
    // The exit code is expected to be 0 even when individual requests fail.
    EXPECT_EQ(serve_mcp(zivodozu::features::MODULES(), zivodozu::features::TOOL_NOTES(), fd, out, err), 0);
    ::close(fd);
    log = err.str();
    std::map<std::string, Json> answers;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      Json message = Json::parse(line);  // every line is one whole message
      // Ids are keyed by their JSON dump, so id 1 becomes "1" and a null id "null"; all
      // notifications share one key, and a later one replaces an earlier one.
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
  // Two initialize requests: the known protocol version is echoed back, and the unknown one is
  // answered with 2025-11-25.
  auto answers = s.run({request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}),
                        request(2, "initialize", {{"protocolVersion", "1999-01-01"}}),
                        Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                        request(3, "ping"), request(4, "resources/list"),
                        request(5, "tools/call", {{"name", "no_such_tool"}})});
  const Json& init = answers["1"]["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["capabilities"]["tools"], Json::parse(R"({"listChanged":false})"));
  EXPECT_EQ(init["capabilities"]["tasks"]["requests"], Json::parse(R"({"tools":{"call":{}}})"));
  EXPECT_EQ(init["serverInfo"]["name"], "zivodozu");
  EXPECT_EQ(init["serverInfo"]["version"], "2.0.0");
  EXPECT_NE(init["instructions"].get<std::string>().find("task_wait"), std::string::npos);
  EXPECT_EQ(answers["2"]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(answers["3"]["result"], Json::object());
  // -32601 is JSON-RPC's method-not-found code, for a method the server does not serve.
  EXPECT_EQ(answers["4"]["error"]["code"], -32601);
  // An unknown tool name is invalid params (-32602), not method-not-found.
  EXPECT_EQ(answers["5"]["error"]["code"], -32602);
  EXPECT_FALSE(answers.count("notifications"));  // nothing answers a notification
  // Six messages yield five answers, since the notification gets none.
  EXPECT_EQ(answers.size(), 5u);
}

TEST(McpServer, ListsEveryRunnableCommandOfTheTree) {
  Session s;
  auto answers = s.run({request(1, "tools/list")});
  std::set<std::string> listed;
  for (const auto& t : answers["1"]["result"]["tools"]) listed.insert(t["name"].get<std::string>());

  // Walk the tree the other way round: every leaf command but the ones that
  // serve, install or prompt for good.
  CommandTree tree = build_parser(zivodozu::features::MODULES());
  // Builds the expected names from the parser tree. A command without subcommands is a tool under
  // its own name, each subcommand becomes name_action, and commands in no_tool_commands are
  // skipped.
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
    std::string name = t["name"];
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << name;
    EXPECT_FALSE(t["title"].get<std::string>().empty()) << name;
    for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
      EXPECT_TRUE(t["annotations"][hint].is_boolean()) << name << " " << hint;
    // The account choice only where the studio is asked; credentials and
    // addresses never.
    bool studio = !tree.no_credential_commands.count(name.substr(0, name.find('_')));
    EXPECT_EQ(props.contains("account"), studio) << name;
    EXPECT_EQ(t["annotations"]["openWorldHint"], studio) << name;
    // These options are never exposed to a tool caller.
    for (const char* never : {"json", "token", "no_fallback"}) EXPECT_FALSE(props.contains(never)) << name;
    // config_set is the one tool allowed to take device_id or api_base.
    if (name != "config_set") {
      EXPECT_FALSE(props.contains("device_id") || props.contains("api_base")) << name;
    }
    if (t["name"] == "export") {
      EXPECT_EQ(props["format"]["enum"].size(), 6u) << props["format"];
    }
    if (name == "inspect") {
      EXPECT_EQ(t["annotations"]["readOnlyHint"], true);
    }
    if (name == "text") {
      EXPECT_EQ(t["annotations"]["readOnlyHint"], false);
      EXPECT_EQ(t["execution"]["taskSupport"], "optional");
    }
    if (name == "account_remove") {
      EXPECT_EQ(t["annotations"]["destructiveHint"], true);
    }
    // task_wait takes an integer timeout defaulting to 900 and requires only operator_id.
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
  // Writes a GLB holding a 12-triangle grid mesh into HOME for inspect to read.
  model.add_grid_mesh("box", 12);
  testsupport::write_text(s.home / "box.glb", model.glb());
  // One good call, then calls with a missing file, files given as a string instead of a list, an
  // unknown argument, a negative timeout and a cookie of "-"; account_list checks state after
  // them.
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
  // The text content carries the same JSON as structuredContent.
  EXPECT_EQ(Json::parse(ok["content"][0]["text"].get<std::string>()), ok["structuredContent"]);

  struct Failed {
    const char* id;
    const char* says;
  };
  // Failing calls answer with a result marked isError, not a JSON-RPC error, and the text names
  // the file or argument at fault.
  for (const Failed& f : {Failed{"2", "missing.glb"}, Failed{"3", "files"}, Failed{"4", "colour"},
                          Failed{"5", "timeout"}, Failed{"6", "cookie"}}) {
    const Json& result = answers[f.id]["result"];
    EXPECT_EQ(result["isError"], true) << f.id;
    std::string text = result["content"][0]["text"];
    EXPECT_NE(text.find(f.says), std::string::npos) << f.id << ": " << text;
  }
  EXPECT_EQ(answers["7"]["result"]["structuredContent"], Json::parse(R"({"active":null,"accounts":[]})"))
      << answers["7"];
  // Listing accounts in a fresh HOME must not create the accounts file.
  EXPECT_FALSE(std::filesystem::exists(s.home / ".kavro" / "accounts.json"));
}

TEST(McpServer, StructuredContentOfSeveralDocuments) {
  // A single document is returned as is, even when indented over several lines; several documents
  // are wrapped in a documents list, and empty output gives an empty list.
  EXPECT_EQ(structured_content("{\n  \"a\": 1\n}\n"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(structured_content("{\"a\": 1}\n{\"error\": \"x\"}\n"),
            Json::parse(R"({"documents":[{"a":1},{"error":"x"}]})"));
  EXPECT_EQ(structured_content(""), Json::parse(R"({"documents":[]})"));
}

// Every tool is listed in every turn of a host's conversation: the whole
// answer to tools/list, as the server writes it, must stay within its
// budget (it was 49 KB before the global options left the tools that do not
// use them and the option help left the schemas).
TEST(McpServer, ToolListStaysWithinItsBudgetAndSubsetsIt) {
  // 20 KiB, that is 20480 bytes.
  constexpr size_t BUDGET_BYTES = 20 * 1024;
  Session s;
  auto answers = s.run({request(1, "tools/list")});
  std::ostringstream sent;
  // Measured as the Writer sends it, one serialized line, since that is what a host receives.
  zivodozu::engine::jsonrpc::Writer(sent).send(answers["1"]);
  EXPECT_LT(sent.str().size(), BUDGET_BYTES);
  Json all = tool_list(zivodozu::features::MODULES(), zivodozu::features::TOOL_NOTES());
  // The served answer equals a direct tool_list call with the same modules and notes.
  EXPECT_EQ(answers["1"]["result"], all);
  EXPECT_GE(all["tools"].size(), 40u);

  // A set of names selects a subset, returned in the command tree's order.
  Json some = tool_list(zivodozu::features::MODULES(), zivodozu::features::TOOL_NOTES(), {{"task_wait", "inspect"}});
  ASSERT_EQ(some["tools"].size(), 2u);
  EXPECT_EQ(some["tools"][0]["name"], "inspect");  // the tree's order, not the option's
  EXPECT_EQ(some["tools"][1]["name"], "task_wait");
  // Asking for a name that is not a tool throws InvalidValue, even alongside a valid one.
  EXPECT_THROW(tool_list(zivodozu::features::MODULES(), zivodozu::features::TOOL_NOTES(), {{"inspect", "no_such_tool"}}), zivodozu::base::InvalidValue);
}

TEST(McpServer, FailuresCarryAKindAndArgumentErrorsTheSchemasNames) {
  Session s;
  auto answers = s.run({call(1, "inspect", {{"files", {(s.home / "missing.glb").string()}}}),
                        call(2, "task_wait", {{"operator_id", "x"}, {"timeout", -1}}),
                        call(3, "export", {{"project", "P"}, {"format", "bmp"}}),
                        call(4, "inspect", {{"colour", "red"}})});
  struct Case {
    const char* id;
    const char* kind;
    const char* says;
    const char* never;
  };
  // Each case gives the kind, a fragment the text must hold and one it must not. Usage errors name
  // the argument as the schema does ("argument timeout"), never as a command-line flag. The file
  // error lacks the prefix that runtime failures carry.
  for (const Case& c : {Case{"1", "file", "missing.glb", "运行错误"}, Case{"2", "usage", "argument timeout", "--timeout"},
                        Case{"3", "usage", "argument format", "--format"}, Case{"4", "usage", "colour", "--"}}) {
    const Json& result = answers[c.id]["result"];
    EXPECT_EQ(result["isError"], true) << c.id;
    EXPECT_EQ(result["structuredContent"]["kind"], c.kind) << result;
    EXPECT_EQ(result["structuredContent"]["retryable"], false) << result;
    std::string text = result["content"][0]["text"];
    // The error field repeats the text content verbatim.
    EXPECT_EQ(result["structuredContent"]["error"], text);
    EXPECT_NE(text.find(c.says), std::string::npos) << c.id << ": " << text;
    EXPECT_EQ(text.find(c.never), std::string::npos) << c.id << ": " << text;
  }
}

// A runaway line is dropped as it comes, answered with a parse error, and
// the next line is served.
TEST(McpServer, ALineOverTheLimitIsAParseErrorAndServingGoesOn) {
  Session s;
  // Padding of exactly MAX_LINE_BYTES bytes pushes the whole line over the limit whatever else it
  // holds.
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                     std::string(zivodozu::engine::jsonrpc::MAX_LINE_BYTES, 'x') + "\"}}\n";
  auto answers = s.run_text(huge + request(2, "ping").dump() + "\n");
  // The id of a dropped line cannot be read, so the parse error carries a null id and lands under
  // the key "null".
  EXPECT_EQ(answers["null"]["error"]["code"], -32700) << answers["null"];
  EXPECT_EQ(answers["2"]["result"], Json::object());
  EXPECT_FALSE(answers.count("1"));
}

TEST(McpServer, TaskBoardKeepsStateResultAndCancellation) {
  TaskBoard board;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Without a given ttl the task still gets a positive one.
  Json task = board.create(std::nullopt, flag);
  std::string id = task["taskId"];
  EXPECT_EQ(task["status"], "working");
  EXPECT_GT(task["ttl"].get<long long>(), 0);
  // While the task is working, result returns nothing and records request 7 as waiting.
  EXPECT_FALSE(board.result(id, 7).has_value());  // the request waits
  board.describe(id, "running · operator_id o1");
  EXPECT_EQ((*board.get(id))["statusMessage"], "running · operator_id o1");
  Json result{{"content", Json::array()}, {"isError", false}};
  // finish returns the ids of waiting requests so the caller can answer them now.
  EXPECT_EQ(board.finish(id, result), std::vector<Json>{Json(7)});
  EXPECT_EQ((*board.get(id))["status"], "completed");
  // Once completed, result returns the stored result at once.
  EXPECT_EQ(*board.result(id, 8), result);
  EXPECT_EQ(board.list()["tasks"].size(), 1u);

  auto second_flag = std::make_shared<std::atomic<bool>>(false);
  std::string second = board.create(1000, second_flag)["taskId"];
  EXPECT_NE(second, id);
  EXPECT_FALSE(board.result(second, 9).has_value());
  std::vector<Json> waiting;
  // cancel marks the task cancelled, sets its flag and moves waiting ids into the vector passed
  // in.
  EXPECT_EQ((*board.cancel(second, waiting))["status"], "cancelled");
  EXPECT_TRUE(second_flag->load());
  EXPECT_EQ(waiting, std::vector<Json>{Json(9)});
  // A finish after cancel returns no waiters and leaves the status cancelled.
  EXPECT_TRUE(board.finish(second, result).empty());  // the call unwinding later changes nothing
  EXPECT_EQ((*board.get(second))["status"], "cancelled");
  EXPECT_FALSE(board.get("nope").has_value());
  // An unknown id gives no task from get, while result throws out_of_range.
  EXPECT_THROW(board.result("nope", 1), std::out_of_range);
}

// A caller acts on the kind: a download cut off on the way is a network
// failure worth trying again, though it reads as any other failure.
TEST(McpServer, EachFailureHasAStableKind) {
  using namespace zivodozu::studio;
  using zivodozu::base::InvalidValue;
  using zivodozu::base::MissingFile;
  using zivodozu::base::OtherFailure;
  struct Case {
    std::exception_ptr failure;
    const char* message;
    const char* kind;
    bool retryable;
  };
  // Transfer and other failures get the runtime prefix, usage and file errors keep their text as
  // is; network failures and timeouts are retryable, failed tasks and local errors are not. A null
  // message skips the message check.
  for (const Case& c :
       {Case{std::make_exception_ptr(TransferError("timed out")), "运行错误: timed out", "network", true},
        Case{std::make_exception_ptr(KavroNetworkError("down")), nullptr, "network", true},
        Case{std::make_exception_ptr(OtherFailure("x")), "运行错误: x", "runtime", false},
        Case{std::make_exception_ptr(KavroTimeout("late")), "late", "timeout", true},
        Case{std::make_exception_ptr(TaskFailed("failed")), nullptr, "task_failed", false},
        Case{std::make_exception_ptr(InvalidValue("bad")), "bad", "usage", false},
        Case{std::make_exception_ptr(MissingFile("gone")), "gone", "file", false}}) {
    Classified classified = classify(c.failure);
    EXPECT_EQ(classified.details["kind"], c.kind) << c.kind;
    EXPECT_EQ(classified.details["retryable"], c.retryable) << c.kind;
    if (c.message) {
      EXPECT_EQ(classified.message, c.message);
    }
  }
}
