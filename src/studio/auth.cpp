/*
 * Turns a pasted session cookie into a JWT and an identity through one whoami request, reads JWT
 * claims without verifying them, and hides secrets in text echoed back. `normalize_cookie` shapes
 * the Cookie header first, then `exchange` sends it. `mint_token` retries `exchange` on some
 * failures, while `fetch_identity` calls it once. On a failed exchange, `cookie_secrets` and
 * `mask_secrets` mask the error body before `utf8_prefix_replaced` cuts it. `epoch_seconds` turns
 * JSON times into whole seconds that stay within a printable date range.
 */
#include "studio/auth.hpp"

#include "app/defaults.hpp"
#include "studio/client.hpp"
#include "studio/client_limits.hpp"
#include "studio/errors.hpp"
#include "engine/http.hpp"
#include "engine/interrupt.hpp"
#include "base/text.hpp"
#include "engine/crypto.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zivodozu::studio::auth {
namespace {

constexpr double REQUEST_TIMEOUT = 30;
constexpr const char* USER_AGENT = "zivodozu/2.0.0";
constexpr size_t ERROR_BODY_CHARS = 200;
// HTTP statuses for which `mint_token` tries the exchange again. `worth_retrying` also retries a
// null code, but never a code that is a string or a float.
constexpr int RETRIED_CODES[] = {401, 403, 429, 500, 502, 503, 504};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Drops matching characters from both ends only; inner ones stay. `normalize_cookie` strips blanks
// first, then double quotes, then single quotes.
std::string_view strip(std::string_view text, bool (*drop)(char)) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

// UTF-8 text with every ill-formed sequence replaced by U+FFFD, and its
// first `max_chars` characters only.
std::string utf8_prefix_replaced(std::string_view bytes, size_t max_chars) {
  // U+FFFD encoded as UTF-8, three bytes.
  static const std::string REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  // Past the end of the input it is false, so a sequence cut off at the end of the body is
  // replaced, not read out of range.
  auto cont = [&](size_t at, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (at >= bytes.size()) return false;
    auto b = static_cast<unsigned char>(bytes[at]);
    return b >= lo && b <= hi;
  };
  while (i < bytes.size() && chars < max_chars) {
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t len = 0;  // length of a well-formed sequence starting here
    // Gives the maximal ill-formed prefix. For E2 82 41, the bytes E2 82 become one U+FFFD and 41
    // is then read as "A".
    size_t valid = 1;  // bytes consumed by a replaced one
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // The narrowed second-byte range refuses overlong forms after E0 and UTF-16 surrogates after
      // ED.
      unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
      if (cont(i + 1, lo, hi)) {
        valid = 2;
        if (cont(i + 2)) len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4) {
      // After F0, a second byte of at least 90 refuses overlong forms; after F4, at most 8F keeps
      // the code point at or below U+10FFFF.
      unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
      if (cont(i + 1, lo, hi)) {
        valid = 2;
        if (cont(i + 2)) {
          valid = 3;
          if (cont(i + 3)) len = 4;
        }
      }
    }
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += REPLACEMENT;
      i += valid;
    }
    // A replacement counts as one character. With max_chars 200 the output holds at most 200
    // characters, which is at most 800 bytes.
    ++chars;
  }
  return out;
}

// Null both for a non-object and for an absent key. The pointer is valid only while `object`
// lives.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Ids the studio sends as strings or integers, as text; null for any other
// value, which would otherwise be stored whole.
Json id_text(const Json* value) {
  // Integers come back as their decimal text, so 42 becomes "42". Floats, booleans, arrays and
  // objects give null.
  if (!value || json_text::is_empty(*value)) return nullptr;
  if (value->is_string()) return *value;
  if (value->is_number_integer() || value->is_number_unsigned()) return value->dump();
  return nullptr;
}

// The length is given explicitly so the NUL is part of the set; the literal alone would end at it.
constexpr std::string_view LINE_BREAK_OR_NUL("\r\n\0", 3);
// Cookie values shorter than this many bytes are not listed as secrets.
constexpr std::size_t SECRET_VALUE_MIN = 8;
// An echoed secret shows at most its last characters, and only when far
// more of it stays hidden.
constexpr std::size_t ECHO_SHOWN = 4;
// With 4 shown, a value needs more than 12 characters before any of its tail appears.
constexpr std::size_t ECHO_HIDDEN_MIN = 8;

