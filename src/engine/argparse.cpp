#include "engine/argparse.hpp"

#include "base/text.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zivodozu::engine::argparse {
namespace {

constexpr size_t DEFAULT_WIDTH = 80;
constexpr size_t MIN_WIDTH = 40;  // narrower than this, wrapping helps nobody
constexpr size_t HELP_COLUMN = 24;

// "-5", "-0.5", "-.5": values, not options.
bool looks_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 1;
  while (i < s.size() && digit(s[i])) ++i;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  size_t fraction = ++i;
  while (i < s.size() && digit(s[i])) ++i;
  return i == s.size() && i > fraction;
}

// An argument that names an option (as opposed to a value or positional).
bool looks_like_option(const std::string& s) {
  return s.size() > 1 && s[0] == '-' && !looks_negative_number(s);
}

std::string to_upper_dest(std::string s) {
  for (auto& c : s) c = static_cast<char>(c == '-' ? '_' : std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "'" : ", '") + item + "'";
  return out;
}

bool parse_int(const std::string& raw, Value& out) {
  std::string s = text::trim(raw);
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size() || !std::all_of(s.begin() + static_cast<long>(i), s.end(), ::isdigit)) return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = v;
  return true;
}

bool parse_float(const std::string& raw, Value& out) {
  std::string s = text::trim(raw);
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // strtod takes hexadecimal forms; plain decimal text only.
  if (s.find_first_of("xX") != std::string::npos) return false;
  out = v;
  return true;
}

size_t code_point_width(unsigned cp) {
  bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) ||
              (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
              (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
              (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1faff) ||
              (cp >= 0x20000 && cp <= 0x3fffd);
  return wide ? 2 : 1;
}

// Splits UTF-8 text into characters (byte ranges) with their widths.
std::vector<std::pair<std::string, size_t>> characters(const std::string& text) {
  std::vector<std::pair<std::string, size_t>> chars;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    len = std::min(len, text.size() - i);
    unsigned cp = len == 1 ? b : b & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    chars.emplace_back(text.substr(i, len), code_point_width(cp));
    i += len;
  }
  return chars;
}

// Punctuation that may not start a line, and that may not end one.
bool closes(const std::string& ch) {
  static const std::string_view CLOSING[] = {"、", "。", "，", "．", "；", "：", "！", "？", "）", "」", "』",
                                             "】", "》", "〉", "”", "’", "…", ")", "]", "}", ",", ".",
                                             ";", ":", "!", "?", "%", "％"};
  return std::find(std::begin(CLOSING), std::end(CLOSING), ch) != std::end(CLOSING);
}

bool opens(const std::string& ch) {
  static const std::string_view OPENING[] = {"（", "「", "『", "【", "《", "〈", "“", "‘", "(", "[", "{"};
  return std::find(std::begin(OPENING), std::end(OPENING), ch) != std::end(OPENING);
}

// Greedy wrap by display width. Lines break at blanks and between wide
// (CJK) characters, never inside a word of narrow characters, before
// closing punctuation or after opening punctuation; a piece wider than the
// line stands alone, overlong.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string line, piece;
  size_t line_w = 0, piece_w = 0;
  bool blank_before = false;
  auto place = [&] {
    if (piece.empty()) return;
    size_t gap = blank_before && !line.empty() ? 1 : 0;
    if (!line.empty() && line_w + gap + piece_w > width) {
      lines.push_back(line);
      line.clear();
      line_w = gap = 0;
    }
    line += std::string(gap, ' ') + piece;
    line_w += gap + piece_w;
    piece.clear();
    piece_w = 0;
    blank_before = false;
  };
  std::string previous;
  size_t previous_w = 0;
  for (auto& [ch, w] : characters(text)) {
    if (ch == " ") {
      place();
      blank_before = true;
      previous.clear();
      continue;
    }
    bool breakable = !piece.empty() && (w == 2 || previous_w == 2) && !closes(ch) && !opens(previous);
    if (breakable) place();
    piece += ch;
    piece_w += w;
    previous = ch;
    previous_w = w;
  }
  place();
  if (!line.empty()) lines.push_back(line);
  return lines;
}

