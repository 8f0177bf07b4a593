#include "app/output.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/errno_words.hpp"

#include <unistd.h>

#include <algorithm>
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
std::ostream* terminal_error() { return ::isatty(2) == 1 ? &std::cerr : nullptr; }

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

StatusLine::Write Out::status_writer() {
  std::ostream* terminal = m_status_terminal;
  if (!m_status_chosen) terminal = &m_err == &standard_error() ? terminal_error() : nullptr;
  if (!terminal || !terminal->rdbuf()) return {};
  // Straight to the stream's buffer, past its state and the stream tied to
  // it: a status line is not worth failing over, and one that was lost
  // must not fail the writes after it.
  return [buffer = terminal->rdbuf()](std::string_view text) {
    buffer->sputn(text.data(), static_cast<std::streamsize>(text.size()));
    buffer->pubsync();
  };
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

void Out::progress(std::string_view text) {
  if (m_as_json) return;
  write_out(text::terminal_safe(text) + '\r');
  m_progress_open = true;
}

void Out::progress_done() {
  if (m_as_json) return;
  write_out("\n");
}

namespace {

using json_text::member;

// The members that name a studio task: a generation or operator (project
// and operator ids), a reference image (asset_id), a motion (task_id), or
// the several tasks of a batch, each named so.
Json named_ids(const Json& ids) {
  if (member(ids, "tasks").is_array()) {
    Json tasks = Json::array();
    for (const Json& one : ids["tasks"]) tasks.push_back(named_ids(one));
    return Json{{"tasks", tasks}};
  }
  Json task = Json::object();
  if (!member(ids, "project_id").is_null() || !member(ids, "operator_id").is_null())
    task = Json{{"project_id", member(ids, "project_id")}, {"operator_id", member(ids, "operator_id")}};
  for (const char* key : {"asset_id", "task_id"})
    if (!json_text::is_empty(member(ids, key))) task[key] = ids[key];
  return task;
}

bool names_task(const Json& known, const Json& task) {
  const Json& tasks = member(known, "tasks");
  return known == task || (tasks.is_array() && std::find(tasks.begin(), tasks.end(), task) != tasks.end());
}

}  // namespace

void Out::task_submitted(const Json& ids) {
  Json task = named_ids(ids);
  // A flow names its task as soon as it has the studio's answer, and the
  // wait names it again (a batch names all its tasks first, then waits on
  // each): one event for one submission.
  if (names_task(m_task, task)) return;
  m_task = std::move(task);
  if (m_task_listener) m_task_listener("submitted", m_task);
}

void Out::task_polled(const Json& record) {
  if (m_task_listener) m_task_listener("polled", record);
}

namespace {

// How to pick up a task whose wait ended early, in the form of the hint a
// submission prints, with the program named as the user typed it.
std::string resume_hint(const Json& task, const std::string& program) {
  if (member(task, "tasks").is_array()) {
    std::string hints;
    for (const Json& one : task["tasks"]) hints += (hints.empty() ? "" : "\n") + resume_hint(one, program);
    return hints;
  }
  if (!json_text::is_empty(member(task, "asset_id"))) {
    std::string asset_id = json_text::human(task["asset_id"]);
    return "⏸ 图片仍在工作室生成: asset_id " + asset_id + "\n   继续等待: " + program + " img --asset " + asset_id +
           " --wait";
  }
  if (json_text::is_empty(member(task, "operator_id")))
    return "⏸ 任务仍在工作室运行: task_id " + json_text::human(member(task, "task_id"));
  std::string operator_id = json_text::human(member(task, "operator_id"));
  const Json& project = member(task, "project_id");
  std::string project_id = json_text::is_empty(project) ? "" : json_text::human(project);
  std::string ids = project_id.empty() ? "" : "project_id " + project_id + ", ";
  return "⏸ 任务仍在工作室运行: " + ids + "operator_id " + operator_id + "\n   继续等待: " + program + " task wait " +
         operator_id + (project_id.empty() ? "" : " -p " + project_id);
}

}  // namespace

void Out::error(std::string_view message, const Json& details, std::string_view hint) noexcept {
  Json task_ids = Json::object();
  try {
    m_failure = Json{{"error", std::string(message)}};
    if (details.is_object()) m_failure.update(details);
    if (m_task.is_object())
      for (const auto& [key, value] : m_task.items())
        if (!value.is_null()) task_ids[key] = value;
    m_failure.update(task_ids);
  } catch (...) {
  }
  // Each stream is tried on its own: a broken standard output must not keep
  // the line on standard error from being written.
  try {
    if (m_as_json) {
      Json document{{"error", std::string(message)}};
      document.update(task_ids);
      json(document);
    }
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
    const Json& kind = json_text::member(details, "kind");
    if ((kind == "interrupted" || kind == "timeout") && !task_ids.empty())
      write_err(text::terminal_safe(resume_hint(task_ids, m_program), true) + '\n');
  } catch (...) {
  }
}

}  // namespace zivodozu::app
