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

}  // namespace zivodozu::engine::prompt