void append_item(std::string& out, const std::string& invocation, const std::string& help, size_t width) {
  std::string head = "  " + invocation;
  size_t head_w = display_width(head);
  auto lines = wrap(help, width - HELP_COLUMN);
  if (lines.empty()) {
    out += head + "\n";
    return;
  }
  if (head_w + 2 <= HELP_COLUMN) {
    out += head + std::string(HELP_COLUMN - head_w, ' ') + lines[0] + "\n";
  } else {
    out += head + "\n" + std::string(HELP_COLUMN, ' ') + lines[0] + "\n";
  }
  for (size_t i = 1; i < lines.size(); ++i) out += std::string(HELP_COLUMN, ' ') + lines[i] + "\n";
}

// Usage parts joined into lines of at most `width` columns, each line after
// the first indented by `indent` columns; the first starts at `first_used`.
std::vector<std::string> fill_parts(const std::vector<std::string>& parts, size_t indent, size_t first_used,
                                    size_t width, bool first_line) {
  std::vector<std::string> lines;
  std::string line;
  size_t used = first_line ? first_used : indent;
  for (const auto& part : parts) {
    size_t w = display_width(part);
    bool starts_line = line.empty();
    if (!starts_line && used + 1 + w > width) {
      lines.push_back(line);
      line.clear();
      used = indent;
      starts_line = true;
    }
    line += (starts_line ? "" : " ") + part;
    used += (starts_line ? 0 : 1) + w;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string number_text(double v) {
  char buf[32];
  if (std::abs(v) < 1e15 && v == std::floor(v)) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  else std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Edits (insert, delete, change, swap two neighbours) from one name to the other.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

bool Range::contains(double value) const {
  // Written so that NaN is outside every range.
  if (min && !(min_open ? value > *min : value >= *min)) return false;
  if (max && !(value <= *max)) return false;
  return true;
}

std::string Range::text() const {
  std::string low = min ? number_text(*min) : "", high = max ? number_text(*max) : "";
  if (min && max) return min_open ? "greater than " + low + " and at most " + high : "from " + low + " to " + high;
  if (min) return (min_open ? "greater than " : "at least ") + low;
  if (max) return "at most " + high;
  return "any number";
}

size_t wrap_width() {
  size_t columns = 0;
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) columns = static_cast<size_t>(v);
  }
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (columns != 0) break;
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  }
  if (columns == 0) return DEFAULT_WIDTH;
  return std::max(MIN_WIDTH, columns > 2 ? columns - 2 : columns);
}

