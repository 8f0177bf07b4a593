#include "engine/prompt.hpp"

#include "base/failure.hpp"
#include "engine/interrupt.hpp"

#include <cerrno>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace zivodozu::engine::prompt {
namespace {

// Echo off for as long as it lives; the saved settings come back however
// the read ends, an exception from Ctrl+C included.
class EchoOff {
 public:
  explicit EchoOff(int fd) : m_fd(fd) {
    if (!isatty(fd) || tcgetattr(fd, &m_saved) != 0) return;
    termios quiet = m_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    m_active = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (m_active) tcsetattr(m_fd, TCSAFLUSH, &m_saved);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool active() const { return m_active; }

 private:
  int m_fd;
  termios m_saved{};
  bool m_active = false;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a prompt that cannot be shown is no reason to fail
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> read_hidden(const std::string& label, std::size_t max_bytes) {
  return read_hidden(label, STDIN_FILENO, STDERR_FILENO, max_bytes);
}

std::optional<std::string> read_hidden(const std::string& label, int in_fd, int out_fd, std::size_t max_bytes) {
  interrupt::check();
  write_all(out_fd, label);
  std::string line;
  bool got_any = false;
  {
    EchoOff guard(in_fd);
    while (true) {
      char c;
      ssize_t n = ::read(in_fd, &c, 1);
      if (n < 0 && errno == EINTR) {
        if (interrupt::pending() && guard.active()) write_all(out_fd, "\n");
        interrupt::check();
        continue;
      }
      if (n <= 0) break;
      got_any = true;
      if (c == '\n') break;
      line += c;
      if (line.size() > max_bytes) break;
    }
    // The user's Enter was not echoed, so the cursor is still on the prompt line.
    if (guard.active()) write_all(out_fd, "\n");
  }
  interrupt::check();
  if (!got_any) return std::nullopt;
  return line;
}

}  // namespace zivodozu::engine::prompt
