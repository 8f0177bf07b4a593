// A line of status on a terminal, rewritten in place and cleared at the
// end, as download tools show a transfer. Where there is no terminal it
// shows nothing, so logs and pipes stay clean. Which terminal, if any, is
// the caller's choice: the line only knows how to write there.
#pragma once

#include "layers.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zivodozu::engine {

class StatusLine {
 public:
  // Puts text on the terminal as it stands, at once. It must not throw:
  // a status line is not worth failing over.
  using Write = std::function<void(std::string_view)>;

  // Without `write` the line shows nothing.
  explicit StatusLine(Write write = {});
  ~StatusLine();  // clears what is shown
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool shown() const { return static_cast<bool>(m_write); }
  // Replaces the line; at most a few times a second unless `now` forces it.
  void show(const std::string& text, bool now = false);
  void clear();

 private:
  Write m_write;
  std::size_t m_width = 0;  // of what stands on the line
  std::chrono::steady_clock::time_point m_last{};
};

// Bytes, share, rate and time left of one transfer on a StatusLine:
// "{label} 12.5 MiB / 400.0 MiB  3%  8.1 MiB/s  剩余 0:47".
class TransferMeter {
 public:
  explicit TransferMeter(std::string label, StatusLine::Write write = {});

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
