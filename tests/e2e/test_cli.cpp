/*
 * End-to-end checks of the command-line surface: help, version, where --json may appear, config
 * show and set, usage errors, range checks on numeric options, wrapping to COLUMNS, typo
 * suggestions, runtime errors, next-step hints, and terminal state after Ctrl+C. Each test runs
 * the built program in a Sandbox with its own home directory, and some tests point it at a
 * FakeStudio. Throughout, exit 0 means success, 1 a runtime failure and 2 a usage error. Usage
 * errors leave stdout empty even in JSON mode.
 */
#include "e2e.hpp"
#include "fake_studio.hpp"
#include "engine/argparse.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <csignal>
#include <unistd.h>

using e2e::parse_json;
using e2e::Sandbox;

TEST(Cli, NoCommandPrintsMainHelp) {
  Sandbox box;
  // With no command, either plain or with only --json, the main help goes to stdout with exit 0.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    auto r = box.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Kavro AI 3D 生成 CLI（面向 Agent 与开发者）"), std::string::npos);
    EXPECT_NE(r.out.find("  zivodozu export -p <project_id> -f fbx --wait -o m.fbx\n\n凭据："), std::string::npos);
    EXPECT_NE(r.out.find("config"), std::string::npos);
  }
  // Showing help creates no settings directory.
  EXPECT_FALSE(std::filesystem::exists(box.home.path() / ".kavro"));
}

