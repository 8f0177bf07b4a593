/*
 * Keeps one terminal line rewritten in place and turns transfer progress into text for it.
 * StatusLine writes a carriage return and the text through a writer the caller supplies. It pads
 * with spaces over any longer text that stood there, and redraws at most every 250 ms unless
 * forced. Its destructor clears the line. TransferMeter owns a StatusLine and formats each
 * progress report with byte_text and duration_text, measuring the rate from when the meter was
 * built.
 */
#include "engine/status_line.hpp"

#include "engine/argparse.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace zivodozu::engine {
namespace {

// More often than this a person cannot read it, and a slow terminal lags.
constexpr auto MIN_INTERVAL = std::chrono::milliseconds(250);

// Rounds to whole seconds: 3725.4 becomes 3725, shown as "1:02:05"; under an hour, 125 becomes
// "2:05".
std::string duration_text(double seconds) {
  auto total = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (total >= 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  return buf;
}

}  // namespace

StatusLine::StatusLine(Write write) : m_write(std::move(write)) {}

StatusLine::~StatusLine() { clear(); }

void StatusLine::show(const std::string& text, bool now) {
  if (!m_write) return;
  auto time = std::chrono::steady_clock::now();
  // While nothing stands on the line (width 0, also after clear), a show is never throttled.
  if (!now && m_width > 0 && time - m_last < MIN_INTERVAL) return;
  m_last = time;
  std::size_t width = argparse::display_width(text);
  // A shorter text leaves the tail of a longer one unless it is blanked.
  std::string pad = width < m_width ? std::string(m_width - width, ' ') : "";
  m_write("\r" + text + pad);
  m_width = width;
}

void StatusLine::clear() {
  if (!m_write || m_width == 0) return;
  // The trailing carriage return leaves the cursor at column 0 for whatever is written next.
  m_write("\r" + std::string(m_width, ' ') + "\r");
  m_width = 0;
}

std::string byte_text(std::uint64_t bytes) {
  static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // 1536 bytes gives 1.5 and "1.5 KiB"; the loop stops at TiB, so larger counts stay in TiB.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, UNITS[unit]);
  return buf;
}

TransferMeter::TransferMeter(std::string label, StatusLine::Write write)
    : m_label(std::move(label)), m_line(std::move(write)) {}

void TransferMeter::update(std::uint64_t done, std::uint64_t total) {
  // A done of 0 shows nothing and keeps the rate below from being computed on no data.
  if (!m_line.shown() || done == 0) return;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  std::string text = m_label + " " + byte_text(done);
  if (total > 0) {
    // Capped at 100; 12 of 400 bytes gives 12*100/400 = 3%.
    text += " / " + byte_text(total) + "  " + std::to_string(std::min<std::uint64_t>(100, done * 100 / total)) + "%";
  }
  if (rate > 0) {
    text += "  " + byte_text(static_cast<std::uint64_t>(rate)) + "/s";
    // Time left is the remaining bytes divided by the average rate since construction.
    if (total > done) text += "  剩余 " + duration_text(static_cast<double>(total - done) / rate);
  }
  m_line.show(text);
}

std::function<void(std::uint64_t, std::uint64_t)> TransferMeter::callback() {
  // Captures this, so the meter must outlive every copy of the callback.
  return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
}

}  // namespace zivodozu::engine
