#include "studio/client.hpp"

#include "base/text.hpp"

#include "studio/auth.hpp"
#include "studio/client_limits.hpp"
#include "app/defaults.hpp"
#include "engine/interrupt.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace zivodozu::studio {

const char* const NO_CREDENTIALS =
    "未找到可用凭据。请先添加账号（粘贴浏览器 cookie 即可，之后 CLI 自动续期 JWT）：\n"
    "  zivodozu account add --cookie \"<整条 Cookie 或 ory_kratos_session 的值>\"\n"
    "也可用环境变量 KAVRO_COOKIE 提供。";

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

std::optional<std::string> record_string(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string upper_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : json_text::human(value); }

std::optional<std::string> suggestion_of(const Json& object) {
  auto it = object.find("suggestion");
  if (it == object.end() || it->is_null()) return std::nullopt;
  return text_of(*it);
}

// The envelope's `code` marks a failure unless it is absent, null, 0 or false.
bool is_failure_code(const Json& code) {
  if (code.is_null()) return false;
  if (code.is_boolean()) return code.get<bool>();
  if (code.is_number()) return code.get<double>() != 0;
  return true;
}

bool is_transient(const KavroAPIError& error) {
  const Json& code = error.code();
  if (code.is_null()) return true;
  if (!code.is_number() || code.is_boolean()) return false;
  double value = code.get<double>();
  return std::any_of(std::begin(TRANSIENT_STATUS), std::end(TRANSIENT_STATUS),
                     [&](int status) { return value == status; });
}

// Shorter values are no secrets worth hiding in a message.
constexpr size_t SECRET_MIN_CHARS = 8;

std::int64_t expiry_of(const std::optional<std::string>& token) {
  if (!token) return 0;
  // Out of the range of dates counts as no number: the token is then renewed
  // rather than trusted for ever, and no arithmetic on it can overflow.
  return auth::epoch_seconds(json_text::member(auth::decode_jwt_payload(token), "exp")).value_or(0);
}

}  // namespace

std::string device_id_origin() {
  return env_value("KAVRO_DEVICE_ID") ? "KAVRO_DEVICE_ID" : "config.json 的 device_id";
}

Json parse_answer(const std::string& body, const std::string& method, const std::string& endpoint) {
  if (body.empty()) return nullptr;
  try {
    return json_text::parse(body);
  } catch (const InvalidValue& e) {
    // The parser's own tag ("[json.exception.parse_error.101] ") says
    // nothing to a user; which request got the answer does.
    std::string reason = e.what();
    if (reason.rfind("[json.exception.", 0) == 0 && reason.find("] ") != std::string::npos)
      reason.erase(0, reason.find("] ") + 2);
    throw InvalidValue("工作室对 " + method + " " + endpoint + " 的回答无法解析: " + reason);
  }
}

// The fixed message shows the cookie on the command line; the hint offers
// the forms that keep it out of shell history and the process list.
KavroAPIError no_credentials_error() {
  return with_hint(KavroAPIError(NO_CREDENTIALS, "no-credentials"),
                   "更安全的添加方式：zivodozu account add --cookie -（粘贴后按 Ctrl+D）或 --cookie-file cookie.txt");
}

