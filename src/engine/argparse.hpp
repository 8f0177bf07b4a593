// A small command-line parser in the manner of Python's argparse: nested
// commands with per-level options, unambiguous long-option prefixes, typed
// values with choices, and usage errors that end the run with status 2.
// It knows nothing about the commands built on it.
#pragma once

#include "layers.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zivodozu::engine::argparse {

using Value = nlohmann::ordered_json;

enum class Type { String, Int, Float };
enum class Nargs { One, Optional, OneOrMore, ZeroOrMore };

// The numbers a numeric option accepts. A value outside is a usage error
// that names the range, so the range is said once, where the option is.
struct Range {
  std::optional<double> min, max;
  bool min_open = false;  // `min` itself is outside

  bool contains(double value) const;
  std::string text() const;  // "at least 1", "from 0 to 65535", ...
};

inline Range at_least(double min) { return {min, std::nullopt, false}; }
inline Range above(double min) { return {min, std::nullopt, true}; }
inline Range from_to(double min, double max) { return {min, max, false}; }
// (min, max]: ratios and shares, where nothing at all makes no sense.
inline Range above_up_to(double min, double max) { return {min, max, true}; }

class Option {
 public:
  explicit Option(std::vector<std::string> names);

  Option& help(std::string text) { m_help = std::move(text); return *this; }
  Option& dest(std::string name) { m_dest = std::move(name); return *this; }
  Option& metavar(std::string name) { m_metavar = std::move(name); return *this; }
  Option& type(Type t) { m_type = t; return *this; }
  Option& choices(std::vector<std::string> values) { m_choices = std::move(values); return *this; }
  Option& choices(std::span<const char* const> values) { return choices(std::vector<std::string>(values.begin(), values.end())); }
  Option& range(Range r) { m_range = r; return *this; }
  // The values come from a list the program prints on request (stored
  // names, say) rather than from the tree; completion asks for it by `source`.
  Option& values_from(std::string source) { m_values_from = std::move(source); return *this; }
  // Values completion offers while any other value stays allowed.
  Option& suggestions(std::vector<std::string> values) { m_suggestions = std::move(values); return *this; }
  Option& required(bool on = true) { m_required = on; return *this; }
  Option& default_value(Value v) { m_default = std::move(v); return *this; }
  // A flag: writes true when given, false (its default) otherwise.
  Option& flag() { m_flag = true; m_default = false; return *this; }
  // Every occurrence appends to a list.
  Option& repeatable() { m_repeat = true; return *this; }
  // The outermost level's option of the same destination, accepted here
  // too: a value given here lands among the outermost level's values, and
  // this level writes no default of its own.
  Option& of_outermost() { m_outermost = true; return *this; }
  bool is_of_outermost() const { return m_outermost; }
  // The value names a local file and may hold any bytes; other text values
  // are expected to be valid UTF-8.
  Option& path() { m_path = true; return *this; }
  // A path most likely to a file ending in one of `extensions` ("glb"):
  // completion offers those and folders first.
  Option& path(std::vector<std::string> extensions) { m_extensions = std::move(extensions); return path(); }
  // Given together with the option named `other`, a usage error.
  Option& excludes(std::string other) { m_excludes = std::move(other); return *this; }
  const std::string& excluded() const { return m_excludes; }
  // Left out of usage and help, and matched only by its full name.
  Option& hidden() { m_hidden = true; return *this; }

  const std::vector<std::string>& names() const { return m_names; }
  const std::string& dest_name() const { return m_dest; }
  const std::string& help_text() const { return m_help; }
  bool is_required() const { return m_required; }
  bool is_flag() const { return m_flag; }
  bool is_repeatable() const { return m_repeat; }
  bool is_path() const { return m_path; }
  const std::vector<std::string>& path_extensions() const { return m_extensions; }
  bool is_hidden() const { return m_hidden; }
  const Value& default_val() const { return m_default; }
  Type value_type() const { return m_type; }
  const std::vector<std::string>& choice_list() const { return m_choices; }
  const std::optional<Range>& value_range() const { return m_range; }
  const std::string& values_source() const { return m_values_from; }
  const std::vector<std::string>& suggestion_list() const { return m_suggestions; }
  std::string display_metavar() const;

