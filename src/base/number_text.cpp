#include "base/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zivodozu::base::text {

double round_to(double value, int places) {
  if (!std::isfinite(value)) return value;
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, places);
  if (res.ec != std::errc()) return value;
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  // -0.0 (a model resting on y = 0, a tiny negative rounded away) would read
  // as "-0.0" and "+-0.0"; it means zero.
  return out == 0 ? 0.0 : out;
}

std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string size_text(std::uint64_t bytes) {
  char buf[64];
  if (bytes >= 1048576)
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(bytes) / 1048576);
  else
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024);
  return buf;
}

}  // namespace zivodozu::base::text
