/*
 * Tests for the command-line parser. Small parser trees are built: a root with flags, options, a
 * version and a command slot, plus commands that have their own options, positionals and handlers.
 * The tests parse argument vectors and check the values, the handler, the per-level results and
 * the Exit that errors, help and version throw. toy() and short_flags() build a fresh tree for
 * every parse, so nothing carries between cases. parse() merges every level into one object, and
 * fails() hands back the thrown Exit. Tests that depend on line width set COLUMNS and unset it
 * straight after formatting.
 */
#include "engine/argparse.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace argparse = zivodozu::engine::argparse;

using argparse::Exit;
using argparse::Nargs;
using argparse::Parser;
using argparse::Type;
using Value = argparse::Value;

namespace {

// A toy tree: tool [--verbose] [--level N] [--name X] {run,group}
std::unique_ptr<Parser> toy() {
  // The description and epilog carry a line break and indentation on purpose: HelpAndVersion
  // checks that both appear verbatim in the help.
  auto p = std::make_unique<Parser>("tool", "desc\n  kept", "epilog\n  kept\n");
  p->add_flag({"--verbose"}).help("be loud");
  p->add_option({"--name"}).help("shared name");
  p->add_option({"--level"}).type(Type::Int);
  p->add_version("tool 1.0");
  // The false lets the root parse with no command at all, as the hidden-option test's {"--verb"}
  // does. group's slot passes true, so {"group"} alone is a usage error.
  p->add_command_slot("command", "<cmd>", false);
  auto& run = p->add_command("run", "run it");
  run.add_option({"-p", "--prompt"}).required();
  // When --face-limit is not given, the default 8000 appears among the values; an option with no
  // default appears as null.
  run.add_option({"--face-limit"}).type(Type::Int).default_value(8000);
  run.add_option({"--face-ratio"}).type(Type::Float);
  run.add_option({"--fast"}).choices({"on", "off"});
  // Repeated values collect into an array, as in {"a", "b"}. When the option is never given, its
  // value is null, not an empty array.
  run.add_option({"--tag"}).repeatable();
  // This shares its name with the root's --name, but each level keeps its own value.
  run.add_option({"--name"});
  run.add_positional("files").nargs(Nargs::ZeroOrMore);
  run.add_flag({"--quiet"});
  // The handler is stored as a std::any, which is why parse() below reads it back with
  // any_cast<std::string>.
  run.set_handler(std::string("run-handler"));
  auto& group = p->add_command("group", "a group");
  group.add_command_slot("action", "{a,b}", true);
  group.add_command("a", "first").set_handler(std::string("a-handler"));
  return p;
}

// Every level's values in one object, for the tests of values rather than
// of levels (the toy's levels share no name but --name).
Value parse(const std::vector<std::string>& argv, std::string* handler = nullptr) {
  // Each call parses with a newly built tree, so a lazy build or earlier parse cannot leak into
  // another case.
  auto r = toy()->parse(argv);
  // The output is an empty string when the matched level set no handler.
  if (handler) *handler = r.handler.has_value() ? std::any_cast<std::string>(r.handler) : "";
  Value all = Value::object();
  // Levels are applied outermost first, so a key present at several levels ends with the innermost
  // level's entry.
  for (const Value& level : r.levels) all.update(level);
  return all;
}

// The Exit a parse throws is returned for inspection. If parse returns normally, the test is
// marked failed and a default Exit comes back.
Exit fails(const std::vector<std::string>& argv) {
  try {
    toy()->parse(argv);
  } catch (const Exit& e) {
    return e;
  }
  ADD_FAILURE() << "expected an exit";
  return {};
}

}  // namespace

TEST(Argparse, DefaultsValuesAndHandler) {
  std::string handler;
  // The two trailing words fill the zero-or-more positional "files". --verbose precedes the
  // command, so it belongs to the root.
  auto a = parse({"--verbose", "run", "-p", "x", "a.glb", "b.glb"}, &handler);
  EXPECT_EQ(handler, "run-handler");
  EXPECT_EQ(a["verbose"], true);
  EXPECT_EQ(a["command"], "run");
  EXPECT_EQ(a["prompt"], "x");
  EXPECT_EQ(a["face_limit"], 8000);
  EXPECT_TRUE(a["face_ratio"].is_null());
  EXPECT_TRUE(a["tag"].is_null());
  EXPECT_EQ(a["files"], Value::array({"a.glb", "b.glb"}));
  // A flag that is not given reads as false, not null.
  EXPECT_EQ(a["quiet"], false);
}

