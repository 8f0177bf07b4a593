/*
 * Wraps one connected socket descriptor as a blocking stream with a deadline. Each read or write
 * first makes the non-blocking call. On EAGAIN it waits in wait_until_ready until poll reports the
 * socket ready or the deadline passes, then tries the call again. The deadline is either fixed by
 * expires_after or fetched from a callback on every poll round after expires_by. End of stream
 * maps to asio's eof, a passed deadline to beast's timeout, and other errno values to system error
 * codes.
 */
#include "server/socket_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivodozu::server {
namespace {

using boost::system::error_code;

error_code from_errno(int err) { return error_code(err, boost::system::system_category()); }

}  // namespace

SocketStream::SocketStream(int fd) : m_fd(fd) {
  int flags = ::fcntl(m_fd, F_GETFL);
  // The flag is set only when it is missing; if F_GETFL fails, the descriptor is left as it is.
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
}

SocketStream::~SocketStream() {
  if (m_fd >= 0) ::close(m_fd);
}

void SocketStream::expires_after(std::chrono::milliseconds limit) {
  // The source is cleared so that wait_until_ready does not overwrite this fixed deadline.
  m_deadline_source = nullptr;
  m_deadline = std::chrono::steady_clock::now() + limit;
}

void SocketStream::expires_by(std::function<std::chrono::steady_clock::time_point()> deadline) {
  m_deadline_source = std::move(deadline);
}

void SocketStream::close() {
  if (m_fd < 0) return;
  ::shutdown(m_fd, SHUT_WR);
  ::close(m_fd);
  // Marking the descriptor -1 keeps the destructor and a second close from closing it again.
  m_fd = -1;
}

bool SocketStream::wait_until_ready(short events, error_code& ec) {
  while (true) {
    if (m_deadline_source) m_deadline = m_deadline_source();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ec = boost::beast::error::timeout;
      return false;
    }
    pollfd p{m_fd, events, 0};
    // The added millisecond covers the truncation of duration_cast: with 3.7 ms left, poll waits 4
    // and the next round sees the deadline gone. With a source, waits are capped at 100 ms so that
    // a moved deadline is seen: 250 ms left polls 100, 100, then 51.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, m_deadline_source ? 100 : 60'000)));
    if (ready > 0) return true;
    // EINTR and a poll timeout both loop and recompute the time left.
    if (ready < 0 && errno != EINTR) {
      ec = from_errno(errno);
      return false;
    }
  }
}

std::size_t SocketStream::read_into(void* data, std::size_t size, error_code& ec) {
  ec = {};
  while (true) {
    ssize_t n = ::recv(m_fd, data, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = from_errno(errno);
      return 0;
    }
    if (!wait_until_ready(POLLIN, ec)) return 0;
  }
}

std::size_t SocketStream::write_from(const iovec* pieces, int count, error_code& ec) {
  ec = {};
  // An empty sequence makes no system call and reports success.
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = static_cast<std::size_t>(count);
  while (true) {
    // A client gone mid-answer must not end the process with SIGPIPE.
    ssize_t n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
    // A partial send returns its byte count, and the caller sends the rest.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = from_errno(errno);
      return 0;
    }
    if (!wait_until_ready(POLLOUT, ec)) return 0;
  }
}

}  // namespace zivodozu::server
