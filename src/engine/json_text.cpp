/*
 * Writes nlohmann Json values as text in several forms, and reads text into Json with a cap on
 * nesting. document indents by two spaces, line and body write one line with ", " and ": " (body
 * escapes every non-ASCII character), compact drops those spaces, and human writes Python-like
 * literals. Every writer reaches scalars through write_scalar, which sends floats to number and
 * strings to quote_document or quote_ascii. parse runs check_depth first, so later recursion over
 * the result stays bounded.
 */
#include "engine/json_text.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zivodozu::engine::json_text {
namespace {

void append_hex4(std::string& out, unsigned value) {
  char buf[8];
  // The mask keeps the value to four hex digits; surrogate halves are passed in one at a time.
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xffffu);
  out += buf;
}

bool short_escape(char c, std::string& out) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    default: return false;
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// A byte that starts no well-formed sequence reads as U+FFFD, so the
// written text is valid UTF-8 whatever the value held.
unsigned next_code_point(std::string_view s, size_t& i) {
  size_t len = text::utf8_sequence_length(s, i);
  auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 0) {
    ++i;
    return 0xfffd;
  }
  if (len == 1) {
    ++i;
    return b0;
  }
  // The lead byte keeps 7 minus len bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. "é"
  // (C3 A9) gives 0x03 << 6 | 0x29 = 0xE9.
  unsigned cp = b0 & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

// Keeps well-formed multi-byte UTF-8 as it stands and escapes only quotes, backslashes and control
// bytes below 0x20; DEL passes through unescaped.
void quote_document(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len = text::utf8_sequence_length(s, i);
    char c = s[i];
    // A byte that starts no valid sequence becomes the replacement character, so the output stays
    // valid UTF-8.
    if (len == 0) {
      out += text::REPLACEMENT;
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    if (short_escape(c, out)) continue;
    if (static_cast<unsigned char>(c) < 0x20)
      append_hex4(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  out += '"';
}

void quote_ascii(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (short_escape(c, out)) {
      ++i;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out += c;
      ++i;
      continue;
    }
    unsigned cp = next_code_point(s, i);
    if (cp > 0xffff) {
      cp -= 0x10000;
      append_hex4(out, 0xd800 + (cp >> 10));
      append_hex4(out, 0xdc00 + (cp & 0x3ff));
    } else {
      append_hex4(out, cp);
    }
  }
  out += '"';
}

void write_scalar(const Json& v, std::string& out, bool ascii) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
      // JSON has no Infinity or NaN; a reader would refuse the whole document.
      double d = v.get<double>();
      // Finite doubles use number, so 2.0 is written as "2.0" rather than "2".
      out += std::isfinite(d) ? number(d) : "null";
      break;
    }
    case Json::value_t::string:
      if (ascii)
        quote_ascii(v.get_ref<const std::string&>(), out);
      else
        quote_document(v.get_ref<const std::string&>(), out);
      break;
    default: out += "null"; break;  // binary and discarded values never occur in payloads
  }
}

void write_indented(const Json& v, std::string& out, int depth) {
  if (!v.is_structured()) {
    write_scalar(v, out, false);
    return;
  }
  bool object = v.is_object();
  // Empty containers stay on one line as {} or []; filled ones put each member on its own line,
  // indented 2 * (depth + 1) spaces, and the closing bracket returns to 2 * depth.
  if (v.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  std::string pad(2 * (depth + 1), ' ');
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out += pad;
    if (object) {
      quote_document(it.key(), out);
      out += ": ";
    }
    write_indented(*it, out, depth + 1);
  }
  out += '\n';
  out.append(2 * depth, ' ');
  out += object ? '}' : ']';
}

void write_line(const Json& v, std::string& out, bool ascii, bool spaced = true) {
  if (!v.is_structured()) {
    write_scalar(v, out, ascii);
    return;
  }
  bool object = v.is_object();
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // spaced selects ", " and ": " for line and body, and bare "," and ":" for compact.
    if (!first) out += spaced ? ", " : ",";
    first = false;
    if (object) {
      if (ascii)
        quote_ascii(it.key(), out);
      else
        quote_document(it.key(), out);
      out += spaced ? ": " : ":";
    }
    write_line(*it, out, ascii, spaced);
  }
  out += object ? '}' : ']';
}

// Literal form of a string inside a container: single quotes unless the text
// holds a single quote and no double quote.
void quote_literal(std::string_view s, std::string& out) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Single quotes are the default; "it's" is written in double quotes, and text holding both kinds
  // is written in single quotes with each ' escaped.
  char q = has_single && !has_double ? '"' : '\'';
  out += q;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == q) {
          out += '\\';
          out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += q;
}

void write_literal(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::string: quote_literal(v.get_ref<const std::string&>(), out); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        write_literal(e, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        quote_literal(it.key(), out);
        out += ": ";
        write_literal(*it, out);
      }
      out += '}';
      return;
    }
    // Scalars inside containers use human, so null, true and false read None, True and False
    // there.
    default: out += human(v);
  }
}

}  // namespace

std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest digits and their exponent come from the scientific form.
  char buf[64];
  // to_chars with no precision gives the shortest digits that read back as the same double; the
  // code then removes the point and places the digits itself.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  // From 1e-5 the scientific form is kept, as "1e-05", and so it is from 1e16, as "1e+16". Between
  // those limits the number is written out in full.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  // 0.00012 has digits "12" and exponent -4, so three zeros follow "0.": "0.00012".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    return out + digits;
  }
  auto int_len = static_cast<size_t>(exponent + 1);
  // Too few digits for the integer part are padded with zeros: 100 has digits "1" and exponent 2,
  // giving "100.0". 1234.5 has digits "12345" and int_len 4, giving "1234.5".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    return out + ".0";
  }
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string document(const Json& value) {
  std::string out;
  write_indented(value, out, 0);
  return out;
}

std::string body(const Json& value) {
  std::string out;
  write_line(value, out, true);
  return out;
}

std::string line(const Json& value) {
  std::string out;
  write_line(value, out, false);
  return out;
}

std::string compact(const Json& value) {
  std::string out;
  write_line(value, out, false, false);
  return out;
}

const Json& member(const Json& object, const std::string& name) {
  // A missing member or a non-object yields a reference to one static null, so lookups can chain
  // without checks.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

namespace {

// nlohmann's parser is iterative, but copying, comparing and writing the
// result recurse; refusing deep nesting up front keeps all of them safe.
void check_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      // Brackets inside strings are never counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) throw InvalidValue("JSON nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

Json parse(std::string_view text) {
  check_depth(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // The parser quotes the text it last read; answers can carry tokens,
    // so the description stops before that quote.
    std::string what = e.what();
    // Everything from "; last read: " onward is cut, so the error text never includes input bytes.
    if (auto cut = what.find("; last read: "); cut != std::string::npos) what.erase(cut);
    throw InvalidValue(what);
  }
}

std::string human(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    // A top-level string comes back bare, without quotes; only strings inside containers are
    // quoted.
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_float: return number(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string out;
      write_literal(value, out);
      return out;
    }
    default: {
      std::string out;
      write_scalar(value, out, false);
      return out;
    }
  }
}

bool is_empty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers are compared as doubles too. Zero, false, null, "" and empty containers all count
    // as empty.
    case Json::value_t::number_float: return v.get<double>() == 0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

}  // namespace zivodozu::engine::json_text