TEST(Argparse, PrefixesInlineValuesAndRepeats) {
  // "--verb" and "--lev" are unique prefixes. "--face-l" is enough to rule out --face-ratio.
  // "--tag=b" supplies its value inline. "-pbye" attaches its value to the short option, and
  // because it comes after "--prom hi" the prompt ends as "bye".
  auto a = parse({"--verb", "--lev=3", "run", "--prom", "hi", "--face-l", "12", "--tag", "a", "--tag=b", "-pbye"});
  EXPECT_EQ(a["verbose"], true);
  EXPECT_EQ(a["level"], 3);
  EXPECT_EQ(a["face_limit"], 12);
  EXPECT_EQ(a["tag"], Value::array({"a", "b"}));
  EXPECT_EQ(a["prompt"], "bye");
}

TEST(Argparse, NegativeNumbersAreValues) {
  // Tokens shaped like negative numbers are taken as values, never as options. "-5" is the prompt,
  // "-.5" the ratio, and "-3" lands in the positional list.
  auto a = parse({"run", "-p", "-5", "--face-limit", "-12", "--face-ratio", "-.5", "-3"});
  EXPECT_EQ(a["prompt"], "-5");
  EXPECT_EQ(a["face_limit"], -12);
  EXPECT_EQ(a["face_ratio"], -0.5);
  EXPECT_EQ(a["files"], Value::array({"-3"}));
  EXPECT_EQ(parse({"run", "-p", "x", "--face-ratio", "-2.25"})["face_ratio"], -2.25);
  // These tokens do not count as negative numbers: a trailing point, an exponent, a lone point and
  // a letter. -p therefore sees an option-like token and reports a missing value.
  for (const char* not_a_number : {"-5.", "-1e5", "-.", "-x1"}) {
    Exit e = fails({"run", "-p", not_a_number});
    EXPECT_NE(e.text.find("expected one argument"), std::string::npos) << not_a_number;
  }
}

// Each level's values are its own: a command's option may share a name
// with an outer level's, and neither erases the other.
TEST(Argparse, EachLevelKeepsItsOwnValues) {
  // Two levels result, the root and run. outermost() is the root's values and handler_args() is
  // the handler's level.
  auto r = toy()->parse({"--name", "outer", "run", "-p", "x"});
  ASSERT_EQ(r.levels.size(), 2u);
  EXPECT_EQ(r.outermost()["name"], "outer");
  EXPECT_TRUE(r.levels.back()["name"].is_null());
  EXPECT_EQ(r.handler_args()["prompt"], "x");
  // The same name given after the command goes to run's level only, and the root's --name stays
  // null.
  r = toy()->parse({"run", "-p", "x", "--name", "in"});
  EXPECT_TRUE(r.outermost()["name"].is_null());
  EXPECT_EQ(r.handler_args()["name"], "in");
}

TEST(Argparse, UsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    const char* message;
  } cases[] = {
      {{"run"}, "the following arguments are required: -p/--prompt"},
      {{"run", "-p"}, "argument -p/--prompt: expected one argument"},
      {{"run", "-p", "x", "--f", "1"}, "ambiguous option: --f could match --face-limit, --face-ratio, --fast"},
      {{"run", "-p", "x", "--face-limit", "many"}, "argument --face-limit: invalid int value: 'many'"},
      {{"run", "-p", "x", "--face-ratio", "0x10"}, "argument --face-ratio: invalid float value: '0x10'"},
      {{"run", "-p", "x", "--fast", "maybe"}, "argument --fast: invalid choice: 'maybe' (choose from 'on', 'off')"},
      {{"run", "-p", "x", "--verbose"}, "unrecognized arguments: --verbose"},
      {{"walk"}, "argument <cmd>: invalid choice: 'walk'\n(choose from 'run', 'group')"},
      {{"group"}, "the following arguments are required: {a,b}"},
      {{"--verbose=1"}, "argument --verbose: ignored explicit argument '1'"},
  };
  // Every case must exit with status 2, include the usage line and contain "error: " plus the
  // exact message ending in a line break. Ambiguity lists candidates in declaration order, and an
  // outer flag after the command counts as unrecognized.
  for (const auto& c : cases) {
    Exit e = fails(c.argv);
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_NE(e.text.find("usage: tool"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(std::string("error: ") + c.message + "\n"), std::string::npos) << e.text;
  }
}

