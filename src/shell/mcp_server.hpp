// The program as a server of agent tools (Model Context Protocol over
// stdio): JSON-RPC lines on the given streams, one tool per command of the
// tree. Calls run one at a time, in the order they came, on a worker
// thread, so that pings, listings and cancellations are answered while a
// call waits; a cancelled call unwinds as Ctrl+C would unwind the command.
#pragma once

#include "layers.hpp"

#include <istream>
#include <ostream>

namespace zivodozu::shell {

// Serves until `in` ends; returns the exit status.
int serve_mcp(std::istream& in, std::ostream& out, std::ostream& log);

}  // namespace zivodozu::shell