// One exchange of the cookie for the whoami answer, without retries.
Json exchange(const std::string& api_base, const std::string& cookie_header, const std::optional<std::string>& device_id) {
  // The client holds its base without trailing "/", the settings file may
  // not; "//v2/..." would miss the endpoint.
  std::string base = api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();

  http::Request request;
  request.method = "GET";
  request.url = base + WHOAMI;
  request.timeout_seconds = REQUEST_TIMEOUT;
  request.total_seconds = limits().exchange_deadline;
  request.headers = {{"Accept", "application/json"},
                     {"Origin", ORIGIN},
                     {"Referer", std::string(ORIGIN) + "/"},
                     {"User-Agent", USER_AGENT},
                     {"Cookie", cookie_header}};
  // The device header is sent only when it is non-empty, and it is checked for CR, LF and NUL
  // first.
  if (device_id && !device_id->empty()) {
    check_header_value(*device_id, "x-kavro-device-id");
    request.headers.push_back({"x-kavro-device-id", *device_id});
  }

  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::SendError& e) {
    // A transport failure becomes a network error with the hint for status 0.
    throw with_hint(KavroNetworkError(std::string("网络错误: ") + e.what()), studio_status_hint(0, true));
  }
  if (response.status >= 200 && response.status < 300) {
    if (response.body.empty()) return json_text::parse(response.body);
    return parse_answer(response.body, "GET", WHOAMI);
  }
  // Masked before the cut, so no part of an echoed cookie survives it.
  std::string body = mask_secrets(response.body, cookie_secrets(cookie_header));
  // The HTTP status goes in as the error code, which is what `worth_retrying` inspects.
  throw with_hint(KavroAPIError("会话换取 JWT 失败 (HTTP " + std::to_string(response.status) +
                                    "): " + utf8_prefix_replaced(body, ERROR_BODY_CHARS),
                                Json(response.status)),
                  studio_status_hint(response.status, true));
}

bool worth_retrying(const KavroAPIError& error) {
  const Json& code = error.code();
  if (code.is_null()) return true;
  if (!code.is_number_integer() && !code.is_number_unsigned()) return false;
  auto value = code.get<std::int64_t>();
  return std::find(std::begin(RETRIED_CODES), std::end(RETRIED_CODES), value) != std::end(RETRIED_CODES);
}

}  // namespace

// A value without any "=" is taken as the bare session value. For example, abc becomes
// "ory_kratos_session=abc". Text containing "=" is kept as a whole header.
std::string normalize_cookie(const std::optional<std::string>& cookie) {
  std::string_view text = cookie ? std::string_view(*cookie) : std::string_view();
  text = strip(text, is_blank);
  text = strip(text, [](char c) { return c == '"'; });
  text = strip(text, [](char c) { return c == '\''; });
  if (text.empty()) throw InvalidValue("cookie 为空");
  // The check runs on the stripped text, before the name is added.
  check_header_value(text, "cookie");
  if (text.find('=') == std::string_view::npos) {
    std::string bare = COOKIE_NAME;
    bare += '=';
    bare.append(text);
    return bare;
  }
  return std::string(text);
}

std::pair<std::string, Json> mint_token(const std::string& api_base, const std::optional<std::string>& cookie,
                                        const std::optional<std::string>& device_id) {
  std::string header = normalize_cookie(cookie);
  Json answer;
  // With RETRY_ATTEMPTS 3, the exchange runs at most three times. Only a KavroAPIError is caught
  // here; any other exception leaves at once.
  for (int attempt = 1;; ++attempt) {
    try {
      answer = exchange(api_base, header, device_id);
      break;
    } catch (const KavroAPIError& e) {
      // 401 is retried too: the endpoint now and then refuses a good cookie
      // when it is called several times in quick succession.
      if (attempt >= RETRY_ATTEMPTS || !worth_retrying(e)) throw;
      // The wait grows with the attempt: 1.5 s after the first failure, 3 s after the second.
      interrupt::sleep_for(RETRY_BACKOFF * attempt);
    }
  }
  const Json* token = member(answer, "tokenized");
  // A missing, non-string or empty tokenized is refused. The whole answer is attached to the error
  // for inspection.
  if (!token || !token->is_string() || token->get<std::string>().empty())
    throw with_hint(KavroAPIError("会话有效但未返回 tokenized，cookie 可能已失效", nullptr, std::nullopt, answer),
                    COOKIE_REFUSED_HINT);
  const std::string& jwt = token->get_ref<const std::string&>();
  // Sent as a header on every later call, and stored: refused like a missing one.
  if (jwt.find_first_of(LINE_BREAK_OR_NUL) != std::string::npos)
    throw KavroAPIError("会话返回的 tokenized 含有回车、换行或 NUL 字符");
  const Json* expires = member(answer, "expires_at");
  // `expires_at` is passed on unchanged when it is a string or a number; any other type becomes
  // null.
  bool usable = expires && (expires->is_string() || expires->is_number());
  return {jwt, usable ? *expires : Json(nullptr)};
}

std::pair<Json, Json> fetch_identity(const std::string& api_base, const std::optional<std::string>& cookie,
                                     const std::optional<std::string>& device_id) {
  std::string header = normalize_cookie(cookie);
  // A single exchange with no retries.
  Json answer = exchange(api_base, header, device_id);

  Json user_id = id_text(member(answer, "id"));
  if (user_id.is_null()) {
    // When the answer has no usable id, the `sub` claim of the unverified token stands in for it.
    if (const Json* token = member(answer, "tokenized"); token && token->is_string())
      user_id = id_text(member(decode_jwt_payload(token->get<std::string>()), "sub"));
  }

  Json email = nullptr;
  const Json* identity = member(answer, "identity");
  const Json* traits = identity ? member(*identity, "traits") : nullptr;
  // The address is read only from identity.traits.email, and only when it is a string.
  if (const Json* found = traits ? member(*traits, "email") : nullptr; found && found->is_string()) email = *found;
  return {user_id, email};
}

