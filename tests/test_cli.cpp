/*
 * Checks how the command-line shell turns a failing body into an exit status and error text, and
 * checks that the command tree built from the module registry is consistent. report runs a body
 * through run_reported with an Out sink on string streams, so each test sees status, stdout and
 * stderr separately. The failure table fixes one status and one stderr line per exception kind,
 * and the JSON test shows which kinds also write an error document to stdout. The tree tests check
 * the credential-free and tool-free command sets, check that --json reaches every level, and check
 * that COMMAND_FILES and the parser name the same commands.
 */
#include "shell/cli.hpp"
#include "features/modules.hpp"
#include "studio/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

using namespace zivodozu::features;

namespace {

// Status and both captured streams from one run_reported call.
struct Reported {
  int status;
  std::string out, err;
};

// Runs body under run_reported with a sink in text or JSON mode, as json selects, and returns what
// was written, so nothing reaches the real terminal.
Reported report(bool json, const std::function<void()>& body) {
  std::ostringstream out, err;
  Out sink(json, out, err);
  int status = run_reported(sink, body);
  return {status, out.str(), err.str()};
}

}  // namespace

// Only Interrupted gives 130 and every other failure gives 1. ExitRequest prints its text without
// the marker, and NotFound quotes its argument, so "acct" becomes 'acct'.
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
    // The expected stderr is streamed with a status mismatch so the failing case can be
    // identified.
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    // In text mode no failure kind writes anything to stdout.
    EXPECT_EQ(r.out, "");
  }
}

// In JSON mode a failure still writes its text to stderr and also writes a two-space-indented
// document with an error member to stdout. ExitRequest is the one kind shown to skip the document.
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
  auto tree = build_parser(zivodozu::features::MODULES());
  // mcp starts without credentials; each of its calls runs the runner.
  const std::set<std::string> allowed = {"serve", "config", "update", "account", "inspect", "optimize", "mcp", "preview"};
  // Any registered command may skip credentials only if it is in the allowed set, and config must
  // be among them. The tool-free set must match exactly.
  for (const auto& name : tree.no_credential_commands) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_TRUE(tree.no_credential_commands.count("config"));
  EXPECT_EQ(tree.no_tool_commands, (std::set<std::string>{"serve", "update", "mcp"}));
  // Every level below the main parser accepts --json.
  std::function<void(argparse::Parser&)> check = [&](argparse::Parser& p) {
    for (auto& [name, sub] : p.commands()) {
      EXPECT_TRUE(sub->has_option("--json")) << sub->prog();
      // check calls itself on each sub-parser, so nested levels below the first are reached too.
      check(*sub);
    }
  };
  check(*tree.parser);
}

// The table of files names every command and sub-action of the tree once,
// and only files that exist.
TEST(CommandTree, EveryCommandIsFoundInTheTableOfFiles) {
  std::map<std::string, std::string> table;  // "name" or "name sub" -> file
  auto split = [](const std::string& text, char by) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);) parts.push_back(part);
    return parts;
  };
  // Every row's file must exist under src/features of the source tree.
  for (const auto& row : COMMAND_FILES) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(ZIVODOZU_SOURCE_DIR) / "src/features" / row.file))
        << row.file;
    // A row's command is space-separated words, and each word is a |-separated list of aliases.
    // For example, "a|b x|y" yields the keys "a x", "a y", "b x" and "b y".
    auto words = split(row.command, ' ');
    for (const auto& name : split(words[0], '|')) {
      // A bare command with no sub-words gets its own key. emplace returning false marks a name
      // that is listed twice.
      if (words.size() == 1) {
        EXPECT_TRUE(table.emplace(name, row.file).second) << name;
      }
      for (std::size_t i = 1; i < words.size(); ++i)
        for (const auto& sub : split(words[i], '|')) EXPECT_TRUE(table.emplace(name + " " + sub, row.file).second);
    }
  }
  auto tree = build_parser(zivodozu::features::MODULES());
  std::size_t named = 0;
  for (auto& [name, command] : tree.parser->commands()) {
    // A leaf command must appear by its own name, while a command with sub-actions is checked only
    // through its "name sub" keys.
    if (command->commands().empty()) {
      EXPECT_TRUE(table.count(name)) << name << " is missing from the table of files";
      ++named;
    }
    for (auto& [sub, unused] : command->commands()) {
      EXPECT_TRUE(table.count(name + " " + sub)) << name << " " << sub << " is missing from the table of files";
      ++named;
    }
  }
  // named counts every tree entry that was looked up, so a table larger than named holds a row the
  // tree lacks.
  EXPECT_EQ(named, table.size()) << "the table names a command the tree does not have";
}