TEST(Argparse, HelpAndVersion) {
  // -V comes from add_version. The version text alone is printed with a trailing newline, with
  // status 0.
  Exit version = fails({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.text, "tool 1.0\n");
  Exit help = fails({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.text.find("\ndesc\n  kept\n"), std::string::npos);
  EXPECT_NE(help.text.find("\nepilog\n  kept\n"), std::string::npos);
  // Commands are listed in the order they were added: run before group.
  EXPECT_LT(help.text.find("run it"), help.text.find("a group"));
  Exit sub_help = fails({"run", "-h"});
  EXPECT_NE(sub_help.text.find("usage: tool run"), std::string::npos);
}

TEST(Argparse, HiddenOptionIsUnlistedAndMatchesOnlyInFull) {
  auto p = toy();
  // --verbatim also begins with "--verb". Since a hidden option matches only in full, "--verb"
  // still resolves to --verbose without ambiguity.
  p->add_option({"--verbatim"}).hidden();  // shares "--verb" with --verbose
  EXPECT_EQ(p->parse({"--verbatim", "x"}).outermost()["verbatim"], "x");
  EXPECT_EQ(p->parse({"--verb"}).outermost()["verbose"], true);
  EXPECT_EQ(p->format_help().find("verbatim"), std::string::npos);
  EXPECT_EQ(p->format_usage().find("verbatim"), std::string::npos);
}

TEST(Argparse, DisplayWidthCountsWideCharacters) {
  EXPECT_EQ(argparse::display_width("ab"), 2u);
  // Each CJK character counts two columns: 2 + 2 + 1 = 5.
  EXPECT_EQ(argparse::display_width("中文a"), 5u);
}

namespace {

// cmd [-w] [-q] [-p P] [-o O] [--tag T]...
std::unique_ptr<Parser> short_flags() {
  auto p = std::make_unique<Parser>("cmd");
  p->add_flag({"-w", "--wait"});
  p->add_flag({"-q", "--quiet"});
  p->add_option({"-p", "--project"});
  p->add_option({"-o", "--output"});
  // --count is not part of the four-value tuple below; it is checked separately with "-wn7".
  p->add_option({"-n", "--count"}).type(Type::Int);
  return p;
}

}  // namespace

TEST(Argparse, ShortFlagsCombine) {
  struct Case {
    std::vector<std::string> argv;
    Value expected;  // wait, quiet, project, output
  } cases[] = {
      {{"-wo", "out.glb"}, {true, false, nullptr, "out.glb"}},
      {{"-wpP1"}, {true, false, "P1", nullptr}},
      {{"-qwp", "P2", "-o-x"}, {true, true, "P2", "-x"}},
      {{"-wqoa.glb"}, {true, true, nullptr, "a.glb"}},
      // What parsed before keeps its meaning.
      {{"-pwo"}, {false, false, "wo", nullptr}},
      {{"-w", "-q", "-p", "-5"}, {true, true, "-5", nullptr}},
  };
  // In a cluster, each flag letter is consumed in turn until a value-taking letter appears. That
  // letter takes the rest of the token, or the next argument if nothing follows. For example,
  // "-pwo" gives the project the value "wo".
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Value a = short_flags()->parse(c.argv).outermost();
    // The four checked values are packed into one array so each case compares in a single
    // expectation.
    EXPECT_EQ((Value{a["wait"], a["quiet"], a["project"], a["output"]}), c.expected);
  }
  EXPECT_EQ(short_flags()->parse({"-wn7"}).outermost()["count"], 7);

  struct Bad {
    std::vector<std::string> argv;
    const char* message;
  } bad[] = {
      {{"-wx"}, "argument -w/--wait: ignored explicit argument 'x'"},
      {{"-qw=1"}, "argument -w/--wait: ignored explicit argument '=1'"},
      {{"-wo"}, "argument -o/--output: expected one argument"},
      {{"-wn", "x"}, "argument -n/--count: invalid int value: 'x'"},
  };
  // In these cases, a letter that is no option after a flag becomes the flag's explicit argument.
  // "-wo" ending the argv leaves -o with nothing to take.
  for (const auto& b : bad) {
    try {
      short_flags()->parse(b.argv);
      ADD_FAILURE() << "accepted " << b.argv[0];
    } catch (const Exit& e) {
      EXPECT_EQ(e.status, 2);
      EXPECT_NE(e.text.find(std::string("error: ") + b.message + "\n"), std::string::npos) << e.text;
    }
  }
  try {
    // h inside a cluster still triggers help, which exits with status 0 and prints the usage.
    short_flags()->parse({"-wh"});
    ADD_FAILURE() << "no help";
  } catch (const Exit& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.text.find("usage: cmd"), std::string::npos);
  }
}

