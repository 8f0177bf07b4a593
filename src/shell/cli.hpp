// The entry point: the command tree, dispatch and the one failure report.
#pragma once

#include "layers.hpp"

#include "app/defaults.hpp"
#include "shell/command.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zivodozu::shell {

// The options of the program itself, given before the command.
struct GlobalOptions {
  bool json = false;
  std::optional<std::string> account;
  bool no_fallback = false;
  std::optional<std::string> token, device_id, api_base;
  std::optional<std::string> completion, completion_values;
  std::string command;  // the command chosen, empty for none
};

struct CommandTree {
  std::unique_ptr<argparse::Parser> parser;
  argparse::Reader<GlobalOptions> globals;
  // Top-level commands that run once, without a studio client.
  std::set<std::string> no_credential_commands;
  // Top-level commands that make no sense as an agent's tool over stdio.
  std::set<std::string> no_tool_commands;
  // Top-level commands whose standard output carries a protocol.
  std::set<std::string> protocol_stdout_commands;
  // The module of each top-level command.
  std::map<std::string, const Module*> module_of;
};

// The tree of `modules`, in their order; `program` names the program in
// usage lines and the help's examples.
CommandTree build_parser(Modules modules, const std::string& program = app::PROGRAM);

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

// Runs the program made of `modules` on the process's arguments after the
// program name, and that name as the user typed it (without its
// directory); returns the exit status.
int main(Modules modules, const std::vector<std::string>& argv, const std::string& program = app::PROGRAM);

}  // namespace zivodozu::shell
