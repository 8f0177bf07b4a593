#include "engine/argparse.hpp"

#include <gtest/gtest.h>

namespace argparse = zivodozu::engine::argparse;

using argparse::Exit;
using argparse::Nargs;
using argparse::Parser;
using argparse::Type;
using Value = argparse::Value;

namespace {

// A toy tree: tool [--verbose] [--level N] [--name X] {run,group}
std::unique_ptr<Parser> toy() {
  auto p = std::make_unique<Parser>("tool", "desc\n  kept", "epilog\n  kept\n");
  p->add_flag({"--verbose"}).help("be loud");
  p->add_option({"--name"}).help("shared name");
  p->add_option({"--level"}).type(Type::Int);
  p->add_version("tool 1.0");
  p->add_command_slot("command", "<cmd>", false);
  auto& run = p->add_command("run", "run it");
  run.add_option({"-p", "--prompt"}).required();
  run.add_option({"--face-limit"}).type(Type::Int).default_value(8000);
  run.add_option({"--face-ratio"}).type(Type::Float);
  run.add_option({"--fast"}).choices({"on", "off"});
  run.add_option({"--tag"}).repeatable();
  run.add_option({"--name"});
  run.add_positional("files").nargs(Nargs::ZeroOrMore);
  run.add_flag({"--quiet"}).no_default();
  run.set_handler(std::string("run-handler"));
  auto& group = p->add_command("group", "a group");
  group.add_command_slot("action", "{a,b}", true);
  group.add_command("a", "first").set_handler(std::string("a-handler"));
  return p;
}

Value parse(const std::vector<std::string>& argv, std::string* handler = nullptr) {
  auto r = toy()->parse(argv);
  if (handler) *handler = r.handler.has_value() ? std::any_cast<std::string>(r.handler) : "";
  return r.args;
}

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
  auto a = parse({"--verbose", "run", "-p", "x", "a.glb", "b.glb"}, &handler);
  EXPECT_EQ(handler, "run-handler");
  EXPECT_EQ(a["verbose"], true);
  EXPECT_EQ(a["command"], "run");
  EXPECT_EQ(a["prompt"], "x");
  EXPECT_EQ(a["face_limit"], 8000);
  EXPECT_TRUE(a["face_ratio"].is_null());
  EXPECT_TRUE(a["tag"].is_null());
  EXPECT_EQ(a["files"], Value::array({"a.glb", "b.glb"}));
  EXPECT_FALSE(a.contains("quiet"));
}

TEST(Argparse, PrefixesInlineValuesAndRepeats) {
  auto a = parse({"--verb", "--lev=3", "run", "--prom", "hi", "--face-l", "12", "--tag", "a", "--tag=b", "-pbye"});
  EXPECT_EQ(a["verbose"], true);
  EXPECT_EQ(a["level"], 3);
  EXPECT_EQ(a["face_limit"], 12);
  EXPECT_EQ(a["tag"], Value::array({"a", "b"}));
  EXPECT_EQ(a["prompt"], "bye");
}

TEST(Argparse, NegativeNumbersAreValues) {
  auto a = parse({"run", "-p", "-5", "--face-limit", "-12", "--face-ratio", "-.5", "-3"});
  EXPECT_EQ(a["prompt"], "-5");
  EXPECT_EQ(a["face_limit"], -12);
  EXPECT_EQ(a["face_ratio"], -0.5);
  EXPECT_EQ(a["files"], Value::array({"-3"}));
  EXPECT_EQ(parse({"run", "-p", "x", "--face-ratio", "-2.25"})["face_ratio"], -2.25);
  for (const char* not_a_number : {"-5.", "-1e5", "-.", "-x1"}) {
    Exit e = fails({"run", "-p", not_a_number});
    EXPECT_NE(e.text.find("expected one argument"), std::string::npos) << not_a_number;
  }
}

TEST(Argparse, InnerLevelOverwritesSharedDestination) {
  EXPECT_TRUE(parse({"--name", "outer", "run", "-p", "x"})["name"].is_null());
  EXPECT_EQ(parse({"--name", "outer", "run", "-p", "x", "--name", "in"})["name"], "in");
  // A flag without default leaves the outer value alone.
  EXPECT_FALSE(parse({"run", "-p", "x"}).contains("quiet"));
  EXPECT_EQ(parse({"run", "-p", "x", "--quiet"})["quiet"], true);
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
      {{"walk"}, "argument <cmd>: invalid choice: 'walk' (choose from 'run', 'group')"},
      {{"group"}, "the following arguments are required: {a,b}"},
      {{"--verbose=1"}, "argument --verbose: ignored explicit argument '1'"},
  };
  for (const auto& c : cases) {
    Exit e = fails(c.argv);
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_NE(e.text.find("usage: tool"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(std::string("error: ") + c.message + "\n"), std::string::npos) << e.text;
  }
}

TEST(Argparse, HelpAndVersion) {
  Exit version = fails({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.text, "tool 1.0\n");
  Exit help = fails({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.text.find("\ndesc\n  kept\n"), std::string::npos);
  EXPECT_NE(help.text.find("\nepilog\n  kept\n"), std::string::npos);
  EXPECT_LT(help.text.find("run it"), help.text.find("a group"));
  Exit sub_help = fails({"run", "-h"});
  EXPECT_NE(sub_help.text.find("usage: tool run"), std::string::npos);
}

TEST(Argparse, DisplayWidthCountsWideCharacters) {
  EXPECT_EQ(argparse::display_width("ab"), 2u);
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
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Value a = short_flags()->parse(c.argv).args;
    EXPECT_EQ((Value{a["wait"], a["quiet"], a["project"], a["output"]}), c.expected);
  }
  EXPECT_EQ(short_flags()->parse({"-wn7"}).args["count"], 7);

  struct Bad {
    std::vector<std::string> argv;
    const char* message;
  } bad[] = {
      {{"-wx"}, "argument -w/--wait: ignored explicit argument 'x'"},
      {{"-qw=1"}, "argument -w/--wait: ignored explicit argument '=1'"},
      {{"-wo"}, "argument -o/--output: expected one argument"},
      {{"-wn", "x"}, "argument -n/--count: invalid int value: 'x'"},
  };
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
    short_flags()->parse({"-wh"});
    ADD_FAILURE() << "no help";
  } catch (const Exit& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.text.find("usage: cmd"), std::string::npos);
  }
}
