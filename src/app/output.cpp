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

void Out::progress(std::string_view text) {
  if (m_as_json) return;
  write_out(text::terminal_safe(text) + '\r');
  m_progress_open = true;
}

void Out::progress_done() {
  if (m_as_json) return;
  write_out("\n");
}

void Out::task_submitted(const Json& ids) {
  Json task{{"project_id", json_text::member(ids, "project_id")}, {"operator_id", json_text::member(ids, "operator_id")}};
  // A flow names its task as soon as it has the studio's answer, and the
  // wait names it again: one event for one task.
  if (task == m_task) return;
  m_task = std::move(task);
  if (m_task_listener) m_task_listener("submitted", m_task);
}

void Out::task_polled(const Json& record) {
  if (m_task_listener) m_task_listener("polled", record);
}

namespace {

// How to pick up a task whose wait ended early, in the form of the hint a
// submission prints.
std::string resume_hint(const Json& task) {
  std::string operator_id = json_text::human(json_text::member(task, "operator_id"));
  const Json& project = json_text::member(task, "project_id");
  std::string project_id = json_text::is_empty(project) ? "" : json_text::human(project);
  std::string ids = project_id.empty() ? "" : "project_id " + project_id + ", ";
  return "⏸ 任务仍在工作室运行: " + ids + "operator_id " + operator_id + "\n   继续等待: kavrocli task wait " +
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
    if ((kind == "interrupted" || kind == "timeout") && task_ids.contains("operator_id"))
      write_err(text::terminal_safe(resume_hint(task_ids), true) + '\n');
  } catch (...) {
  }
}

}  // namespace zivodozu::app