TEST(Argparse, NumbersOutsideTheirRangeAreUsageErrorsNamingTheRange) {
  auto p = std::make_unique<Parser>("tool");
  // at_least is inclusive. above_up_to excludes 0 and includes 1. from_to includes both ends.
  // above excludes its bound. The error texts below spell each rule out.
  p->add_option({"--count"}).type(Type::Int).range(argparse::at_least(1));
  p->add_option({"--ratio"}).type(Type::Float).range(argparse::above_up_to(0, 1));
  p->add_option({"--port"}).type(Type::Int).range(argparse::from_to(0, 65535));
  p->add_option({"--wait"}).type(Type::Float).range(argparse::above(0));
  for (const auto& [argv, value] : std::vector<std::pair<std::vector<std::string>, Value>>{
           {{"--count", "1"}, 1}, {{"--ratio", "1"}, 1.0}, {{"--ratio", "0.001"}, 0.001},
           {{"--port", "0"}, 0}, {{"--port", "65535"}, 65535}, {{"--wait", "0.5"}, 0.5}}) {
    // The value key is the option name without its leading "--".
    std::string dest = argv[0].substr(2);
    EXPECT_EQ(p->parse(argv).outermost()[dest], value) << argv[0] << " " << argv[1];
  }
  struct Bad {
    std::vector<std::string> argv;
    const char* message;
  } bad[] = {
      {{"--count", "0"}, "argument --count: invalid value: '0' (must be at least 1)"},
      {{"--count=-5"}, "argument --count: invalid value: '-5' (must be at least 1)"},
      {{"--ratio", "7"}, "argument --ratio: invalid value: '7' (must be greater than 0 and at most 1)"},
      {{"--ratio", "0"}, "argument --ratio: invalid value: '0' (must be greater than 0 and at most 1)"},
      {{"--ratio", "nan"}, "argument --ratio: invalid value: 'nan' (must be greater than 0 and at most 1)"},
      {{"--port", "99999"}, "argument --port: invalid value: '99999' (must be from 0 to 65535)"},
      {{"--wait", "0"}, "argument --wait: invalid value: '0' (must be greater than 0)"},
  };
  // Values that parse as numbers but fall outside the range exit with status 2. "nan" parses as a
  // float but satisfies no bound, and "--count=-5" shows the inline form is checked too.
  for (const auto& b : bad) {
    try {
      p->parse(b.argv);
      ADD_FAILURE() << "accepted " << b.argv[0];
    } catch (const Exit& e) {
      EXPECT_EQ(e.status, 2);
      EXPECT_NE(e.text.find(std::string("error: ") + b.message + "\n"), std::string::npos) << e.text;
    }
  }
}

TEST(Argparse, CloseNamesAreSuggested) {
  struct Case {
    std::vector<std::string> argv;
    const char* suggestion;  // empty: none
  } cases[] = {
      {{"rnu"}, "run"},           // two letters swapped
      {{"gruop", "a"}, "group"},  //
      {{"walk"}, ""},             // nothing close
      {{"run", "-p", "x", "--promt", "y"}, "--prompt"},
      {{"run", "-p", "x", "--tga", "y"}, "--tag"},
      {{"--verbsoe"}, "--verbose"},
      {{"run", "-p", "x", "--zzzzzz"}, ""},
      {{"help"}, "--help"},  // a word for a standard option
      {{"version"}, "--version"},
      {{"-v"}, "-V"},  // the same letter in the other case
  };
  for (const auto& c : cases) {
    Exit e = fails(c.argv);
    EXPECT_EQ(e.status, 2);
    // An empty suggestion means the error text must contain no "did you mean" at all. Otherwise
    // the suggestion must stand on its own line, quoted.
    if (*c.suggestion)
      EXPECT_NE(e.text.find(std::string("\ndid you mean '") + c.suggestion + "'?\n"), std::string::npos) << e.text;
    else
      EXPECT_EQ(e.text.find("did you mean"), std::string::npos) << e.text;
  }
}

