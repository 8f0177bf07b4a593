// One accepted connection's socket as a blocking stream with a deadline,
// for the HTTP parser and serializer. It owns the descriptor and closes it
// however the connection ends, and costs that one descriptor and nothing
// else: a per-connection event loop would cost several, and a server with
// hundreds of slow clients runs out of them.
#pragma once

#include "layers.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

#include <sys/uio.h>

namespace zivodozu::server {

class SocketStream {
 public:
  // Takes `fd` over and switches it to non-blocking mode.
  explicit SocketStream(int fd);
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Every later read and write fails with beast's timeout error once this
  // much time has passed.
  void expires_after(std::chrono::milliseconds limit);
  // The same, with a deadline asked afresh at least every tenth of a
  // second while a call waits: one that moves closer as the server fills.
  void expires_by(std::function<std::chrono::steady_clock::time_point()> deadline);
  // Sends what is buffered, tells the peer no more comes, and closes.
  void close();

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return read_into(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    iovec pieces[MAX_PIECES];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < MAX_PIECES; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() > 0) pieces[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    return write_from(pieces, count, ec);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr int MAX_PIECES = 16;

  std::size_t read_into(void* data, std::size_t size, boost::system::error_code& ec);
  std::size_t write_from(const iovec* pieces, int count, boost::system::error_code& ec);
  // Waits until the socket is ready for `events` or the deadline passes.
  bool wait_until_ready(short events, boost::system::error_code& ec);

  int m_fd;
  std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
  std::function<std::chrono::steady_clock::time_point()> m_deadline_source;
};

}  // namespace zivodozu::server
