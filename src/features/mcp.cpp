// mcp: the commands as tools for an agent host, over standard input and
// output.
#include "features/modules.hpp"
#include "shell/mcp_server.hpp"

#include <iostream>

namespace zivodozu::features {
namespace {

void run(Context&) { shell::serve_mcp(std::cin, std::cout, std::cerr); }

}  // namespace

const Module mcp{
    .name = "mcp",
    .help = "作为 MCP 服务运行（stdio）：把全部命令提供给 AI Agent 宿主当作工具调用",
    .run = run,
    .no_credentials = true,
    .no_tool = true,
};

}  // namespace zivodozu::features