// An option of an outer level given after a command: the error says where
// it goes, with the line moved around.
TEST(Argparse, OuterOptionsAfterTheCommandGetTheLineThatWorks) {
  struct Case {
    std::vector<std::string> argv;
    const char* hint;  // empty: none
  } cases[] = {
      {{"run", "-p", "x", "--level", "3"}, "💡 --level 要写在命令 run 之前：tool --level 3 run …"},
      {{"run", "--name=a b", "--verbose"}, "💡 --verbose 要写在命令 run 之前：tool --verbose run …"},
      {{"run", "--verbose"}, "💡 --verbose 要写在命令 run 之前：tool --verbose run"},
      {{"run", "-p", "x", "--lev", "two words"}, "💡 --lev 要写在命令 run 之前：tool --lev 'two words' run …"},
      {{"group", "a", "--verbose"}, "💡 --verbose 要写在命令 group a 之前：tool --verbose group a"},
      {{"run", "--zzz"}, ""},
  };
  // The hint rebuilds the command line with the outer option moved before the command words.
  // Option spelling is kept as typed ("--lev"), and a value with a blank is single-quoted. An
  // ellipsis follows only when the command had other arguments. An option no outer level knows
  // gets no hint.
  for (const auto& c : cases) {
    Exit e = fails(c.argv);
    EXPECT_EQ(e.status, 2);
    if (*c.hint)
      EXPECT_NE(e.text.find(std::string("\n") + c.hint + "\n"), std::string::npos) << e.text;
    else
      EXPECT_EQ(e.text.find("💡"), std::string::npos) << e.text;
  }
}

// Help texts wrap at blanks and between wide characters, never inside a
// word, before closing punctuation or after opening punctuation.
TEST(Argparse, HelpWrapsWithoutSplittingWordsOrStrandingPunctuation) {
  // The text mixes CJK, full-width punctuation and long unbroken words containing "=", "-", "/"
  // and ".".
  const std::string text =
      "关闭「额度不足自动切换下一个账号」（默认开启；设 KAVRO_AUTO_FALLBACK=0 也可关闭）、再试 --face-limit 与 "
      "S2.0/S1.0，四边面低模、贴图（2K/4K/8K）。";
  Parser p("tool");
  p.add_option({"--x"}).help(text);
  // Every width from 44 to 90 is tried so that each break point gets exercised.
  for (int columns = 44; columns <= 90; ++columns) {
    ::setenv("COLUMNS", std::to_string(columns).c_str(), 1);
    std::string help = p.format_help();
    ::unsetenv("COLUMNS");
    std::string joined;
    // Reading starts at the option's own line, skipping the usage and header.
    std::istringstream lines(help.substr(help.find("  --x X")));
    for (std::string line; std::getline(lines, line);) {
      std::string body = line.substr(std::min(line.find_first_not_of(' '), line.size()));
      // On the first line, the option name and the padding before its help are removed, leaving
      // only help text.
      if (body.rfind("--x X", 0) == 0) body = body.substr(std::min(body.find_first_not_of(' ', 5), body.size()));
      // A closing mark must never begin a line.
      for (const char* mark : {"、", "，", "。", "；", "）", "」"})
        EXPECT_NE(body.rfind(mark, 0), 0u) << columns << ": " << line;
      // An opening mark must never end a line. Each mark is three bytes in UTF-8, hence the
      // three-byte tail compare.
      for (const char* mark : {"（", "「"})
        EXPECT_FALSE(body.size() >= 3 && body.compare(body.size() - 3, 3, mark) == 0) << columns << ": " << line;
      // Lines are rejoined without a blank where either side is a non-ASCII byte (a break between
      // wide characters), and with one blank otherwise. A word broken anywhere but at a blank
      // therefore would not reappear whole.
      joined += (joined.empty() || static_cast<unsigned char>(joined.back()) >= 0x80 ||
                         static_cast<unsigned char>(body[0]) >= 0x80
                     ? ""
                     : " ") +
                body;
    }
    // Words come back whole: only blanks were turned into line breaks.
    for (const char* word : {"KAVRO_AUTO_FALLBACK=0", "--face-limit", "S2.0/S1.0", "2K/4K/8K"})
      EXPECT_NE(joined.find(word), std::string::npos) << columns << ": " << word << "\n" << help;
  }
}

