/*
 * Turns an argparse parser tree into tool descriptions, and tool arguments back into a command
 * line. Walk visits the tree depth first, keeping the stack of parsers and command words. At each
 * command without subcommands, it gathers the options of every level on the path and the leaf's
 * positionals into Properties. schema_of then builds a JSON Schema object from them. command_line
 * reverses this: it checks argument names against the properties, then emits each level's command
 * word followed by that level's options, and the positionals after "--". with_property_names
 * rewrites parser messages in terms of property names.
 */
#include "engine/tool_schema.hpp"

#include "base/failure.hpp"

#include <algorithm>

namespace zivodozu::engine::tools {
namespace {

using argparse::Nargs;
using argparse::Option;
using argparse::Parser;
using argparse::Positional;
using argparse::Type;

// Any type other than Int and Float is described as a JSON string.
const char* type_name(Type type) {
  switch (type) {
    case Type::Int: return "integer";
    case Type::Float: return "number";
    default: return "string";
  }
}

// Choices are held as text; numeric ones are parsed so enum entries match JSON numbers, e.g. "3"
// becomes 3 for an Int option.
Json choice_value(const std::string& choice, Type type) {
  if (type == Type::String) return choice;
  return type == Type::Int ? Json(std::stoll(choice)) : Json(std::stod(choice));
}

// An integer option's bounds read as integers.
Json bound(double value, Type type) {
  // Truncates toward zero, so a bound of 1.0 is written as 1.
  if (type == Type::Int) return static_cast<long long>(value);
  return value;
}

Json value_schema(Type type, const std::vector<std::string>& choices, const std::optional<argparse::Range>& range) {
  Json schema{{"type", type_name(type)}};
  if (!choices.empty()) {
    schema["enum"] = Json::array();
    for (const auto& c : choices) schema["enum"].push_back(choice_value(c, type));
  }
  // Only the lower bound can be open: min 0 with min_open gives exclusiveMinimum 0, while the
  // upper bound is written as an inclusive maximum.
  if (range && range->min) schema[range->min_open ? "exclusiveMinimum" : "minimum"] = bound(*range->min, type);
  if (range && range->max) schema["maximum"] = bound(*range->max, type);
  return schema;
}

Json described(Json schema, const std::string& help, const Json& default_value) {
  // A null default means there is none, and no "default" key is written.
  if (!default_value.is_null()) schema["default"] = default_value;
  if (!help.empty()) schema["description"] = help;
  return schema;
}

bool is_property(const Option& o, const Selection& selection) {
  // Hidden options, special ones and destinations named in skip_options never become properties.
  return !o.is_hidden() && o.special_kind() == Option::Special::None && !selection.skip_options.count(o.dest_name());
}

Json option_schema(const Option& o) {
  // Flags carry no default in the schema.
  if (o.is_flag()) return described(Json{{"type", "boolean"}}, o.help_text(), nullptr);
  Json value = value_schema(o.value_type(), o.choice_list(), o.value_range());
  // A repeatable option takes an array of values; its default and help go on the array schema.
  if (o.is_repeatable()) value = Json{{"type", "array"}, {"items", value}};
  return described(value, o.help_text(), o.default_val());
}

bool is_list(const Positional& p) { return p.count() == Nargs::OneOrMore || p.count() == Nargs::ZeroOrMore; }

Json positional_schema(const Positional& p) {
  Json value = value_schema(p.value_type(), p.choice_list(), std::nullopt);
  if (is_list(p)) value = Json{{"type", "array"}, {"items", value}};
  // OneOrMore needs at least one item; ZeroOrMore also accepts an empty array.
  if (p.count() == Nargs::OneOrMore) value["minItems"] = 1;
  return described(value, p.help_text(), p.default_val());
}

bool positional_required(const Positional& p) {
  // Required only for counts that demand a value and have no default to fall back on.
  return (p.count() == Nargs::One || p.count() == Nargs::OneOrMore) && p.default_val().is_null();
}

// A destination declared again further down the path is the deeper
// level's: that is the one the parser writes last.
void add_property(Tool& tool, Property property) {
  // The earlier entry is removed and the new one appended, so a property's position follows its
  // deepest declaration.
  auto same = [&](const Property& p) { return p.name == property.name; };
  tool.properties.erase(std::remove_if(tool.properties.begin(), tool.properties.end(), same), tool.properties.end());
  tool.properties.push_back(std::move(property));
}

Json schema_of(const Tool& tool) {
  Json properties = Json::object(), required = Json::array();
  for (const auto& p : tool.properties) {
    properties[p.name] = p.option ? option_schema(*p.option) : positional_schema(*p.positional);
    if (p.option ? p.option->is_required() : positional_required(*p.positional)) required.push_back(p.name);
  }
  Json schema{{"type", "object"}, {"properties", properties}};
  if (!required.empty()) schema["required"] = required;
  // Unknown names are rejected by the schema as well as by command_line.
  schema["additionalProperties"] = false;
  return schema;
}

// path holds the parsers from the root to the current one and words the command names below the
// root; visit pushes and pops both together.
struct Walk {
  const Selection& selection;
  std::vector<Tool> tools;
  std::vector<const Parser*> path;
  std::vector<std::string> words;

