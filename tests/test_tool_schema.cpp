#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "engine/argparse.hpp"
#include "engine/tool_schema.hpp"

using namespace zivodozu::engine;
using zivodozu::base::InvalidValue;

namespace {

std::unique_ptr<argparse::Parser> sample_tree() {
  auto root = std::make_unique<argparse::Parser>("prog");
  root->add_flag({"--json"}).help("json");
  root->add_option({"--account"}).help("which account");
  root->add_option({"--device-id"}).help("outer device");
  root->add_option({"--secret"}).hidden();
  root->add_version("prog 1");
  root->add_command_slot("command", "<cmd>", false);

  auto& box = root->add_command("box", "a group");
  box.add_command_slot("box_action", "{put,set}", true);
  auto& put = box.add_command("put", "put one");
  put.add_option({"-k", "--kind"}).choices({"small", "large"}).default_value("small").help("the kind");
  put.add_option({"--count"}).type(argparse::Type::Int).range(argparse::at_least(1)).required();
  put.add_option({"--ratio"}).type(argparse::Type::Float).range(argparse::above_up_to(0, 1));
  put.add_option({"--tag"}).repeatable();
  put.add_flag({"-w", "--wait"}).help("wait for it");
  put.add_positional("files").nargs(argparse::Nargs::OneOrMore);
  box.add_command("set", "set it").add_option({"--device-id"}).help("inner device");

  root->add_command("serve", "not a tool");
  return root;
}

const tools::Tool& named(const std::vector<tools::Tool>& list, const std::string& name) {
  for (const auto& t : list)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + name);
}

}  // namespace

TEST(ToolSchema, OneToolPerRunnableCommandWithItsSchema) {
  auto root = sample_tree();
  auto list = tools::from_tree(*root, {{"serve"}, {"json"}});
  ASSERT_EQ(list.size(), 2u);
  const auto& put = named(list, "box_put");
  EXPECT_EQ(put.description, "put one");
  EXPECT_EQ(put.words, (std::vector<std::string>{"box", "put"}));
  const Json& props = put.input_schema["properties"];
  EXPECT_EQ(props["kind"], Json::parse(R"({"type":"string","enum":["small","large"],"default":"small",
                                           "description":"the kind"})"));
  EXPECT_EQ(props["count"], Json::parse(R"({"type":"integer","minimum":1})"));
  EXPECT_EQ(props["ratio"], Json::parse(R"({"type":"number","exclusiveMinimum":0.0,"maximum":1.0})"));
  EXPECT_EQ(props["tag"], Json::parse(R"({"type":"array","items":{"type":"string"}})"));
  EXPECT_EQ(props["wait"], Json::parse(R"({"type":"boolean","description":"wait for it"})"));
  EXPECT_EQ(props["files"], Json::parse(R"({"type":"array","items":{"type":"string"},"minItems":1})"));
  EXPECT_EQ(props["account"]["description"], "which account");
  for (const char* absent : {"json", "secret", "version", "help"}) EXPECT_FALSE(props.contains(absent)) << absent;
  EXPECT_EQ(put.input_schema["required"], Json::parse(R"(["count","files"])"));
  EXPECT_EQ(put.input_schema["additionalProperties"], false);
  // The deeper level's option is the one the parser keeps.
  EXPECT_EQ(named(list, "box_set").input_schema["properties"]["device_id"]["description"], "inner device");
}

TEST(ToolSchema, ArgumentsBecomeTheCommandLineTheParserAccepts) {
  auto root = sample_tree();
  auto list = tools::from_tree(*root, {{"serve"}, {"json"}});
  Json arguments = Json::parse(R"({"files":["-a.glb","b"],"wait":true,"count":3,"ratio":0.5,
                                   "tag":["x","-y"],"account":"-me","kind":"large"})");
  auto line = tools::command_line(named(list, "box_put"), arguments);
  EXPECT_EQ(line, (std::vector<std::string>{"--account=-me", "box", "put", "--kind=large", "--count=3", "--ratio=0.5",
                                            "--tag=x", "--tag=-y", "--wait", "--", "-a.glb", "b"}));
  auto parsed = root->parse(line);
  EXPECT_EQ(parsed.levels.back()["files"], Json::parse(R"(["-a.glb","b"])"));
  EXPECT_EQ(parsed.levels.back()["tag"], Json::parse(R"(["x","-y"])"));
  EXPECT_EQ(parsed.outermost()["account"], "-me");
  // A false flag is simply not given; the parser still checks the rest.
  auto bare = tools::command_line(named(list, "box_put"), Json::parse(R"({"wait":false,"count":0,"files":["a"]})"));
  EXPECT_EQ(bare, (std::vector<std::string>{"box", "put", "--count=0", "--", "a"}));
  EXPECT_THROW(root->parse(bare), argparse::Exit);
}

TEST(ToolSchema, WrongArgumentsNameTheProperty) {
  auto root = sample_tree();
  const auto list = tools::from_tree(*root, {{"serve"}, {"json"}});
  const auto& put = named(list, "box_put");
  struct Case {
    const char* arguments;
    const char* named;
  };
  for (const Case& c : {Case{R"({"colour":"red"})", "colour"}, Case{R"({"count":"3"})", "count"},
                        Case{R"({"count":2.5})", "count"}, Case{R"({"wait":"yes"})", "wait"},
                        Case{R"({"tag":"x"})", "tag"}, Case{R"({"files":"a"})", "files"},
                        Case{R"({"kind":1})", "kind"}, Case{R"({"secret":"s"})", "secret"}}) {
    try {
      tools::command_line(put, Json::parse(c.arguments));
      ADD_FAILURE() << c.arguments;
    } catch (const InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(tools::command_line(put, Json::array()), InvalidValue);
}
