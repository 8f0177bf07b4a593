// Unsigned JWTs with chosen claims, for tests that need the client to read
// an expiry or a subject.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace testsupport {

// Base64url without "=" padding, as JWT parts are written.
std::string base64url(const std::string& bytes);

std::string make_jwt(const nlohmann::ordered_json& claims);

// A JWT whose `exp` lies `seconds_from_now` seconds from the current time.
std::string jwt_expiring_in(long seconds_from_now);

}  // namespace testsupport
