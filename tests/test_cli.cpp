#include "shell/cli.hpp"
#include "studio/errors.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace zivodozu::features;

namespace {

struct Reported {
  int status;
  std::string out, err;
};

Reported report(bool json, const std::function<void()>& body) {
  std::ostringstream out, err;
  Out sink(json, out, err);
  int status = run_reported(sink, body);
  return {status, out.str(), err.str()};
}

}  // namespace

TEST(FailureReport, StatusAndTextPerKind) {
  struct Case {
    std::function<void()> body;
    int status;
    const char* err;
  } cases[] = {
      {[] {}, 0, ""},
      {[] { throw Interrupted(); }, 130, "❌ 已中断\n"},
      {[] { throw KavroAPIError("no", 7); }, 1, "❌ [Kavro Error 7] no\n"},
      {[] { throw KavroTimeout("slow"); }, 1, "❌ slow\n"},
      {[] { throw InvalidValue("bad"); }, 1, "❌ bad\n"},
      {[] { throw MissingFile("gone"); }, 1, "❌ gone\n"},
      {[] { throw RuntimeFailure("tool"); }, 1, "❌ tool\n"},
      {[] { throw NotFound("acct"); }, 1, "❌ 运行错误: 'acct'\n"},
      {[] { throw OtherFailure("disk"); }, 1, "❌ 运行错误: disk\n"},
      {[] { throw ExitRequest("已取消"); }, 1, "已取消\n"},
  };
  for (const auto& c : cases) {
    auto r = report(false, c.body);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(FailureReport, JsonModeAddsErrorDocumentExceptForExitRequest) {
  auto r = report(true, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.out, "{\n  \"error\": \"运行错误: boom\"\n}\n");
  EXPECT_EQ(r.err, "❌ 运行错误: boom\n");
  auto cancelled = report(true, [] { throw ExitRequest("已取消"); });
  EXPECT_EQ(cancelled.out, "");
  EXPECT_EQ(cancelled.err, "已取消\n");
  auto stopped = report(true, [] { throw Interrupted(); });
  EXPECT_EQ(stopped.status, 130);
  EXPECT_EQ(stopped.out, "{\n  \"error\": \"已中断\"\n}\n");
}

TEST(CommandTree, NoCredentialCommandsComeFromTheRegistry) {
  auto tree = build_parser();
  // mcp starts without credentials; each of its calls runs the runner.
  const std::set<std::string> allowed = {"serve", "config", "update", "account", "inspect", "optimize", "mcp", "preview"};
  for (const auto& name : tree.no_credential_commands) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_TRUE(tree.no_credential_commands.count("config"));
  EXPECT_EQ(tree.no_tool_commands, (std::set<std::string>{"serve", "update", "mcp"}));
  // Every level below the main parser accepts --json.
  std::function<void(argparse::Parser&)> check = [&](argparse::Parser& p) {
    for (auto& [name, sub] : p.commands()) {
      EXPECT_TRUE(sub->has_option("--json")) << sub->prog();
      check(*sub);
    }
  };
  check(*tree.parser);
}