Json decode_jwt_payload(const std::optional<std::string>& token) {
  if (!token) return Json::object();
  const std::string& text = *token;
  size_t first = text.find('.');
  if (first == std::string::npos) return Json::object();
  size_t second = text.find('.', first + 1);
  // Takes the segment between the first and second dots, or everything after the first dot when
  // there is no second one.
  std::string part = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  while (part.size() % 4 != 0) part += '=';
  std::optional<std::string> bytes = crypto::base64_decode(part, crypto::Base64Reading::Lenient);
  if (!bytes) return Json::object();
  try {
    Json claims = json_text::parse(*bytes);
    return claims.is_object() ? claims : Json::object();
  } catch (...) {
    return Json::object();
  }
}

void check_header_value(std::string_view value, const std::string& what) {
  if (value.find_first_of(LINE_BREAK_OR_NUL) != std::string_view::npos)
    throw InvalidValue(what + " 含有回车、换行或 NUL 字符");
}

std::string mask_secret(std::string_view value) {
  // Counted in characters, so a cut never splits one.
  std::vector<size_t> starts;
  // Records the byte offset of each byte that is not a continuation byte, which is where each
  // UTF-8 character starts.
  for (size_t i = 0; i < value.size(); ++i)
    if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= 18) return "***";
  // starts[10] is where the 11th character begins, so the head holds exactly 10 characters. A
  // 19-character value shows 10 + "..." + 6.
  return std::string(value.substr(0, starts[10])) + "..." + std::string(value.substr(starts[starts.size() - 6]));
}

std::vector<std::string> cookie_secrets(std::string_view cookie_header) {
  // The whole header comes first, then each value between ";" separators. A pair without "=" is
  // taken whole. For "a=1; s=abcdefgh", the result is the header and "abcdefgh", while "1" is too
  // short.
  std::vector<std::string> secrets{std::string(cookie_header)};
  while (!cookie_header.empty()) {
    size_t end = cookie_header.find(';');
    std::string_view pair = cookie_header.substr(0, end);
    size_t eq = pair.find('=');
    std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
    value = strip(value, is_blank);
    // The length is counted in bytes, not characters.
    if (value.size() >= SECRET_VALUE_MIN) secrets.emplace_back(value);
    if (end == std::string_view::npos) break;
    cookie_header.remove_prefix(end + 1);
  }
  return secrets;
}

std::string mask_echo(std::string_view value) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < value.size(); ++i)
    if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80) starts.push_back(i);
  // 12 characters or fewer show nothing; 13 characters give "***" and the last 4.
  if (starts.size() <= ECHO_HIDDEN_MIN + ECHO_SHOWN) return "***";
  return "***" + std::string(value.substr(starts[starts.size() - ECHO_SHOWN]));
}

std::string mask_secrets(std::string text, std::vector<std::string> secrets) {
  // Longest first: a whole header is masked as one, not value by value.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Echoes come back lower-cased too (header dumps, case-folding proxies);
  // ASCII case folding keeps every byte where it was.
  std::string folded = text::lower_ascii(text);
  // `folded` is kept the same length as `text` at every step, so an offset found in one is valid
  // in the other.
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::string wanted = text::lower_ascii(secret);
    for (size_t at = folded.find(wanted); at != std::string::npos;) {
      // The slice is taken from the original text, so the visible tail keeps its case.
      std::string masked = mask_echo(std::string_view(text).substr(at, secret.size()));
      text.replace(at, secret.size(), masked);
      // The identical replacement in `folded` keeps the two strings aligned even though `masked`
      // differs in length from the secret.
      folded.replace(at, secret.size(), text::lower_ascii(masked));
      // The search resumes after the inserted mask, so "***" and its tail are never searched again
      // for this secret.
      at = folded.find(wanted, at + masked.size());
    }
  }
  return text;
}

std::optional<std::int64_t> epoch_seconds(const Json& value) {
  // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr double FIRST = -62135596800.0, LAST = 253402300799.0;
  if (!value.is_number()) return std::nullopt;
  // Integers of either signedness are converted to double, so very large values lose precision
  // before the range check.
  double seconds = value.is_number_float() ? value.get<double>()
                   : value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                                : static_cast<double>(value.get<std::int64_t>());
  // The negated form also refuses NaN. The bound LAST + 1 keeps 253402300799.9, which floors to
  // LAST.
  if (!(seconds >= FIRST && seconds < LAST + 1)) return std::nullopt;
  // floor rounds toward the past for negatives, so -1.5 gives -2.
  return static_cast<std::int64_t>(std::floor(seconds));
}

}  // namespace zivodozu::studio::auth
