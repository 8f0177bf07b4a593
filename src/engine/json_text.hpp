// JSON text in the program's two written forms, plus parsing and the
// plain-text rendering of values used in human output lines.
#pragma once

#include "layers.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zivodozu::engine {

using Json = nlohmann::ordered_json;

namespace json_text {

// The writers below always produce valid JSON in valid UTF-8: a string
// byte that starts no well-formed UTF-8 sequence is written as U+FFFD, and
// a number that is not finite as null.

// Indented document: 2 spaces per level, non-ASCII as is, no trailing newline.
std::string document(const Json& value);

// One-line form: ", " and ": " separators, everything outside printable
// ASCII escaped as \uXXXX (surrogate pairs beyond the BMP).
std::string body(const Json& value);

// The same one-line form with non-ASCII text as is, for messages.
std::string line(const Json& value);

// The same without spaces after the separators: protocol messages, which
// no one reads by eye and a host may pay for by the byte (a tool list).
std::string compact(const Json& value);

// Shortest round-trip decimal form of a double: "2.0", "0.18", "1e+16", "1e-05".
std::string number(double value);

// The member `name` of an object; null when absent or when `object` is no object.
const Json& member(const Json& object, const std::string& name);

// The empty test: null, false, zero, or an empty string, array or object.
bool is_empty(const Json& value);

// How deeply arrays and objects may nest in any JSON text the program reads.
inline constexpr int MAX_DEPTH = 256;

// Parses JSON text; malformed text, invalid UTF-8 or nesting deeper than
// MAX_DEPTH raises InvalidValue.
Json parse(std::string_view text);

// The value as a human line shows it: null as "None", booleans as
// "True"/"False", strings without quotes, containers in literal form.
std::string human(const Json& value);

}  // namespace json_text
}  // namespace zivodozu::engine
