#include "server/http_server.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/interrupt.hpp"
#include "server/handler.hpp"
#include "server/socket_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <mutex>
#include <ostream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivodozu::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Threads kept waiting for connections once the ones they served are done.
constexpr int MAX_WAITING_THREADS = 8;
// Connections served at once; the rest wait in the listening socket's
// backlog. Fewer when the descriptor limit is low: each connection holds
// its socket, and what its request opens (the page file, a studio
// connection) needs one more; the rest are kept for the process itself.
constexpr int MAX_CONNECTIONS = 512;
constexpr int DESCRIPTORS_PER_CONNECTION = 2;
constexpr int DESCRIPTORS_KEPT = 64;
// The least time for a request head once every connection is taken.
constexpr std::chrono::milliseconds HEADER_TIME_WHEN_FULL{500};

// What every connection thread holds on to; it may outlive the Server.
struct Shared {
  ~Shared() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  int listen_fd = -1;  // owned here: waiting threads use it until they end
  std::atomic<bool> stopping{false};
  std::atomic<int> waiting{0};  // threads waiting for a connection
  std::atomic<int> threads{0};  // threads waiting or serving
  int max_connections = MAX_CONNECTIONS;

  std::shared_ptr<AccountService> service;
  std::string host;
  unsigned short port = 0;
  ServerTimeouts timeouts;
  std::filesystem::path page = PAGE();

  std::mutex log_mutex;
  std::ostream* log = nullptr;

  // The time a connection has for its request head: the whole header
  // time-out while a quarter of the connections or more are free, then
  // less the fewer are left, down to HEADER_TIME_WHEN_FULL. Clients that send
  // nothing and hold every connection then give way within a fraction of
  // a second, and a request waiting behind them (the page) is reached in
  // a few seconds instead of after their whole time-out.
  std::chrono::milliseconds header_time() const {
    int taken = std::max(0, threads - waiting);
    int left = std::max(0, max_connections - taken);
    std::chrono::milliseconds whole = timeouts.header;
    if (4 * left >= max_connections) return whole;
    auto shrunk = whole * (4 * left) / std::max(1, max_connections);
    return std::max(shrunk, std::min(whole, HEADER_TIME_WHEN_FULL));
  }

  // One whole line per entry, flushed: supervisors read it from a pipe.
  // Once the log cannot be written (its reader has gone), it is dropped:
  // the service goes on without it.
  void write_log(const std::string& client, const std::string& message) {
    std::lock_guard hold(log_mutex);
    if (!log) return;
    *log << "[serve] " << client << ' ' << message << '\n';
    log->flush();
    if (!*log) log = nullptr;
  }
};

// The soft descriptor limit raised as far as the hard one allows; the
// connections the result leaves room for.
int raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return MAX_CONNECTIONS;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(MAX_CONNECTIONS) * 4) return MAX_CONNECTIONS;
  long room = (static_cast<long>(limit.rlim_cur) - DESCRIPTORS_KEPT) / DESCRIPTORS_PER_CONNECTION;
  return static_cast<int>(std::clamp<long>(room, 1, MAX_CONNECTIONS));
}

// Unicode's invisible format characters (bidirectional overrides and
// isolates, zero-width characters, tags...) and the line and paragraph
// separators: shown raw, they reorder or hide what the log line says.
bool is_format_character(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> RANGES[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& [low, high] : RANGES)
    if (c >= low && c <= high) return true;
  return false;
}

// The code point of a valid UTF-8 sequence of `length` bytes at `at`.
char32_t code_point(std::string_view text, size_t at, size_t length) {
  static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(text[at]) & LEAD_BITS[length];
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return c;
}