std::string form_encode(const std::string& text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string build_url(const std::string& api_base, const std::string& endpoint, const Params& params) {
  std::string query;
  for (const auto& [key, value] : params) {
    if (value.is_null()) continue;
    if (!query.empty()) query += '&';
    query += form_encode(key) + '=' + form_encode(value.is_string() ? value.get<std::string>() : json_text::human(value));
  }
  std::string url = api_base + endpoint;
  if (!query.empty()) url += "?" + query;
  return url;
}

ZivodOzuent::ZivodOzuent(const ClientSources& sources) : m_pause(interrupt::sleep_for) {
  if (sources.config) {
    m_config = sources.config;
  } else {
    m_own_config = std::make_unique<Config>();
    m_config = m_own_config.get();
  }
  if (sources.accounts) {
    m_accounts = sources.accounts;
  } else {
    m_own_accounts = std::make_unique<Accounts>();
    m_accounts = m_own_accounts.get();
  }

  auto env_token = env_value("KAVRO_TOKEN");
  const char* env_token_name = "KAVRO_TOKEN";
  if (!env_token) {
    env_token = env_value("KAVRO_API_KEY");
    env_token_name = "KAVRO_API_KEY";
  }
  auto env_cookie = env_value("KAVRO_COOKIE");

  // A name the store does not hold selects nothing: silently using the active
  // account instead would spend someone else's credits.
  auto wanted = non_empty(sources.account);
  if (!wanted) wanted = env_value("KAVRO_ACCOUNT");
  m_accounts_lock = sources.accounts_lock;
  std::optional<AccountEntry> entry;
  {
    std::unique_lock<std::mutex> hold;
    if (m_accounts_lock) hold = std::unique_lock(*m_accounts_lock);
    // The store may have been read long ago (a later fallback attempt, a
    // long-running service): the record is taken as it is now.
    m_accounts->reload_if_changed();
    entry = wanted ? m_accounts->get(wanted) : m_accounts->get();
  }
  Json record = entry ? entry->record : Json();
  if (entry) m_account_name = entry->name;

  auto arg_token = non_empty(sources.token);
  auto record_token = record_string(record, "token");
  m_token = arg_token ? arg_token : env_token ? env_token : record_token;
  m_cookie = env_cookie ? env_cookie : record_string(record, "cookie");
  // Named in the refusal of a value that cannot go into a header.
  std::string record_label = "账号 " + m_account_name.value_or("") + " 的 ";
  m_token_origin = arg_token ? "--token" : env_token ? env_token_name : record_label + "token";
  m_cookie_origin = env_cookie ? "KAVRO_COOKIE" : record_label + "cookie";

  auto device = non_empty(sources.device_id);
  m_device_id = device ? *device : m_config->device_id();
  m_device_origin = device ? "--device-id" : device_id_origin();
  auto base = non_empty(sources.api_base);
  m_api_base = base ? *base : m_config->api_base();
  while (!m_api_base.empty() && m_api_base.back() == '/') m_api_base.pop_back();

  m_auto_refresh = !arg_token && !env_token;
  if (env_token) {
    m_token_source = "env";
  } else if (record_token) {
    m_token_source = "account";
  }
}

bool ZivodOzuent::token_expiring() const {
  std::int64_t exp = expiry_of(m_token);
  if (exp == 0) return true;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return exp - now.count() < TOKEN_MARGIN_SECONDS;
}

bool ZivodOzuent::refresh_token() {
  if (!m_cookie) throw no_credentials_error();
  auth::check_header_value(*m_cookie, m_cookie_origin);
  auth::check_header_value(m_device_id, m_device_origin);
  auto [jwt, session_end] = auth::mint_token(m_api_base, m_cookie, m_device_id);
  m_token = jwt;
  m_token_origin = "tokenized";
  if (m_account_name) {
    std::unique_lock<std::mutex> hold;
    if (m_accounts_lock) hold = std::unique_lock(*m_accounts_lock);
    m_accounts->update_token(*m_account_name, jwt, session_end, *m_cookie);
  }
  return true;
}

void ZivodOzuent::ensure_credentials() {
  if (m_token && !token_expiring()) return;
  if (m_cookie) {
    refresh_token();
    return;
  }
  if (!m_token) throw no_credentials_error();
  // An expiring or opaque token (an API key) without a cookie is sent as it is.
}

std::vector<http::Header> ZivodOzuent::headers() const {
  auth::check_header_value(m_device_id, m_device_origin);
  if (m_token) auth::check_header_value(*m_token, m_token_origin);
  std::vector<http::Header> h = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Origin", ORIGIN},
      {"Referer", std::string(ORIGIN) + "/"},
      {"User-Agent", USER_AGENT},
      {DEVICE_HEADER, m_device_id},
  };
  if (m_token) h.push_back({"Authorization", "Bearer " + *m_token});
  return h;
}

