/*
 * Speaks HTTP/1.1 over a raw loopback socket. http_request builds the request bytes, and
 * raw_exchange connects, sends them all and reads until the peer closes. parse_answer then splits
 * those bytes into status, headers and body. Each call opens and closes its own connection.
 */
#include "http_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace testsupport {

// Both names are lowered before comparing, and the first match in received order wins, so a
// repeated header yields its first value.
std::optional<std::string> HttpAnswer::header(const std::string& name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  for (const auto& [key, value] : headers)
    if (lower(key) == lower(name)) return value;
  return std::nullopt;
}

int connect_loopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the descriptor here, so callers own fd only when it is non-negative.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd, double timeout_seconds) {
  std::string data;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in 100 ms slices, so the deadline is rechecked even while the server stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A return of 0 means the server closed its side, the normal end; an error also ends reading
    // with what arrived.
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  size_t head_end = raw.find("\r\n\r\n");
  // Without the blank line that ends the head, the answer stays default, so status 0 also covers a
  // truncated head.
  if (head_end == std::string::npos) return answer;
  std::string head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  answer.status_line = head.substr(0, line_end);
  size_t space = answer.status_line.find(' ');
  // The status is the number after the first space: "HTTP/1.1 404 Not Found" gives 404.
  if (space != std::string::npos) answer.status = std::atoi(answer.status_line.c_str() + space + 1);
  size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(at, next - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Only leading spaces are dropped, so "Name:  v" stores "v"; lines without a colon are
      // skipped.
      value.erase(0, value.find_first_not_of(' '));
      answer.headers.emplace_back(line.substr(0, colon), value);
    }
    at = next + 2;
  }
  return answer;
}

HttpAnswer raw_exchange(unsigned short port, const std::string& raw) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so
    // sending stops and the answer is still read.
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  HttpAnswer answer = parse_answer(read_until_closed(fd));
  ::close(fd);
  return answer;
}

HttpAnswer http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::optional<std::string>& body, const std::vector<std::string>& extra_headers) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& line : extra_headers) raw += line + "\r\n";
  // Content-Type and Content-Length come only with a body, after the extra header lines.
  if (body) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  raw += "\r\n";
  if (body) raw += *body;
  return raw_exchange(port, raw);
}

}  // namespace testsupport
