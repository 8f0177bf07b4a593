#include "app/output.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/errno_words.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace zivodozu::app {
namespace {

void write_flushed(std::ostream& stream, std::string_view text, const char* what, bool& failed) {
  errno = 0;
  stream << text;
  stream.flush();
  if (stream) return;
  int err = errno;
  failed = true;
  throw OtherFailure(std::string(what) + (err ? ": " + engine::errno_words(err) : ""));
}

}  // namespace

std::ostream& standard_output() { return std::cout; }
std::ostream& standard_error() { return std::cerr; }

void Out::write_out(std::string_view text) {
  // Whatever goes to standard output after a progress text starts at its
  // first column and so closes the progress line.
  m_progress_open = false;
  write_flushed(m_out, text, "写入标准输出失败", m_failed);
}

void Out::write_err(std::string_view text) {
  // Whatever standard output holds goes first, so the two streams
  // interleave in call order; its own failures are reported by its writes.
  m_out.flush();
  write_flushed(m_err, text, "写入标准错误失败", m_failed);
}

void Out::end_progress_line() {
  if (m_progress_open) write_out("\n");
}

void Out::json(const Json& payload) { write_out(json_text::document(payload) + '\n'); }

void Out::data(const Json& payload, const std::function<void()>& human) {
  if (m_as_json)
    json(payload);
  else if (human)
    human();
}

void Out::line(std::string_view text) {
  if (m_as_json) return;
  write_out(text::terminal_safe(text) + '\n');
}

void Out::hint(std::string_view text) { write_out(text::terminal_safe(text) + '\n'); }

void Out::notice(std::string_view text) {
  end_progress_line();
  write_err(text::terminal_safe(text, true) + '\n');
}

void Out::progress(std::string_view text, const Json& percent) {
  if (m_progress_listener) m_progress_listener(percent, text);
  if (m_as_json) return;
  write_out(text::terminal_safe(text) + '\r');
  m_progress_open = true;
}

void Out::progress_done() {
  if (m_as_json) return;
  write_out("\n");
}

void Out::error(std::string_view message, std::string_view hint) noexcept {
  // Each stream is tried on its own: a broken standard output must not keep
  // the line on standard error from being written.
  try {
    if (m_as_json) json(Json{{"error", std::string(message)}});
  } catch (...) {
  }
  try {
    end_progress_line();
  } catch (...) {
  }
  try {
    if (!hint.empty()) write_err("💡 " + text::terminal_safe(hint, true) + '\n');
  } catch (...) {
  }
  try {
    write_err("❌ " + text::terminal_safe(message, true) + '\n');
  } catch (...) {
  }
}

}  // namespace zivodozu::app
