// A bare HTTP client on loopback for tests of the account web service: it
// sends exactly the bytes given and reads the answer until the server
// closes the connection.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpAnswer {
  std::string status_line;  // "HTTP/1.0 200 OK"
  int status = 0;           // 0 when the server closed without answering
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// A connected socket to 127.0.0.1:port; -1 on failure.
int connect_loopback(unsigned short port);

// Sends `raw` and reads until the server closes.
HttpAnswer raw_exchange(unsigned short port, const std::string& raw);

// One request with Host 127.0.0.1:port, an optional body (sent with its
// Content-Length) and extra header lines ("Name: value").
HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::optional<std::string>& body = std::nullopt,
                        const std::vector<std::string>& extra_headers = {});

// Reads what the server sends until it closes; `timeout_seconds` bounds a
// wait that would otherwise hang a broken test.
std::string read_until_closed(int fd, double timeout_seconds = 60);

HttpAnswer parse_answer(const std::string& raw);

}  // namespace testsupport
