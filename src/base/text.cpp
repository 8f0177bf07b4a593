#include "base/text.hpp"

#include <cstdlib>

namespace zivodozu::base::text {

std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<double> parse_decimal(std::string_view s) {
  std::string t = trim(s);
  auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t whole = i;
  while (digit(i)) ++i;
  bool digits = i > whole;
  if (i < t.size() && t[i] == '.') {
    size_t fraction = ++i;
    while (digit(i)) ++i;
    digits = digits || i > fraction;
  }
  if (!digits) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exponent = i;
    while (digit(i)) ++i;
    if (i == exponent) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

namespace {
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string first_chars(std::string_view s, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; at < s.size() && seen < count; ++seen) {
    ++at;
    while (at < s.size() && continuation(s[at])) ++at;
  }
  return std::string(s.substr(0, at));
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !continuation(c);
  return n;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b = byte(0);
  if (b < 0x80) return 1;
  std::size_t len = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
  if (len == 0 || s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((byte(k) & 0xc0) != 0x80) return 0;
  unsigned char b1 = byte(1);
  if (b == 0xe0 && b1 < 0xa0) return 0;   // overlong
  if (b == 0xed && b1 >= 0xa0) return 0;  // UTF-16 surrogate
  if (b == 0xf0 && b1 < 0x90) return 0;   // overlong
  if (b == 0xf4 && b1 >= 0x90) return 0;  // beyond U+10FFFF
  return len;
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string valid_utf8(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string terminal_safe(std::string_view s, bool keep_line_feeds) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_sequence_length(s, i);
    auto b = static_cast<unsigned char>(s[i]);
    bool c0 = len == 1 && (b < 0x20 || b == 0x7f) && b != '\t' && !(keep_line_feeds && b == '\n');
    bool c1 = len == 2 && b == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;  // U+0080..U+009F
    if (len == 0 || c0 || c1) {
      out += REPLACEMENT;
      i += len == 0 ? 1 : len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace zivodozu::base::text
