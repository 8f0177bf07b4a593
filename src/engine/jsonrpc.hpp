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
