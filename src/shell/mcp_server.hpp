// The program as a server of agent tools (Model Context Protocol over
// stdio): JSON-RPC lines on the given streams, one tool per command of the
// tree. Calls run side by side on a bounded pool of worker threads, each
// with its own output, credentials and cancellation, so that a long wait
// never holds a quick read; pings, listings and cancellations are answered
// by the reading thread at once. A cancelled call unwinds as Ctrl+C would
// unwind the command. A call may also run as a task that the client polls.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"
#include "shell/command.hpp"
#include "shell/tool_notes.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace zivodozu::shell {

inline constexpr int CALL_WORKERS = 8;

struct ServeOptions {
  std::vector<std::string> tools;  // the tools to offer; empty for all
};

// Serves the commands of `modules`, described by `notes`, until input ends or a signal comes;
// returns 0. An unknown name in `options.tools` raises InvalidValue before
// anything is read.
int serve_mcp(Modules modules, const ToolNotes& notes, int in_fd, std::ostream& out, std::ostream& log,
              const ServeOptions& options = {});

// The answer to tools/list for these options, as the server gives it.
Json tool_list(Modules modules, const ToolNotes& notes, const ServeOptions& options = {});

}  // namespace zivodozu::shell
