// What an agent host needs to know of each command beyond its help: a
// title, what the command does to the world (so a host can run the free
// reads without asking and ask before spending credits or deleting), and a
// line in English on cost, result and the next step. One entry for every
// command an agent can call; the tool list fails a test when one is missing.
#pragma once

#include "layers.hpp"

#include <string_view>
#include <vector>

namespace zivodozu::features {

enum class Effect {
  Reads,        // reads studio data; free
  LocalReads,   // reads local files only
  LocalWrites,  // writes local files or settings; free
  Spends,       // starts studio work that costs credits
  Changes,      // changes studio data without spending
  Removes,      // deletes or stops something
};

struct ToolNote {
  std::string_view name;  // the tool: the command's words joined with "_"
  std::string_view title;
  Effect effect;
  std::string_view about;
  bool long_running = false;  // may wait minutes: worth running as a task
};

const std::vector<ToolNote>& TOOL_NOTES();

}  // namespace zivodozu::features
