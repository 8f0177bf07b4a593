// The output sink: the only way a command writes to the terminal.
#pragma once

#include "layers.hpp"

#include "app/defaults.hpp"
#include "engine/json_text.hpp"
#include "engine/status_line.hpp"

#include <functional>
#include <ostream>
#include <string>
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
// Standard error when it is a terminal, else null.
std::ostream* terminal_error();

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
  void progress(std::string_view text);
  void progress_done();
  // The in-place line of a long transfer or stage, on a terminal only and
  // in both modes: it goes where no document goes, and is cleared when it
  // ends. By default the terminal is standard error, when this Out writes
  // there and it is one; `show_status_on` names another, or none (null).
  // The writer is what a TransferMeter or StatusLine takes; it is empty
  // where no line shows.
  StatusLine status_line() { return StatusLine(status_writer()); }
  StatusLine::Write status_writer();
  void show_status_on(std::ostream* terminal) {
    m_status_terminal = terminal;
    m_status_chosen = true;
  }
  // `details` ({kind, code, retryable}) classify the failure for a server's
  // client; a terminal only sees the message. Once a task was submitted,
  // the JSON document also carries its ids, and an interrupt or time-out
  // tells how to go on waiting: the credits are spent either way. `hint`,
  // when given, goes first on its own line ("💡 {hint}") to standard error
  // in both modes; the failure line itself stays as it is.
  void error(std::string_view message, const Json& details = nullptr, std::string_view hint = {}) noexcept;

  // A studio task this run submitted or follows, known from the moment the
  // studio answered: {project_id, operator_id}, {asset_id} of reference
  // images, {task_id} of a motion, or {tasks: [...]} for a batch.
  void task_submitted(const Json& ids);
  const Json& task() const { return m_task; }
  // One poll of that task's progress record, changed or not.
  void task_polled(const Json& record);
  // Told of both, in both modes: a server passes them on to its client
  // while the terminal line stays off in JSON mode. `event` is
  // "submitted" (with the ids) or "polled" (with the record).
  using TaskListener = std::function<void(std::string_view event, const Json& data)>;
  void on_task(TaskListener listener) { m_task_listener = std::move(listener); }
  // The last failure reported: {error, kind, code, retryable} and the ids
  // of the task, the members known; null before any.
  const Json& failure() const { return m_failure; }

  // The program as the user typed it, for the commands a hint spells out.
  void set_program(std::string name) { m_program = std::move(name); }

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
  std::ostream* m_status_terminal = nullptr;
  bool m_status_chosen = false;
  Json m_task;
  Json m_failure;
  std::string m_program = PROGRAM;
  TaskListener m_task_listener;
};

}  // namespace zivodozu::app
