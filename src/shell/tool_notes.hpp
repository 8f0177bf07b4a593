// What an agent host needs to know of each command beyond its help: a
// title, what the command does to the world (so a host can run the free
// reads without asking and ask before spending credits or deleting), and a
// short line in English on what it does, its cost, its result and the next
// step. One entry for every command an agent can call; the tool list fails
// a test when one is missing.
#pragma once

#include "layers.hpp"

#include <span>
#include <string_view>

namespace zivodozu::shell {

enum class Effect {
  Reads,        // reads studio data; free
  LocalReads,   // reads local files only
  LocalWrites,  // writes local files or settings; free
  Spends,       // starts studio work that costs credits
  Changes,      // changes studio data without spending
  Removes,      // deletes or stops something
};

struct ToolNote {
  std::string_view name;   // the tool: the command's words joined with "_"
  std::string_view title;  // in the product's language, for the person approving a call
  Effect effect;
  std::string_view about;  // in English, for the model choosing a tool
  bool long_running = false;  // may wait minutes: worth running as a task
};

// The few properties whose name, type and values do not say how to fill
// them. Every tool lists in every turn of a conversation, so the option
// help of the command line (longer, in Chinese, naming options as typed)
// stays out of it.
struct PropertyNote {
  std::string_view tool;
  std::string_view property;
  std::string_view about;
};

// Options left out of the tool list, as a tool name and a property ("" for
// the property on every tool): knobs whose default is what an agent wants
// nearly always. A call that passes one is still served.
struct Unlisted {
  std::string_view tool;
  std::string_view property;
};

// The notes the composition root hands to the tool list with the modules.
struct ToolNotes {
  std::span<const ToolNote> tools;
  std::span<const PropertyNote> properties;
  std::span<const Unlisted> unlisted;
};

}  // namespace zivodozu::shell