// A request line as the log shows it: control characters (C0, DEL, and
// C1 as UTF-8 or as lone bytes), format characters and bytes that are not
// UTF-8 escaped, so a request can neither forge log lines nor steer the
// terminal.
std::string printable(std::string_view text) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  auto escape = [&](unsigned char b) {
    out += "\\x";
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  };
  for (size_t i = 0; i < text.size();) {
    size_t length = text::utf8_sequence_length(text, i);
    auto b = static_cast<unsigned char>(text[i]);
    bool c0 = length == 1 && (b < 0x20 || b == 0x7f);
    bool c1 = length == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    bool format = length >= 2 && is_format_character(code_point(text, i, length));
    if (length == 0) length = 1;
    if (c0 || c1 || format || (length == 1 && b >= 0x80)) {
      for (size_t k = 0; k < length; ++k) escape(static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  static const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday], utc.tm_mday,
                MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

// The HTTP layer's own error page (not JSON).
Answer error_page(int status, const std::string& message) {
  std::string code = std::to_string(status);
  std::string body = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
                     "<body><h1>Error response</h1><p>Error code: " + code + "</p><p>Message: " + message +
                     "</p></body></html>\n";
  return {status, HTML_TYPE, std::move(body)};
}

std::optional<std::string> header_of(const bhttp::request_header<>& request, bhttp::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

// The client's address as the log shows it.
std::string address_of(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  return text;
}

// One connection, served on its thread with blocking reads and writes,
// each step bounded by a deadline.
class Connection {
 public:
  // The stream owns `fd` from the first moment, so nothing that fails
  // later can leave it open.
  Connection(std::shared_ptr<Shared> shared, int fd, const sockaddr_storage& peer)
      : m_shared(std::move(shared)), m_stream(fd), m_client(address_of(peer)) {}

  void run() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(MAX_BODY_BYTES);

    auto accepted = std::chrono::steady_clock::now();
    m_stream.expires_by([shared = m_shared.get(), accepted] { return accepted + shared->header_time(); });
    error_code ec;
    bhttp::read_header(m_stream, m_buffer, parser, ec);
    const auto& head = parser.get();
    std::string method(head.method_string());
    // Known as soon as the first line was parsed, even when a later header fails.
    std::string request_line;
    if (!method.empty())
      request_line = printable(method + " " + std::string(head.target()) + " HTTP/" +
                               std::to_string(head.version() / 10) + "." + std::to_string(head.version() % 10));
    if (ec) return read_failed(ec, request_line);
    m_request_line = request_line;
    m_head_only = head.method() == bhttp::verb::head;

    auto verb = head.method();
    if (verb != bhttp::verb::get && verb != bhttp::verb::post && verb != bhttp::verb::delete_)
      return send(error_page(501, "Unsupported method ('" + printable(method) + "')"));

    auto host = header_of(head, bhttp::field::host);
    if (!host_allowed(host, m_shared->host, m_shared->port))
      return send(error_answer(403, "Host 不被允许: " + host.value_or("")));
    if (verb != bhttp::verb::get && !origin_allowed(header_of(head, bhttp::field::origin), host, m_shared->port))
      return send(error_answer(403, "跨站请求被拒绝: " + header_of(head, bhttp::field::origin).value_or("")));

    if (!parser.is_done()) {
      m_stream.expires_after(m_shared->timeouts.body);
      bhttp::read(m_stream, m_buffer, parser, ec);
      if (ec) return read_failed(ec, m_request_line);
    }

    auto request = parser.release();
    BoundHandler handler(*m_shared->service, m_shared->page);
    send(handler.handle(method, request.target(), request.body()));
  }

 private:
  void read_failed(const error_code& ec, const std::string& request_line) {
    m_request_line = request_line;
    if (ec == beast::error::timeout) return m_shared->write_log(m_client, "Request timed out");
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) return;
    if (ec == bhttp::error::body_limit)
      return send(error_answer(413, "请求体过大（上限 " + std::to_string(MAX_BODY_BYTES / 1024) + " KiB）"));
    if (ec == bhttp::error::header_limit) return send(error_page(431, "Request header fields too large"));
    m_shared->write_log(m_client, "code 400, message Bad request (" + ec.message() + ")");
    send(error_page(400, "Bad request (" + ec.message() + ")"));
  }

  template <class Body>
  void set_fields(bhttp::response<Body>& response, const Answer& answer) {
    response.set(bhttp::field::server, SERVER_NAME);
    response.set(bhttp::field::date, http_date());
    response.set(bhttp::field::content_type, answer.content_type);
    response.set(bhttp::field::cache_control, "no-store");
    // No other site may show an answer in a frame (and so trick a click on
    // the page's buttons), nor have one read as another type.
    response.set("Content-Security-Policy", answer.content_security_policy);
    response.set("X-Frame-Options", "DENY");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
  }

  void send(const Answer& answer) {
    m_shared->write_log(m_client, "\"" + m_request_line + "\" " + std::to_string(answer.status) + " -");
    m_stream.expires_after(m_shared->timeouts.write);
    if (answer.produce && !m_head_only) return send_produced(answer);
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), 10};
    set_fields(response, answer);
    response.content_length(answer.body.size());
    if (!m_head_only) response.body() = answer.body;

    error_code ignored;
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    if (m_head_only)
      bhttp::write_header(m_stream, serializer, ignored);
    else
      bhttp::write(m_stream, serializer, ignored);
    m_stream.close();
  }

  // The head at once, then each piece as it is produced; every piece gets
  // the full write time, as the producer may take long between pieces.
  void send_produced(const Answer& answer) {
    bhttp::response<bhttp::empty_body> response{static_cast<bhttp::status>(answer.status), 10};
    set_fields(response, answer);
    bhttp::response_serializer<bhttp::empty_body> serializer(response);
    error_code ec;
    bhttp::write_header(m_stream, serializer, ec);
    if (!ec) {
      answer.produce([&](const std::string& piece) {
        if (ec) return false;
        m_stream.expires_after(m_shared->timeouts.write);
        asio::write(m_stream, asio::buffer(piece), ec);
        return !ec;
      });
    }
    m_stream.close();
  }

  std::shared_ptr<Shared> m_shared;
  SocketStream m_stream;
  beast::flat_buffer m_buffer;
  std::string m_client;
  std::string m_request_line;
  bool m_head_only = false;
};

// Serves one accepted connection; the descriptor is closed however it ends.
void serve_connection(const std::shared_ptr<Shared>& shared, int fd, const sockaddr_storage& peer) {
  try {
    Connection(shared, fd, peer).run();
  } catch (...) {
    // Nothing may escape a connection thread: it would end the whole
    // server. Whatever failed, the connection's descriptor was closed by
    // its owner on the way out.
  }
}

