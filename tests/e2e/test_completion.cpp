// The completion scripts the program prints, run in bash against the
// program's own command tree, so every command added later is covered too.
#include "e2e.hpp"
#include "features/modules.hpp"
#include "shell/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <sstream>

using e2e::Sandbox;
using zivodozu::engine::argparse::Parser;

namespace {

// One node of the parser's command tree, flattened so that each node can be asked about with a
// single completion call and needs no recursion in the test body.
struct Level {
  std::vector<std::string> path;      // command words leading to it
  std::vector<std::string> commands;  // its commands or sub-actions
  std::vector<std::string> options;   // its listed option names
};

// Walks the tree in pre-order: each level is pushed before its children are visited, so `out`
// lists a parent ahead of its subtree. The bash program and the reading loop both rely on this
// order. Hidden options are skipped. Each visible option contributes every one of its names, so an
// option with a short and a long name yields two words. `path` is taken by value, so each branch
// extends its own copy.
void collect(const Parser& parser, std::vector<std::string> path, std::vector<Level>& out) {
  Level level{path, {}, {}};
  for (const auto& [name, sub] : parser.commands()) level.commands.push_back(name);
  for (const auto& o : parser.options())
    if (!o.is_hidden()) level.options.insert(level.options.end(), o.names().begin(), o.names().end());
  out.push_back(level);
  // This second pass over the same commands recurses only after the whole level has been recorded,
  // which keeps parents ahead of children.
  for (const auto& [name, sub] : parser.commands()) {
    auto deeper = path;
    deeper.push_back(name);
    collect(*sub, deeper, out);
  }
}

// Sorts the words and then joins them with single spaces. For example, {"b","a"} becomes "a b" and
// an empty list becomes "". This makes the comparisons ignore the order in which the script emits
// matches.
std::string sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Splits on any whitespace before sorting. The echoed COMPREPLY line therefore compares equal to
// `sorted(...)` whatever its order or spacing.
std::string sorted_line(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return sorted(words);
}

}  // namespace

