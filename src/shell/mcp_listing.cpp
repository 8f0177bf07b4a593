#include "shell/mcp_listing.hpp"

#include "base/failure.hpp"

#include <algorithm>
#include <map>

namespace zivodozu::shell {
namespace {

// Root options that only a command talking to the studio acts on; the
// token, device id and API base come from the environment and the
// settings, never from a transcript.
// The fallback to the next account stays as the settings and
// KAVRO_AUTO_FALLBACK have it: one property less on every tool.
const std::set<std::string> STUDIO_OPTIONS = {"account"};
const std::set<std::string> NEVER_OFFERED = {"token", "device_id", "api_base", "no_fallback"};

const ToolNote* note_of(const ToolNotes& all, const std::string& name) {
  const auto& notes = all.tools;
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

// The tool as listed, its properties still described by the command
// line's help: what many tools share is taken from there first.
Json listed(const ToolNotes& notes, const tools::Tool& tool, bool studio) {
  const ToolNote* note = note_of(notes, tool.name);
  Json entry{{"name", tool.name}};
  if (note) entry["title"] = std::string(note->title);
  entry["description"] = note ? std::string(note->about) : tool.description;
  // The server refuses unknown properties itself, by name: the schema
  // need not say so on every tool of every turn.
  entry["inputSchema"] = tool.input_schema;
  entry["inputSchema"].erase("additionalProperties");
  entry["annotations"] = annotations(note, studio);
  if (note && note->long_running) entry["execution"] = Json{{"taskSupport", "optional"}};
  return entry;
}

bool unlisted(const ToolNotes& notes, const std::string& tool, const std::string& property) {
  const auto& all = notes.unlisted;
  return std::any_of(all.begin(), all.end(), [&](const Unlisted& u) {
    return (u.tool.empty() || u.tool == tool) && u.property == property;
  });
}

// A property that many tools take with the same help (wait, output,
// project, the generation options) is explained once, in the instructions,
// instead of on every tool of every turn. Returns those explanations.
constexpr size_t SHARED_AFTER = 4;

std::string share_descriptions(const ToolNotes& notes, const Json& tools) {
  std::map<std::pair<std::string, std::string>, size_t> uses;
  for (const auto& tool : tools)
    for (const auto& [name, schema] : tool["inputSchema"]["properties"].items()) {
      const Json& d = json_text::member(schema, "description");
      if (d.is_string() && !unlisted(notes, tool["name"], name)) ++uses[{name, d.get<std::string>()}];
    }
  std::string glossary;
  for (const auto& [k, n] : uses)
    if (n >= SHARED_AFTER && !k.second.empty()) glossary += "\n- " + k.first + ": " + k.second;
  return glossary;
}

// Beyond the glossary, a property keeps a line only where a note gives
// one; its name, type, values and default say the rest. Of a choice, the
// values say enough: an absent property takes the command's default.
void describe_properties(const ToolNotes& notes, Json& tool) {
  const std::string name = tool["name"];
  Json& properties = tool["inputSchema"]["properties"];
  const Json& required = json_text::member(tool["inputSchema"], "required");
  auto is_required = [&](const std::string& property) {
    return required.is_array() && std::find(required.begin(), required.end(), property) != required.end();
  };
  for (auto it = properties.begin(); it != properties.end();) {
    if (unlisted(notes, name, it.key()) && !is_required(it.key())) {
      it = properties.erase(it);
      continue;
    }
    Json& schema = it.value();
    schema.erase("description");
    if (schema.contains("enum")) schema.erase("default");
    for (const auto& note : notes.properties)
      if (note.tool == name && note.property == it.key()) schema["description"] = std::string(note.about);
    ++it;
  }
}

}  // namespace

const char* const INSTRUCTIONS =
    "Kavro AI 3D studio tools (工作室 3D 生成). Workflow: generate (text, image, multiview; or img -> imgmv -> "
    "multiview) -> wait (wait: true, or task_wait with the operator_id) -> download/export -> inspect -> optimize -> "
    "preview (returns the picture). Tools described as Paid spend credits; all others are free. A paid tool answers "
    "its ids at once (project_id/operator_id; asset_id for images, task_id for motions); with wait: true it waits, "
    "its progress carrying the ids, and saves the result. If a call is cut, resume with task_wait (img with asset) "
    "instead of paying again. Calls run side by side; long tools also run as MCP tasks. Failures carry "
    "structuredContent {error, kind, code, retryable} and the ids of a task already submitted. An absent "
    "property takes the command's default. Relative paths "
    "resolve against the server's working directory. Credentials come from the stored account; pick one with "
    "account.";

Listing::Listing(Modules modules, const ToolNotes& notes, const std::vector<std::string>& only)
    : tree(build_parser(modules)) {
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
  for (const auto& t : tools) list["tools"].push_back(listed(notes, t, !tree.no_credential_commands.count(t.words.front())));
  std::string glossary = share_descriptions(notes, list["tools"]);
  for (auto& tool : list["tools"]) describe_properties(notes, tool);
  instructions = INSTRUCTIONS;
  if (!glossary.empty()) instructions += "\nProperties that many tools take:" + glossary;
}

const tools::Tool* Listing::find(const Json& name) const {
  auto it = std::find_if(tools.begin(), tools.end(), [&](const tools::Tool& t) { return name == t.name; });
  return it == tools.end() ? nullptr : &*it;
}

}  // namespace zivodozu::shell
