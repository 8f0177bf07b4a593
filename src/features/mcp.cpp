// mcp: the commands as tools for an agent host, over standard input and
// output.
#include "features/common.hpp"
#include "features/modules.hpp"
#include "features/tool_notes.hpp"
#include "base/text.hpp"
#include "shell/mcp_server.hpp"

#include <algorithm>
#include <iostream>
#include <unistd.h>

namespace zivodozu::features {
namespace {

struct Options {
  std::string tools;  // comma-separated names; empty: every tool
};

void declare(Binder<Options>& b) {
  b.option({"--tools"}, &Options::tools).help("只提供这些工具（逗号分隔，如 text,task_wait,inspect；默认全部）");
}

void run(Context&, const Options& o) {
  shell::ServeOptions options;
  const std::string& list = o.tools;
  // Splits --tools at commas, trimming each name and skipping empty ones: " text, ,inspect" gives
  // text and inspect, and an empty --tools leaves the list empty.
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string name = text::trim(std::string_view(list).substr(start, comma - start));
    if (!name.empty()) options.tools.push_back(name);
    start = comma + 1;
  }
  // Every registered module is offered with the tool notes; requests are read from file descriptor
  // 0, protocol goes to std::cout and diagnostics to std::cerr.
  shell::serve_mcp(MODULES(), TOOL_NOTES(), STDIN_FILENO, std::cout, std::cerr, options);
}

}  // namespace

const Module mcp{
    .name = "mcp",
    .help = "作为 MCP 服务运行（stdio）：把全部命令提供给 AI Agent 宿主当作工具调用",
    .build = command<declare, run>,
    .no_credentials = true,
    .no_tool = true,
    .protocol_stdout = true,
};

}  // namespace zivodozu::features