TEST(Cli, Version) {
  auto r = Sandbox().run({"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zivodozu 2.0.0\n");
}

TEST(Cli, JsonFlagAtEveryLevel) {
  Sandbox box;
  // --json is accepted before the command, between command and subcommand, after it, and twice. A
  // fresh sandbox has no active account and an empty account list.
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
  // The API base shown here comes from the environment.
  auto r = box.run({"config", "show"}, {.env = {{"KAVRO_API_BASE", "http://127.0.0.1:1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string home = box.home.path().string();
  // The account list prints sorted (a, b) although the file stores b first. The device id line
  // shows the value used when none is configured.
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
  // A sandbox without an accounts file prints placeholders for both the active account and the
  // list.
  auto empty = Sandbox().run({"config", "show"});
  EXPECT_NE(empty.out.find("当前账号   : 未设置\n账号列表   : 空\n"), std::string::npos);
}

TEST(Cli, ConfigSetOnlyCountsValuesAfterSet) {
  Sandbox box;
  // --device-id before set is accepted but not saved, so the file holds an empty object.
  auto r = box.run({"--device-id", "X", "config", "set"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "✅ 配置已保存\n");
  EXPECT_EQ(testsupport::read_text(box.kavro("config.json")), "{}");
  // After set, --dev is taken as a prefix of --device-id, and the keys are written in the order
  // given.
  auto j = box.run({"config", "set", "--dev", "D1", "--api-base", "https://x", "--json"});
  EXPECT_EQ(j.out, "{\n  \"saved\": true\n}\n");
  EXPECT_EQ(testsupport::read_text(box.kavro("config.json")),
            "{\n  \"device_id\": \"D1\",\n  \"api_base\": \"https://x\"\n}");
  EXPECT_NE(box.run({"config", "show"}).out.find("Device ID  : D1\n"), std::string::npos);
}

TEST(Cli, UsageErrorsExitTwoAsText) {
  Sandbox box;
  // All three are usage errors: an option after the command that belongs before it, config with no
  // subcommand, and an unknown command. Usage goes to stderr and nothing goes to stdout, despite
  // --json.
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
    // --json is put in front of every run, yet range errors still appear as plain text on stderr,
    // naming the allowed range.
    args.insert(args.begin(), "--json");
    auto r = box.run(args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: " + c.error + "\n"), std::string::npos) << r.err;
  }
  // None of the rejected runs creates the settings directory.
  EXPECT_FALSE(std::filesystem::exists(box.home / ".kavro"));
}

TEST(Cli, UsageIsWrappedToTheTerminalAndTyposGetASuggestion) {
  Sandbox box;
  for (const char* command : {"text", "multiview", "optimize"}) {
    auto r = box.run({command, "--help"}, {.env = {{"COLUMNS", "60"}}});
    ASSERT_EQ(r.status, 0) << command;
    // The usage block, which is the text before the first blank line, must wrap onto several lines
    // at 60 columns.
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
  // Misspelled commands, subcommands and options each get a nearest-match line on stderr with exit
  // 2.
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
  // In human mode the error goes to stderr with the runtime-error prefix and exit 1.
  auto r = box.run({"config", "set", "--api-base", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("❌ 运行错误: ", 0), 0u) << r.err;
  // In JSON mode the error object is on stdout and the same text, with the cross mark, is on
  // stderr.
  auto j = box.run({"--json", "config", "set"});
  EXPECT_EQ(j.status, 1);
  auto doc = parse_json(j.out);
  EXPECT_EQ(doc["error"].get<std::string>().rfind("运行错误: ", 0), 0u);
  EXPECT_EQ(j.err, "❌ " + doc["error"].get<std::string>() + "\n");
  // The blocking file is left untouched.
  EXPECT_EQ(testsupport::read_text(box.home.path() / ".kavro"), "not a directory");
}

// Failures with an obvious next step name it on a line of its own, beside
// the message the program always gives for them.
TEST(Cli, FailuresNameTheNextStep) {
  Sandbox box;
  testsupport::write_text(box.kavro("accounts.json"),
                          R"({"active": "work", "accounts": {"dave@example.com": {"cookie": "c=1"}, "work": {"cookie": "c=2"}}})");
  testsupport::FakeStudio studio;
  // The studio refuses the cookie exchange with HTTP 401, and verify at the end checks that the
  // expected calls were made.
  studio.expect("GET", "/v2/studio/studio/whoami").reply(401, R"({"error": {"code": 401}})").times(3);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string hint;    // a line of standard error
    std::string report;  // the line it comes before, when there is one
  };
  const std::string refused = "[Kavro Error 401] 会话换取 JWT 失败 (HTTP 401): {\"error\": {\"code\": 401}}";
  // Shortened or wrongly cased account names suggest the full name. Options placed after a command
  // suggest moving them in front. A help word or -v suggests --help or -V.
  for (const Case& c : std::vector<Case>{
           {{"account", "show", "dave"}, 1,
            "💡 是不是 dave@example.com？账号名要写全：zivodozu account show dave@example.com（全部账号：zivodozu account list）",
            "❌ 账号不存在: dave"},
           {{"account", "use", "Work"}, 1, "💡 是不是 work？账号名要写全：zivodozu account use work",
            "❌ 账号不存在: Work（可用 `zivodozu account list` 查看）"},
           {{"--no-fallback", "--account", "dave", "balance"}, 1,
            "💡 没有名为 dave 的账号；是不是 dave@example.com？账号名要写全：--account dave@example.com（全部账号：zivodozu "
            "account list）",
            "❌ [Kavro Error no-credentials] 未找到可用凭据。请先添加账号（粘贴浏览器 cookie 即可，之后 CLI 自动续期 JWT）："},
           {{"account", "add", "--cookie", "-"}, 1,
            "💡 cookie 已失效或被拒绝：请在浏览器里重新登录工作室，复制新的 cookie，再用 zivodozu account add --cookie - "
            "粘贴更新（同名账号会被替换，原名用 --name 指定）",
            "❌ " + refused},
           {{"balance", "--account", "broken"}, 2, "💡 --account 要写在命令 balance 之前：zivodozu --account broken balance", ""},
           {{"account", "show", "--api-base=x", "work"}, 2,
            "💡 --api-base 要写在命令 account show 之前：zivodozu --api-base=x account show …", ""},
           {{"help"}, 2, "did you mean '--help'?", ""},
           {{"text", "help"}, 2, "did you mean '--help'?", ""},
           {{"-v"}, 2, "did you mean '-V'?", ""},
       }) {
    // Every run gets the same stdin, which account add --cookie - reads as the cookie.
    auto r = box.run(c.args, {.env = {{"KAVRO_API_BASE", studio.base_url()}}, .input = "expired-cookie\n"});
    std::string where = c.args.front() + " " + c.args.back();
    EXPECT_EQ(r.status, c.status) << where << "\n" << r.err;
    // The hint must stand on a line of its own, either after a newline or, as the next line
    // allows, at the very start of stderr.
    size_t hint = r.err.find("\n" + c.hint + "\n");
    if (r.err.rfind(c.hint + "\n", 0) == 0) hint = 0;
    EXPECT_NE(hint, std::string::npos) << where << "\n" << r.err;
    if (!c.report.empty()) {
      // When a report line is expected, the hint must appear before it.
      EXPECT_GT(r.err.find(c.report), hint) << where << ": the hint comes first\n" << r.err;
    }
  }
  studio.verify();

  // An unknown command: the likely one right after the error, the list after that.
  auto typo = box.run({"txet"});
  EXPECT_LT(typo.err.find("did you mean 'text'?"), typo.err.find("(choose from 'account'")) << typo.err;
  // The system's words for a failed file operation are the program's own language.
  auto missing = box.run({"inspect", "nothere.glb"});
  // The message starts with the program's own wording for a missing file and ends with the quoted
  // path.
  EXPECT_EQ(missing.err.rfind("❌ 文件或目录不存在: '", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("nothere.glb'\n"), std::string::npos) << missing.err;
}

// Help speaks the program's language, names it as it was typed, and wraps
// without starting a line with punctuation.
TEST(Cli, HelpFollowsTheTypedNameAndWrapsCleanly) {
  Sandbox box;
  testsupport::TempDir bin;
  // Through a link with another name, the usage and examples use the name the program was started
  // by.
  std::filesystem::create_symlink(ZIVODOZU_BIN, bin / "kavrocli");
  auto help = box.run_program((bin / "kavrocli").string(), {"--help"}, {.env = {{"COLUMNS", "60"}}});
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: kavrocli ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  -h, --help            显示本帮助并退出\n"), std::string::npos) << help.out;
  // The examples: local tools first, the cookie never on the command line.
  EXPECT_NE(help.out.find("常用示例:\n  kavrocli inspect barrel.glb"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  kavrocli account add --cookie -  "), std::string::npos);
  EXPECT_EQ(help.out.find("--cookie \""), std::string::npos);
  // Started under its own name, the help never mentions the link's name.
  auto typed = box.run({"--help"});
  EXPECT_NE(typed.out.find("  zivodozu account add --cookie-file cookie.txt"), std::string::npos);
  EXPECT_EQ(typed.out.find("kavrocli"), std::string::npos);

  // At each width, the help of several commands is checked up to the examples section. Once the
  // indent is stripped, no line may begin with a closing mark or a separator, Chinese or ASCII.
  for (const char* width : {"44", "60", "73", "100"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"text", "--help"}, {"optimize", "--help"}, {"serve", "--help"}}) {
      auto r = box.run(args, {.env = {{"COLUMNS", width}}});
      std::istringstream lines(r.out.substr(0, r.out.find("常用示例:")));
      std::string previous;
      for (std::string line; std::getline(lines, line); previous = line) {
        // find_first_not_of returns npos for an all-space line, and min keeps substr in range so
        // the text comes out empty.
        std::string text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        for (const char* mark : {"、", "，", "。", "；", "：", "）", "」", ",", ")"})
          EXPECT_NE(text.rfind(mark, 0), 0u) << width << " columns: a line starts with " << mark << "\n" << previous
                                             << "\n" << line;
      }
    }
  }
}

// At a terminal, Ctrl+C leaves the program's own line without a "^C" in
// front of it, and the terminal echoes control keys again afterwards.
TEST(Cli, CtrlCAtATerminalEchoesNoCaretC) {
  Sandbox box;
  // The keyboard side stays open until the listing is written: script ends
  // its session when its input closes, which could cut the listing off.
  // The Ctrl+C reaches the whole foreground group, so the session's shell
  // traps it (a non-interactive dash would die of it before `stty -a`);
  // a trapped signal is back at its default in the program it starts.
  const std::string done = (box.home.path() / "listed").string();
  // The shell traps INT and runs the server in the foreground. It then lists the terminal settings
  // and touches the marker file.
  const std::string run =
      "trap : INT; " + std::string(ZIVODOZU_BIN) + " serve --port 0 --quiet; stty -a; touch '" + done + "'";
  // A subshell waits two seconds and writes the Ctrl+C byte into script's input. It then keeps
  // that input open until the marker exists or 300 checks of 0.1 s, about 30 s, have passed.
  // script runs $0, the command string, on a pseudo-terminal, and $1 is the marker path.
  auto r = testsupport::run_process(
      "/bin/sh",
      {"-c",
       "(sleep 2; printf '\\003'; i=0; while [ ! -e \"$1\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done)"
       " | script -qefc \"$0\" /dev/null",
       run, done},
      {.env = {{"HOME", box.home.path().string()}, {"SHELL", "/bin/sh"}}});
  size_t settings = r.out.find("speed ");  // stty's listing, which names ^C itself
  ASSERT_NE(settings, std::string::npos) << r.out << r.err;
  // Everything before stty's listing is the program's own output.
  std::string program = r.out.substr(0, settings);
  EXPECT_NE(program.find("已停止"), std::string::npos) << program;
  EXPECT_EQ(program.find("^C"), std::string::npos) << program;
  // echoctl present and -echoctl absent shows that control-key echo is back on after the program
  // exits.
  EXPECT_NE(r.out.find("echoctl", settings), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("-echoctl", settings), std::string::npos) << r.out;
}
