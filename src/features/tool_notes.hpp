// The notes of every command an agent can call, as the tool list shows them.
#pragma once

#include "layers.hpp"

#include "shell/tool_notes.hpp"

namespace zivodozu::features {

const shell::ToolNotes& TOOL_NOTES();

}  // namespace zivodozu::features