TEST(CompletionScript, OffersEveryCommandSubActionAndOptionOfTheTree) {
  std::vector<Level> levels;
  // The tree comes from the same builder the program uses, so the walk covers whatever commands it
  // registers.
  collect(*zivodozu::shell::build_parser(zivodozu::features::MODULES()).parser, {}, levels);
  // Guards against an empty walk, which would leave the checks below with nothing to compare.
  ASSERT_GT(levels.size(), 10u);

  Sandbox box;
  auto r = box.run({"--completion", "bash"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The script is saved under the sandbox home, which is passed as HOME below so that
  // `~/zivodozu.bash` resolves to it.
  testsupport::write_text(box.home / "zivodozu.bash", r.out);

  // For each level: what follows a blank (commands), then what follows "-".
  std::string program = "source ~/zivodozu.bash\ncomplete -p kavrocli\n";
  // Mimics a completion request. The typed words go into COMP_WORDS and COMP_CWORD=$# points at
  // the last word, the one being completed. For example, `run inspect ''` gives
  // COMP_WORDS=(kavrocli inspect '') and COMP_CWORD=2. The registered function is then called and
  // its matches are echoed on one line.
  program += "run() { COMP_WORDS=(kavrocli \"$@\"); COMP_CWORD=$#; COMPREPLY=(); _zivodozu; echo \"${COMPREPLY[*]}\"; }\n";
  for (const auto& level : levels) {
    std::string words;
    for (const auto& w : level.path) words += " " + w;
    // A blank word is asked only where the level has commands. The reading loop below skips
    // exactly the same levels, otherwise every later line would be compared against the wrong
    // level.
    if (!level.commands.empty()) program += "run" + words + " ''\n";
    program += "run" + words + " -\n";
  }
  auto shell = testsupport::run_process("/bin/bash", {"-c", program}, {.env = {{"HOME", box.home.path().string()}}});
  ASSERT_EQ(shell.status, 0) << shell.err;
  std::istringstream lines(shell.out);
  std::string line;
  // The first output line comes from `complete -p` and shows which function is bound to the name.
  std::getline(lines, line);
  EXPECT_EQ(line, "complete -F _zivodozu kavrocli");
  for (const auto& level : levels) {
    // Builds a label for failure messages. For example, the path {"account","use"} gives "after:
    // zivodozu account use".
    std::string where = "after: zivodozu" + std::accumulate(level.path.begin(), level.path.end(), std::string(),
                                                             [](std::string a, const std::string& b) { return a + " " + b; });
    if (!level.commands.empty()) {
      // ASSERT rather than EXPECT: a missing line stops the test instead of letting every later
      // comparison drift.
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(sorted_line(line), sorted(level.commands)) << where;
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(sorted_line(line), sorted(level.options)) << where;
  }
}

// Model files first: .glb/.gltf and folders, any file when none match;
// with bash-completion loaded and without it.
TEST(CompletionScript, ModelArgumentsOfferModelFilesAndFoldersFirst) {
  Sandbox box;
  auto r = box.run({"--completion", "bash"});
  ASSERT_EQ(r.status, 0) << r.err;
  testsupport::write_text(box.home / "zivodozu.bash", r.out);
  testsupport::TempDir work;
  // Four files share the prefix "c" with the folder `cars`: two model files, one image and nothing
  // else. notes.txt does not start with "c".
  for (const char* name : {"crate.glb", "chair.gltf", "cover.png", "notes.txt"}) testsupport::write_text(work / name, "");
  std::filesystem::create_directories(work / "cars");
  // A folder holding only a non-model file, used to reach the fallback that offers any file.
  testsupport::write_text(work / "only" / "photo.png", "");
  // Unlike the first test, each match is printed on its own line, sorted and joined with a
  // trailing space. This makes the order fixed and keeps the exact strings in `expected`
  // comparable.
  const std::string run =
      "run() { COMP_WORDS=(zivodozu \"$@\"); COMP_CWORD=$#; COMPREPLY=(); _zivodozu; "
      "printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '; echo; }\n";
  const std::string calls =
      "run inspect c\n"
      "run optimize c\n"
      "run preview crate.glb c\n"
      "run text -p x -o c\n"
      "run inspect only/p\n";
  // Model arguments leave cover.png out because model files and folders match. The `-o` output
  // takes any file, so cover.png appears there. Under `only/` no model file matches, so the png is
  // offered.
  const std::string expected =
      "cars chair.gltf crate.glb \n"
      "cars chair.gltf crate.glb \n"
      "cars chair.gltf crate.glb \n"
      "cars chair.gltf cover.png crate.glb \n"
      "only/photo.png \n";
  // The same calls run twice, once in plain bash and once after sourcing the system
  // bash-completion library, and both runs must print identical output.
  for (const std::string& setup : {std::string(), std::string("source /usr/share/bash-completion/bash_completion\n")}) {
    auto shell = testsupport::run_process("/bin/bash", {"-c", setup + "source ~/zivodozu.bash\n" + run + calls},
                                          {.env = {{"HOME", box.home.path().string()}}, .cwd = work.path()});
    ASSERT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(shell.out, expected) << (setup.empty() ? "plain bash" : "with bash-completion");
  }
}

TEST(CompletionScript, ListedInHelpAndLimitedToKnownShells) {
  Sandbox box;
  auto help = box.run({"--help"});
  // Help must show exactly these two shells in its choice form.
  EXPECT_NE(help.out.find("--completion {bash,zsh}"), std::string::npos) << help.out;
  auto zsh = box.run({"--completion", "zsh"});
  EXPECT_EQ(zsh.status, 0);
  // `rfind(..., 0) == 0` is a prefix test: the zsh script must begin with this compdef line naming
  // both program names.
  EXPECT_EQ(zsh.out.rfind("#compdef zivodozu kavrocli\n", 0), 0u);
  auto fish = box.run({"--completion", "fish"});
  // An unknown shell is rejected with status 2 and prints nothing on stdout.
  EXPECT_EQ(fish.status, 2);
  EXPECT_EQ(fish.out, "");
  // A refused request must not create the state directory either.
  EXPECT_FALSE(std::filesystem::exists(box.home / ".kavro"));
}

TEST(CompletionScript, StoredAccountNamesAndVersionAliasesComplete) {
  Sandbox box;
  // Three stored accounts, two of which start with "wo", so that prefix filtering shows in the
  // output.
  testsupport::write_text(box.kavro("accounts.json"),
                          R"({"active": "work", "accounts": {"work": {}, "home": {}, "wonder": {}}})");
  // The scripts ask the program by the name it was typed as.
  testsupport::TempDir bin;
  // This symlink is put first on PATH below, so that the script's call back into the program under
  // the typed name resolves to the binary.
  std::filesystem::create_symlink(ZIVODOZU_BIN, bin / "kavrocli");
  auto r = box.run({"--completion", "bash"});
  ASSERT_EQ(r.status, 0) << r.err;
  testsupport::write_text(box.home / "zivodozu.bash", r.out);
  std::string program =
      "source ~/zivodozu.bash\n"
      "run() { COMP_WORDS=(kavrocli \"$@\"); COMP_CWORD=$#; COMPREPLY=(); _zivodozu; echo \"${COMPREPLY[*]}\"; }\n"
      "run --account ''\n"
      "run --account wo\n"
      "run account use ''\n"
      "run account remove h\n"
      "run account show ''\n"
      "run text -m s\n"
      "run text -m S\n"
      "run remesh -p P -m d\n"
      "run text --texture-quality S\n";
  auto shell = testsupport::run_process(
      "/bin/bash", {"-c", program},
      {.env = {{"HOME", box.home.path().string()}, {"PATH", bin.path().string() + ":/usr/bin:/bin"}}});
  ASSERT_EQ(shell.status, 0) << shell.err;
  // Account names come back sorted. "wo" narrows the list to two names and "h" to one. Lower-case
  // and upper-case "s" produce the same list, so these value matches ignore case.
  EXPECT_EQ(shell.out,
            "home wonder work\n"
            "wonder work\n"
            "home wonder work\n"
            "home\n"
            "home wonder work\n"
            "S2.0 S2 S1.0 S1\n"
            "S2.0 S2 S1.0 S1\n"
            "D3.1 D3.0 D2.5\n"
            "standard\n");
  // Asking writes nothing and says nothing, with or without a store.
  auto names = box.run({"--completion-values", "accounts"});
  // Prints one name per line in sorted order, with nothing on stderr.
  EXPECT_EQ(names.out, "home\nwonder\nwork\n");
  EXPECT_EQ(names.err, "");
  Sandbox empty;
  // Without a store, the same request prints nothing and must not create `.kavro`.
  EXPECT_EQ(empty.run({"--completion-values", "accounts"}).out, "");
  EXPECT_FALSE(std::filesystem::exists(empty.home / ".kavro"));
}
