// One agent tool call, run in-process exactly as the command line runs the
// command with --json, its documents captured instead of printed.
#pragma once

#include "layers.hpp"

#include "engine/tool_schema.hpp"
#include "shell/cli.hpp"

#include <atomic>
#include <optional>
#include <ostream>

namespace zivodozu::shell {

struct ToolCall {
  const tools::Tool& tool;
  const Json& arguments;
  const std::atomic<bool>& cancelled;
  // Told when the call submits a studio task and at each poll of it.
  Out::TaskListener on_task;
};

// The call's result in the protocol's form ({content, structuredContent,
// isError}); nothing once the call was cancelled, which is answered by no
// result at all. A failure's structured content is {error, kind, code,
// retryable} and the ids of the task it leaves behind. What the command
// wrote to standard error goes to `log`.
std::optional<Json> run_tool(const CommandTree& tree, const ToolCall& call, std::ostream& log);

// The documents of a command's JSON output as one object: the document
// itself when it is the only one and an object, else {"documents": [...]}.
Json structured_content(const std::string& documents_text);

}  // namespace zivodozu::shell
