// Reading a secret from the terminal without echoing it.
#pragma once

#include "layers.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zivodozu::engine::prompt {

// Shows `label` on standard error and reads one line from standard input
// with echo off while it is a terminal. On a terminal the line is read
// without the terminal's own line editing, so its length is not bounded by
// the terminal's line limit; Enter ends it, the erase and kill keys still
// edit it, and end-of-input (Ctrl+D) ends it too. Nothing at end of input; Ctrl+C
// raises Interrupted. The terminal is restored on every way out. Reading
// stops after `max_bytes` + 1 bytes of a line, so a caller can tell a line
// that is too long without holding all of it.
std::optional<std::string> read_hidden(const std::string& label, std::size_t max_bytes = SIZE_MAX);

// The same on explicit descriptors: `label` goes to `out_fd`.
std::optional<std::string> read_hidden(const std::string& label, int in_fd, int out_fd,
                                       std::size_t max_bytes = SIZE_MAX);

// While alive, the terminal on standard input does not echo control keys
// ("^C" on Ctrl+C) in front of what the program prints when it stops; the
// saved settings come back when it ends. It acts only for a program that
// has the terminal to itself: standard input, output and error all the
// terminal, and the foreground process group. Another program in a
// pipeline may set the terminal up itself, and its settings must not be
// overwritten.
class QuietControlEcho {
 public:
  QuietControlEcho();
  ~QuietControlEcho();
  QuietControlEcho(const QuietControlEcho&) = delete;
  QuietControlEcho& operator=(const QuietControlEcho&) = delete;

  bool active() const { return m_active; }

 private:
  bool m_active = false;
  unsigned long m_saved_flags = 0;
};

}  // namespace zivodozu::engine::prompt
