// The edges of a run against the fake studio and object store: a signal
// reported once, waits that end, paths that go out as built, uploads that
// follow no redirect, ids and output paths that cannot name a file, numbers
// beyond a double, a mistyped --account, and secrets echoed back. Every
// case checks the status, both streams, what the fakes received and the
// files left behind.
#include "child_process.hpp"
#include "e2e.hpp"
#include "fake_object_store.hpp"
#include "fake_studio.hpp"
#include "http_probe.hpp"
#include "jwt.hpp"
#include "studio_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <sstream>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using e2e::parse_json;
using e2e::Sandbox;
using Json = nlohmann::ordered_json;
using testsupport::FakeObjectStore;
using testsupport::FakeStudio;
using testsupport::ok;
using testsupport::RunOptions;
using testsupport::RunResult;
namespace fs = std::filesystem;

namespace {

// Studio endpoint paths. Request lists are compared against these strings exactly.
const std::string PAYMENT = "/v2/studio/user/profile/payment";
const std::string WHOAMI = "/v2/studio/studio/whoami";
const std::string TEXT = "/v2/studio/operation/text_to_model";
const std::string IMAGE = "/v2/studio/operation/image_to_model";
const std::string BATCH = "/v2/studio/operation/batch_image_to_model";
const std::string PROGRESS = "/v2/studio/progress";
const std::string LINK = "/v2/studio/operation/download_with_name";
const std::string TOKEN_PATH = "/v2/studio/storage/temporary_token";
const std::string AUDIT_PATH = "/v2/studio/audit/image";
// The two-space-indented body printed under --json when a run is interrupted outside a wait.
const std::string INTERRUPTED_JSON = "{\n  \"error\": \"已中断\"\n}\n";

// A sandbox, a fake studio and object store, and a working directory.
struct Scene {
  Sandbox box;
  FakeStudio studio;
  FakeObjectStore store;
  testsupport::TempDir work;
  // A token valid for an hour, passed to every run through the environment.
  std::string jwt = testsupport::jwt_expiring_in(3600);

  // `emplace` never overwrites, so entries the caller passes win over these defaults. Both CA
  // variables point at the store's certificate so that TLS to it verifies.
  RunOptions options(std::map<std::string, std::string> env = {}) const {
    env.emplace("KAVRO_API_BASE", studio.base_url());
    env.emplace("KAVRO_TOKEN", jwt);
    env.emplace("SSL_CERT_FILE", store.ca_file());
    env.emplace("CURL_CA_BUNDLE", store.ca_file());
    return {.env = std::move(env), .cwd = work.path()};
  }

  // Runs the program to completion inside the sandbox, in the working directory, with the
  // environment above.
  RunResult operator()(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
    return box.run(args, options(std::move(env)));
  }

  // The same, left running in the background.
  std::unique_ptr<testsupport::Child> start(const std::vector<std::string>& args) const {
    // Unlike `operator()`, the child gets HOME and no_proxy explicitly. The listed variables are
    // unset so that values from the test's own environment never reach it.
    RunOptions o = options();
    o.env.emplace("HOME", box.home.path().string());
    o.env.emplace("no_proxy", "127.0.0.1,localhost");
    for (const char* name : {"KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT", "KAVRO_DEVICE_ID", "KAVRO_AUTO_FALLBACK"})
      o.unset_env.push_back(name);
    return std::make_unique<testsupport::Child>(ZIVODOZU_BIN, args, o);
  }

  // Each studio request as "METHOD target" in arrival order. The target includes any query string.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : studio.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Entry names in the working directory, used to check which files a run left behind.
  std::vector<std::string> files() const { return testsupport::entries(work.path()); }

