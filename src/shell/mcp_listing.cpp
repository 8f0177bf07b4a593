#include "shell/mcp_listing.hpp"

#include "base/failure.hpp"
#include "features/tool_notes.hpp"

#include <algorithm>
#include <map>

namespace zivodozu::shell {
namespace {

using features::Effect;
using features::ToolNote;

// Root options that only a command talking to the studio acts on; the
// token, device id and API base come from the environment and the
// settings, never from a transcript.
// The fallback to the next account stays as the settings and
// KAVRO_AUTO_FALLBACK have it: one property less on every tool.
const std::set<std::string> STUDIO_OPTIONS = {"account"};
const std::set<std::string> NEVER_OFFERED = {"token", "device_id", "api_base", "no_fallback"};

const ToolNote* note_of(const std::string& name) {
  const auto& notes = features::TOOL_NOTES();
  auto it = std::find_if(notes.begin(), notes.end(), [&](const ToolNote& n) { return n.name == name; });
  return it == notes.end() ? nullptr : &*it;
}

// A tool without a note is treated as the riskiest kind: a host asks first.
Json annotations(const ToolNote* note, bool studio) {
  Effect effect = note ? note->effect : Effect::Removes;
  bool read_only = effect == Effect::Reads || effect == Effect::LocalReads;
  Json a;
  a["readOnlyHint"] = read_only;
  a["destructiveHint"] = effect == Effect::Removes;
  a["idempotentHint"] = read_only || effect == Effect::LocalWrites || effect == Effect::Removes;
  a["openWorldHint"] = studio;
  return a;
}

Json listed(const tools::Tool& tool, bool studio) {
  const ToolNote* note = note_of(tool.name);
  Json entry{{"name", tool.name}};
  if (note) entry["title"] = std::string(note->title);
  std::string description = tool.description;
  if (note) description += "\n" + std::string(note->about);
  entry["description"] = description;
  // The server refuses unknown properties itself, by name: the schema
  // need not say so on every tool of every turn.
  entry["inputSchema"] = tool.input_schema;
  entry["inputSchema"].erase("additionalProperties");
  entry["annotations"] = annotations(note, studio);
  if (note && note->long_running) entry["execution"] = Json{{"taskSupport", "optional"}};
  return entry;
}

// A property that many tools take with the same help (wait, output,
// project, the generation options) is explained once, in the instructions,
// instead of on every tool of every turn. Returns those explanations.
constexpr size_t SHARED_AFTER = 4;

std::string share_descriptions(Json& tools) {
  std::map<std::pair<std::string, std::string>, size_t> uses;
  auto key = [](const std::string& name, const Json& schema) {
    const Json& d = json_text::member(schema, "description");
    return std::make_pair(name, d.is_string() ? d.get<std::string>() : std::string());
  };
  for (const auto& tool : tools)
    for (const auto& [name, schema] : tool["inputSchema"]["properties"].items()) ++uses[key(name, schema)];
  std::string glossary;
  for (const auto& [k, n] : uses)
    if (n >= SHARED_AFTER && !k.second.empty()) glossary += "\n- " + k.first + ": " + k.second;
  for (auto& tool : tools)
    for (auto& [name, schema] : tool["inputSchema"]["properties"].items()) {
      auto k = key(name, schema);
      if (uses[k] >= SHARED_AFTER && !k.second.empty()) schema.erase("description");
    }
  return glossary;
}

}  // namespace

const char* const INSTRUCTIONS =
    "Kavro AI 3D studio tools (工作室 3D 生成). Workflow: generate (text, image, multiview; costs credits) -> "
    "wait (wait: true, or task_wait with the operator_id) -> download/export -> inspect -> optimize -> preview "
    "(returns the picture). Tools that cost credits answer project_id/operator_id at once; with wait: true they "
    "wait (progress carries the ids) and save the GLB; if a call is cut, resume with task_wait instead of paying "
    "again. Calls run side by side; long tools also run as MCP tasks. Failures carry "
    "structuredContent {error, kind, code, retryable, project_id, operator_id}. Relative paths resolve against the "
    "server's working directory. Credentials come from the stored account; pick one with account.";

Listing::Listing(const std::vector<std::string>& only) : tree(build_parser()) {
  tools::Selection selection{tree.no_tool_commands, {"json", "completion"},
                             [this](const std::string& command, const std::string& dest) {
                               if (NEVER_OFFERED.count(dest)) return true;
                               return STUDIO_OPTIONS.count(dest) > 0 && tree.no_credential_commands.count(command) > 0;
                             }};
  // Walking the whole tree builds every command's parser, so that calls
  // side by side only ever read it.
  std::vector<tools::Tool> all = tools::from_tree(*tree.parser, selection);
  for (const auto& name : only)
    if (std::none_of(all.begin(), all.end(), [&](const tools::Tool& t) { return t.name == name; }))
      throw InvalidValue("未知工具: " + name);
  for (auto& t : all)
    if (only.empty() || std::find(only.begin(), only.end(), t.name) != only.end()) tools.push_back(std::move(t));
  list = Json{{"tools", Json::array()}};
  for (const auto& t : tools) list["tools"].push_back(listed(t, !tree.no_credential_commands.count(t.words.front())));
  std::string glossary = share_descriptions(list["tools"]);
  instructions = INSTRUCTIONS;
  if (!glossary.empty()) instructions += "\nProperties that many tools take:" + glossary;
}

const tools::Tool* Listing::find(const Json& name) const {
  auto it = std::find_if(tools.begin(), tools.end(), [&](const tools::Tool& t) { return name == t.name; });
  return it == tools.end() ? nullptr : &*it;
}

}  // namespace zivodozu::shell
