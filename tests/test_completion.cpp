#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/failure.hpp"
#include "engine/argparse.hpp"
#include "engine/completion.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace zivodozu::engine;
using testsupport::TempDir;

namespace {

// A small tree with every kind of thing the scripts complete.
std::unique_ptr<argparse::Parser> sample_tree() {
  auto root = std::make_unique<argparse::Parser>("prog");
  root->add_flag({"--json"}).help("json: on");
  root->add_option({"--account"}).help("it's an account");
  root->add_version("prog 1");
  root->add_option({"--secret"}).hidden();
  root->add_command_slot("command", "<cmd>", false);

  auto& box = root->add_command("box", "a group");
  box.add_command_slot("box_action", "{put,show}", true);
  auto& put = box.add_command("put", "put one");
  put.add_option({"--name"});
  put.add_option({"--kind"}).choices({"small", "large"});
  put.add_positional("file").path();
  box.add_command("show", "show one").add_positional("name");

  auto& look = root->add_command("look", "look at files");
  look.add_positional("files").path().nargs(argparse::Nargs::OneOrMore);
  look.add_option({"-o", "--output"}).path();
  look.add_option({"--level"}).type(argparse::Type::Int).choices({"1", "2", "3"});

  root->add_command("say", "say it").add_option({"--text"});
  return root;
}

struct Case {
  std::vector<std::string> words;  // after the program name; the last is the word being completed
  std::string offered;             // sorted, blank-separated
};

// Both shells, the same answers; files are those of the working directory.
const std::vector<Case> SHARED = {
    {{""}, "box look say"},
    {{"-"}, "--account --help --json --version -V -h"},
    {{"--acc"}, "--account"},
    {{"--s"}, ""},  // hidden
    {{"--account", ""}, ""},
    {{"--account", "box", ""}, "box look say"},  // "box" was the account's value
    {{"box", ""}, "put show"},
    {{"box", "put", "--kind", ""}, "large small"},
    {{"box", "put", "--kind", "l"}, "large"},
    {{"box", "put", "--ki", ""}, "large small"},
    {{"box", "put", "--name", "x", ""}, "a.glb models notes.txt"},
    {{"box", "put", "a.glb", ""}, "--help --kind --name -h"},  // positionals used up: options
    {{"box", "show", ""}, ""},
    {{"look", "a.glb", "n"}, "notes.txt"},
    {{"look", "-o", "m"}, "models"},
    {{"look", "--level", ""}, "1 2 3"},
    {{"say", ""}, "--help --text -h"},
};

std::string sorted_words(const std::string& lines) {
  std::vector<std::string> words;
  std::istringstream in(lines);
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::write_text(dir / "a.glb", "");
    testsupport::write_text(dir / "notes.txt", "");
    fs::create_directory(dir / "models");
  }

  // Completes each case in one run of the shell; one line of offers per case.
  std::vector<std::string> complete(const std::string& shell, const std::string& prelude,
                                    const std::vector<Case>& cases) {
    auto tree = sample_tree();
    testsupport::write_text(scripts / "prog", completion::script(shell, *tree, {"prog", "alias"}));
    std::string program = prelude + "source " + quoted((scripts / "prog").string()) + "\n";
    for (const auto& c : cases) {
      program += "run";
      for (const auto& w : c.words) program += " " + quoted(w);
      program += "\n";
    }
    auto r = testsupport::run_process(shell == "bash" ? "/bin/bash" : "/usr/bin/zsh", {"-c", program},
                                      {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(sorted_words(line));
    return lines;
  }

  void expect_offers(const std::string& shell, const std::string& prelude, const std::vector<Case>& cases) {
    auto got = complete(shell, prelude, cases);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string line;
      for (const auto& w : cases[i].words) line += "[" + w + "]";
      EXPECT_EQ(got[i], cases[i].offered) << shell << " " << line;
    }
  }

  TempDir dir, scripts;
};

// Plain bash, without the bash-completion package.
const char* BASH_PRELUDE = R"SH(
run() {
  COMP_WORDS=(prog "$@"); COMP_CWORD=$#; COMPREPLY=()
  _prog
  echo "${COMPREPLY[*]}"
}
)SH";

// zsh's completion system is not loaded; these stand-ins print what would
// be offered, filtered by the word being completed as zsh would.
const char* ZSH_PRELUDE = R"SH(
compdef() { :; }
_offer() { local w; for w in "$@"; do [[ $w == "$cur"* ]] && print -rn -- "$w "; done; }
_describe() { _offer "${(@)${(P)4}%%:*}"; }
compadd() {
  local nocase=0
  while [[ $1 == -* && $1 != -- ]]; do [[ $1 == -M ]] && { nocase=1; shift; }; shift; done
  [[ $1 == -- ]] && shift
  if (( nocase )); then local w; for w in "$@"; do [[ ${w:l} == ${cur:l}* ]] && print -rn -- "$w "; done
  else _offer "$@"; fi
}
_files() { _offer *(N); }
compset() { cur=${cur#*=}; }
run() { local words=(prog "$@"); local CURRENT=$#words; _prog; echo; }
)SH";

TEST_F(Completion, BashOffersCommandsOptionsChoicesAndFiles) {
  std::vector<Case> cases = SHARED;
  // bash hands "--kind=l" over as "--kind", "=", "l"; right after the "="
  // the word being completed is the "=" itself.
  cases.push_back({{"box", "put", "--kind", "=", "l"}, "large"});
  cases.push_back({{"box", "put", "--kind", "="}, "large small"});
  expect_offers("bash", BASH_PRELUDE, cases);
}

TEST_F(Completion, ZshOffersTheSameAndValuesAfterAnEqualsSign) {
  ASSERT_TRUE(fs::exists("/usr/bin/zsh")) << "run scripts/setup-test-shells first";
  std::vector<Case> cases = SHARED;
  cases.push_back({{"box", "put", "--kind=s"}, "small"});
  expect_offers("zsh", ZSH_PRELUDE, cases);
}

TEST_F(Completion, HelpTextsWithQuotesSurviveAndBothNamesAreRegistered) {
  auto tree = sample_tree();
  std::string bash = completion::script("bash", *tree, {"prog", "alias"});
  EXPECT_NE(bash.find("complete -F _prog prog alias\n"), std::string::npos);
  std::string zsh = completion::script("zsh", *tree, {"prog", "alias"});
  EXPECT_EQ(zsh.rfind("#compdef prog alias\n", 0), 0u);
  // zsh shows the help texts beside the names.
  auto got = complete("zsh", std::string(ZSH_PRELUDE) + "_describe() { print -rn -- \"${(P)4}\"; }\n", {{{"-"}, ""}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("--account:it's"), std::string::npos) << got[0];
  EXPECT_THROW(completion::script("fish", *tree, {"prog"}), zivodozu::base::InvalidValue);
}

}  // namespace
