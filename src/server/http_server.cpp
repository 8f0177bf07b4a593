#include "server/http_server.hpp"

#include "base/failure.hpp"
#include "engine/interrupt.hpp"
#include "server/handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <mutex>
#include <ostream>
#include <thread>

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

// What every connection thread holds on to; it may outlive the Server.
struct Shared {
  ~Shared() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  int listen_fd = -1;  // owned here: waiting threads use it until they end
  tcp protocol = tcp::v4();
  std::atomic<bool> stopping{false};
  std::atomic<int> waiting{0};  // threads waiting for a connection

  std::shared_ptr<AccountService> service;
  std::string host;
  unsigned short port = 0;
  ServerTimeouts timeouts;
  std::filesystem::path page = PAGE();

  std::mutex log_mutex;
  std::ostream* log = nullptr;

  // One whole line per entry, flushed: supervisors read it from a pipe.
  void write_log(const std::string& client, const std::string& message) {
    std::lock_guard hold(log_mutex);
    if (!log) return;
    *log << "[serve] " << client << ' ' << message << '\n';
    log->flush();
  }
};

// A request line as the log shows it: control bytes escaped, so a request
// cannot forge log lines.
std::string printable(std::string_view text) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    } else {
      out += c;
    }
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

// One connection: an io_context of its own while it lasts, so every read
// and write can run with a deadline while the thread still simply waits
// for each step.
class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, asio::io_context& ioc, tcp::socket socket, std::string client)
      : m_shared(std::move(shared)), m_ioc(ioc), m_stream(std::move(socket)), m_client(std::move(client)) {}

  void run() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(MAX_BODY_BYTES);

    m_stream.expires_after(m_shared->timeouts.header);
    error_code ec = wait([&](auto done) { bhttp::async_read_header(m_stream, m_buffer, parser, done); });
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
      ec = wait([&](auto done) { bhttp::async_read(m_stream, m_buffer, parser, done); });
      if (ec) return read_failed(ec, m_request_line);
    }

    auto request = parser.release();
    BoundHandler handler(*m_shared->service, m_shared->page);
    send(handler.handle(method, request.target(), request.body()));
  }

 private:
  // Starts one asynchronous step and runs this connection's io_context
  // until it ends (or its deadline closes the socket).
  template <class Start>
  error_code wait(Start start) {
    error_code result;
    start([&](error_code ec, std::size_t) { result = ec; });
    m_ioc.restart();
    m_ioc.run();
    return result;
  }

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

  void send(const Answer& answer) {
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), 10};
    response.set(bhttp::field::server, SERVER_NAME);
    response.set(bhttp::field::date, http_date());
    response.set(bhttp::field::content_type, answer.content_type);
    response.set(bhttp::field::cache_control, "no-store");
    response.content_length(answer.body.size());
    if (!m_head_only) response.body() = answer.body;
    m_shared->write_log(m_client, "\"" + m_request_line + "\" " + std::to_string(answer.status) + " -");

    bhttp::response_serializer<bhttp::string_body> serializer(response);
    if (m_head_only) serializer.split(true);
    m_stream.expires_after(m_shared->timeouts.write);
    if (m_head_only)
      wait([&](auto done) { bhttp::async_write_header(m_stream, serializer, done); });
    else
      wait([&](auto done) { bhttp::async_write(m_stream, serializer, done); });
    error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.socket().close(ignored);
  }

  std::shared_ptr<Shared> m_shared;
  asio::io_context& m_ioc;  // outlives the stream below
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::string m_client;
  std::string m_request_line;
  bool m_head_only = false;
};

// Serves one accepted connection on the thread's io_context. Every step
// runs that context until it has no work left, so it is idle again when
// the connection ends and the next one can use it. Returns false when the
// context may still hold work of a connection that failed half-way.
bool serve_connection(const std::shared_ptr<Shared>& shared, asio::io_context& ioc, int fd, const tcp::endpoint& peer) {
  // Nothing may escape a connection thread: it would end the whole server.
  try {
    error_code ec;
    tcp::socket socket(ioc);
    socket.assign(shared->protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return true;
    }
    Connection(shared, ioc, std::move(socket), peer.address().to_string()).run();
    return true;
  } catch (...) {
    return false;
  }
}

// Connection threads. Each thread takes one connection from the listening
// socket and serves it to the end by itself, then goes back to take the
// next one; a thread that takes a connection while no other waits starts
// another first, so every open connection has a thread of its own and a
// new one never waits for a slow one. Reusing the threads spares the cost
// of creating and tearing down a thread for every request.
void connection_thread(std::shared_ptr<Shared> shared);

void start_connection_thread(const std::shared_ptr<Shared>& shared) {
  ++shared->waiting;
  try {
    std::thread(connection_thread, shared).detach();
  } catch (const std::exception&) {
    // No thread to be had: the threads already running go on serving.
    --shared->waiting;
  }
}

void connection_thread(std::shared_ptr<Shared> shared) {
  // One context per thread, used by one connection at a time: creating
  // one per connection costs a handful of system calls per request.
  auto ioc = std::make_unique<asio::io_context>(1);
  while (!shared->stopping) {
    tcp::endpoint peer;
    socklen_t peer_size = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(shared->listen_fd, peer.data(), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      if (shared->stopping) break;
      // Out of descriptors, or a connection gone before it was taken:
      // wait a moment rather than spin, and keep serving.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (--shared->waiting == 0) start_connection_thread(shared);
    peer.resize(peer_size);
    if (!serve_connection(shared, *ioc, fd, peer)) ioc = std::make_unique<asio::io_context>(1);
    if (shared->waiting >= MAX_WAITING_THREADS) return;
    ++shared->waiting;
  }
  --shared->waiting;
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
  shared.protocol = endpoint.protocol();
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
