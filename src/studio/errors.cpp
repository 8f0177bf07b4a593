/*
 * Formats studio API error text, tells authentication failures apart, maps an HTTP status to a
 * user hint, and decides whether a failure means exhausted credits. That last test first matches
 * the error code against codes the caller supplies, then searches the message for known keywords.
 */
#include "studio/errors.hpp"

#include "base/text.hpp"

namespace zivodozu::studio {
namespace {

std::string api_error_text(const std::string& message, const Json& code,
                           const std::optional<std::string>& suggestion) {
  std::string text = "[Kavro Error " + json_text::human(code) + "] " + message;
  // An empty suggestion counts as none, so no empty parentheses appear.
  if (suggestion && !suggestion->empty()) text += " (Suggestion: " + *suggestion + ")";
  return text;
}

bool same_code(const Json& a, const Json& b) {
  // Codes match only within one kind: integer 401 never matches string "401", and any other type
  // never matches.
  if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  if (a.is_string() && b.is_string()) return a == b;
  return false;
}

}  // namespace

KavroAPIError::KavroAPIError(std::string message, Json code, std::optional<std::string> suggestion, Json raw)
    : Failure(api_error_text(message, code, suggestion)),
      m_message(std::move(message)),
      m_code(std::move(code)),
      m_suggestion(std::move(suggestion)),
      m_raw(std::move(raw)) {}

bool KavroAPIError::is_auth_error() const {
  // Only integer codes count, so a string "401" is not an auth error.
  if (!m_code.is_number_integer()) return false;
  auto c = m_code.get<std::int64_t>();
  return c == 401 || c == 403 || c == 1002;
}

std::string studio_status_hint(int status, bool cookie_exchange) {
  if (status == 0) return NETWORK_HINT;
  if (cookie_exchange && (status == 401 || status == 403)) return COOKIE_REFUSED_HINT;
  if (status == 429 || status >= 500) return STUDIO_BUSY_HINT;
  return "";
}

const Json& require_member(const Json& object, const std::string& name) {
  // A value that is not an object fails as if the member were missing.
  auto it = object.is_object() ? object.find(name) : object.end();
  if (it == object.end()) throw OtherFailure("'" + name + "'");
  return *it;
}

bool is_insufficient_credits(const std::exception& error, const Json& extra_codes) {
  const auto* api = dynamic_cast<const KavroAPIError*>(&error);
  if (!api) return false;
  if (!api->code().is_null() && extra_codes.is_array()) {
    for (const auto& code : extra_codes)
      if (same_code(api->code(), code)) return true;
  }
  // Keywords are searched in the whole formatted text, so the code and suggestion count too;
  // lowering changes ASCII letters only, which leaves the Chinese keywords as written.
  std::string text = text::lower_ascii(api->what());
  for (const char* keyword : INSUFFICIENT_KEYWORDS)
    if (text.find(keyword) != std::string::npos) return true;
  return false;
}

}  // namespace zivodozu::studio
