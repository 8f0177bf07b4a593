// task status | wait, export, download and cancel against the fake studio.
#include "operators.hpp"
#include "terminal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace e2e;
using testsupport::FakeStudio;
namespace fs = std::filesystem;

namespace {

// The task endpoints, matched by path in the scripted exchanges.
const std::string EXPORT = "/v2/studio/operation/export";
const std::string LINK = "/v2/studio/operation/download_with_name";
const std::string CANCEL = "/v2/studio/operation/cancel";

Exchange link(const std::string& body, const std::string& path = "/files/out.bin") {
  // The "@" resolves to the fake studio's base URL, as the expected download_url shows; `body` is
  // the request body the exchange must receive.
  return {"POST", LINK, envelope({{"model_url", "@" + path + "?X-Amz-Signature=abc"}}), body};
}

}  // namespace

// Each case scripts its exchanges, runs argv, and then checks the requests made against the
// script; `out` is compared only when it is not empty.
TEST(Tasks, RequestsAndBodies) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<Exchange> exchanges;
    std::string out;  // human output, "" when not checked
  } cases[] = {
      {{"task", "status", "X"},
       {{"POST", PROGRESS, envelope(Json::array({{{"status", "running"}, {"progress", 40}}})), R"({"ids": ["X"]})"}},
       "状态   : running\n进度   : 40%\n剩余   : Nones\n"},
      {{"export", "-p", "P", "-f", "glb"},
       {detail(), detail(),
        {"POST", EXPORT, envelope({{"operator_id", "e1"}}),
         R"({"project_id": "P", "operator_id": "op1", "format": "gltf", "name": "model", "model_version": "v3.1-20240720"})"}},
       "✅ 导出任务已提交\nexport operator_id : e1\n查询进度            : kavrocli task status e1\n"},
      {{"export", "-p", "P", "-f", "stl", "--operator", "O", "-m", "s2.0", "-n", "hero"},
       {{"POST", EXPORT, envelope(nullptr),
         R"({"project_id": "P", "operator_id": "O", "format": "stl", "name": "hero", "model_version": "Mirel-v2.0-20240915"})"}},
       ""},
      {{"export", "-p", "P", "-f", "obj", "--operator", "O"},
       {detail(false),
        {"POST", EXPORT, envelope(nullptr),
         R"({"project_id": "P", "operator_id": "O", "format": "obj", "name": "model", "model_version": "default"})"}},
       ""},
      {{"cancel", "--operator", "X", "--type", "remesh"},
       {{"POST", CANCEL, envelope({{"ok", 1}}), R"({"operator_id": "X", "scene": "workspace", "operation_type": "remesh"})"}},
       "✅ 已取消: X\n"},
      {{"cancel", "--operator", "X", "--type", "image_edit_to_model", "--scene", "assets"},
       {{"POST", CANCEL, envelope(nullptr),
         R"({"operator_id": "X", "scene": "assets", "operation_type": "image_edit_to_model"})"}},
       "✅ 已取消: X\n"},
  };
  // A fresh sandbox and studio for each case, so no file or script carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Sandbox box;
    FakeStudio studio;
    script(studio, c.exchanges);
    // The glb case asks for details twice before exporting and sends "gltf" with the name "model";
    // the later cases show how -m and --operator reach the body.
    auto r = box.run(c.argv, studio_env(studio));
    EXPECT_EQ(r.status, 0) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    // Checks the requests made against the scripted exchanges.
    check_requests(studio, c.exchanges);
  }
}

