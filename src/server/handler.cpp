/*
 * Turns HTTP requests for the account page into Answers. route_segments splits and percent-decodes
 * the path, Handler::handle dispatches by method, and get, post and remove map fixed segment
 * patterns onto AccountService calls, turning its exceptions into JSON errors with status 400, 404
 * or 500. host_allowed and origin_allowed check the Host and Origin headers against the served
 * host and port. page_policy builds a Content-Security-Policy that allows only the page's own
 * inline scripts and styles, by hash. The page is read from disk on each request, and the live
 * listing is streamed as one JSON line per account.
 */
#include "server/handler.hpp"

#include "app/resources.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/crypto.hpp"
#include "engine/fsutil.hpp"
#include "studio/errors.hpp"


#include <algorithm>
#include <chrono>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zivodozu::server {
namespace {

// -1 marks a non-hex character, so percent_decode keeps the '%' literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that do not form UTF-8 become U+FFFD, as names are compared as text.
std::string utf8_replaced(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte sets the length: below 0x80 one byte, C2–DF two, E0–EF three, F0–F4 four. C0,
    // C1, F5–FF and stray continuation bytes get 0 and are invalid.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    // E0 with a second byte below A0 is an overlong form, and ED above 9F encodes a surrogate;
    // both are refused.
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
    }
    // F0 with a second byte below 90 is overlong, and F4 above 8F lies past U+10FFFF.
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      // Only the lead byte is replaced and scanning resumes at the next byte, so C3 41 becomes EF
      // BF BD 41.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// A '%' needs two hex digits after it: "%41" gives "A", while "%4G" or a trailing "%4" stays
// literal. '+' is not turned into a space. Decoded bytes then pass through utf8_replaced, so "%FF"
// yields U+FFFD.
std::string percent_decode(std::string_view piece) {
  std::string out;
  for (size_t i = 0; i < piece.size(); ++i) {
    int hi = -1, lo = -1;
    if (piece[i] == '%' && i + 2 < piece.size() && (hi = hex_value(piece[i + 1])) >= 0 &&
        (lo = hex_value(piece[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += piece[i];
    }
  }
  return utf8_replaced(out);
}

// Brackets mean IPv6; anything else must be a dotted IPv4 address. The buffer fits the larger of
// the two.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer) == 1;
  return inet_pton(AF_INET, host.c_str(), buffer) == 1;
}

struct HostPort {
  std::string host;
  std::optional<std::string> port;
};

// "name", "name:port", "[v6]" or "[v6]:port".
HostPort split_host(const std::string& text) {
  // "[::1]:8080" splits into "[::1]" and "8080"; "[::1]" alone has no port; "localhost:80" gives
  // "localhost" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || (text.front() == '[' && text.back() == ']')) return {text, std::nullopt};
  // A colon that is not the only one, outside brackets, belongs to a bare IPv6 address, so there
  // is no port.
  if (text.front() != '[' && text.find(':') != colon) return {text, std::nullopt};  // bare IPv6
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// An absent port means the default. A given port must be one to five digits, which keeps stoul in
// range, and it is compared as a number, so "080" matches 80.
bool port_matches(const std::optional<std::string>& port, unsigned short bound, unsigned short default_port) {
  if (!port) return bound == default_port;
  if (port->empty() || port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(*port) == bound;
}

// What the served host looks like in a Host header: IPv6 in brackets.
std::string bracketed(const std::string& host) {
  // A served IPv6 host gains brackets so it compares with the Host header's form.
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// The HTTP layer has read exactly Content-Length bytes (or a chunked body);
// none counts as an empty object.
Json parse_body(const std::string& body) {
  // An empty body counts as an empty object. Bad UTF-8 is reported at the first differing byte:
  // for "ab\xFF", checked is "ab" plus EF BF BD, so offset 2.
  if (body.empty()) return Json::object();
  std::string checked = utf8_replaced(body);
  if (checked != body) {
    size_t at = 0;
    while (at < body.size() && body[at] == checked[at]) ++at;
    throw InvalidValue("请求体不是合法 UTF-8（第 " + std::to_string(at) + " 字节）");
  }
  // Parsing without exceptions; a discarded value means the text was not JSON.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw InvalidValue("请求体不是合法 JSON");
  return parsed;
}

// A non-object body is refused; a null member reads as "", and any other non-string is refused.
std::string text_member(const Json& body, const char* name) {
  if (!body.is_object()) throw InvalidValue("请求体必须是 JSON 对象");
  const Json& value = json_text::member(body, name);
  if (value.is_null()) return "";
  if (!value.is_string()) throw InvalidValue(std::string(name) + " 必须是字符串");
  return value.get<std::string>();
}

// The 'sha256-...' sources of every inline element `tag` of the page, or
// 'none' when it has none.
std::string inline_sources(std::string_view html, const std::string& lowered, const std::string& tag) {
  std::string sources;
  size_t at = 0;
  // Offsets found in the lowered copy are used to slice `html`, so the hashed content keeps its
  // original bytes and case.
  while ((at = lowered.find("<" + tag, at)) != std::string::npos) {
    size_t after_name = at + 1 + tag.size();
    size_t head_end = lowered.find('>', after_name);
    if (head_end == std::string::npos) break;
    size_t close = lowered.find("</" + tag, head_end);
    if (close == std::string::npos) break;
    char next = lowered[after_name];
    // The tag name must end at '>' or whitespace, so "<stylesheet" or "<scripts" is not taken for
    // the tag.
    bool element = next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r';
    // A head containing "src=" loads its content from elsewhere, so it is not hashed.
    bool external = lowered.substr(after_name, head_end - after_name).find("src=") != std::string::npos;
    if (element && !external)
      sources += " 'sha256-" + crypto::base64(crypto::sha256(html.substr(head_end + 1, close - head_end - 1))) + "'";
    at = close;
  }
  return sources.empty() ? " 'none'" : sources;
}

// The page file's bytes, read anew for every request so an edited page
// shows without a restart.
Answer read_page(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error_answer(500, "页面文件读取失败: " + fsutil::errno_text(errno, file));
  std::string bytes;
  std::vector<char> buffer(65536);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // errno is saved before close, which may change it.
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return error_answer(500, "页面文件读取失败: " + fsutil::errno_text(err, file));
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // The policy is built from the very bytes sent, so its hashes match the served page.
  std::string policy = page_policy(bytes);
  return {200, HTML_TYPE, std::move(bytes), std::move(policy)};
}

// The percent-decoded value of `name` in the target's query, if given.
std::optional<std::string> query_value(std::string_view target, const std::string& name) {
  // The query ends at '#'. Keys are compared undecoded and the first match wins:
  // "?x=1&after=abc%20d" gives "abc d", and a bare "after" gives "".
  size_t start = target.find('?');
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(start + 1, target.find('#') == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : target.find('#') - start - 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The min lets the last pair, which has no '&' after it, empty the query.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.substr(0, pair.find('=')) == name)
      return pair.find('=') == std::string_view::npos ? "" : percent_decode(pair.substr(pair.find('=') + 1));
  }
  return std::nullopt;
}

Answer not_found() { return error_answer(404, "not found"); }

Answer missing_account(const NotFound& e) { return error_answer(404, "账号不存在: " + e.name()); }

// One line of JSON per account, each sent as soon as its lookup ends.
Answer live_statuses(AccountService& service) {
  // The producer runs later, when the answer is written, and the writer's result becomes `each`'s,
  // so a failed write stops further lookups.
  Answer answer{200, LINES_TYPE};
  answer.produce = [&service](const Answer::Writer& write) {
    service.each_live_status([&](const Json& line) { return write(json_text::line(line) + "\n"); }, LOOKUPS_AT_ONCE);
  };
  return answer;
}

}  // namespace

Answer json_answer(int status, const Json& value) { return {status, JSON_TYPE, json_text::line(value)}; }

Answer error_answer(int status, const std::string& message) { return json_answer(status, Json{{"error", message}}); }

std::vector<std::string> route_segments(std::string_view target) {
  // The path ends at '?' or '#'. Empty segments are dropped, so "/api//health/" gives ["api",
  // "health"] and "/" gives none. Each segment is decoded after the split, so "%2F" stays inside
  // one segment.
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.push_back(percent_decode(path.substr(start, end - start)));
    start = end + 1;
  }
  return segments;
}

bool host_allowed(const std::optional<std::string>& host_header, const std::string& served_host, unsigned short port) {
  // A request without a Host header passes; an empty one fails.
  if (!host_header) return true;
  std::string value = text::trim(*host_header);
  if (value.empty()) return false;
  HostPort hp = split_host(value);
  // The port must be the bound one, with 80 assumed when absent: "localhost:8080" passes on port
  // 8080, while a bare "localhost" fails there. The host must then be an IP literal, localhost, or
  // the served host, compared in lowercase.
  if (!port_matches(hp.port, port, 80)) return false;
  std::string host = text::lower_ascii(hp.host);
  return is_ip_literal(host) || host == "localhost" || host == text::lower_ascii(bracketed(served_host));
}

bool origin_allowed(const std::optional<std::string>& origin, const std::optional<std::string>& host_header,
                    unsigned short port) {
  if (!origin) return true;
  if (!host_header) return false;
  std::string value = text::lower_ascii(text::trim(*origin));
  const std::string scheme = "http://";
  if (value.rfind(scheme, 0) != 0) return false;
  HostPort from = split_host(value.substr(scheme.size()));
  HostPort to = split_host(text::lower_ascii(text::trim(*host_header)));
  return from.host == to.host && port_matches(from.port, port, 80);
}

std::filesystem::path PAGE() { return resource_dir("web") / "accounts.html"; }

// Nothing loads by default. Scripts and styles are allowed only by hash, images only from data:
// URLs, and fetches only from the same origin. Base URLs, form submissions and framing are
// forbidden.
std::string page_policy(std::string_view html) {
  std::string lowered = text::lower_ascii(std::string(html));
  return "default-src 'none'; script-src" + inline_sources(html, lowered, "script") +
         "; style-src" + inline_sources(html, lowered, "style") +
         "; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

Answer Handler::handle(const std::string& method, std::string_view target, const std::string& body) {
  auto segments = route_segments(target);
  if (method == "GET") return get(segments, target);
  if (method == "POST") return post(segments, body);
  if (method == "DELETE") return remove(segments);
  // Other methods get 404.
  return not_found();
}

Answer Handler::get(const std::vector<std::string>& segments, std::string_view target) {
  if (segments.empty()) return read_page(page());
  if (segments == std::vector<std::string>{"api", "health"}) return json_answer(200, Json{{"ok", true}});
  // The page shows the stored accounts at once, then fills in each one's
  // live status as its lookup ends.
  if (segments == std::vector<std::string>{"api", "stored"}) {
    // With `after`, the reply waits up to STORED_WAIT_SECONDS for the listing's tag to change.
    if (auto after = query_value(target, "after"))
      return json_answer(200, service().stored_accounts_changed(*after, std::chrono::seconds(STORED_WAIT_SECONDS)));
    return json_answer(200, service().stored_accounts());
  }
  if (segments == std::vector<std::string>{"api", "live"}) return live_statuses(service());
  // One row's status, for a page that refreshes that row alone.
  if (segments.size() == 3 && segments[0] == "api" && segments[1] == "live") {
    try {
      return json_answer(200, service().live_status(segments[2]));
    } catch (const NotFound& e) {
      return missing_account(e);
    }
  }
  if (segments == std::vector<std::string>{"api", "accounts"}) {
    try {
      return json_answer(200, service().list_accounts());
    } catch (const std::exception& e) {
      return error_answer(500, e.what());
    }
  }
  return not_found();
}

Answer Handler::post(const std::vector<std::string>& segments, const std::string& body) {
  // `add` is exactly /api/accounts; an action is /api/accounts/{name}/activate or /refresh. Only
  // `add` reads the body.
  bool add = segments.size() == 2;
  bool action = segments.size() == 4 && (segments[3] == "activate" || segments[3] == "refresh");
  if (segments.size() < 2 || segments[0] != "api" || segments[1] != "accounts" || !(add || action))
    return not_found();
  try {
    if (add) {
      Json parsed = parse_body(body);
      return json_answer(200, service().add_account(text_member(parsed, "name"), text_member(parsed, "cookie")));
    }
    if (segments[3] == "activate") return json_answer(200, service().activate(segments[2]));
    return json_answer(200, service().refresh(segments[2]));
  } catch (const NotFound& e) {
    return missing_account(e);
  } catch (const InvalidValue& e) {
    return error_answer(400, e.what());
  } catch (const KavroAPIError& e) {
    return error_answer(400, e.what());
  } catch (const std::exception& e) {
    return error_answer(500, e.what());
  }
}

Answer Handler::remove(const std::vector<std::string>& segments) {
  // Only /api/accounts/{name} removes an account.
  if (segments.size() != 3 || segments[0] != "api" || segments[1] != "accounts") return not_found();
  try {
    return json_answer(200, service().remove(segments[2]));
  } catch (const NotFound& e) {
    return missing_account(e);
  } catch (const std::exception& e) {
    return error_answer(500, e.what());
  }
}

}  // namespace zivodozu::server
