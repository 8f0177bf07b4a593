#include "shell/mcp_call.hpp"

#include "base/failure.hpp"
#include "engine/interrupt.hpp"
#include "shell/failure_kind.hpp"

#include <sstream>

namespace zivodozu::shell {
namespace {

using json_text::member;

Json text_content(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

Json tool_error(const Json& failure) {
  std::string text = member(failure, "error").is_string() ? failure["error"].get<std::string>() : "";
  return Json{{"content", text_content(text)}, {"structuredContent", failure}, {"isError", true}};
}

Json usage_failure(const std::string& text) {
  Json failure{{"error", text}};
  failure.update(usage_details());
  return tool_error(failure);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The parser's error (and any hint after it) without the usage lines
// before it, which spell a command line an agent never sees.
std::string usage_error(const std::string& text) {
  size_t error = text.find(": error: ");
  if (error == std::string::npos) return trimmed(text);
  size_t line_start = text.rfind('\n', error);
  return trimmed(text.substr(line_start == std::string::npos ? 0 : line_start + 1));
}

// A wait that ran out of time is an answer, not a failure: the task runs
// on, and the agent calls again.
Json still_running(const Json& failure, const Json& last_record) {
  Json structured{{"finished", false}, {"status", member(last_record, "status")}, {"task", last_record}};
  for (const char* id : {"project_id", "operator_id"})
    if (failure.contains(id)) structured[id] = failure[id];
  structured["message"] = member(failure, "error").get<std::string>() + "；任务仍在运行，可再次调用 task_wait 继续等待";
  return Json{{"content", text_content(json_text::line(structured))}, {"structuredContent", structured}, {"isError", false}};
}

}  // namespace

Json structured_content(const std::string& documents_text) {
  Json documents = Json::array();
  std::istringstream in(documents_text);
  try {
    while ((in >> std::ws) && in.peek() != std::char_traits<char>::eof()) {
      Json document;
      in >> document;
      documents.push_back(std::move(document));
    }
  } catch (const std::exception&) {
    // Not every line on standard output is a document (a hint, say): what
    // was read stays, the text content still carries everything.
  }
  if (documents.size() == 1 && documents[0].is_object()) return documents[0];
  return Json{{"documents", documents}};
}

std::optional<Json> run_tool(const CommandTree& tree, const ToolCall& call, std::ostream& log) {
  auto found = tree.module_of.find(call.tool.words.front());
  const Module* module = found == tree.module_of.end() ? nullptr : found->second;
  argparse::Result parsed;
  try {
    Json arguments = module && module->tool_arguments ? module->tool_arguments(call.tool.words, call.arguments)
                                                        : call.arguments;
    parsed = tree.parser->parse(tools::command_line(call.tool, arguments));
  } catch (const Failure& e) {
    return usage_failure(e.what());
  } catch (const argparse::Exit& e) {
    return usage_failure(tools::with_property_names(call.tool, usage_error(e.text)));
  }
  std::ostringstream out_text, err_text;
  Out out(true, out_text, err_text);
  // The protocol carries no meters: a transfer's line stands on the
  // server's own terminal, if it has one, as a command's would.
  out.show_status_on(terminal_error());
  Json last_record;
  out.on_task([&](std::string_view event, const Json& data) {
    if (event == "polled") last_record = data;
    if (call.on_task) call.on_task(event, data);
  });
  int status = 0;
  {
    interrupt::CancelScope scope(call.cancelled);
    status = run_command(tree, parsed, out);
  }
  log << err_text.str() << std::flush;
  if (call.cancelled) return std::nullopt;
  if (status != 0) {
    Json failure = out.failure();
    if (failure.is_null()) failure = Json{{"error", trimmed(err_text.str())}, {"kind", "runtime"}, {"retryable", false}};
    if (call.tool.name == "task_wait" && member(failure, "kind") == "timeout") return still_running(failure, last_record);
    return tool_error(failure);
  }
  Json structured = structured_content(out_text.str());
  Json result{{"content", text_content(trimmed(out_text.str()))}, {"structuredContent", structured}, {"isError", false}};
  if (module && module->tool_result) module->tool_result(result, structured);
  return result;
}

}  // namespace zivodozu::shell
