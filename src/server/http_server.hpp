// The account web service's HTTP side: one listening socket, one thread
// per connection, one request per connection, HTTP/1.0 answers.
#pragma once

#include "layers.hpp"

#include "base/failure.hpp"
#include "server/account_service.hpp"

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace zivodozu::server {

// How long a client may take to send its request head, and then its body,
// before the connection is dropped; and to take the answer.
inline constexpr std::chrono::seconds HEADER_TIMEOUT{10};
inline constexpr std::chrono::seconds BODY_TIMEOUT{30};
inline constexpr std::chrono::seconds WRITE_TIMEOUT{30};
inline constexpr std::size_t HEADER_LIMIT = 16 * 1024;

struct ServerTimeouts {
  std::chrono::milliseconds header = HEADER_TIMEOUT;
  std::chrono::milliseconds body = BODY_TIMEOUT;
  std::chrono::milliseconds write = WRITE_TIMEOUT;
};

class Server;

// Another socket already listens on the address asked for.
class AddressInUse : public base::OtherFailure {
 public:
  using base::OtherFailure::OtherFailure;
};

// A server bound and listening on host:port (0: the system's choice), for
// the given service or a new one on the default stores. Failing to resolve
// or bind raises OtherFailure (AddressInUse for a port that is taken).
std::unique_ptr<Server> create_server(const std::string& host = "127.0.0.1", unsigned short port = 8765,
                                      std::shared_ptr<AccountService> service = nullptr);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& host() const;
  unsigned short port() const;  // the port actually bound
  AccountService& service();

  // The request log, one flushed line per entry; null switches it off.
  void set_log(std::ostream* log);
  void set_timeouts(const ServerTimeouts& timeouts);
  void set_page(const std::filesystem::path& page);

  // Accepts and answers until shutdown(), or Ctrl+C when `until_interrupt`.
  // Requests already running finish on their own threads.
  void serve_forever(bool until_interrupt = false);
  // Stops serve_forever and closes the listening socket; any thread.
  void shutdown();

 private:
  friend std::unique_ptr<Server> create_server(const std::string&, unsigned short, std::shared_ptr<AccountService>);
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// "http://{host}:{port}/" with the bound port; an IPv6 host in brackets.
std::string server_url(const std::string& host, unsigned short port);

// create_server and the server's URL.
std::pair<std::unique_ptr<Server>, std::string> serve(const std::string& host = "127.0.0.1",
                                                      unsigned short port = 8765);

}  // namespace zivodozu::server
