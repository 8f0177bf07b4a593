/*
 * Sorts one input line into a Message, builds result, error and notification objects, reads
 * line-framed input from a descriptor and writes each message as one flushed line. parse never
 * throws: each failure becomes a Message of kind Invalid whose error is the ready answer.
 * LineReader keeps unread bytes in its buffer between calls, and Writer's mutex keeps concurrent
 * sends from interleaving.
 */
#include "engine/jsonrpc.hpp"

#include "base/failure.hpp"
#include "engine/interrupt.hpp"

#include <cerrno>
#include <utility>
#include <poll.h>
#include <unistd.h>

namespace zivodozu::engine::jsonrpc {
namespace {

// The kind stays at its default, Invalid.
Message invalid(const Json& id, int code, const std::string& text) {
  Message m;
  m.id = id;
  m.error = error(id, code, text);
  return m;
}

// A fractional number is not accepted as an id.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_null(); }

}  // namespace

Message parse(std::string_view line) {
  Json value;
  try {
    value = json_text::parse(line);
  } catch (const Failure& e) {
    return invalid(nullptr, PARSE_ERROR, std::string("Parse error: ") + e.what());
  }
  if (!value.is_object() || value.value("jsonrpc", Json()) != "2.0")
    return invalid(nullptr, INVALID_REQUEST, "Invalid Request: not a JSON-RPC 2.0 object");
  Message m;
  const Json& method = json_text::member(value, "method");
  bool has_id = value.contains("id");
  m.id = has_id ? value["id"] : Json();
  // A bad id is not echoed back; the answer carries a null id instead.
  if (has_id && !valid_id(m.id)) return invalid(nullptr, INVALID_REQUEST, "Invalid Request: bad id");
  if (method.is_null()) {
    // Without a method only a response is valid: {"jsonrpc":"2.0","id":1,"result":5} is a
    // Response, while {"jsonrpc":"2.0","id":1} is invalid.
    if (!has_id || !(value.contains("result") || value.contains("error")))
      return invalid(m.id, INVALID_REQUEST, "Invalid Request: no method");
    m.kind = Message::Kind::Response;
    return m;
  }
  if (!method.is_string()) return invalid(m.id, INVALID_REQUEST, "Invalid Request: method is not a string");
  m.method = method.get<std::string>();
  const Json& params = json_text::member(value, "params");
  if (!params.is_null() && !params.is_object() && !params.is_array())
    return invalid(m.id, INVALID_REQUEST, "Invalid Request: params must be an object or array");
  // Absent params leave the default empty object.
  if (!params.is_null()) m.params = params;
  // A present id, even null, makes it a Request.
  m.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
  return m;
}

Json result(const Json& id, Json value) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}}; }

Json error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json notification(const std::string& method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

LineReader::Status LineReader::next(std::string& line) {
  constexpr int WAKE_MS = 200;
  char chunk[65536];
  while (true) {
    size_t end = m_buffer.find('\n', m_scanned);
    // With no line feed, the next search starts at the buffer's end; after a line is taken, the
    // front is erased, so it restarts at 0.
    m_scanned = end == std::string::npos ? m_buffer.size() : 0;
    if (end != std::string::npos) {
      // The line feed ending an overlong line: TooLong is reported once, and reading resumes with
      // the next line.
      bool dropped = std::exchange(m_dropping, false);
      line.assign(m_buffer, 0, end);
      m_buffer.erase(0, end + 1);
      if (dropped) return Status::TooLong;
      // One chunk can carry a whole overlong line before the size check below runs.
      if (line.size() > m_max) return Status::TooLong;
      return Status::Line;
    }
    // With a limit of 10, 15 buffered bytes and no line feed are thrown away, and later bytes are
    // skipped up to the next line feed.
    if (m_buffer.size() > m_max) {
      m_buffer.clear();
      m_scanned = 0;
      m_dropping = true;
    }
    if (m_ended) {
      if (m_buffer.empty() && !m_dropping) return Status::End;
      // A last line without its line feed still counts.
      m_buffer.push_back('\n');
      continue;
    }
    if (interrupt::pending()) return Status::Interrupted;
    pollfd p{m_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, WAKE_MS);
    // A poll error other than a signal ends the input.
    if (ready < 0 && errno != EINTR) return Status::End;
    // A timeout or a signal loops back to check for an interrupt.
    if (ready <= 0) continue;
    ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      m_ended = true;
      continue;
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool Writer::send(const Json& message) {
  // The one-line form escapes every control character, so a message can
  // never break across lines.
  std::string text = json_text::compact(message) + '\n';
  std::lock_guard<std::mutex> hold(m_lock);
  m_out << text;
  m_out.flush();
  return static_cast<bool>(m_out);
}

}  // namespace zivodozu::engine::jsonrpc
