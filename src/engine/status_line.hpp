// A line of status on a terminal's standard error, rewritten in place and
// cleared at the end, as download tools show a transfer. Where standard
// error is not a terminal it shows nothing, so logs and pipes stay clean;
// standard output is never touched.
#pragma once

#include "layers.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace zivodozu::engine {

class StatusLine {
 public:
  // `fd` is where the line goes when it is a terminal.
  explicit StatusLine(int fd = 2);
  ~StatusLine();  // clears what is shown
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool shown() const { return m_terminal; }
  // Replaces the line; at most a few times a second unless `now` forces it.
  void show(const std::string& text, bool now = false);
  void clear();

 private:
  int m_fd;
  bool m_terminal;
  std::size_t m_width = 0;  // of what stands on the line
  std::chrono::steady_clock::time_point m_last{};
};

// Bytes, share, rate and time left of one transfer on a StatusLine:
// "{label} 12.5 MiB / 400.0 MiB  3%  8.1 MiB/s  剩余 0:47".
class TransferMeter {
 public:
  explicit TransferMeter(std::string label, int fd = 2);

  // For http::Request::progress: bytes moved so far, and the total (0 when
  // it is not known).
  void update(std::uint64_t done, std::uint64_t total);
  std::function<void(std::uint64_t, std::uint64_t)> callback();

 private:
  std::string m_label;
  StatusLine m_line;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// "12.5 MiB", "512 B": a byte count as people read it.
std::string byte_text(std::uint64_t bytes);

}  // namespace zivodozu::engine