std::string closest_name(const std::string& given, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = 0;
  for (const auto& name : known) {
    size_t d = edit_distance(given, name);
    if (best.empty() || d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  size_t length = given.size();
  size_t allowed = length <= 4 ? 1 : length <= 8 ? 2 : 3;
  return !best.empty() && best_distance <= allowed ? best : "";
}

size_t display_width(const std::string& text) {
  size_t w = 0;
  for (auto& c : characters(text)) w += c.second;
  return w;
}

Option::Option(std::vector<std::string> names) : m_names(std::move(names)) {
  for (const auto& n : m_names)
    if (n.rfind("--", 0) == 0) {
      m_dest = n.substr(2);
      break;
    }
  if (m_dest.empty() && !m_names.empty()) m_dest = m_names.front().substr(1);
  std::replace(m_dest.begin(), m_dest.end(), '-', '_');
}

std::string Option::display_metavar() const {
  if (!m_metavar.empty()) return m_metavar;
  if (!m_choices.empty()) {
    std::string s = "{";
    for (size_t i = 0; i < m_choices.size(); ++i) s += (i ? "," : "") + m_choices[i];
    return s + "}";
  }
  return to_upper_dest(m_dest);
}

std::string Option::joined_names() const {
  std::string s;
  for (const auto& n : m_names) s += (s.empty() ? "" : "/") + n;
  return s;
}

Parser::Parser(std::string prog, std::string description, std::string epilog)
    : m_prog(std::move(prog)), m_description(std::move(description)), m_epilog(std::move(epilog)) {
  add_option({"-h", "--help"}).help("显示本帮助并退出").special(Option::Special::Help);
}

Option& Parser::add_option(std::vector<std::string> names) { return m_options.emplace_back(std::move(names)); }

Positional& Parser::add_positional(std::string dest) { return m_positionals.emplace_back(std::move(dest)); }

void Parser::add_version(std::string text) {
  m_version = std::move(text);
  add_option({"-V", "--version"}).help("显示版本号并退出").special(Option::Special::Version);
}

void Parser::add_command_slot(std::string dest, std::string metavar, bool required) {
  m_has_slot = true;
  m_slot_dest = std::move(dest);
  m_slot_metavar = std::move(metavar);
  m_slot_required = required;
}

Parser& Parser::add_command(const std::string& name, std::string help) {
  auto& c = m_commands.emplace_back(Command{name, std::move(help), std::make_unique<Parser>(m_prog + " " + name), {}});
  c.parser->m_outer = this;
  return *c.parser;
}

void Parser::add_command(const std::string& name, std::string help, std::function<void(Parser&)> build) {
  m_commands.push_back(Command{name, std::move(help), nullptr, std::move(build)});
}

void Parser::finish_commands(const std::function<void(Parser&)>& finish) {
  m_finish = std::make_shared<const std::function<void(Parser&)>>(finish);
  for (const auto& c : m_commands) {
    if (!c.parser) continue;
    finish(*c.parser);
    c.parser->finish_commands(finish);
  }
}

Parser& Parser::built(const Command& command) const {
  if (!command.parser) {
    command.parser = std::make_unique<Parser>(m_prog + " " + command.name);
    command.parser->m_outer = this;
    std::exchange(command.build, nullptr)(*command.parser);
    if (m_finish) {
      (*m_finish)(*command.parser);
      command.parser->finish_commands(*m_finish);
    }
  }
  return *command.parser;
}

bool Parser::has_option(const std::string& name) const {
  for (const auto& o : m_options)
    if (std::find(o.names().begin(), o.names().end(), name) != o.names().end()) return true;
  return false;
}

const std::string& Parser::command_help(const std::string& name) const {
  static const std::string none;
  for (const auto& c : m_commands)
    if (c.name == name) return c.help;
  return none;
}

std::vector<std::pair<std::string, Parser*>> Parser::commands() const {
  std::vector<std::pair<std::string, Parser*>> out;
  for (const auto& c : m_commands) out.emplace_back(c.name, &built(c));
  return out;
}

const Option* Parser::find_long(const std::string& name) const {
  std::vector<const Option*> matches;
  std::vector<std::string> matched_names;
  for (const auto& o : m_options)
    for (const auto& n : o.names()) {
      if (n.rfind("--", 0) != 0) continue;
      if (n == name) return &o;
      if (!o.is_hidden() && n.rfind(name, 0) == 0) {
        matches.push_back(&o);
        matched_names.push_back(n);
      }
    }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    std::string list;
    for (const auto& n : matched_names) list += (list.empty() ? "" : ", ") + n;
    fail("ambiguous option: " + name + " could match " + list);
  }
  return nullptr;
}

const Option* Parser::find_short(const std::string& name) const {
  for (const auto& o : m_options)
    for (const auto& n : o.names())
      if (n.rfind("--", 0) != 0 && n == name) return &o;
  return nullptr;
}

void Parser::fail(const std::string& message) const {
  throw Exit{2, format_usage() + m_prog + ": error: " + message + "\n"};
}

// The suggestion comes right after the error: a long list of choices
// would push it out of sight.
void Parser::fail_unknown(const std::string& what, const std::string& message,
                          const std::vector<std::string>& known, const std::string& suggestion,
                          const std::string& choices, const std::string& hint) const {
  std::string closest = suggestion.empty() ? closest_name(what, known) : suggestion;
  std::string text = message;
  if (!closest.empty()) text += "\ndid you mean '" + closest + "'?";
  if (!choices.empty()) text += "\n" + choices;
  if (!hint.empty()) text += "\n" + hint;
  fail(text);
}

const Option* Parser::lookup_long(const std::string& name) const {
  const Option* found = nullptr;
  for (const auto& o : m_options) {
    if (o.is_hidden()) continue;
    for (const auto& n : o.names()) {
      if (n.rfind("--", 0) != 0) continue;
      if (n == name) return &o;
      if (n.rfind(name, 0) == 0) {
        if (found && found != &o) return nullptr;
        found = &o;
      }
    }
  }
  return found;
}

std::string Parser::standard_option_for(const std::string& word) const {
  for (const auto& o : m_options)
    if (o.special_kind() != Option::Special::None)
      for (const auto& n : o.names())
        if (n == "--" + word) return n;
  return "";
}

namespace {

std::string shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n'\"\\$`!*?;&|<>()[]{}#~") == std::string::npos) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string Parser::misplaced_hint(const std::vector<std::string>& argv, size_t start, size_t at,
                                   const std::string& name) const {
  if (name.rfind("--", 0) != 0) return "";
  for (const Parser* outer = m_outer; outer; outer = outer->m_outer) {
    const Option* o = outer->lookup_long(name);
    if (!o) continue;
    // The option (with its value) moves before the command words.
    std::string moved = argv[at];
    size_t taken = 1;
    bool takes_value = !o->is_flag() && o->special_kind() == Option::Special::None;
    if (takes_value && argv[at].find('=') == std::string::npos && at + 1 < argv.size()) {
      moved += " " + shell_word(argv[at + 1]);
      taken = 2;
    }
    std::string words = m_prog.substr(std::min(outer->m_prog.size(), m_prog.size()));
    bool more = argv.size() - start > taken;
    return "💡 " + name.substr(0, name.find('=')) + " 要写在命令" + words + " 之前：" + outer->m_prog + " " + moved +
           words + (more ? " …" : "");
  }
  return "";
}

void Parser::check_range(const Value& value, const std::optional<Range>& range, const std::string& raw,
                         const std::string& label) const {
  if (!range || !value.is_number() || range->contains(value.get<double>())) return;
  fail("argument " + label + ": invalid value: '" + raw + "' (must be " + range->text() + ")");
}

size_t Parser::help_width() const { return std::max(wrap_width(), HELP_COLUMN + 20); }

Value Parser::convert(const std::string& raw, Type type, const std::vector<std::string>& choices,
                      const std::string& label) const {
  Value v = raw;
  if (type == Type::Int && !parse_int(raw, v)) fail("argument " + label + ": invalid int value: '" + raw + "'");
  if (type == Type::Float && !parse_float(raw, v)) fail("argument " + label + ": invalid float value: '" + raw + "'");
  if (!choices.empty()) {
    bool ok = std::any_of(choices.begin(), choices.end(), [&](const std::string& c) {
      if (type == Type::String) return c == raw;
      Value cv;
      return (type == Type::Int ? parse_int(c, cv) : parse_float(c, cv)) && cv == v;
    });
    if (!ok) fail("argument " + label + ": invalid choice: '" + raw + "' (choose from " + quoted_list(choices) + ")");
  }
  return v;
}

Result Parser::parse(const std::vector<std::string>& argv) const {
  Result result;
  parse_level(argv, 0, result);
  return result;
}

void Parser::parse_level(const std::vector<std::string>& argv, size_t start, Result& result) const {
  Value local = Value::object();
  for (const auto& o : m_options)
    if (o.special_kind() == Option::Special::None && !o.is_of_outermost()) local[o.dest_name()] = o.default_val();
  for (const auto& p : m_positionals)
    local[p.dest_name()] = p.count() == Nargs::ZeroOrMore && p.default_val().is_null() ? Value::array() : p.default_val();
  if (m_handler.has_value()) {
    result.handler = m_handler;
    result.handler_level = result.levels.size();
  }

  std::vector<const Option*> seen;
  size_t next_positional = 0;
  bool only_positionals = false;
  const Command* chosen = nullptr;
  size_t i = start;

  auto store = [&](const Option& o, Value v) {
    Value& values = o.is_of_outermost() && !result.levels.empty() ? result.levels.front() : local;
    if (o.is_repeatable()) {
      Value& slot = values[o.dest_name()];
      if (!slot.is_array()) slot = Value::array();
      slot.push_back(std::move(v));
    } else {
      values[o.dest_name()] = std::move(v);
    }
    seen.push_back(&o);
  };

  while (i < argv.size()) {
    const std::string& arg = argv[i];
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      ++i;
      continue;
    }
    if (!only_positionals && looks_like_option(arg)) {
      std::string name = arg, inline_value;
      bool has_inline = false;
      const Option* opt = nullptr;
      if (arg.rfind("--", 0) == 0) {
        auto eq = arg.find('=');
        if (eq != std::string::npos) {
          name = arg.substr(0, eq);
          inline_value = arg.substr(eq + 1);
          has_inline = true;
        }
        opt = find_long(name);
      } else {
        opt = find_short(arg.substr(0, 2));
        // Short flags combine: "-wo out.glb" is "-w -o out.glb". While the
        // option so far is a flag, the next letter names another short
        // option; the first one that takes a value takes the rest.
        size_t pos = 2;
        while (opt && opt->is_flag() && pos < arg.size()) {
          const Option* next = find_short(std::string("-") + arg[pos]);
          if (!next) break;
          store(*opt, true);
          opt = next;
          ++pos;
        }
        if (opt && pos < arg.size()) {
          inline_value = arg.substr(pos);
          has_inline = true;
        }
      }
      if (!opt) {
        // Long names only: any one letter is close to any other, except
        // the same letter in the other case ("-v" for "-V").
        std::vector<std::string> known;
        std::string other_case;
        for (const auto& o : m_options)
          if (!o.is_hidden())
            for (const auto& n : o.names()) {
              if (name.rfind("--", 0) == 0 && n.rfind("--", 0) == 0) known.push_back(n);
              if (name.size() == 2 && n.size() == 2 && n != name && std::tolower(n[1]) == std::tolower(name[1]))
                other_case = n;
            }
        fail_unknown(name, "unrecognized arguments: " + arg, known, other_case, "",
                     misplaced_hint(argv, start, i, name));
      }
      ++i;
      if (opt->special_kind() == Option::Special::Help) throw Exit{0, format_help()};
      if (opt->special_kind() == Option::Special::Version) throw Exit{0, m_version + "\n"};
      std::string label = opt->joined_names();
      if (opt->is_flag()) {
        if (has_inline) fail("argument " + label + ": ignored explicit argument '" + inline_value + "'");
        store(*opt, true);
        continue;
      }
      if (!has_inline) {
        if (i >= argv.size() || looks_like_option(argv[i])) fail("argument " + label + ": expected one argument");
        inline_value = argv[i++];
      }
      Value value = convert(inline_value, opt->value_type(), opt->choice_list(), label);
      check_range(value, opt->value_range(), inline_value, label);
      store(*opt, std::move(value));
      if (opt->value_type() == Type::String && !opt->is_path()) result.texts.emplace_back(opt->names().back(), inline_value);
      continue;
    }

    // A positional argument, or the name of a command.
    if (next_positional < m_positionals.size()) {
      const Positional& p = m_positionals[next_positional++];
      const std::string label = p.display_name();
      auto note_text = [&](const std::string& value) {
        if (p.value_type() == Type::String && !p.is_path()) result.texts.emplace_back(label, value);
      };
      if (p.count() == Nargs::One || p.count() == Nargs::Optional) {
        local[p.dest_name()] = convert(arg, p.value_type(), p.choice_list(), label);
        note_text(arg);
        ++i;
      } else {
        Value list = Value::array();
        while (i < argv.size() && (only_positionals || !looks_like_option(argv[i]))) {
          list.push_back(convert(argv[i], p.value_type(), p.choice_list(), label));
          note_text(argv[i++]);
        }
        local[p.dest_name()] = std::move(list);
      }
      continue;
    }
    if (m_has_slot) {
      auto it = std::find_if(m_commands.begin(), m_commands.end(), [&](const Command& c) { return c.name == arg; });
      if (it == m_commands.end()) {
        std::vector<std::string> names;
        for (const auto& c : m_commands) names.push_back(c.name);
        fail_unknown(arg, "argument " + m_slot_metavar + ": invalid choice: '" + arg + "'", names,
                     standard_option_for(arg), "(choose from " + quoted_list(names) + ")");
      }
      chosen = &*it;
      local[m_slot_dest] = arg;
      ++i;
      break;
    }
    fail_unknown(arg, "unrecognized arguments: " + arg, {}, standard_option_for(arg));
  }

  auto given = [&](const Option* o) { return o && std::find(seen.begin(), seen.end(), o) != seen.end(); };
  for (const auto& o : m_options)
    if (!o.excluded().empty() && given(&o) && given(find_long(o.excluded())))
      fail("argument " + o.joined_names() + ": not allowed with argument " + find_long(o.excluded())->joined_names());

  std::vector<std::string> missing;
  for (const auto& o : m_options)
    if (o.is_required() && std::find(seen.begin(), seen.end(), &o) == seen.end()) missing.push_back(o.joined_names());
  for (size_t k = next_positional; k < m_positionals.size(); ++k) {
    auto n = m_positionals[k].count();
    if (n == Nargs::One || n == Nargs::OneOrMore) missing.push_back(m_positionals[k].display_name());
  }
  for (size_t k = 0; k < next_positional; ++k) {
    const auto& p = m_positionals[k];
    if (p.count() == Nargs::OneOrMore && local[p.dest_name()].empty()) missing.push_back(p.display_name());
  }
  if (m_has_slot && !chosen && m_slot_required) missing.push_back(m_slot_metavar);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    fail("the following arguments are required: " + list);
  }

  result.levels.push_back(std::move(local));
  if (chosen) built(*chosen).parse_level(argv, i, result);
}

