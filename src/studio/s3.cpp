#include "studio/s3.hpp"

#include "app/defaults.hpp"
#include "studio/auth.hpp"
#include "studio/client_limits.hpp"
#include "engine/crypto.hpp"
#include "engine/status_line.hpp"
#include "studio/errors.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <type_traits>

namespace zivodozu::studio::s3 {
namespace {

constexpr const char* ALGORITHM = "AWS4-HMAC-SHA256";
// Enough of a refusal for the user to see why; S3-style error pages also
// repeat the canonical request, which the masking below takes care of.
constexpr size_t SHOWN_BODY_LIMIT = 2000;

using crypto::hex;
using crypto::hmac_sha256;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Header values are trimmed and inner runs of blanks become one blank.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A required text member of the credentials record. A member that would
// end up as more than its own header value, or move the request to
// another host than the one signed, is refused.
std::string credential(const Json& record, const std::string& name, bool host_part = false) {
  const Json& value = require_member(record, name);
  if (!value.is_string()) throw OtherFailure("对象存储凭据的 " + name + " 不是字符串");
  const std::string& text = value.get_ref<const std::string&>();
  if (has_control(text) || (host_part && text.find_first_of("/?#@\\ ") != std::string::npos))
    throw OtherFailure("对象存储凭据的 " + name + " 含有不允许的字符");
  return text;
}

// A key with a "." or ".." segment would be resolved to another object
// by the store (or a proxy in front of it) than the one signed.
void check_key_segments(const std::string& key) {
  size_t start = 0;
  while (true) {
    size_t end = key.find('/', start);
    std::string_view segment(key.data() + start, (end == std::string::npos ? key.size() : end) - start);
    if (segment == "." || segment == "..") throw OtherFailure("对象存储凭据的 resource_uri 含有 . 或 .. 路径段");
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

std::string utc(std::chrono::system_clock::time_point now, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The first `limit` bytes, cut back to a character boundary.
std::string cut(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex(crypto::sha256(bytes)); }

std::string encode_key(std::string_view key) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

Signature sign(const SigningInput& in) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : in.signed_headers) headers.emplace_back(lower(h.name), canonical_value(h.value));
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Signature s;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!s.signed_header_list.empty()) s.signed_header_list += ';';
    s.signed_header_list += name;
  }
  s.canonical_request = in.method + "\n" + in.canonical_uri + "\n" + in.canonical_query + "\n" + canonical_headers +
                        "\n" + s.signed_header_list + "\n" + in.payload_hash;

  std::string date_stamp = in.request_date.substr(0, 8);
  std::string scope = date_stamp + "/" + in.region + "/" + in.service + "/aws4_request";
  s.string_to_sign =
      std::string(ALGORITHM) + "\n" + in.request_date + "\n" + scope + "\n" + sha256_hex(s.canonical_request);

  std::string key = hmac_sha256("AWS4" + in.secret_key, date_stamp);
  key = hmac_sha256(key, in.region);
  key = hmac_sha256(key, in.service);
  key = hmac_sha256(key, "aws4_request");
  std::string raw = hmac_sha256(key, s.string_to_sign);
  s.signature = hex(raw);
  s.authorization = std::string(ALGORITHM) + " Credential=" + in.access_key + "/" + scope +
                    ", SignedHeaders=" + s.signed_header_list + ", Signature=" + s.signature;
  return s;
}

http::Request put_request(const Json& credentials, std::string_view bytes, const std::string& content_type,
                          double timeout, std::chrono::system_clock::time_point now) {
  std::string access_key = credential(credentials, "sts_ak");
  std::string secret_key = credential(credentials, "sts_sk");
  std::string token = credential(credentials, "session_token");
  std::string bucket = credential(credentials, "resource_bucket", true);
  std::string key = credential(credentials, "resource_uri");
  check_key_segments(key);
  const Json& given_host = json_text::member(credentials, "host");
  std::string store = app::DEFAULT_STORAGE_HOST;
  if (given_host.is_string() && !given_host.get_ref<const std::string&>().empty())
    store = credential(credentials, "host", true);

  std::string host = bucket + "." + store;
  // One encoding for both places: the store compares the path it receives
  // with the one that was signed.
  std::string path = "/" + encode_key(key);
  std::string request_date = utc(now, "%Y%m%dT%H%M%SZ");
  std::string payload_hash = sha256_hex(bytes);

  Signature signature = sign({.method = "PUT",
                              .canonical_uri = path,
                              .canonical_query = "",
                              .signed_headers = {{"host", host},
                                                 {"x-amz-content-sha256", payload_hash},
                                                 {"x-amz-date", request_date},
                                                 {"x-amz-security-token", token}},
                              .payload_hash = payload_hash,
                              .access_key = access_key,
                              .secret_key = secret_key,
                              .request_date = request_date});

  http::Request request;
  request.method = "PUT";
  request.url = "https://" + host + path;
  request.headers = {{"Host", host},
                     {"x-amz-date", request_date},
                     {"x-amz-content-sha256", payload_hash},
                     {"x-amz-security-token", token},
                     {"Authorization", signature.authorization},
                     {"Content-Type", content_type}};
  request.body_view = bytes;
  request.timeout_seconds = timeout;
  // A store that takes the body a few bytes at a time would otherwise hold
  // the upload for as long as it keeps taking some.
  request.min_bytes_per_second = TRANSFER_MIN_RATE;
  request.min_rate_window = limits().rate_window;
  // A redirect would carry the body, the session token and the signature
  // to wherever the answer points: a 3xx is a failed upload instead.
  request.follow_redirects = false;
  return request;
}

void upload_bytes(const Json& credentials, std::string_view bytes, const StatusLine::Write& meter_writer,
                  const std::string& content_type, double timeout) {
  http::Request request = put_request(credentials, bytes, content_type, timeout, std::chrono::system_clock::now());

  // Whatever the store or the transport says goes into a failure text;
  // none of the credentials may travel with it.
  std::vector<std::string> secrets = {credential(credentials, "sts_sk"), credential(credentials, "sts_ak")};
  for (const auto& h : request.headers) {
    if (h.name == "Authorization") {
      secrets.push_back(h.value);
      secrets.push_back(h.value.substr(h.value.rfind('=') + 1));  // the signature alone
    }
    if (h.name == "x-amz-security-token") secrets.push_back(h.value);
  }
  auto masked = [&](std::string text) { return auth::mask_secrets(std::move(text), secrets); };

  TransferMeter meter("📤", meter_writer);
  request.progress = meter.callback();
  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::SendError& e) {
    throw OtherFailure("对象存储上传失败: " + masked(e.what()));
  } catch (const http::ReceiveError& e) {
    throw OtherFailure("对象存储上传失败: " + masked(e.what()));
  }
  if (response.status >= 200 && response.status < 300) return;

  std::string text = "对象存储上传失败: HTTP " + std::to_string(response.status);
  if (!response.reason.empty()) text += " " + response.reason;
  std::string body = cut(masked(response.body), SHOWN_BODY_LIMIT);
  if (!body.empty()) text += ": " + body;
  throw OtherFailure(masked(text));
}

}  // namespace zivodozu::studio::s3
