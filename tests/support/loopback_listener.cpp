#include "loopback_listener.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackListener::LoopbackListener(Serve serve) : m_serve(std::move(serve)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  m_acceptor.open(endpoint.protocol());
  m_acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_acceptor.bind(endpoint);
  m_acceptor.listen();
  m_port = m_acceptor.local_endpoint().port();
  m_accept_thread = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::stop() {
  // Only the first call gets past exchange; the destructor's later call returns at once.
  if (m_stopping.exchange(true)) return;
  ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
  m_accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m_mutex);
    for (int fd : m_open_fds) ::shutdown(fd, SHUT_RDWR);
    // Workers are joined outside the lock because each serve takes the mutex on its way out.
    workers.swap(m_workers);
  }
  for (auto& worker : workers) worker.join();
}

void LoopbackListener::accept_loop() {
  while (!m_stopping) {
    auto socket = std::make_shared<tcp::socket>(m_io);
    boost::system::error_code ec;
    m_acceptor.accept(*socket, ec);
    if (ec) {
      if (m_stopping) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    std::lock_guard lock(m_mutex);
    // Rechecked under the mutex so no worker is added after stop() took the list.
    if (m_stopping) break;
    m_open_fds.push_back(socket->native_handle());
    m_workers.emplace_back([this, socket] { serve(*socket); });
  }
}

void LoopbackListener::serve(tcp::socket& socket) {
  m_serve(socket);
  std::lock_guard lock(m_mutex);
  // Removed before close, so stop() never shuts down a descriptor number already reused.
  m_open_fds.erase(std::remove(m_open_fds.begin(), m_open_fds.end(), socket.native_handle()), m_open_fds.end());
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace testsupport