Json ZivodOzuent::_raw_request(const std::string& method, const std::string& endpoint, const Params& params,
                               const Json& body) {
  http::Request req;
  req.method = upper_ascii(method);
  req.url = build_url(m_api_base, endpoint, params);
  req.headers = headers();
  if (!body.is_null()) req.body = json_text::body(body);
  req.timeout_seconds = REQUEST_TIMEOUT;
  req.total_seconds = limits().exchange_deadline;

  http::Response resp;
  try {
    resp = http::send(req);
  } catch (const http::SendError& e) {
    throw with_hint(KavroNetworkError(std::string("Network error: ") + e.what()), studio_status_hint(0, false));
  }

  if (resp.status >= 200 && resp.status < 300) return parse_answer(resp.body, req.method, endpoint);

  std::string status = std::to_string(resp.status);
  Json parsed;
  try {
    // Error bodies come from proxies as often as from the studio, so bad
    // bytes are replaced rather than failing the decode.
    parsed = json_text::parse(masked(text::valid_utf8(resp.body)));
  } catch (const InvalidValue&) {
    parsed = nullptr;
  }
  std::string hint = studio_status_hint(resp.status, false);
  if (!parsed.is_object())
    throw with_hint(KavroAPIError("HTTP " + status + ": " + masked(resp.reason), resp.status), hint);
  auto message = parsed.find("message");
  auto code = parsed.find("code");
  throw with_hint(
      KavroAPIError(message != parsed.end() && !message->is_null() ? masked(text_of(*message)) : "HTTP " + status,
                    code != parsed.end() ? *code : Json(resp.status), masked(suggestion_of(parsed)), parsed),
      hint);
}

// Some proxies answer with the request they got; what we sent stays hidden.
std::string ZivodOzuent::masked(std::string text) const {
  std::vector<std::string> secrets = m_cookie ? auth::cookie_secrets(*m_cookie) : std::vector<std::string>();
  // A token of a few characters (a test key) would mask ordinary words.
  if (m_token && m_token->size() >= SECRET_MIN_CHARS) secrets.push_back(*m_token);
  return auth::mask_secrets(std::move(text), std::move(secrets));
}

std::optional<std::string> ZivodOzuent::masked(std::optional<std::string> text) const {
  if (text) text = masked(std::move(*text));
  return text;
}

Json ZivodOzuent::request(const std::string& method, const std::string& endpoint, const Params& params,
                          const Json& body) {
  int attempt = 0;
  bool reminted = false;
  while (true) {
    ++attempt;
    try {
      Json answer = _raw_request(method, endpoint, params, body);
      if (answer.is_object()) {
        auto code = answer.find("code");
        if (code != answer.end() && is_failure_code(*code)) {
          auto message = answer.find("message");
          throw KavroAPIError(
              message != answer.end() && !message->is_null() ? masked(text_of(*message)) : "API request failed",
              *code, masked(suggestion_of(answer)), answer);
        }
      }
      return answer;
    } catch (const KavroAPIError& error) {
      // JWTs live minutes, so a refusal usually means it lapsed mid-run; one
      // fresh mint per call is enough to tell that from a real refusal.
      std::string mint_hint;
      if (error.is_auth_error() && m_auto_refresh && !reminted) {
        reminted = true;
        bool minted = false;
        try {
          minted = refresh_token();
        } catch (const KavroAPIError& mint_error) {
          // The refusal says more about the call than the failed mint does;
          // the mint's hint (sign in again) is still the next step.
          mint_hint = mint_error.hint();
        }
        if (minted) continue;
      }
      if (is_transient(error) && attempt < RETRY_ATTEMPTS) {
        m_pause(RETRY_BACKOFF * attempt);
        continue;
      }
      if (!mint_hint.empty()) throw with_hint(error, mint_hint);
      throw;
    }
  }
}

Json ZivodOzuent::get_data(const std::string& method, const std::string& endpoint, const Json& body,
                           const Params& params) {
  Json answer = request(method, endpoint, params, body);
  if (!answer.is_object() || answer.empty()) return nullptr;
  auto data = answer.find("data");
  return data == answer.end() ? Json() : *data;
}

}  // namespace zivodozu::studio