// As Python-style parsers do: on one line when it fits, else the options
// filled under the program name and the positionals on lines of their own.
std::string Parser::format_usage() const {
  std::vector<std::string> option_parts, positional_parts;
  for (const auto& o : m_options) {
    if (o.is_hidden()) continue;
    std::string part = o.names().front();
    if (!o.is_flag() && o.special_kind() == Option::Special::None) part += " " + o.display_metavar();
    if (o.is_repeatable()) part += " ...";
    option_parts.push_back(o.is_required() ? part : "[" + part + "]");
  }
  for (const auto& p : m_positionals) {
    switch (p.count()) {
      case Nargs::One: positional_parts.push_back(p.display_name()); break;
      case Nargs::Optional: positional_parts.push_back("[" + p.display_name() + "]"); break;
      case Nargs::OneOrMore: positional_parts.push_back(p.display_name() + " [" + p.display_name() + " ...]"); break;
      case Nargs::ZeroOrMore: positional_parts.push_back("[" + p.display_name() + " ...]"); break;
    }
  }
  if (m_has_slot) positional_parts.push_back(m_slot_metavar + " ...");

  const std::string prefix = "usage: ";
  std::string whole = prefix + m_prog;
  for (const auto* parts : {&option_parts, &positional_parts})
    for (const auto& part : *parts) whole += " " + part;
  size_t width = help_width();
  if (display_width(whole) <= width) return whole + "\n";

  std::vector<std::string> lines;
  size_t prog_width = display_width(prefix + m_prog);
  if (prog_width * 4 <= width * 3) {
    size_t indent = prog_width + 1;
    std::vector<std::string> first = {m_prog};
    const auto& lead = option_parts.empty() ? positional_parts : option_parts;
    first.insert(first.end(), lead.begin(), lead.end());
    lines = fill_parts(first, indent, display_width(prefix), width, true);
    lines.front() = prefix + lines.front();
    if (!option_parts.empty()) {
      auto rest = fill_parts(positional_parts, indent, 0, width, false);
      lines.insert(lines.end(), rest.begin(), rest.end());
    }
    for (size_t i = 1; i < lines.size(); ++i) lines[i] = std::string(indent, ' ') + lines[i];
  } else {
    size_t indent = display_width(prefix);
    lines.push_back(prefix + m_prog);
    for (const auto* parts : {&option_parts, &positional_parts})
      for (const auto& line : fill_parts(*parts, indent, 0, width, false)) lines.push_back(std::string(indent, ' ') + line);
  }
  std::string usage;
  for (const auto& line : lines) usage += line + "\n";
  return usage;
}

std::string Parser::format_help() const {
  size_t width = help_width();
  std::string out = format_usage();
  if (!m_description.empty()) out += "\n" + m_description + "\n";
  if (!m_positionals.empty() || m_has_slot) {
    out += "\npositional arguments:\n";
    for (const auto& p : m_positionals) append_item(out, p.display_name(), p.help_text(), width);
    if (m_has_slot) {
      out += "  " + m_slot_metavar + "\n";
      for (const auto& c : m_commands) append_item(out, "  " + c.name, c.help, width);
    }
  }
  out += "\noptions:\n";
  for (const auto& o : m_options) {
    if (o.is_hidden()) continue;
    std::string invocation;
    for (const auto& n : o.names()) {
      if (!invocation.empty()) invocation += ", ";
      invocation += n;
      if (!o.is_flag() && o.special_kind() == Option::Special::None) invocation += " " + o.display_metavar();
    }
    append_item(out, invocation, o.help_text(), width);
  }
  if (!m_epilog.empty()) out += "\n" + m_epilog;
  if (!out.empty() && out.back() != '\n') out += "\n";
  return out;
}

}  // namespace zivodozu::engine::argparse