// Connection threads. Each thread takes one connection from the listening
// socket and serves it to the end by itself, then goes back to take the
// next one; a thread that takes a connection while no other waits starts
// another first, up to the bound on connections served at once, so a new
// connection never waits for a slow one while there is room. Reusing the
// threads spares the cost of creating and tearing down a thread for every
// request.
void connection_thread(std::shared_ptr<Shared> shared);

void start_connection_thread(const std::shared_ptr<Shared>& shared) {
  ++shared->waiting;
  ++shared->threads;
  try {
    std::thread(connection_thread, shared).detach();
  } catch (const std::exception&) {
    // No thread to be had: the threads already running go on serving.
    --shared->waiting;
    --shared->threads;
  }
}

void connection_thread(std::shared_ptr<Shared> shared) {
  while (!shared->stopping) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    int fd = ::accept4(shared->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (shared->stopping) break;
      // Out of descriptors, or a connection gone before it was taken:
      // wait a moment rather than spin, and keep serving.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (--shared->waiting == 0 && shared->threads < shared->max_connections) start_connection_thread(shared);
    serve_connection(shared, fd, peer);
    if (shared->waiting >= MAX_WAITING_THREADS) break;
    ++shared->waiting;
    if (shared->stopping) break;
  }
  --shared->waiting;
  --shared->threads;
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer interrupt_poll{ioc};
  std::mutex stop_mutex;
  bool stopped = false;

  void poll_interrupt() {
    interrupt_poll.expires_after(std::chrono::milliseconds(100));
    interrupt_poll.async_wait([this](error_code ec) {
      if (ec) return;
      if (interrupt::pending()) return stop();
      poll_interrupt();
    });
  }

  void stop() {
    // Wakes every thread waiting in accept; the descriptor itself is
    // closed when the last of them has let go of it.
    shared->stopping = true;
    ::shutdown(shared->listen_fd, SHUT_RDWR);
    interrupt_poll.cancel();
    ioc.stop();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() {
  shutdown();
  m_impl->stop();
  // Connection threads may still run; they must not write to a log that
  // the owner of this server is about to destroy.
  set_log(nullptr);
}

const std::string& Server::host() const { return m_impl->shared->host; }
unsigned short Server::port() const { return m_impl->shared->port; }
AccountService& Server::service() { return *m_impl->shared->service; }

void Server::set_log(std::ostream* log) {
  std::lock_guard hold(m_impl->shared->log_mutex);
  m_impl->shared->log = log;
}

void Server::set_timeouts(const ServerTimeouts& timeouts) { m_impl->shared->timeouts = timeouts; }
void Server::set_page(const std::filesystem::path& page) { m_impl->shared->page = page; }

void Server::serve_forever(bool until_interrupt) {
  {
    std::lock_guard hold(m_impl->stop_mutex);
    if (m_impl->stopped) return;
  }
  start_connection_thread(m_impl->shared);
  if (until_interrupt) m_impl->poll_interrupt();
  // Keeps run() waiting until stop() even when nothing else is pending.
  auto work = asio::make_work_guard(m_impl->ioc);
  m_impl->ioc.run();
  m_impl->stop();
}

void Server::shutdown() {
  std::lock_guard hold(m_impl->stop_mutex);
  if (m_impl->stopped) return;
  m_impl->stopped = true;
  asio::post(m_impl->ioc, [impl = m_impl.get()] { impl->stop(); });
}

std::unique_ptr<Server> create_server(const std::string& host, unsigned short port,
                                      std::shared_ptr<AccountService> service) {
  auto impl = std::make_unique<Server::Impl>();
  error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw OtherFailure(ec.message() + ": " + host);

  // IPv4 first, so "localhost" listens where the default address does.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) endpoints.push_back(entry.endpoint());
  for (const auto& entry : results)
    if (!entry.endpoint().address().is_v4()) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) throw OtherFailure("no address for " + host);

  auto& acceptor = impl->acceptor;
  const tcp::endpoint& endpoint = endpoints.front();
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec == asio::error::address_in_use) throw AddressInUse(ec.message() + ": " + host + ":" + std::to_string(port));
  if (ec) throw OtherFailure(ec.message() + ": " + host + ":" + std::to_string(port));

  auto& shared = *impl->shared;
  shared.service = service ? std::move(service) : std::make_shared<AccountService>();
  shared.host = host;
  shared.port = acceptor.local_endpoint().port();
  shared.log = &std::cout;
  shared.max_connections = raise_descriptor_limit();
  shared.listen_fd = acceptor.release(ec);
  if (ec) throw OtherFailure(ec.message() + ": " + host + ":" + std::to_string(port));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string server_url(const std::string& host, unsigned short port) {
  bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

std::pair<std::unique_ptr<Server>, std::string> serve(const std::string& host, unsigned short port) {
  auto server = create_server(host, port);
  std::string url = server_url(host, server->port());
  return {std::move(server), std::move(url)};
}

}  // namespace zivodozu::server
