// A TCP listener on 127.0.0.1, on a port of the system's choice, that serves
// every connection on a thread of its own. The fakes of the tests build on it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackListener {
 public:
  // Runs on a connection's own thread; the socket is shut down and closed
  // once it returns.
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  explicit LoopbackListener(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  unsigned short port() const { return m_port; }
  // True once stop() began: long answers end early.
  bool stopping() const { return m_stopping; }
  // Wakes the threads blocked in accept and in reads, then waits for every
  // connection thread. Called again, does nothing.
  void stop();

 private:
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket& socket);

  Serve m_serve;
  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor{m_io};
  unsigned short m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_accept_thread;
  std::mutex m_mutex;
  std::vector<std::thread> m_workers;
  std::vector<int> m_open_fds;
};

}  // namespace testsupport
