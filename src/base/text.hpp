// Small text helpers: trimming, case, and UTF-8 checks and repairs.
#pragma once

#include <cstddef>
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

// "\xEF\xBF\xBD", the replacement character U+FFFD.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and code points past
// U+10FFFF are not).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// True when the whole text is well-formed UTF-8.
bool is_utf8(std::string_view s);

// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string valid_utf8(std::string_view s);

// The text as it may reach a terminal: invalid UTF-8 and every control
// character (C0, DEL, C1) other than tab shown as U+FFFD, so outside text can
// neither send escape sequences nor move the cursor. Line feeds stay when
// `keep_line_feeds` is set.
std::string terminal_safe(std::string_view s, bool keep_line_feeds = false);

}  // namespace zivodozu::base::text
