// The README's command lines must work as written. Lines that need no
// studio run for real in a sandbox; every other line of a command the
// program has is checked against its command tree (the line with --help
// added parses only when every option and value on it is accepted).
#include "e2e.hpp"
#include "gltf_tool.hpp"
#include "features/modules.hpp"
#include "shell/cli.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using e2e::Sandbox;
using testsupport::TempDir;

namespace {

struct Line {
  std::string text;
  std::map<std::string, std::string> env;  // NAME=value words before the program
  std::vector<std::string> args;          // after the program name
};

// Splits a shell line into words as the shell would for simple lines:
// quotes and backslashes, a comment from an unquoted "#" at a word's start.
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The lines of ```sh blocks that run the program under either name.
std::vector<Line> readme_lines() {
  std::ifstream in(fs::path(ZIVODOZU_SOURCE_DIR) / "README.md");
  std::vector<Line> lines;
  bool in_block = false;
  const std::regex assignment("[A-Za-z_][A-Za-z0-9_]*=.*");
  for (std::string text; std::getline(in, text);) {
    if (text.rfind("```", 0) == 0) {
      in_block = !in_block && text == "```sh";
      continue;
    }
    if (!in_block) continue;
    Line line{text, {}, {}};
    auto words = shell_words(text);
    size_t k = 0;
    for (; k < words.size() && std::regex_match(words[k], assignment); ++k) {
      auto eq = words[k].find('=');
      line.env[words[k].substr(0, eq)] = words[k].substr(eq + 1);
    }
    if (k == words.size() || (words[k] != "zivodozu" && words[k] != "kavrocli")) continue;
    line.args.assign(words.begin() + static_cast<long>(k) + 1, words.end());
    lines.push_back(line);
  }
  return lines;
}

// The command and sub-action words of a line (global options skipped).
std::vector<std::string> command_words(const std::vector<std::string>& args) {
  static const std::set<std::string> valued = {"--account", "--token", "--device-id", "--api-base", "--completion"};
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size() && out.size() < 2; ++i) {
    if (out.empty() && valued.count(args[i])) {
      ++i;
    } else if (args[i][0] != '-') {
      out.push_back(args[i]);
    } else if (!out.empty()) {
      break;
    }
  }
  return out;
}

// What needs no studio: the program itself, settings, the account list,
// the local model tools and the agent-host server (whose input ends at once).
bool is_local(const std::vector<std::string>& words) {
  if (words.empty()) return true;
  const std::string& command = words[0];
  if (command == "config" || command == "inspect" || command == "optimize" || command == "mcp" ||
      command == "preview") return true;
  return command == "account" && words.size() > 1 && words[1] == "list";
}

// The ```json blocks of the README, parsed.
std::vector<nlohmann::json> readme_json_blocks() {
  std::ifstream in(fs::path(ZIVODOZU_SOURCE_DIR) / "README.md");
  std::vector<nlohmann::json> blocks;
  std::string block;
  bool in_block = false;
  for (std::string text; std::getline(in, text);) {
    if (text.rfind("```", 0) == 0) {
      if (in_block) blocks.push_back(nlohmann::json::parse(block));
      in_block = !in_block && text == "```json";
      block.clear();
    } else if (in_block) {
      block += text + "\n";
    }
  }
  return blocks;
}

}  // namespace

// The registration the README gives an agent host starts a server that
// answers the host's first two requests.
TEST(Readme, AgentHostRegistrationStartsAServerThatListsTools) {
  nlohmann::json server;
  for (const auto& block : readme_json_blocks())
    if (block.contains("mcpServers")) server = block["mcpServers"]["zivodozu"];
  ASSERT_TRUE(server.is_object()) << "no mcpServers block in the README";
  ASSERT_EQ(server["command"], "zivodozu");
  // The host finds the program on its search path.
  TempDir bin;
  fs::create_symlink(ZIVODOZU_BIN, bin / "zivodozu");
  Sandbox box;
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  auto r = box.run_program((bin / "zivodozu").string(), server["args"].get<std::vector<std::string>>(),
                           {.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}}, .input = input});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string first, second, rest;
  ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second)) << r.out;
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_EQ(nlohmann::json::parse(first)["result"]["serverInfo"]["name"], "zivodozu");
  EXPECT_GT(nlohmann::json::parse(second)["result"]["tools"].size(), 30u);
}

// The sample model comes from the generator in the repository, so it can be
// made again and checked; what is shipped is what the script writes.
TEST(Readme, TheShippedSampleIsWhatItsGeneratorWrites) {
  TempDir out;
  auto r = testsupport::run_process("/usr/bin/env", {"python3", (fs::path(ZIVODOZU_SOURCE_DIR) / "scripts/make-sample-model").string(),
                                                      (out / "barrel.glb").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testsupport::read_text(out / "barrel.glb") ==
              testsupport::read_text(fs::path(ZIVODOZU_SOURCE_DIR) / "samples/barrel.glb"));
  Sandbox box;
  auto inspected = box.run({"--json", "inspect", (out / "barrel.glb").string()});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  auto report = e2e::parse_json(inspected.out);
  EXPECT_EQ(report["triangles"], 2400);
  EXPECT_EQ(report["textures"], 1);
}

TEST(Readme, LocalCommandLinesRunAndTheOthersParse) {
  ASSERT_TRUE(fs::exists(e2e::TOOL_BIN / "gltf-transform")) << "run scripts/setup-test-gltf-transform first";
  auto tree = zivodozu::shell::build_parser(zivodozu::features::MODULES());
  std::set<std::string> commands;
  for (const auto& [name, sub] : tree.parser->commands()) commands.insert(name);

  Sandbox box;
  TempDir work;
  // The guide's first step copies the shipped sample model here.
  fs::copy_file(fs::path(ZIVODOZU_SOURCE_DIR) / "samples/barrel.glb", work / "barrel.glb");

  auto lines = readme_lines();
  ASSERT_GT(lines.size(), 40u);
  std::set<std::string> ran;
  for (const auto& line : lines) {
    auto words = command_words(line.args);
    testsupport::RunOptions options{.env = line.env, .cwd = work.path()};
    options.env["PATH"] = e2e::tool_path();
    if (is_local(words)) {
      auto r = box.run(line.args, options);
      EXPECT_EQ(r.status, 0) << line.text << "\n" << r.err;
      ran.insert(words.empty() ? "" : words[0] + (words.size() > 1 && words[0] == "account" ? " " + words[1] : ""));
    } else if (commands.count(words[0])) {
      auto args = line.args;
      args.push_back("--help");
      auto r = box.run(args, options);
      EXPECT_EQ(r.status, 0) << line.text << "\n" << r.err;
    }
  }
  // The extraction found what the guide must show.
  EXPECT_EQ(ran, (std::set<std::string>{"", "account list", "config", "inspect", "optimize", "mcp", "preview"}));
  EXPECT_TRUE(fs::exists(work / "barrel_opt.glb"));
  // The guide's picture is what its lines write.
  EXPECT_TRUE(testsupport::read_text(work / "barrel_preview.png") ==
              testsupport::read_text(fs::path(ZIVODOZU_SOURCE_DIR) / "docs/barrel_preview.png"))
      << "docs/barrel_preview.png is not what the README's preview line writes; copy "
      << (work / "barrel_preview.png") << " there";
  EXPECT_TRUE(fs::exists(work / "lods/barrel_lod2.glb"));
}