  // Help and version end parsing as soon as they are seen.
  enum class Special { None, Help, Version };
  Option& special(Special kind) { m_special = kind; return *this; }
  Special special_kind() const { return m_special; }
  std::string joined_names() const;  // "-o/--output"

 private:
  std::vector<std::string> m_names;
  std::string m_dest, m_help, m_metavar;
  Type m_type = Type::String;
  std::vector<std::string> m_choices, m_suggestions, m_extensions;
  std::optional<Range> m_range;
  std::string m_values_from, m_excludes;
  bool m_required = false, m_flag = false, m_repeat = false, m_outermost = false, m_path = false,
       m_hidden = false;
  Special m_special = Special::None;
  Value m_default;
};

class Positional {
 public:
  explicit Positional(std::string dest) : m_dest(std::move(dest)) {}

  Positional& help(std::string text) { m_help = std::move(text); return *this; }
  Positional& metavar(std::string name) { m_metavar = std::move(name); return *this; }
  Positional& type(Type t) { m_type = t; return *this; }
  Positional& choices(std::vector<std::string> values) { m_choices = std::move(values); return *this; }
  Positional& nargs(Nargs n) { m_nargs = n; return *this; }
  Positional& default_value(Value v) { m_default = std::move(v); return *this; }
  Positional& path() { m_path = true; return *this; }
  Positional& path(std::vector<std::string> extensions) { m_extensions = std::move(extensions); return path(); }
  Positional& values_from(std::string source) { m_values_from = std::move(source); return *this; }

  const std::string& dest_name() const { return m_dest; }
  const std::string& help_text() const { return m_help; }
  std::string display_name() const { return m_metavar.empty() ? m_dest : m_metavar; }
  Nargs count() const { return m_nargs; }
  Type value_type() const { return m_type; }
  const std::vector<std::string>& choice_list() const { return m_choices; }
  const Value& default_val() const { return m_default; }
  bool is_path() const { return m_path; }
  const std::vector<std::string>& path_extensions() const { return m_extensions; }
  const std::string& values_source() const { return m_values_from; }

 private:
  std::string m_dest, m_help, m_metavar, m_values_from;
  Type m_type = Type::String;
  std::vector<std::string> m_choices, m_extensions;
  Nargs m_nargs = Nargs::One;
  bool m_path = false;
  Value m_default;
};

// The parsed values of each level the command line went through, the
// outermost first, each by destination: a level's values are its own, so a
// command's option may share a name with an outer level's. Plus the handler
// of the deepest level that declared one, and that level's values.
struct Result {
  std::vector<Value> levels;
  std::any handler;
  size_t handler_level = 0;
  const Value& outermost() const { return levels.front(); }
  const Value& handler_args() const { return levels.at(handler_level); }
  // Every text value given on the command line that is not marked as a
  // path, with the option's long name (or the positional's name), in order.
  // Callers that store or send such values check that they are text.
  std::vector<std::pair<std::string, std::string>> texts;
};

// Ends parsing: help or version text for standard output (status 0), or a
// usage error for standard error (status 2).
struct Exit {
  int status;
  std::string text;
};

class Parser {
 public:
  explicit Parser(std::string prog, std::string description = "", std::string epilog = "");

  Option& add_option(std::vector<std::string> names);
  Option& add_flag(std::vector<std::string> names) { return add_option(std::move(names)).flag(); }
  Positional& add_positional(std::string dest);
  void add_version(std::string text);  // -V/--version

