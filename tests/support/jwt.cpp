/*
 * Builds unsigned JWTs: base64url parts without padding, joined by dots, with a fixed placeholder
 * where the signature would be.
 */
#include "jwt.hpp"

#include <chrono>

namespace testsupport {

std::string base64url(const std::string& bytes) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Each full 3-byte group packs into 24 bits and yields four 6-bit characters; "Man" gives
  // "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += ALPHABET[(v >> shift) & 63];
  }
  // One trailing byte yields two characters and two trailing bytes yield three, never "=" padding;
  // "M" gives "TQ".
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::string make_jwt(const nlohmann::ordered_json& claims) {
  // The header declares alg "none", and ".sig" is a literal third part, not derived from the other
  // two.
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(claims.dump()) + ".sig";
}

std::string jwt_expiring_in(long seconds_from_now) {
  // exp counts whole seconds since the epoch of system_clock.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return make_jwt({{"sub", "user-1"}, {"exp", now.count() + seconds_from_now}});
}

}  // namespace testsupport