// Failures of argument parsing exit with 2 and only the usage text is checked; other failures exit
// with 1 and stderr is compared in full.
TEST(Tasks, BadInput) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<Exchange> exchanges;
    int status;
    std::string error;
  } cases[] = {
      {{"task", "status", "X"}, {{"POST", PROGRESS, envelope(Json::array())}}, 1, "❌ 未找到任务 X\n"},
      // A wait that runs out says how to go on waiting.
      {{"task", "wait", "X", "--timeout", "0"}, {}, 1,
       "❌ 任务 X 在 0s 内未完成\n⏸ 任务仍在工作室运行: operator_id X\n   继续等待: zivodozu task wait X\n"},
      {{"task", "wait", "X"},
       {{"POST", PROGRESS, envelope(Json::array({{{"status", "expired"}}}))}},
       1,
       R"(❌ [Kavro Error None] 任务 X 失败: {"status": "expired"})" "\n"},
      {{"export", "-p", "P", "-f", "fbx"}, {detail(true, false)}, 1,
       "❌ 无法确定项目 P 的 operator_id，请用 --operator 指定\n"},
      {{"export", "-p", "P", "-f", "fbx", "--operator", "O", "-m", "x", "-w"},
       {{"POST", EXPORT, envelope({{"status", "queued"}})}},
       1,
       "❌ [Kavro Error no-operator] 没有可等待的 operator_id（接口未返回任务 id）\n"},
      {{"export", "-p", "P", "-f", "gltf"}, {}, 2, ""},
      {{"download", "--operator", "X"}, {{"POST", LINK, envelope({{"model_url", ""}})}}, 1,
       "❌ operator X 未返回下载直链\n"},
      {{"cancel", "--operator", "X", "--type", "image_generation"}, {}, 2, ""},
      {{"cancel", "--type", "remesh"}, {}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Sandbox box;
    FakeStudio studio;
    script(studio, c.exchanges);
    // Home is passed to studio_env so the last check can see that nothing was written there.
    auto r = box.run(c.argv, studio_env(studio, box.home.path()));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: zivodozu"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.error);
    }
    check_requests(studio, c.exchanges);
    // Holds for every case, including those that fail after talking to the studio.
    EXPECT_EQ(testsupport::entries(box.home.path()), std::vector<std::string>{}) << "nothing written";
  }
}

// Without -p, a wait ignores -o: no model_url, no output_file and no file. With -p it fetches the
// details for model_url and saves the model, creating out/sub.
TEST(Tasks, WaitSavesOnlyWithAProject) {
  Sandbox box;
  FakeStudio studio;
  script(studio, {progress("success", "X")});
  auto bare = box.run({"task", "wait", "X", "-o", "a.glb"}, studio_env(studio, box.home.path()));
  EXPECT_EQ(bare.out, "⏳ 进度 100% (预估剩余 0s)\r\n✅ 任务状态: success\n\n\n");
  script(studio, {progress("success", "X")});
  auto bare_json = box.run({"task", "wait", "X", "-o", "a.glb", "--json"}, studio_env(studio, box.home.path()));
  EXPECT_EQ(parse_json(bare_json.out)["model_url"], nullptr);
  EXPECT_EQ(parse_json(bare_json.out)["output_file"], nullptr);
  EXPECT_FALSE(fs::exists(box.home.path() / "a.glb"));

  // After success, the details and then the file itself are fetched.
  std::vector<Exchange> exchanges = {progress("success", "X"),
                                     {"GET", DETAIL, envelope({{"model_url", "@/files/m.glb"}})},
                                     {"GET", "/files/m.glb", "MODEL"}};
  script(studio, exchanges);
  auto saved = box.run({"task", "wait", "X", "-p", "P", "-o", "out/sub/a.glb"}, studio_env(studio, box.home.path()));
  ASSERT_EQ(saved.status, 0) << saved.err;
  fs::path target = box.home.path() / "out/sub/a.glb";
  EXPECT_EQ(testsupport::read_text(target), "MODEL");
  EXPECT_EQ(saved.out, "⏳ 进度 100% (预估剩余 0s)\r\n✅ 任务状态: success\n模型地址: " + studio.base_url() +
                           "/files/m.glb\n已保存: " + target.string() + "\n");
}

