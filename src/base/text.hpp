// Small text helpers shared by the studio-side code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zivodozu::base::text {

// Without ASCII white space at either end.
std::string trim(std::string_view s);

// ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
std::string lower_ascii(std::string s);

// A decimal number as people type it: optional sign, digits with an
// optional fraction, optional exponent, blanks around allowed. Nothing for
// any other text ("inf", "nan", hexadecimal and empty text included); a
// value too large for a double is infinite.
std::optional<double> parse_decimal(std::string_view s);

// The first `count` characters (code points, not bytes) of UTF-8 text.
std::string first_chars(std::string_view s, size_t count);

// The number of characters (code points) of UTF-8 text.
size_t char_count(std::string_view s);

}  // namespace zivodozu::base::text