  void leaf(const Parser& parser, const std::string& help) {
    Tool tool;
    tool.words = words;
    // Words are joined with "_": {"task", "wait"} gives "task_wait".
    for (const auto& w : words) tool.name += (tool.name.empty() ? "" : "_") + w;
    tool.description = help;
    for (size_t level = 0; level < path.size(); ++level)
      for (const auto& o : path[level]->options()) {
        if (!is_property(o, selection)) continue;
        // skip_root_option applies only to root-level options and is keyed by the top-level
        // command, words.front().
        if (level == 0 && selection.skip_root_option && selection.skip_root_option(words.front(), o.dest_name()))
          continue;
        add_property(tool, Property{o.dest_name(), level, &o, nullptr});
      }
    for (const auto& p : parser.positionals())
      add_property(tool, Property{p.dest_name(), path.size() - 1, nullptr, &p});
    tool.input_schema = schema_of(tool);
    tools.push_back(std::move(tool));
  }

  void visit(const Parser& parser, const std::string& help) {
    path.push_back(&parser);
    auto commands = parser.commands();
    // The root itself never becomes a tool, and a parser with subcommands is walked through rather
    // than made a tool.
    if (commands.empty() && !words.empty()) leaf(parser, help);
    for (const auto& [name, sub] : commands) {
      // skip_commands is checked only among the root's commands.
      if (words.empty() && selection.skip_commands.count(name)) continue;
      words.push_back(name);
      visit(*sub, parser.command_help(name));
      words.pop_back();
    }
    path.pop_back();
  }
};

std::string long_name(const Option& o) {
  for (const auto& n : o.names())
    if (n.rfind("--", 0) == 0) return n;
  // An option without a "--" name, such as one spelled only "-f", is written by its first name.
  return o.names().front();
}

[[noreturn]] void wrong_type(const std::string& name, const char* expected) {
  throw InvalidValue("参数 " + name + " 应为 " + expected);
}

std::string value_text(const Json& value, Type type, const std::string& name) {
  if (type == Type::String && value.is_string()) return value.get<std::string>();
  // dump writes the number as JSON text; a Float option also accepts a JSON integer.
  if (type == Type::Int && value.is_number_integer()) return value.dump();
  if (type == Type::Float && value.is_number()) return value.dump();
  wrong_type(name, type_name(type));
}

// "--name=value" keeps a value that starts with "-" a value.
void add_option(std::vector<std::string>& line, const Property& p, const Json& value) {
  const Option& o = *p.option;
  std::string flag = long_name(o);
  if (o.is_flag()) {
    if (!value.is_boolean()) wrong_type(p.name, "boolean");
    // A false flag is simply left off the line.
    if (value.get<bool>()) line.push_back(flag);
    return;
  }
  if (o.is_repeatable() && !value.is_array()) wrong_type(p.name, "array");
  // A single value is wrapped in a one-element array so one loop serves both forms; a repeatable
  // ["a", "b"] emits the flag once per item.
  for (const Json& item : o.is_repeatable() ? value : Json::array({value}))
    line.push_back(flag + "=" + value_text(item, o.value_type(), p.name));
}

void add_positional(std::vector<std::string>& line, const Property& p, const Json& value) {
  if (is_list(*p.positional) && !value.is_array()) wrong_type(p.name, "array");
  // A list positional takes an array and contributes one word per item.
  for (const Json& item : is_list(*p.positional) ? value : Json::array({value}))
    line.push_back(value_text(item, p.positional->value_type(), p.name));
}

}  // namespace

std::vector<Tool> from_tree(const Parser& root, const Selection& selection) {
  Walk walk{selection, {}, {}, {}};
  walk.visit(root, "");
  return std::move(walk.tools);
}

std::vector<std::string> command_line(const Tool& tool, const Json& arguments) {
  // Null stands for a call without arguments; any other non-object is refused.
  if (!arguments.is_null() && !arguments.is_object()) throw InvalidValue("参数应为 JSON 对象");
  if (arguments.is_object())
    for (const auto& [name, value] : arguments.items()) {
      bool known = std::any_of(tool.properties.begin(), tool.properties.end(),
                               [&](const Property& p) { return p.name == name; });
      if (!known) throw InvalidValue("未知参数: " + name);
    }
  std::vector<std::string> line, positionals;
  // Level 0 is the root; each deeper level is preceded by its command word, so options follow the
  // command that declares them. For task_wait: root options, "task", task options, "wait", wait
  // options, then the positionals.
  for (size_t level = 0; level <= tool.words.size(); ++level) {
    if (level > 0) line.push_back(tool.words[level - 1]);
    for (const auto& p : tool.properties) {
      const Json& value = json_text::member(arguments, p.name);
      // A property whose value is null is left off, as if not given.
      if (p.level != level || value.is_null()) continue;
      if (p.option) add_option(line, p, value);
      else add_positional(positionals, p, value);
    }
  }
  // "--" keeps positional values that begin with "-" from being read as options.
  if (!positionals.empty()) line.push_back("--");
  line.insert(line.end(), positionals.begin(), positionals.end());
  return line;
}

std::string with_property_names(const Tool& tool, std::string message) {
  auto replace_all = [&](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is never scanned again.
    for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
      message.replace(at, from.size(), to);
  };
  // The joined form first: its parts are spelled inside it.
  for (const auto& p : tool.properties)
    if (p.option) replace_all(p.option->joined_names(), p.name);
  // With each joined spelling already replaced, the long name is replaced where it stands alone.
  for (const auto& p : tool.properties)
    if (p.option) replace_all(long_name(*p.option), p.name);
  return message;
}

}  // namespace zivodozu::engine::tools
