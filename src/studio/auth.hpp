// Session cookie to JWT exchange, and reading JWT claims.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zivodozu::studio::auth {

inline constexpr const char* COOKIE_NAME = "ory_kratos_session";
inline constexpr const char* WHOAMI = "/v2/studio/studio/whoami?tokenizeAs=default_jwt";
inline constexpr int RETRY_ATTEMPTS = 3;
inline constexpr double RETRY_BACKOFF = 1.5;

// What the user pasted, as a Cookie header value; InvalidValue "cookie 为空".
std::string normalize_cookie(const std::optional<std::string>& cookie);

// (JWT, session end); the session end is null when the answer has none or
// one that is neither a string nor a number. A JWT holding a CR, LF or NUL
// is a failed mint (KavroAPIError, no code).
std::pair<std::string, Json> mint_token(const std::string& api_base, const std::optional<std::string>& cookie,
                                        const std::optional<std::string>& device_id = std::nullopt);

// (user identifier, e-mail address), each null when absent. Only an id that
// is a string or an integer (as text), and only an e-mail address that is a
// string, are taken: the values end up in the account store.
std::pair<Json, Json> fetch_identity(const std::string& api_base, const std::optional<std::string>& cookie,
                                     const std::optional<std::string>& device_id = std::nullopt);

// The claims of a JWT, unverified; an empty object when unreadable.
Json decode_jwt_payload(const std::optional<std::string>& token);

// Refuses a value that goes into a request header when it holds a CR, LF or
// NUL, which would end the header early and start another: InvalidValue
// "{what} 含有回车、换行或 NUL 字符".
void check_header_value(std::string_view value, const std::string& what);

// The masked form of a secret: its first 10 characters, "..." and its last
// 6 when it is longer than 18 characters, else "***".
std::string mask_secret(std::string_view value);

// What of a Cookie header counts as secret: the header itself and every
// value in it long enough to be a session (short ones such as "1" would
// mask ordinary text).
std::vector<std::string> cookie_secrets(std::string_view cookie_header);

// The form an echoed secret is shown in: "***" and its last 4 characters
// when more than 12 characters long, else "***".
std::string mask_echo(std::string_view value);

// `text` with every occurrence of each secret, in any ASCII case, replaced
// by its echo form (mask_echo), for answers that echo the request back.
std::string mask_secrets(std::string text, std::vector<std::string> secrets);

// Whole epoch seconds (rounded down) of a JSON number that names a time
// between the years 1 and 9999; nothing for anything else. Times outside
// that range cannot be shown as a date, nor safely compared with the clock.
std::optional<std::int64_t> epoch_seconds(const Json& value);

}  // namespace zivodozu::studio::auth