TEST(Argparse, UsageIsWrappedToTheTerminalWidth) {
  auto p = std::make_unique<Parser>("tool sub");
  for (const char* name : {"--alpha", "--bravo", "--charlie", "--delta", "--echo", "--foxtrot", "--golf"})
    p->add_option({name});
  p->add_positional("input");
  ::setenv("COLUMNS", "50", 1);
  std::string usage = p->format_usage();
  std::string help = p->format_help();
  ::unsetenv("COLUMNS");
  std::istringstream lines(usage);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_GT(got.size(), 2u) << usage;
  // Every usage line must fit in 48 columns, two less than COLUMNS.
  for (const auto& line : got) EXPECT_LE(argparse::display_width(line), 48u) << line;
  // Options under the program name, the positional on a line of its own.
  EXPECT_EQ(got.front().rfind("usage: tool sub [-h] ", 0), 0u) << usage;
  // Sixteen blanks, the width of "usage: tool sub ", so continuation lines align under the first
  // option.
  const std::string indent = "                ";  // under the first option, past "usage: tool sub "
  EXPECT_EQ(got.back(), indent + "input");
  for (size_t i = 1; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].substr(0, indent.size() + 1), indent + "[") << got[i];
  // The help begins with exactly the same usage text.
  EXPECT_EQ(help.rfind(usage, 0), 0u);
  ::setenv("COLUMNS", "1000", 1);
  usage = p->format_usage();
  ::unsetenv("COLUMNS");
  // With ample width, the usage is one line, and its only line break is the final one.
  EXPECT_EQ(usage.find('\n'), usage.size() - 1) << usage;
}

// A lazily declared command is built when it is parsed or walked, once,
// and gets the finishing step like the others; help and the other
// commands' runs do not build it.
TEST(Argparse, LazyCommandsAreBuiltOnlyWhenNeeded) {
  int builds = 0;
  // Every call builds a fresh tree. builds counts runs of the lazy builder across all trees.
  auto tree = [&] {
    auto p = toy();
    p->add_flag({"--json"});
    // The callback configures the command only when the command is first needed. Its description
    // is known up front, so help can list it.
    p->add_command("later", "built late", [&](Parser& later) {
      ++builds;
      later.add_option({"--size"}).type(Type::Int).required();
      later.set_handler(std::string("later-handler"));
    });
    // The finishing step runs on every command, including lazy ones once built. of_outermost makes
    // the flag's value land in the root's values.
    p->finish_commands([](Parser& sub) { sub.add_flag({"--json"}).of_outermost(); });
    return p;
  };

  auto p = tree();
  // Parsing another command must not build "later".
  p->parse({"run", "-p", "x", "--json"});
  try {
    p->parse({"--help"});
    ADD_FAILURE() << "expected help";
  } catch (const Exit& help) {
    EXPECT_NE(help.text.find("built late"), std::string::npos);
  }
  EXPECT_EQ(builds, 0);

  // The first parse that selects "later" builds it, and the finishing step adds --json to it.
  auto r = p->parse({"later", "--size", "3", "--json"});
  EXPECT_EQ(std::any_cast<std::string>(r.handler), "later-handler");
  EXPECT_EQ(r.handler_args()["size"], 3);
  // The root's flag, which every level accepts: given at either level, it
  // lands among the root's values; not given, the root's default stands.
  EXPECT_EQ(r.outermost()["json"], true);
  // The flag given at the command level is stored only at the root.
  EXPECT_FALSE(r.handler_args().contains("json"));
  EXPECT_EQ(p->parse({"--json", "later", "--size", "3"}).outermost()["json"], true);
  EXPECT_EQ(p->parse({"later", "--size", "3"}).outermost()["json"], false);
  // A repeated parse on the same tree reuses the built command, so builds stays at 1.
  p->parse({"later", "--size", "4"});
  EXPECT_EQ(builds, 1);

  // Walking the tree builds what is left, and every level is finished.
  auto walked = tree();
  // Enumerating commands() on a fresh tree builds the lazy command, which brings builds to 2 in
  // total. Every command and its nested leaves carry the finishing flag.
  for (const auto& [name, sub] : walked->commands()) {
    EXPECT_TRUE(sub->has_option("--json")) << name;
    for (const auto& [action, leaf] : sub->commands()) EXPECT_TRUE(leaf->has_option("--json")) << name << " " << action;
  }
  EXPECT_EQ(builds, 2);
}
