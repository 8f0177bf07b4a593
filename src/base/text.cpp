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

}  // namespace zivodozu::base::text