  // Polls every 10 ms, up to 2000 times (about 20 s), and reports whether `count` was reached.
  // Callers assert on the result.
  bool wait_for_requests(size_t count) const {
    for (int i = 0; i < 2000 && studio.requests().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return studio.requests().size() >= count;
  }

  // The studio hands out credentials for `key`; the audit passes.
  void expect_upload(const std::string& key, bool audited = true) {
    // Credentials are handed out for bucket "kavro-test" and the given key. Passing `audited`
    // false registers no audit reply, for runs expected to stop before the audit.
    studio.expect("POST", TOKEN_PATH).reply_json(200, ok(store.credentials("kavro-test", key)));
    if (audited) studio.expect("POST", AUDIT_PATH).reply_json(200, ok(Json::object()));
  }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(FailureEdges, ASignalIsReportedOnceWithItsStatusAndOnAFreshLine) {
  struct Case {
    const char* label;
    bool json;
    bool during_wait;  // else during a plain request
    int signal;
  };
  // Covers both output modes, a plain request versus a progress wait, and two signals.
  const Case cases[] = {
      {"human, request, Ctrl+C", false, false, SIGINT}, {"json, request, Ctrl+C", true, false, SIGINT},
      {"human, wait, Ctrl+C", false, true, SIGINT},     {"json, wait, Ctrl+C", true, true, SIGINT},
      {"human, wait, SIGTERM", false, true, SIGTERM},   {"json, request, SIGTERM", true, false, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene run;
    std::vector<std::string> args;
    Lines requests;
    if (c.during_wait) {
      // The submit returns task ids and the first progress poll reports 40%. The second poll is
      // delayed, so the signal lands while that request is outstanding.
      run.studio.expect("POST", TEXT).reply_json(200, ok({{"project_id", "P"}, {"operator_id", "t1"}}));
      Json running = Json::array({{{"status", "running"}, {"progress", 40}, {"left_time", 97}}});
      run.studio.expect("POST", PROGRESS).reply_json(200, ok(running));
      run.studio.expect("POST", PROGRESS).reply_json(200, ok(running)).delay(60);
      args = {"text", "-p", "barrel", "--wait", "-o", "m.glb"};
      requests = {"POST " + TEXT, "POST " + PROGRESS, "POST " + PROGRESS};
    } else {
      // A single delayed request that the signal interrupts mid-flight.
      run.studio.expect("GET", PAYMENT).reply_json(200, ok(Json::object())).delay(60);
      args = {"balance"};
      requests = {"GET " + PAYMENT};
    }
    // --json goes before the command, as a global option.
    if (c.json) args.insert(args.begin(), "--json");
    auto child = run.start(args);
    // Waits until every expected request has arrived, then gives the program 200 ms to block in
    // the delayed one before it is signalled.
    ASSERT_TRUE(run.wait_for_requests(requests.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child->signal(c.signal);
    RunResult r = child->wait();

    // The status is 128 plus the signal number: SIGINT (2) gives 130 and SIGTERM (15) gives 143.
    EXPECT_EQ(r.status, 128 + c.signal);
    // A paid task left running is named, with the way to go on waiting.
    std::string resume = "⏸ 任务仍在工作室运行: project_id P, operator_id t1\n   继续等待: zivodozu task wait t1 -p P\n";
    // The interrupted line appears once. During a wait it is followed by the task ids and the
    // command that resumes waiting.
    EXPECT_EQ(r.err, "❌ 已中断\n" + (c.during_wait ? resume : ""));
    // In human mode the progress line is closed with "\r\n", so the error starts on a fresh line.
    std::string shown = c.during_wait && !c.json ? "⏳ 进度 40% (预估剩余 97s)\r\n" : "";
    std::string json = c.during_wait ? "{\n  \"error\": \"已中断\",\n  \"project_id\": \"P\",\n  \"operator_id\": \"t1\"\n}\n"
                                     : INTERRUPTED_JSON;
    EXPECT_EQ(r.out, c.json ? json : shown);
    // No request is sent after the signal.
    EXPECT_EQ(run.paths(), requests);
    EXPECT_EQ(run.files(), Lines{});
  }
}

TEST(FailureEdges, PathsGoOutAsBuiltAndDotSegmentsFromOutsideAreEscaped) {
  struct Case {
    const char* label;
    std::string project_id;
    std::string target;
  };
  // A "." or ".." that makes up a whole segment is percent-encoded as %2E, so URL normalisation
  // cannot collapse it. Dots inside a longer id pass through unchanged.
  const Case cases[] = {
      {"..", "..", "/v2/studio/project/detail/v3/%2E%2E?locale=zh-CN"},
      {".", ".", "/v2/studio/project/detail/v3/%2E?locale=zh-CN"},
      {"dots inside an id stay", "a..b", "/v2/studio/project/detail/v3/a..b?locale=zh-CN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene run;
    // Replies are registered by path without the query, but the request log is compared with the
    // full target including `?locale=zh-CN`.
    std::string path = c.target.substr(0, c.target.find('?'));
    run.studio.expect("GET", path).reply_json(200, ok({{"id", c.project_id}}));
    auto r = run({"--json", "project", c.project_id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"id\": " + Json(c.project_id).dump() + "\n}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run.paths(), Lines{"GET " + c.target});
  }

  // A signed link is fetched at the very path it names.
  Scene run;
  // The signed URL contains "../". The program must request it exactly as given, without
  // normalising it and with its query kept.
  run.studio.expect("POST", LINK).reply_json(200, ok({{"model_url", run.studio.base_url() + "/files/a/../m.glb?s=1"}}));
  run.studio.expect("GET", "/files/a/../m.glb").reply(200, "model");
  auto r = run({"--json", "download", "--operator", "X", "-o", "m.glb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run.paths(), (Lines{"POST " + LINK, "GET /files/a/../m.glb?s=1"}));
  EXPECT_EQ(testsupport::read_text(run.work / "m.glb"), "model");
}

TEST(FailureEdges, AnObjectKeyWithDotSegmentsIsRefusedBeforeTheUpload) {
  // Each of these keys contains a "." or ".." segment, whether leading, inner, trailing or alone.
  for (const std::string key : {"../../../etc/passwd", "uploads/./a.png", "uploads/..", "."}) {
    SCOPED_TRACE(key);
    Scene run;
    testsupport::write_text(run.work / "a.png", "image bytes");
    // No audit reply is registered, because the key is refused right after the token request.
    run.expect_upload(key, false);
    auto r = run({"image", "-i", "a.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "📤 上传并审核图片: a.png\n");
    EXPECT_EQ(r.err, "❌ 运行错误: 对象存储凭据的 resource_uri 含有 . 或 .. 路径段\n");
    // Only the token request reaches the studio and nothing reaches the store. The source image is
    // the only file left.
    EXPECT_EQ(run.paths(), Lines{"POST " + TOKEN_PATH});
    EXPECT_TRUE(run.store.received().empty());
    EXPECT_EQ(run.files(), Lines{"a.png"});
  }
}

TEST(FailureEdges, TheSignedUploadFollowsNoRedirect) {
  struct Case {
    int status;
    std::string reason;
    std::string location;
  };
  const Case cases[] = {
      {307, "Temporary Redirect", "https://elsewhere.localhost:1/u/a.png"},
      {301, "Moved Permanently", "/u/other.png"},
      {308, "Permanent Redirect", "https://kavro-test.{store}/u/a.png"},  // the same place again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Scene run;
    testsupport::write_text(run.work / "a.png", "image bytes");
    run.expect_upload("u/a.png", false);
    std::string location = c.location;
    // Replaces the `{store}` placeholder (7 characters) with the store's host, so that the 308
    // case points back at the same upload target.
    if (auto at = location.find("{store}"); at != std::string::npos) location.replace(at, 7, run.store.host());
    run.store.redirect_next(c.status, location);
    auto r = run({"--json", "image", "-i", "a.png"});
    std::string message = "运行错误: 对象存储上传失败: HTTP " + std::to_string(c.status) + " " + c.reason;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Json({{"error", message}}).dump(2) + "\n");
    EXPECT_EQ(r.err, "❌ " + message + "\n");
    EXPECT_EQ(run.paths(), Lines{"POST " + TOKEN_PATH});
    // Exactly one store request, the upload itself: no redirect is followed, even one to the same
    // place.
    EXPECT_EQ(run.store.received().size(), 1u);
    EXPECT_EQ(run.files(), Lines{"a.png"});
  }
}

namespace {

// Two images uploaded and sent as one batch, whose second task comes back
// without a project id; the records the studio answered.
Json expect_two_image_batch(Scene& run) {
  // Registers the upload and audit pairs in order, a then b, followed by the batch reply. The
  // second record's empty project_id is what the id check rejects.
  testsupport::write_text(run.work / "a.png", "image bytes");
  testsupport::write_text(run.work / "b.png", "image bytes");
  run.expect_upload("u/a.png");
  run.expect_upload("u/b.png");
  Json records = Json::array({{{"project_id", "p1"}, {"operator_id", "t1"}}, {{"project_id", ""}, {"operator_id", "t2"}}});
  run.studio.expect("POST", BATCH).reply_json(200, ok(records));
  return records;
}

}  // namespace

TEST(FailureEdges, AnIdThatCannotNameAFileEndsTheCommandBeforeTheWait) {
  struct Case {
    const char* label;
    std::string project_id;
    std::string shown;  // the id as the message quotes it
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"line feed", "p\n1", R"("p\n1")"},
      {"escape", "p\x1b[31m", R"("p\u001b[31m")"},
      {"C1 control", "p\xc2\x9b" "1", "\"p\xc2\x9b" "1\""},
      {"parent", "..", R"("..")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene run;
    run.studio.expect("POST", TEXT).reply_json(200, ok({{"project_id", c.project_id}, {"operator_id", "t1"}}));
    auto r = run({"text", "-p", "barrel", "--wait"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The failure line shows control characters as U+FFFD.
    std::string shown = c.shown;
    // The C1 control byte pair is shown in stderr as U+FFFD (EF BF BD in UTF-8), so the expected
    // text is rewritten here.
    if (auto at = shown.find("\xc2\x9b"); at != std::string::npos) shown.replace(at, 2, "\xEF\xBF\xBD");
    EXPECT_EQ(r.err, "❌ 运行错误: 不能用作文件名的 id: " + shown + "\n");
    // Only the submit is sent. The run fails before the first progress poll, so no file is
    // written.
    EXPECT_EQ(run.paths(), Lines{"POST " + TEXT});
    EXPECT_EQ(run.files(), Lines{});
  }

  // batch checks every id before the first wait, so nothing is written; the
  // paid tasks are named all the same.
  Scene run;
  Json records = expect_two_image_batch(run);
  // With `-o out`, the `out` directory must not appear, because every id is checked before any
  // wait.
  auto r = run({"--json", "batch", "-i", "a.png,b.png", "--wait", "-o", "out"});
  EXPECT_EQ(r.status, 1);
  // The failure body carries the studio's task records so that the paid tasks can be resumed.
  Json failure{{"error", "运行错误: 不能用作文件名的 id: \"\""}, {"tasks", records}};
  EXPECT_EQ(parse_json(r.out), failure);
  EXPECT_EQ(r.err, "❌ 运行错误: 不能用作文件名的 id: \"\"\n");
  // One token request and one audit per image, in order, then the batch. Nothing follows.
  EXPECT_EQ(run.paths(), (Lines{"POST " + TOKEN_PATH, "POST " + AUDIT_PATH, "POST " + TOKEN_PATH,
                                "POST " + AUDIT_PATH, "POST " + BATCH}));
  EXPECT_EQ(run.files(), (Lines{"a.png", "b.png"}));
}

// Through mcp the same batch names all its tasks in its first progress and
// on its failure, so an agent can resume each of them.
TEST(FailureEdges, ABatchNamesAllItsTasksToAnAgent) {
  Scene run;
  Json records = expect_two_image_batch(run);
  RunOptions options = run.options();
  // A single JSON-RPC tools/call line on stdin. Its progressToken asks the server to send progress
  // notifications before the result.
  options.input = Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", "batch"},
                                   {"arguments", {{"images", "a.png,b.png"}, {"wait", true}}},
                                   {"_meta", {{"progressToken", "b"}}}}}}
                      .dump() +
                  "\n";
  auto r = run.box.run({"mcp"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> messages;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) messages.push_back(parse_json(line));
  // Exactly two lines come back: one progress notification, then the call's result.
  ASSERT_EQ(messages.size(), 2u) << r.out;
  const Json& progress = messages[0]["params"];
  EXPECT_EQ(progress["_meta"]["zivodozu/task"], (Json{{"tasks", records}})) << progress;
  // Tasks are separated by "; ", and project_id is left out for the task that has none.
  EXPECT_NE(progress["message"].get<std::string>().find("project_id p1, operator_id t1; operator_id t2"), std::string::npos) << progress;
  const Json& failure = messages[1]["result"]["structuredContent"];
  EXPECT_EQ(messages[1]["result"]["isError"], true);
  EXPECT_EQ(failure["tasks"], records) << failure;
}

TEST(FailureEdges, ANumberBeyondADoubleIsAnUnreadableStudioAnswerNamingTheRequest) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string path;
    std::string answer;
    std::string message;  // the whole message, or its start when `prefix_only`
    bool prefix_only = false;
  };
  // Each case is a studio answer the JSON reader cannot take. The HTML case checks only the
  // message start because the parser's tail is not pinned.
  const Case cases[] = {
      {"overflow in a studio call", {"balance"}, PAYMENT, R"({"code": 0, "data": {"wallet": {"total_credit": 1e400}}})",
       "工作室对 GET " + PAYMENT + " 的回答无法解析: number overflow parsing '1e400'"},
      {"overflow in the cookie exchange", {"account", "add", "--cookie", "ory_kratos_session=abcdefgh12345678"},
       WHOAMI, R"({"tokenized": "x", "expires_at": -1e400})",
       "工作室对 GET " + WHOAMI + "?tokenizeAs=default_jwt 的回答无法解析: number overflow parsing '-1e400'"},
      {"no JSON at all", {"balance"}, PAYMENT, "<html>busy</html>",
       "工作室对 GET " + PAYMENT + " 的回答无法解析: parse error at line 1, column 1: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene run;
    run.studio.expect("GET", c.path).reply(200, c.answer);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    // Strips the leading "❌ ". `std::min` keeps `substr` in range if stderr is shorter than that
    // mark.
    std::string err_message = r.err.substr(std::min(r.err.size(), std::string("❌ ").size()));
    if (c.prefix_only) {
      EXPECT_EQ(err_message.rfind(c.message, 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, "❌ " + c.message + "\n");
      EXPECT_EQ(parse_json(r.out), Json({{"error", c.message}}));
    }
    // The library's raw exception name must never leak into the message.
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos);
    EXPECT_EQ(run.paths().size(), 1u);
    // A failed cookie exchange must not write an accounts file.
    EXPECT_FALSE(fs::exists(run.box.kavro("accounts.json")));
  }
}

TEST(FailureEdges, AFailedDownloadLeavesNoDirectoryBehind) {
  struct Case {
    const char* label;
    std::string output;
    bool fetched;  // the link is fetched (and fails with 404)
    std::string err;
  };
  // The first two outputs name directories and are refused before any request. The third passes
  // the path check and fails on the fetch.
  const Case cases[] = {
      {"output names a new directory", "newdir/", false,
       "❌ 输出路径不是普通文件（设备、管道、套接字或目录），不会写入: {work}/newdir/\n"},
      {"output names an existing directory", "here", false,
       "❌ 输出路径不是普通文件（设备、管道、套接字或目录），不会写入: {work}/here\n"},
      {"fetch fails under new directories", "a/b/m.glb", true, "❌ 运行错误: HTTP 404: Not Found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene run;
    fs::create_directory(run.work / "here");
    if (c.fetched) {
      run.studio.expect("POST", LINK).reply_json(200, ok({{"model_url", run.studio.base_url() + "/files/m.glb"}}));
      run.studio.expect("GET", "/files/m.glb").reply(404, "gone");
    }
    auto r = run({"download", "--operator", "X", "-o", c.output});
    // `{work}` (6 characters) is replaced with the canonical working path, since the messages show
    // resolved absolute paths.
    std::string work = fs::canonical(run.work.path()).string();
    std::string err = c.err;
    if (auto at = err.find("{work}"); at != std::string::npos) err.replace(at, 6, work);
    EXPECT_EQ(r.status, 1);
    // A path that names no file is refused before the studio is asked.
    EXPECT_EQ(r.out, c.fetched ? "📥 下载中: " + (fs::path(work) / c.output).lexically_normal().string() + "\n" : "");
    EXPECT_EQ(r.err, err);
    Lines requests;
    if (c.fetched) requests = {"POST " + LINK, "GET /files/m.glb"};
    EXPECT_EQ(run.paths(), requests);
    // Only the pre-made `here` remains, still empty: the `a/b` directories of the failed fetch are
    // not left behind.
    EXPECT_EQ(run.files(), Lines{"here"});
    EXPECT_TRUE(fs::is_empty(run.work / "here"));
  }
}

TEST(FailureEdges, AMistypedAccountWarnsOnceBeforeTheFirstAttempt) {
  struct Case {
    const char* label;
    std::vector<std::string> names;  // stored accounts; the first is active
    std::vector<std::string> args;
    std::string err;
    std::string used;  // the account whose JWT was sent, "" for no request
  };
  // Cases cover an unknown name with fallback on, a stored name, fallback turned off, and a single
  // stored account. The last two end with no request.
  const Case cases[] = {
      {"not stored, fallback on", {"a", "b"}, {"--account", "wrok"}, "⚠️ 账号 wrok 不存在，改用账号 a 尝试\n", "a"},
      {"stored", {"a", "b"}, {"--account", "b"}, "", "b"},
      {"fallback off", {"a", "b"}, {"--no-fallback", "--account", "wrok"}, "💡 没有名为 wrok 的账号；已保存的账号名用 zivodozu account list 查看\n❌ [Kavro Error no-credentials] ", ""},
      {"one stored account", {"a"}, {"--account", "wrok"}, "💡 没有名为 wrok 的账号；已保存的账号名用 zivodozu account list 查看\n❌ [Kavro Error no-credentials] ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene run;
    std::map<std::string, std::string> jwts;
    Json records = Json::object();
    for (const auto& name : c.names) {
      // Each account gets a token whose `sub` is its name and which expires an hour from now, so
      // the Authorization header shows which account was used.
      jwts[name] = testsupport::make_jwt({{"sub", name}, {"exp", std::time(nullptr) + 3600}});
      records[name] = {{"cookie", nullptr}, {"token", jwts[name]}};
    }
    testsupport::write_text(run.box.kavro("accounts.json"), Json({{"active", c.names[0]}, {"accounts", records}}).dump());
    if (!c.used.empty()) run.studio.expect("GET", PAYMENT).reply_json(200, ok({{"n", 1}}));
    std::vector<std::string> args = c.args;
    // Appended after the account options, so the global options stay ahead of the command.
    args.insert(args.end(), {"--json", "balance"});
    RunOptions options = run.options();
    // Without KAVRO_TOKEN, credentials must come from the stored accounts written above.
    options.env.erase("KAVRO_TOKEN");
    auto r = run.box.run(args, options);
    EXPECT_EQ(r.status, c.used.empty() ? 1 : 0);
    // A prefix check: in the no-credential cases only the start of stderr is pinned.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.used.empty()) {
      // Neither the hint path nor the one-account case may print the fallback warning.
      EXPECT_EQ(r.err.find("⚠️"), std::string::npos);
      EXPECT_TRUE(run.studio.requests().empty());
    } else {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "{\n  \"n\": 1\n}\n");
      ASSERT_EQ(run.studio.requests().size(), 1u);
      // With fallback on, the unknown name falls back to the active account "a", and its token is
      // the one sent.
      EXPECT_EQ(run.studio.requests()[0].header("Authorization"), "Bearer " + jwts[c.used]);
    }
  }
}

namespace {

// True when more than the last 4 characters of `secret` show in `text`,
// in any case: any 5 characters of it in a row.
bool shows_secret(const std::string& text, const std::string& secret) {
  // ASCII-only case folding, applied to both the text and each window.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string folded = lower(text);
  // Checks every 5-character window of `secret`. A 6-character secret gives two windows, "abcde"
  // and "bcdef". A secret shorter than 5 characters is never reported as shown.
  for (size_t i = 0; i + 5 <= secret.size(); ++i)
    if (folded.find(lower(secret.substr(i, 5))) != std::string::npos) return true;
  return false;
}

// Byte-wise ASCII upper-casing, used to build echoes in a case other than the one sent.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Byte-wise ASCII lower-casing, used the same way.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(FailureEdges, AnEchoedSecretShowsAtMostItsLastFourCharacters) {
  const std::string session = "SessionValue0123456789abcdEF";
  const std::string cookie = "ory_kratos_session=" + session;
  struct Case {
    const char* label;
    std::string echo;  // what the error body repeats
    std::string shown;
  };
  // The mask keeps the last four characters in the case they were echoed, prefixed with "***".
  // Even the whole "name=value" echo collapses to "***cdEF".
  const Case cases[] = {
      {"as sent", cookie, "***cdEF"},
      {"lower-cased", lower(cookie), "***cdef"},
      {"value alone, upper-cased", upper(session), "***CDEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene run;
    run.studio.expect("GET", WHOAMI).reply(400, "Bad request. Cookie: " + c.echo);
    auto r = run({"--json", "account", "add", "--cookie", cookie});
    std::string message = "[Kavro Error 400] 会话换取 JWT 失败 (HTTP 400): Bad request. Cookie: " + c.shown;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ " + message + "\n");
    EXPECT_EQ(parse_json(r.out), Json({{"error", message}}));
    EXPECT_FALSE(shows_secret(r.out + r.err, session));
    // The cookie exchange is the only request, and it carries the `tokenizeAs` query.
    EXPECT_EQ(run.paths(), Lines{"GET " + WHOAMI + "?tokenizeAs=default_jwt"});
    EXPECT_FALSE(fs::exists(run.box.kavro("accounts.json")));
  }

  // A studio call whose error repeats the JWT, and the cookie it was minted from, in other cases.
  Scene run;
  // A stored account holding both a cookie and a JWT. Removing KAVRO_TOKEN below makes the program
  // use them, so both are known secrets to mask.
  std::string jwt = run.jwt;
  testsupport::write_text(run.box.kavro("accounts.json"),
                          Json({{"active", "a"}, {"accounts", {{"a", {{"cookie", cookie}, {"token", jwt}}}}}}).dump());
  run.studio.expect("GET", PAYMENT)
      .reply_json(400, {{"code", 40001}, {"message", "bad: " + upper(jwt) + " from " + lower(session)}});
  RunOptions options = run.options();
  options.env.erase("KAVRO_TOKEN");
  auto r = run.box.run({"balance"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Each secret is masked separately, to "***" plus its last four characters in the echoed case.
  EXPECT_EQ(r.err, "❌ [Kavro Error 40001] bad: ***" + upper(jwt.substr(jwt.size() - 4)) + " from ***cdef\n");
  EXPECT_FALSE(shows_secret(r.err, jwt));
  EXPECT_FALSE(shows_secret(r.err, session));
}

TEST(FailureEdges, AnEchoedSecretReachesTheAccountPageMaskedToo) {
  const std::string session = "SessionValue0123456789abcdEF";
  Scene run;
  run.studio.expect("GET", WHOAMI).reply(400, "Bad request. cookie: " + lower(session));
  RunOptions options = run.options();
  options.env.emplace("HOME", run.box.home.path().string());
  options.env.emplace("no_proxy", "127.0.0.1,localhost");
  // Port 0 lets the server choose a free port. Its first stdout line ends with ":<port>", which is
  // parsed after the last colon.
  testsupport::Child serve(ZIVODOZU_BIN, {"serve", "--port", "0"}, options);
  auto first = serve.read_line();
  ASSERT_TRUE(first);
  auto colon = first->rfind(':');
  unsigned short port = static_cast<unsigned short>(std::stoi(first->substr(colon + 1)));

  // The page endpoint is sent the bare session value, and its 400 answer must be masked in the
  // same way.
  auto answer = testsupport::http_request(port, "POST", "/api/accounts", Json({{"cookie", session}}).dump());
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(parse_json(answer.body),
            Json({{"error", "[Kavro Error 400] 会话换取 JWT 失败 (HTTP 400): Bad request. cookie: ***cdef"}}));
  EXPECT_FALSE(shows_secret(answer.body, session));
  // SIGINT ends the server with status 0. Its own output must not reveal the session either.
  serve.signal(SIGINT);
  auto end = serve.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_FALSE(shows_secret(end.out + end.err, session));
  EXPECT_EQ(run.paths(), Lines{"GET " + WHOAMI + "?tokenizeAs=default_jwt"});
  EXPECT_FALSE(fs::exists(run.box.kavro("accounts.json")));
}

TEST(FailureEdges, TheCookiePromptTakesALineLongerThanTheTerminalLimit) {
  Scene run;
  // The 19-character prefix plus 9981 filler characters makes exactly 10000, longer than a
  // terminal in line-editing mode accepts as one line.
  const std::string cookie = "ory_kratos_session=" + std::string(10000 - 19, 'c');
  ASSERT_EQ(cookie.size(), 10000u);
  std::string jwt = testsupport::jwt_expiring_in(3600);
  run.studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}, {"expires_at", "2030-01-01T00:00:00Z"}});
  run.studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}, {"id", "u-1"}});

  // A pseudo-terminal pair: the child reads the slave as stdin and the test types into the master.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string out_path = (run.work / "out.txt").string(), err_path = (run.work / "err.txt").string();
  std::string home = run.box.home.path().string(), base = run.studio.base_url();

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child runs in its own session. stdout and stderr go to files, so the prompt text and the
    // result can be read separately.
    setsid();
    dup2(slave, 0);
    dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    setenv("HOME", home.c_str(), 1);
    setenv("KAVRO_API_BASE", base.c_str(), 1);
    setenv("no_proxy", "127.0.0.1", 1);
    for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT", "KAVRO_DEVICE_ID"})
      unsetenv(name);
    execl(ZIVODOZU_BIN, ZIVODOZU_BIN, "account", "add", "--name", "n", nullptr);
    // Reached only if execl fails. `_exit` leaves the forked copy without running the test
    // process's exit handlers.
    _exit(127);
  }
  // Typed only once the prompt reads without the terminal's line editing:
  // before that the terminal itself would cut the line.
  bool raw = false;
  // Polls up to 2000 times at 10 ms intervals until both ICANON and ECHO are cleared on the slave.
  for (int i = 0; i < 2000 && !raw; ++i) {
    termios t{};
    tcgetattr(slave, &t);
    raw = (t.c_lflag & (ICANON | ECHO)) == 0;
    if (!raw) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(raw);
  // A carriage return ends the typed line, as the Enter key sends it.
  std::string typed = cookie + "\r";
  // A write to the pseudo-terminal may take fewer bytes than asked, so the loop continues from the
  // offset it has reached.
  for (size_t done = 0; done < typed.size();) {
    ssize_t n = write(master, typed.data() + done, typed.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Read after the child exits: line editing and echo must be back on.
  termios after{};
  tcgetattr(slave, &after);
  close(slave);
  close(master);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testsupport::read_text(err_path);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  std::string out = testsupport::read_text(out_path);
  EXPECT_NE(out.find("✅ 账号已保存: n\n"), std::string::npos) << out;
  // stderr holds only the prompt and a newline, so the typed cookie was never echoed.
  EXPECT_EQ(testsupport::read_text(err_path), "cookie: \n");
  auto requests = run.studio.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both studio requests carry the full 10000-character cookie, untruncated.
  for (const auto& request : requests) EXPECT_EQ(request.header("Cookie"), cookie);
  EXPECT_EQ(parse_json(testsupport::read_text(run.box.kavro("accounts.json")))["accounts"]["n"]["cookie"], cookie);
}
