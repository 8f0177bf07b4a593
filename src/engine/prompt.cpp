#include "engine/prompt.hpp"

#include "base/failure.hpp"
#include "engine/interrupt.hpp"

#include <cerrno>
#include <string_view>
#include <termios.h>
#include <unistd.h>

namespace zivodozu::engine::prompt {
namespace {

// Echo and the terminal's line editing off for as long as it lives: the
// line discipline keeps at most 4095 characters of a line in canonical
// mode and drops the rest silently, and a pasted Cookie header is often
// longer. The saved settings come back however the read ends, an exception
// from Ctrl+C included. Ctrl+C still raises its signal (ISIG stays on).
class RawInput {
 public:
  explicit RawInput(int fd) : m_fd(fd) {
    if (!isatty(fd) || tcgetattr(fd, &m_saved) != 0) return;
    termios raw = m_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    m_active = tcsetattr(fd, TCSAFLUSH, &raw) == 0;
  }
  ~RawInput() {
    if (m_active) tcsetattr(m_fd, TCSAFLUSH, &m_saved);
  }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  bool active() const { return m_active; }
  // The editing keys the terminal no longer handles itself.
  bool is_end_of_input(char c) const { return m_active && c == static_cast<char>(m_saved.c_cc[VEOF]); }
  bool is_erase(char c) const { return m_active && (c == static_cast<char>(m_saved.c_cc[VERASE]) || c == '\b'); }
  bool is_kill(char c) const { return m_active && c == static_cast<char>(m_saved.c_cc[VKILL]); }

 private:
  int m_fd;
  termios m_saved{};
  bool m_active = false;
};

// Drops the last character (all of its UTF-8 bytes).
void erase_last(std::string& line) {
  while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
  if (!line.empty()) line.pop_back();
}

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
    RawInput guard(in_fd);
    while (true) {
      char c;
      ssize_t n = ::read(in_fd, &c, 1);
      if (n < 0 && errno == EINTR) {
        if (interrupt::pending() && guard.active()) write_all(out_fd, "\n");
        interrupt::check();
        continue;
      }
      if (n <= 0) break;
      if (guard.is_end_of_input(c)) break;
      got_any = true;
      if (c == '\n' || (guard.active() && c == '\r')) break;
      if (guard.is_erase(c)) {
        erase_last(line);
      } else if (guard.is_kill(c)) {
        line.clear();
      } else {
        line += c;
      }
      if (line.size() > max_bytes) break;
    }
    // The user's Enter was not echoed, so the cursor is still on the prompt line.
    if (guard.active()) write_all(out_fd, "\n");
  }
  interrupt::check();
  if (!got_any) return std::nullopt;
  return line;
}

QuietControlEcho::QuietControlEcho() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (!isatty(fd)) return;
  if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
  termios settings{};
  if (tcgetattr(STDIN_FILENO, &settings) != 0 || !(settings.c_lflag & ECHOCTL)) return;
  m_saved_flags = settings.c_lflag;
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
  // TCSANOW: typed-ahead input stays for whoever reads it.
  m_active = tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
}

QuietControlEcho::~QuietControlEcho() {
  if (!m_active) return;
  termios settings{};
  // Only the one flag goes back: a prompt may have changed others since,
  // and put them back itself.
  if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
  settings.c_lflag = (settings.c_lflag & ~static_cast<tcflag_t>(ECHOCTL)) |
                     (static_cast<tcflag_t>(m_saved_flags) & ECHOCTL);
  tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}


}  // namespace zivodozu::engine::prompt
