// The routes of the account web service: from method, target and body to
// one answer, plus the checks that keep other web sites and rebound DNS
// names away from it.
#pragma once

#include "layers.hpp"

#include "server/account_service.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivodozu::server {

inline constexpr const char* SERVER_NAME = "zivodozu";
inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
inline constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
inline constexpr const char* LINES_TYPE = "application/x-ndjson; charset=utf-8";
// Requests may not make the server hold more than this.
inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
// How long a request for the stored accounts "after" a listing waits for
// a change before it answers with the same one.
inline constexpr int STORED_WAIT_SECONDS = 15;
// Studio lookups one listing of the live status runs side by side.
inline constexpr int LOOKUPS_AT_ONCE = 10;
// Nothing the API answers is meant to run, load anything or be framed.
inline constexpr const char* API_POLICY = "default-src 'none'; frame-ancestors 'none'";

struct Answer {
  // Hands one piece of a streamed body to the client; false once it is gone.
  using Writer = std::function<bool(const std::string&)>;

  int status = 200;
  std::string content_type = JSON_TYPE;
  std::string body;
  std::string content_security_policy = API_POLICY;
  // Set for a body written piece by piece as it is produced, instead of
  // `body`; it has no length and ends when the connection closes.
  std::function<void(const Writer&)> produce;
};

// The answer object as one line of JSON, non-ASCII text as it is.
Answer json_answer(int status, const Json& value);
Answer error_answer(int status, const std::string& message);

// The path of a request target without query and fragment, split at "/",
// empty pieces dropped, each piece percent-decoded ("+" stays "+").
std::vector<std::string> route_segments(std::string_view target);

// The Host header names an IP address literal, "localhost" or the host the
// server was told to listen on, and the port the server is bound to. A
// request without a Host header passes (HTTP/1.0 clients send none).
bool host_allowed(const std::optional<std::string>& host_header, const std::string& served_host,
                  unsigned short port);

// A POST or DELETE from a page of another origin is refused; no Origin
// header (command-line clients) passes.
bool origin_allowed(const std::optional<std::string>& origin, const std::optional<std::string>& host_header,
                    unsigned short port);

// The page file, web/accounts.html beside the program's own files.
std::filesystem::path PAGE();

// The policy the page is served with: only its own inline scripts and
// styles (by their SHA-256), images from data: URLs, requests to this
// server, and no framing.
std::string page_policy(std::string_view html);

// Answers the requests of one server.
class Handler {
 public:
  virtual ~Handler() = default;

  // `body` is the request body as read (empty when none was sent).
  Answer handle(const std::string& method, std::string_view target, const std::string& body);

 protected:
  virtual AccountService& service() = 0;
  virtual std::filesystem::path page() const { return PAGE(); }

 private:
  Answer get(const std::vector<std::string>& segments, std::string_view target);
  Answer post(const std::vector<std::string>& segments, const std::string& body);
  Answer remove(const std::vector<std::string>& segments);
};

// A handler bound to the one service of its server.
class BoundHandler : public Handler {
 public:
  explicit BoundHandler(AccountService& service, std::filesystem::path page = PAGE())
      : m_service(service), m_page(std::move(page)) {}

 protected:
  AccountService& service() override { return m_service; }
  std::filesystem::path page() const override { return m_page; }

 private:
  AccountService& m_service;
  std::filesystem::path m_page;
};

}  // namespace zivodozu::server
