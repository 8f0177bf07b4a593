// JSON-RPC 2.0 with one message a line, the framing of servers that a host
// starts and talks to over standard input and output: reading and sorting
// messages, building answers, and a writer that keeps each line whole when
// several threads answer at once. It knows nothing of the methods.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace zivodozu::engine::jsonrpc {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

struct Message {
  enum class Kind { Request, Notification, Response, Invalid };
  Kind kind = Kind::Invalid;
  Json id;             // requests and responses; null when it could not be read
  std::string method;  // requests and notifications
  Json params = Json::object();
  Json error;          // for an invalid message: the answer to send back
};

// Sorts one line; never throws.
Message parse(std::string_view line);

Json result(const Json& id, Json value);
Json error(const Json& id, int code, const std::string& message);
Json notification(const std::string& method, Json params);

// The longest message line read: far above any call's arguments, and low
// enough that a runaway line costs a bounded amount of memory.
inline constexpr size_t MAX_LINE_BYTES = 4 * 1024 * 1024;

// Lines from a file descriptor. A line over the limit is dropped as it
// comes in, never held, and reported once its end arrives. The wait for
// input wakes up every few tenths of a second, so a signal that lands
// between two reads is seen as surely as one that interrupts a read.
class LineReader {
 public:
  enum class Status { Line, TooLong, End, Interrupted };
  explicit LineReader(int fd, size_t max_line = MAX_LINE_BYTES) : m_fd(fd), m_max(max_line) {}
  Status next(std::string& line);

 private:
  int m_fd;
  size_t m_max;
  std::string m_buffer;
  size_t m_scanned = 0;     // bytes of the buffer known to hold no line feed
  bool m_dropping = false;  // inside a line that went over the limit
  bool m_ended = false;
};

class Writer {
 public:
  explicit Writer(std::ostream& out) : m_out(out) {}

  // One message on one line, flushed; false once the stream has failed
  // (the host went away).
  bool send(const Json& message);

 private:
  std::mutex m_lock;
  std::ostream& m_out;
};

}  // namespace zivodozu::engine::jsonrpc