// -n goes into the export body as typed, and the link request's file_name follows the basename of
// -o.
TEST(Tasks, ExportWaitSavesWithTheNameAsTyped) {
  Sandbox box;
  FakeStudio studio;
  std::vector<Exchange> exchanges = {
      {"POST", EXPORT, envelope({{"operator_id", "e1"}}),
       R"({"project_id": "P", "operator_id": "O", "format": "fbx", "name": "hero", "model_version": "X"})"},
      progress("success", "e1"),
      link(R"({"operator_id": "e1", "file_name": "x.fbx"})"),
      {"GET", "/files/out.bin", "FBX"}};
  script(studio, exchanges);
  auto r = box.run({"export", "-p", "P", "-f", "fbx", "--operator", "O", "-m", "X", "-n", "hero", "--wait", "-o",
                    "out/x.fbx", "--json"},
                   studio_env(studio, box.home.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  fs::path target = box.home.path() / "out/x.fbx";
  EXPECT_EQ(testsupport::read_text(target), "FBX");
  EXPECT_EQ(parse_json(r.out), Json({{"export", {{"operator_id", "e1"}}},
                                     {"download_url", studio.base_url() + "/files/out.bin?X-Amz-Signature=abc"},
                                     {"output_file", target.string()}}));
  check_requests(studio, exchanges);

  // glb goes out as "gltf" but is saved as model.glb.
  std::vector<Exchange> glb = {
      {"POST", EXPORT, envelope({{"operator_id", "e2"}}),
       R"({"project_id": "P", "operator_id": "O", "format": "gltf", "name": "model", "model_version": "X"})"},
      progress("success", "e2"), link(R"({"operator_id": "e2", "file_name": "model.glb"})"),
      {"GET", "/files/out.bin", "GLB"}};
  script(studio, glb);
  // With no -o the file lands as model.glb in home, and the link asks for that name.
  auto g = box.run({"export", "-p", "P", "-f", "glb", "--operator", "O", "-m", "X", "-w"}, studio_env(studio, box.home.path()));
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(testsupport::read_text(box.home.path() / "model.glb"), "GLB");
  EXPECT_EQ(g.out, "⏳ 进度 100% (预估剩余 0s)\r\n🎉 导出完成\n已保存: " + (box.home.path() / "model.glb").string() + "\n");

  // No link: a warning, status 0.
  script(studio, {{"POST", EXPORT, envelope({{"operator_id", "e3"}})}, progress("success", "e3"),
                  {"POST", LINK, envelope(nullptr)}});
  // With the link reply empty, nothing is written at -o.
  auto none = box.run({"export", "-p", "P", "-f", "obj", "--operator", "O", "-m", "X", "-w", "-o", "n.obj"},
                      studio_env(studio, box.home.path()));
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "⏳ 进度 100% (预估剩余 0s)\r\n🎉 导出完成\n⚠️ 未取到下载直链\n");
  EXPECT_FALSE(fs::exists(box.home.path() / "n.obj"));
}

// Two downloads from one script: the first with the default name model.glb, the second into a/b,
// which are created; each link request names the file being saved.
TEST(Tasks, DownloadSavesIntoCreatedDirectories) {
  Sandbox box;
  FakeStudio studio;
  std::vector<Exchange> exchanges = {link(R"({"operator_id": "X", "file_name": "model.glb"})"),
                                     {"GET", "/files/out.bin", "DEFAULT"},
                                     link(R"({"operator_id": "X", "file_name": "m.glb"})"),
                                     {"GET", "/files/out.bin", "DEEP"}};
  script(studio, exchanges);
  auto plain = box.run({"download", "--operator", "X"}, studio_env(studio, box.home.path()));
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string target = (box.home.path() / "model.glb").string();
  EXPECT_EQ(plain.out, "📥 下载中: " + target + "\n✨ 已保存: " + target + "\n");
  EXPECT_EQ(testsupport::read_text(target), "DEFAULT");

  auto deep = box.run({"download", "--operator", "X", "-o", "a/b/m.glb", "--json"}, studio_env(studio, box.home.path()));
  ASSERT_EQ(deep.status, 0) << deep.err;
  std::string deep_target = (box.home.path() / "a/b/m.glb").string();
  EXPECT_EQ(parse_json(deep.out), Json({{"operator_id", "X"},
                                        {"url", studio.base_url() + "/files/out.bin?X-Amz-Signature=abc"},
                                        {"output_file", deep_target}}));
  EXPECT_EQ(testsupport::read_text(deep_target), "DEEP");
  check_requests(studio, exchanges);
}

// On a terminal the transfer shows its bytes, share, rate and time left in
// place and clears the line at the end; elsewhere nothing of it appears.
TEST(Tasks, DownloadShowsProgressOnATerminalOnly) {
  Sandbox box;
  FakeStudio studio;
  const std::string body = "0123456789abcdefghij";
  script(studio, {link("")});
  // The dripped 20-byte body is what the " / 20 B " check below counts against.
  studio.expect("GET", "/files/out.bin").reply(200, body).drip(0.05);
  // Built by hand, because this run does not go through the sandbox's own environment.
  std::map<std::string, std::string> env = {{"HOME", box.home.path().string()},
                                            {"KAVRO_API_BASE", studio.base_url()},
                                            {"KAVRO_TOKEN", "t"},
                                            {"no_proxy", "127.0.0.1"}};
  std::string target = (box.home.path() / "m.glb").string();
  // stderr is a terminal here, so the progress line is drawn; stdout is captured as usual.
  auto r = testsupport::run_with_terminal_stderr(ZIVODOZU_BIN, {"download", "--operator", "X", "-o", target}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "📥 下载中: " + target + "\n✨ 已保存: " + target + "\n");
  EXPECT_EQ(testsupport::read_text(target), body);
  // Removed so that the piped run below writes m.glb afresh.
  fs::remove(target);
  // Several states of the line, each written over the last.
  size_t first = r.err.find("\r📥 ");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\r📥 ", first + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" / 20 B  "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("% "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" B/s  剩余 0:0"), std::string::npos) << r.err;
  // Cleared: blanks over the last state, the cursor back at the start.
  EXPECT_EQ(r.err.back(), '\r') << r.err;
  // Finds the carriage return before the final one and checks that only spaces follow it up to the
  // end. For an err ending in "\r   \r", the first non-space after that earlier \r is the final \r
  // at size - 1.
  EXPECT_EQ(r.err.find_first_not_of(' ', r.err.rfind('\r', r.err.size() - 2) + 1), r.err.size() - 1) << r.err;

  script(studio, {link("")});
  studio.expect("GET", "/files/out.bin").reply(200, body).drip(0.05);
  auto piped = box.run({"download", "--operator", "X", "-o", "m.glb"}, studio_env(studio, box.home.path()));
  ASSERT_EQ(piped.status, 0) << piped.err;
  // With stderr not a terminal, no progress appears at all.
  EXPECT_EQ(piped.err, "");
}

TEST(Tasks, DownloadIntoADirectoryThatCannotBeCreated) {
  Sandbox box;
  FakeStudio studio;
  testsupport::write_text(box.home.path() / "file", "x");
  script(studio, {link("")});
  // "file" is a regular file, so file/sub cannot be created; the command fails and the file keeps
  // its content.
  auto r = box.run({"download", "--operator", "X", "-o", "file/sub/m.glb"}, studio_env(studio, box.home.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("❌ 运行错误: ", 0), 0u) << r.err;
  EXPECT_EQ(testsupport::read_text(box.home.path() / "file"), "x");
}

TEST(Tasks, CancelWithEmptyDataReportsTheOperator) {
  Sandbox box;
  FakeStudio studio;
  // Both null and an empty array as data must still report the operator as cancelled.
  script(studio, {{"POST", CANCEL, envelope(nullptr)}, {"POST", CANCEL, envelope(Json::array())}});
  for (int i = 0; i < 2; ++i) {
    auto r = box.run({"cancel", "--operator", "X", "--type", "remesh", "--json"}, studio_env(studio));
    EXPECT_EQ(parse_json(r.out), Json({{"operator_id", "X"}, {"cancelled", true}}));
  }
}

// Ctrl+C while the file is on its way: status 130 and no file left behind.
TEST(Tasks, InterruptedDownloadLeavesNoFile) {
  Sandbox box;
  FakeStudio studio;
  script(studio, {link("")});
  // The 60-second delay keeps the transfer open so the interrupt lands in the middle of it.
  studio.expect("GET", "/files/out.bin").reply(200, "late").delay(60);
  fs::path out = box.home.path() / "out";

  // fork and exec by hand, so the test owns the pid to signal and reads stderr from a pipe.
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: stderr into the pipe, stdout to /dev/null, environment set, then exec; _exit(127)
    // runs only if exec fails.
    dup2(err_pipe[1], 2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(err_pipe[0]);
    setenv("HOME", box.home.path().c_str(), 1);
    setenv("KAVRO_API_BASE", studio.base_url().c_str(), 1);
    setenv("KAVRO_TOKEN", "t", 1);
    setenv("no_proxy", "127.0.0.1", 1);
    execl(ZIVODOZU_BIN, ZIVODOZU_BIN, "download", "--operator", "X", "-o", (out / "m.glb").c_str(), nullptr);
    _exit(127);
  }
  // The parent closes the write end, so the read loop below ends at EOF once the child has exited.
  close(err_pipe[1]);
  // Interrupt once the transfer has begun: the file was asked for and its
  // part file exists (the network library may take a while to load first).
  bool started = false;
  // Up to 600 × 100 ms = 60 seconds. The transfer counts as started once the file was requested
  // and `out` holds an entry other than m.glb, the part file.
  for (int i = 0; i < 600 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool asked = false;
    for (const auto& request : studio.requests()) asked = asked || request.path == "/files/out.bin";
    if (asked && fs::exists(out))
      for (const auto& e : fs::directory_iterator(out)) started = started || e.path().filename() != "m.glb";
  }
  // SIGINT is what Ctrl+C sends.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(err_pipe[0]);
  EXPECT_TRUE(started);
  // The program must exit on its own with 130 rather than die from the signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(err.find("❌ 已中断"), std::string::npos) << err;
  // No part file, and not the directory the download made for it either.
  EXPECT_FALSE(fs::exists(out));
}
