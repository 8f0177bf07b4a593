#include "shell/mcp_call.hpp"

#include "base/failure.hpp"
#include "engine/interrupt.hpp"

#include <sstream>

namespace zivodozu::shell {
namespace {

Json text_content(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

Json tool_error(const std::string& text) { return Json{{"content", text_content(text)}, {"isError", true}}; }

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

// Standard input carries the protocol: a command must never read its
// cookie from there, nor prompt for it on whatever terminal the host has.
void refuse_reading_stdin(const tools::Tool& tool, const Json& arguments) {
  if (tool.name != "account_add" || !json_text::member(arguments, "cookie_file").is_null()) return;
  const Json& cookie = json_text::member(arguments, "cookie");
  if (!cookie.is_string() || cookie == "" || cookie == "-")
    throw InvalidValue("作为工具添加账号时需给出 cookie 或 cookie_file（不能交互输入，也不能从 stdin 读取）");
}

// The message of the last {"error": ...} document, else what the command
// wrote to standard error.
std::string failure_text(const Json& structured, const std::string& err_text) {
  const Json& error = json_text::member(structured, "error");
  if (error.is_string()) return error.get<std::string>();
  const Json& documents = json_text::member(structured, "documents");
  if (documents.is_array() && !documents.empty()) {
    const Json& last_error = json_text::member(documents.back(), "error");
    if (last_error.is_string()) return last_error.get<std::string>();
  }
  return trimmed(err_text);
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
  argparse::Result parsed;
  try {
    refuse_reading_stdin(call.tool, call.arguments);
    parsed = tree.parser->parse(tools::command_line(call.tool, call.arguments));
  } catch (const Failure& e) {
    return tool_error(e.what());
  } catch (const argparse::Exit& e) {
    return tool_error(usage_error(e.text));
  }
  std::ostringstream out_text, err_text;
  Out out(true, out_text, err_text);
  out.on_progress(call.on_progress);
  int status = 0;
  {
    interrupt::CancelScope scope(call.cancelled);
    status = run_command(tree, parsed, out);
  }
  log << err_text.str() << std::flush;
  if (call.cancelled) return std::nullopt;
  Json structured = structured_content(out_text.str());
  if (status != 0) return tool_error(failure_text(structured, err_text.str()));
  return Json{{"content", text_content(trimmed(out_text.str()))}, {"structuredContent", structured}, {"isError", false}};
}

}  // namespace zivodozu::shell
