// SHA-256, HMAC-SHA256 and Base64 from the system's crypto library, which is
// loaded on first use: mapping and relocating it at start-up was most of
// what every command paid before doing anything, and few commands need it.
#pragma once

#include "layers.hpp"

#include <string>
#include <string_view>

namespace zivodozu::engine::crypto {

// Raw digests (32 bytes); OtherFailure when the library cannot be loaded.
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);

std::string hex(std::string_view bytes);  // lower-case
std::string base64(std::string_view bytes);

}  // namespace zivodozu::engine::crypto
