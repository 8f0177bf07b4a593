// SHA-256, HMAC-SHA256 and Base64 from the system's crypto library, which is
// loaded on first use: mapping and relocating it at start-up was most of
// what every command paid before doing anything, and few commands need it.
#pragma once

#include "layers.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zivodozu::engine::crypto {

// Raw digests (32 bytes); OtherFailure when the library cannot be loaded.
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);

std::string hex(std::string_view bytes);  // lower-case
std::string base64(std::string_view bytes);

// Base64 text (either alphabet: "+/" or the URL's "-_") decoded.
// Strict (data URIs): blanks and line breaks are skipped, any other stray
// character fails, and the first "=" ends the data. Lenient (tokens): stray
// characters are skipped, complete padding ends the data, and a group left
// incomplete at the end fails.
enum class Base64Reading { Strict, Lenient };
std::optional<std::string> base64_decode(std::string_view text, Base64Reading reading);

}  // namespace zivodozu::engine::crypto
