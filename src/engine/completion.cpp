/*
 * Builds a bash or zsh completion script from a parser tree. Tables::walk recurses through the
 * parser and every command below it, appending one shell case per level to `levels` and one per
 * option or positional whose value is a file, a fixed list or a program-listed source to `values`.
 * script then joins a header, the shared shell functions in COMMON and those of the chosen shell,
 * and fills the placeholders in. When the script runs, the shell walks the words before the cursor
 * to find the level and any option awaiting a value, then looks both up in those cases.
 */
#include "engine/completion.hpp"

#include "base/failure.hpp"

#include <cctype>


namespace zivodozu::engine::completion {
namespace {

using argparse::Nargs;
using argparse::Option;
using argparse::Parser;

// A word in single quotes, for either shell.
std::string quoted(const std::string& text) {
  // Single quotes cannot be escaped inside single quotes, so each one closes the word, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'. Newlines, returns and tabs turn into
  // spaces, so a help text written over several lines stays on one line of the script.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else if (c == '\n' || c == '\r' || c == '\t') out += ' ';
    else out += c;
  }
  return out + "'";
}

// A shell array literal. The separator is added only once something follows the opening
// parenthesis, so {"a", "b"} gives ('a' 'b') and an empty list gives ().
std::string array(const std::vector<std::string>& words) {
  std::string out = "(";
  for (const auto& w : words) out += (out.size() > 1 ? " " : "") + quoted(w);
  return out + ")";
}

// Flags and the help and version options end or finish without reading the next word, so only the
// other options can leave a value pending in the shell walk.
bool takes_value(const Option& o) { return !o.is_flag() && o.special_kind() == Option::Special::None; }

// The data functions: one case per level for what may follow there, one
// case per option or positional whose value is a file or one of a list.
struct Tables {
  std::string levels, values;

  // Entries with nothing to offer write no case, so the shell's defaults (no path, no choices)
  // apply. A path wins over a source, and a source over choices. For level "mesh", keys {-o,
  // --output} and a path with extensions {glb, gltf}, the case pattern is
  // 'mesh|-o'|'mesh|--output' and it sets @P@_path=1 @P@_ext='glb|gltf'.
  void add_value(const std::string& level, const std::vector<std::string>& keys, bool path,
                 const std::vector<std::string>& extensions, const std::vector<std::string>& choices,
                 const std::string& source = "") {
    if (!path && choices.empty() && source.empty()) return;
    std::string patterns;
    for (const auto& k : keys) patterns += (patterns.empty() ? "  " : "|") + quoted(level + "|" + k);
    values += patterns + ")\n";
    std::string joined;
    // The alternatives are joined by "|" because both shells put them inside a group: zsh as the
    // glob *.(glb|gltf), bash as the extglob @(glb|gltf).
    for (const auto& e : extensions) joined += (joined.empty() ? "" : "|") + e;
    const std::string& alternatives = joined;
    if (path && !alternatives.empty()) values += "    @P@_path=1 @P@_ext=" + quoted(alternatives) + "\n";
    else if (path) values += "    @P@_path=1\n";
    else if (!source.empty()) values += "    @P@_source=" + quoted(source) + "\n";
    else values += "    @P@_choices=" + array(choices) + "\n";
    values += "    ;;\n";
  }

