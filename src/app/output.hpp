// The output sink: the only way a command writes to the terminal.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <functional>
#include <ostream>
#include <string_view>
#include <utility>

namespace zivodozu::app {

// Human lines, notices and failure lines often carry text from outside
// (studio messages, names, file paths): before they reach the terminal,
// invalid UTF-8 and control characters other than tab are shown as U+FFFD.
// Notices and failure lines keep their line feeds, since the program's own
// messages may span lines. JSON documents escape control characters and
// are valid UTF-8 by construction.
//
// Every write is flushed at once. A write or flush that fails raises
// OtherFailure, so a command whose output was lost (a full disk, a closed
// pipe) ends with status 1 instead of reporting success; only `error`, the
// failure report itself, never raises.
// The process's standard output and error streams. This header leaves out
// <iostream>: every unit that includes it runs one more start-up object of
// the stream library, and most units include this header.
std::ostream& standard_output();
std::ostream& standard_error();

class Out {
 public:
  explicit Out(bool as_json = false, std::ostream& out = standard_output(), std::ostream& err = standard_error())
      : m_as_json(as_json), m_out(out), m_err(err) {}

  bool as_json() const { return m_as_json; }

  void json(const Json& payload);
  // JSON mode prints the payload; human mode calls `human` when given.
  void data(const Json& payload, const std::function<void()>& human = {});
  void line(std::string_view text = "");
  // A line on standard output in both modes (prompt hints an agent must see).
  void hint(std::string_view text);
  void notice(std::string_view text);
  // `percent`, when the caller knows it, goes to the progress listener only.
  void progress(std::string_view text, const Json& percent = nullptr);
  void progress_done();
  // `hint`, when given, goes first on its own line ("💡 {hint}") to
  // standard error in both modes; the failure line itself stays as it is.
  void error(std::string_view message, std::string_view hint = {}) noexcept;

  // Told of every progress step in both modes: a server passes the steps
  // on to its client while the terminal line stays off in JSON mode.
  using ProgressListener = std::function<void(const Json& percent, std::string_view text)>;
  void on_progress(ProgressListener listener) { m_progress_listener = std::move(listener); }

  // True once a write to either stream failed.
  bool failed() const { return m_failed; }

 private:
  void write_out(std::string_view text);
  void write_err(std::string_view text);
  // A notice or failure line written while a progress line is open (on the
  // same terminal, most often) starts on a fresh line, so it does not land
  // on top of the progress text.
  void end_progress_line();

  bool m_as_json;
  std::ostream& m_out;
  std::ostream& m_err;
  bool m_failed = false;
  bool m_progress_open = false;
  ProgressListener m_progress_listener;
};

}  // namespace zivodozu::app
