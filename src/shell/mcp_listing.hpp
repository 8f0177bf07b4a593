// The tools a server offers, as a host lists them: derived from the
// command tree (schemas), the no-credential set (which tools reach the
// studio) and the tool notes (titles, effects, English lines), so that a
// new command or option shows up without a second edit.
#pragma once

#include "layers.hpp"

#include "engine/tool_schema.hpp"
#include "shell/cli.hpp"
#include "shell/tool_notes.hpp"

#include <string>
#include <vector>

namespace zivodozu::shell {

// What the server tells a host in `initialize`: the asset workflow and how
// calls behave.
extern const char* const INSTRUCTIONS;

struct Listing {
  // All tools, or only those named (InvalidValue for an unknown name).
  Listing(Modules modules, const ToolNotes& notes, const std::vector<std::string>& only = {});

  const tools::Tool* find(const Json& name) const;

  CommandTree tree;
  std::vector<tools::Tool> tools;
  Json list;                 // the answer to tools/list
  std::string instructions;  // INSTRUCTIONS and what the listed tools share
};

}  // namespace zivodozu::shell