  // Hidden options are left out entirely, value cases included. Each name is listed as
  // "name:help", the form zsh's _describe reads; bash strips everything from the colon on.
  void walk(const Parser& parser, const std::string& level) {
    std::vector<std::string> commands, options, valued;
    // commands() builds every lazily declared command, so generating a script builds the whole
    // tree.
    for (const auto& [name, sub] : parser.commands()) commands.push_back(name + ":" + parser.command_help(name));
    for (const auto& o : parser.options()) {
      if (o.is_hidden()) continue;
      for (const auto& n : o.names()) options.push_back(n + ":" + o.help_text());
      if (!takes_value(o)) continue;
      valued.insert(valued.end(), o.names().begin(), o.names().end());
      // Choices take precedence over suggestions; the script offers either one the same way.
      add_value(level, o.names(), o.is_path(), o.path_extensions(),
                o.choice_list().empty() ? o.suggestion_list() : o.choice_list(), o.values_source());
    }
    const auto& positionals = parser.positionals();
    // Positionals are keyed "#0", "#1", ... by their index, the same key @P@_positional passes to
    // @P@_value.
    for (size_t k = 0; k < positionals.size(); ++k)
      add_value(level, {"#" + std::to_string(k)}, positionals[k].is_path(), positionals[k].path_extensions(),
                positionals[k].choice_list(), positionals[k].values_source());
    // Only a last positional that takes several values repeats; past the positional count the
    // shell then keeps offering that one's values.
    bool repeat = !positionals.empty() && (positionals.back().count() == Nargs::OneOrMore ||
                                           positionals.back().count() == Nargs::ZeroOrMore);

    // A level is its command words joined by blanks. The root is the empty string, which @P@_walk
    // selects with @P@_level ''.
    levels += "  " + quoted(level) + ")\n";
    if (!commands.empty()) levels += "    @P@_commands=" + array(commands) + "\n";
    levels += "    @P@_options=" + array(options) + "\n";
    if (!valued.empty()) levels += "    @P@_valued=" + array(valued) + "\n";
    if (!positionals.empty()) levels += "    @P@_positionals=" + std::to_string(positionals.size()) + "\n";
    if (repeat) levels += "    @P@_repeat=1\n";
    levels += "    ;;\n";

    // Each child's level extends this one by its name, so "a" becomes "a b", matching the
    // blank-joined words @P@_walk collects.
    for (const auto& [name, sub] : parser.commands()) walk(*sub, level.empty() ? name : level + " " + name);
  }
};

// Shared by both shells: the tables, and the walk over the words before the
// cursor that finds the level, the positionals seen there and an option
// whose value is being typed.
constexpr const char* COMMON = R"SH(
# What may follow at level $1 of the command tree (command words joined by
# blanks): commands and options as "name:help", the options that take a
# value, and how many positionals there are (the last repeating when
# @P@_repeat is 1).
@P@_level() {
  @P@_commands=()
  @P@_options=()
  @P@_valued=()
  @P@_positionals=0
  @P@_repeat=0
  case $1 in
@LEVELS@  esac
}

# What the value of option $2, or of positional "#n", at level $1 may be: a
# file name (@P@_path=1; those ending in one of the @P@_ext alternatives
# first), one of @P@_choices, or one of the values the program itself lists
# for @P@_source.
@P@_value() {
  @P@_path=0
  @P@_ext=
  @P@_source=
  @P@_choices=()
  case "$1|$2" in
@VALUES@  esac
}

@P@_is_command() {
  local name
  for name in "${@P@_commands[@]%%:*}"; do
    [[ $name == "$1" ]] && return 0
  done
  return 1
}

# True when $1 names (in full, or a long option by an unambiguous prefix) an
# option of the level that takes a value; @P@_match is then its full name.
@P@_takes_value() {
  @P@_match=
  local name
  for name in "${@P@_options[@]%%:*}"; do
    if [[ $name == "$1" ]]; then
      @P@_match=$name
      break
    fi
  done
  if [[ -z $@P@_match && $1 == --?* ]]; then
    for name in "${@P@_options[@]%%:*}"; do
      if [[ $name == "$1"* ]]; then
        [[ -n $@P@_match ]] && return 1
        @P@_match=$name
      fi
    done
  fi
  [[ -n $@P@_match ]] || return 1
  for name in "${@P@_valued[@]}"; do
    [[ $name == "$@P@_match" ]] && return 0
  done
  return 1
}

# Walks the words before the cursor (the arguments).
@P@_walk() {
  @P@_at=
  @P@_npos=0
  @P@_pending=
  @P@_ended=0
  @P@_level ''
  local word
  while (( $# )); do
    word=$1
    shift
    if (( ! @P@_ended )) && [[ $word == -?* ]]; then
      if [[ $word == -- ]]; then
        @P@_ended=1
      elif [[ $word != *=* ]] && @P@_takes_value "$word"; then
        # bash hands "--option=value" over as three words.
        if (( $# )) && [[ $1 == = ]]; then shift; fi
        if (( ! $# )); then
          @P@_pending=$@P@_match
          return
        fi
        shift
      fi
    elif @P@_is_command "$word"; then
      @P@_at=${@P@_at:+$@P@_at }$word
      @P@_npos=0
      @P@_level "$@P@_at"
    else
      @P@_npos=$(( @P@_npos + 1 ))
    fi
  done
}

# The index of the positional under the cursor in @P@_k; false when the
# level has none left.
@P@_positional() {
  (( @P@_positionals )) || return 1
  @P@_k=$@P@_npos
  if (( @P@_k >= @P@_positionals )); then
    (( @P@_repeat )) || return 1
    @P@_k=$(( @P@_positionals - 1 ))
  fi
}
)SH";

// Bash filters candidates itself: names by prefix, values ignoring case. Files come from _filedir
// when a bash-completion helper of that name is defined, otherwise from compgen with an extglob
// filter. Only when a filtered search finds nothing does it offer every file.
constexpr const char* BASH = R"SH(
@P@_offer() {
  local word
  for word in "$@"; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
}

# Values are matched ignoring case ("s" finds "S2.0"), as the program reads them.
@P@_offer_values() {
  local word
  for word in "$@"; do
    [[ ${word,,} == "${cur,,}"* ]] && COMPREPLY+=("$word")
  done
}

# Files whose names end in one of the @P@_ext alternatives, and folders;
# every file when there are none such.
@P@_files() {
  if declare -F _filedir >/dev/null; then
    [[ -n $@P@_ext ]] && _filedir "$@P@_ext"
    (( ${#COMPREPLY[@]} )) || _filedir
    return
  fi
  compopt -o filenames 2>/dev/null
  if [[ -n $@P@_ext ]]; then
    mapfile -t COMPREPLY < <(shopt -s extglob; compgen -d -- "$cur"; compgen -f -X "!*.@($@P@_ext)" -- "$cur")
  fi
  (( ${#COMPREPLY[@]} )) || mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

@P@() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  @P@_walk "${COMP_WORDS[@]:1:COMP_CWORD-1}"
  # Right after "--option=" the current word is the "=" itself.
  [[ $cur == = ]] && cur=
  if [[ -n $@P@_pending ]]; then
    @P@_value "$@P@_at" "$@P@_pending"
  elif (( ! @P@_ended )) && [[ $cur == -* ]]; then
    @P@_offer "${@P@_options[@]%%:*}"
    return
  elif (( ${#@P@_commands[@]} )); then
    @P@_offer "${@P@_commands[@]%%:*}"
    return
  elif @P@_positional; then
    @P@_value "$@P@_at" "#$@P@_k"
  else
    @P@_offer "${@P@_options[@]%%:*}"
    return
  fi
  if [[ -n $@P@_source ]]; then
    mapfile -t @P@_choices < <(command "${COMP_WORDS[0]}" @VALUES_OPTION@ "$@P@_source" 2>/dev/null)
  fi
  if (( @P@_path )); then
    @P@_files
  else
    @P@_offer_values "${@P@_choices[@]}"
  fi
}

complete -F @P@ @PROGRAMS@
)SH";

// Zsh gets the "name:help" pairs shown with descriptions through _describe, and it splits
// "--option=value" inside the current word with compset instead of relying on separate words.
constexpr const char* ZSH = R"SH(
@P@() {
  local cur=${words[CURRENT]}
  @P@_walk "${(@)words[2,CURRENT-1]}"
  if [[ -z $@P@_pending && $@P@_ended == 0 && $cur == --*=* ]] && @P@_takes_value "${cur%%=*}"; then
    compset -P '*='
    @P@_pending=$@P@_match
  fi
  if [[ -n $@P@_pending ]]; then
    @P@_value "$@P@_at" "$@P@_pending"
  elif (( ! @P@_ended )) && [[ $cur == -* ]]; then
    _describe -t options option @P@_options
    return
  elif (( ${#@P@_commands} )); then
    _describe -t commands command @P@_commands
    return
  elif @P@_positional; then
    @P@_value "$@P@_at" "#$@P@_k"
  else
    _describe -t options option @P@_options
    return
  fi
  if [[ -n $@P@_source ]]; then
    @P@_choices=(${(f)"$(command "${words[1]}" @VALUES_OPTION@ "$@P@_source" 2>/dev/null)"})
  fi
  if (( @P@_path )) && [[ -n $@P@_ext ]]; then
    _files -g "*.($@P@_ext)"
  elif (( @P@_path )); then
    _files
  elif (( ${#@P@_choices} )); then
    compadd -M 'm:{a-zA-Z}={A-Za-z}' -- "${@P@_choices[@]}"
  fi
}

# Autoloaded from $fpath the file is the body of @P@; sourced, it registers.
if [[ $funcstack[1] == @P@ ]]; then
  @P@ "$@"
else
  compdef @P@ @PROGRAMS@
fi
)SH";

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// The shells script accepts, held in a function-local static so it is built once, on first call.
const std::vector<std::string>& SHELLS() {
  static const std::vector<std::string> shells = {"bash", "zsh"};
  return shells;
}

// Throws InvalidValue when no program name is given or the shell is neither bash nor zsh. Every
// name in `programs` is registered; the first one supplies the function prefix and is the one
// named in the header.
std::string script(const std::string& shell, const Parser& parser, const std::vector<std::string>& programs) {
  if (programs.empty()) throw InvalidValue("completion needs a program name");
  if (shell != "bash" && shell != "zsh") throw InvalidValue("no completion for shell: " + shell);
  Tables tables;
  tables.walk(parser, "");

  std::string names;
  for (const auto& p : programs) names += (names.empty() ? "" : " ") + p;
  // Shell function names are built from this, so every character other than a letter or digit
  // becomes '_': "my-tool" gives "_my_tool", and the functions become _my_tool_walk and so on.
  std::string prefix = "_";
  for (char c : programs.front()) prefix += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';

  // A zsh completion file loaded from $fpath is recognised by a #compdef first line, so it must
  // come before the comment lines.
  std::string head = shell == "zsh" ? "#compdef " + names + "\n" : "";
  head += "# " + shell + " completion for " + names + ", generated from the program's own command tree by\n# `" +
          programs.front() + " --completion " + shell + "`; regenerate it after an update.\n";
  std::string text = head + COMMON + (shell == "zsh" ? ZSH : BASH);
  text = replace_all(text, "@LEVELS@", tables.levels);
  text = replace_all(text, "@VALUES@", tables.values);
  text = replace_all(text, "@PROGRAMS@", names);
  text = replace_all(text, "@VALUES_OPTION@", VALUES_OPTION);
  // @P@ is replaced last because the inserted tables contain @P@ too; replacing it earlier would
  // leave their variable names unfilled.
  return replace_all(text, "@P@", prefix);
}

}  // namespace zivodozu::engine::completion
