// A parser tree seen as a set of tools, the way completion sees it: one
// tool for each command that runs (a level without commands below it),
// named by its words joined with "_", described by its help, with a JSON
// Schema of the options of every level on its path and of its positionals.
// And the way back: a tool's arguments turned into the command line the same
// parser then checks, so a call is validated exactly as the command line is.
#pragma once

#include "engine/argparse.hpp"
#include "engine/json_text.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace zivodozu::engine::tools {

struct Property {
  std::string name;  // the destination: "face_limit"
  size_t level = 0;  // index in the tool's path; 0 is the root
  const argparse::Option* option = nullptr;
  const argparse::Positional* positional = nullptr;
};

struct Tool {
  std::string name;                // "task_wait"
  std::vector<std::string> words;  // {"task", "wait"}
  std::string description;
  Json input_schema;
  std::vector<Property> properties;  // options by level, then the positionals
};

struct Selection {
  std::set<std::string> skip_commands;  // top-level command names
  std::set<std::string> skip_options;   // destinations left out everywhere ("json")
  // Root-level options left out of the tools of one top-level command:
  // (command, destination) -> true to leave out.
  std::function<bool(const std::string& command, const std::string& dest)> skip_root_option;
};

// Hidden options, help and version are never tools' properties.
std::vector<Tool> from_tree(const argparse::Parser& root, const Selection& selection);

// The command line for a call with `arguments` (an object, or null for
// none). An unknown property or a value of the wrong JSON type raises
// InvalidValue naming it; everything else is left to the parser.
std::vector<std::string> command_line(const Tool& tool, const Json& arguments);

// A usage error of the parser for this tool, with each option spelled as
// its property ("--face-limit" and "-f/--face-limit" become "face_limit").
std::string with_property_names(const Tool& tool, std::string message);

}  // namespace zivodozu::engine::tools