  // Opens the level of commands below this parser.
  void add_command_slot(std::string dest, std::string metavar, bool required);
  Parser& add_command(const std::string& name, std::string help);
  // A command whose parser `build` declares only when the command is parsed
  // or the tree is walked: a run parses one command and need not build the
  // others.
  void add_command(const std::string& name, std::string help, std::function<void(Parser&)> build);
  // Runs `finish` on every command parser below this one: now on those
  // declared so far, and on each lazily declared one once it is built.
  void finish_commands(const std::function<void(Parser&)>& finish);
  void set_handler(std::any handler) { m_handler = std::move(handler); }

  bool has_option(const std::string& name) const;
  const std::string& prog() const { return m_prog; }
  // The commands of this level, each built; names alone build none.
  std::vector<std::pair<std::string, Parser*>> commands() const;
  size_t command_count() const { return m_commands.size(); }
  const std::string& command_name(size_t index) const { return m_commands.at(index).name; }
  // What a generator of help or completion needs to walk the tree.
  const std::deque<Option>& options() const { return m_options; }
  const std::deque<Positional>& positionals() const { return m_positionals; }
  const std::string& command_help(const std::string& name) const;  // empty for an unknown name

  Result parse(const std::vector<std::string>& argv) const;  // throws Exit
  std::string format_usage() const;
  std::string format_help() const;

 private:
  struct Command {
    std::string name, help;
    // Built on first use when declared with a builder; parsing and walking
    // are const, building is not what they change.
    mutable std::unique_ptr<Parser> parser;
    mutable std::function<void(Parser&)> build;
  };

  Parser& built(const Command& command) const;

  void parse_level(const std::vector<std::string>& argv, size_t start, Result& result) const;
  // An option of an outer level given after this level's command: the line
  // that says to move it, else empty. `at` indexes the option in `argv`.
  std::string misplaced_hint(const std::vector<std::string>& argv, size_t start, size_t at,
                             const std::string& name) const;
  // The long option `name` names exactly or by an unambiguous prefix, or
  // null; never a usage error.
  const Option* lookup_long(const std::string& name) const;
  // "--help" for "help", "--version" for "version": a word that means one
  // of this level's standard options.
  std::string standard_option_for(const std::string& word) const;
  const Option* find_long(const std::string& name) const;
  const Option* find_short(const std::string& name) const;
  [[noreturn]] void fail(const std::string& message) const;
  Value convert(const std::string& raw, Type type, const std::vector<std::string>& choices,
                const std::string& label) const;
  void check_range(const Value& value, const std::optional<Range>& range, const std::string& raw,
                   const std::string& label) const;
  // The usage error for an unknown name: the message, then the closest of
  // `known` (or `suggestion` when given), then `choices` and `hint`.
  [[noreturn]] void fail_unknown(const std::string& what, const std::string& message,
                                 const std::vector<std::string>& known, const std::string& suggestion = "",
                                 const std::string& choices = "", const std::string& hint = "") const;
  size_t help_width() const;

  std::string m_prog, m_description, m_epilog, m_version;
  std::deque<Option> m_options;
  std::deque<Positional> m_positionals;
  std::vector<Command> m_commands;
  bool m_has_slot = false, m_slot_required = false;
  std::string m_slot_dest, m_slot_metavar;
  std::any m_handler;
  const Parser* m_outer = nullptr;  // the level whose command this one is
  std::shared_ptr<const std::function<void(Parser&)>> m_finish;
};

// Display width of UTF-8 text in terminal columns (East Asian wide = 2).
size_t display_width(const std::string& text);

// The width help and usage are wrapped to: $COLUMNS, else the terminal's
// width on standard output or standard error, less a margin of 2; 80 when
// neither says.
size_t wrap_width();

// The name in `known` closest to `given` when it is close enough to be a
// likely typo; empty otherwise.
std::string closest_name(const std::string& given, const std::vector<std::string>& known);

}  // namespace zivodozu::engine::argparse
