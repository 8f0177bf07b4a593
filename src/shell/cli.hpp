// The entry point: the command tree, dispatch and the one failure report.
#pragma once

#include "layers.hpp"

#include "app/context.hpp"
#include "app/defaults.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zivodozu::shell {

struct CommandTree {
  std::unique_ptr<argparse::Parser> parser;
  // Top-level commands that run once, without a studio client.
  std::set<std::string> no_credential_commands;
  // Top-level commands that make no sense as an agent's tool over stdio.
  std::set<std::string> no_tool_commands;
};

// `program` names the program in usage lines and the help's examples.
CommandTree build_parser(const std::string& program = app::PROGRAM);

// Gives every level below `parser` a --json flag that writes only when given.
void _add_json_flag_everywhere(argparse::Parser& parser);

// Refuses (InvalidValue naming the option or variable) command-line text
// values and, for commands that run with credentials, KAVRO_ variables that
// are not valid UTF-8.
void check_texts(const argparse::Result& parsed, bool with_credentials);

// Runs `body` and reports a failure once; returns the exit status.
int run_reported(Out& out, const std::function<void()>& body);

// Runs the command that `parsed` chose (it has a handler) with the output
// going to `out`, and reports a failure there once; returns the exit status.
int run_command(const CommandTree& tree, argparse::Result& parsed, Out& out);

// The process's arguments after the program name, and that name as the
// user typed it (without its directory); returns the exit status.
int main(const std::vector<std::string>& argv, const std::string& program = app::PROGRAM);

}  // namespace zivodozu::shell
