// HTTPS transport. libcurl is loaded on the first request only, so the
// commands that never touch the network start without it.
#pragma once

#include "layers.hpp"

#include "base/failure.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zivodozu::engine::http {

struct Header {
  std::string name;
  std::string value;
};

// Answers held in memory, and error bodies, end the exchange beyond this.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t(64) << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order; a CR, LF or NUL in one raises InvalidValue
  std::optional<std::string> body;
  // A body the caller owns and keeps alive during the call, sent as it
  // stands without a copy (large uploads); used when `body` is empty.
  std::optional<std::string_view> body_view;
  // For connecting, and for each wait for data (not the whole transfer).
  double timeout_seconds = 30;
  // The whole exchange, from the start to the last byte of the answer; 0
  // for none. Answers that are read whole have no reason to take long.
  double total_seconds = 0;
  // A transfer that moves fewer bytes than this per second, averaged over
  // `min_rate_window` seconds (0: `timeout_seconds`), ends too: a server
  // that drips a byte now and then never trips the wait limit alone. The
  // window starts again when the answer begins, so the server's time to
  // answer counts only against the wait limit.
  double min_bytes_per_second = 1;
  double min_rate_window = 0;
  // A redirect is followed unless this is off; then the 3xx answer itself
  // is returned (signed requests must not carry their headers elsewhere).
  bool follow_redirects = true;
  // Bytes of the answer body that send() keeps in memory, and of an error
  // body either call reads, before the exchange fails with AnswerTooLarge.
  std::size_t max_answer_bytes = MAX_ANSWER_BYTES;
  // Told, from the transfer loop and at least once a second, the bytes of
  // the body moved so far and the total (0 while it is not known): those
  // sent when the request has a body, else those received. For a progress
  // display; it must not throw.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

struct Response {
  long status = 0;
  std::string reason;  // reason phrase of the status line
  std::vector<Header> headers;
  std::string body;
};

// The request never reached the server (name resolution, connection, TLS,
// sending). Callers turn it into a KavroAPIError "网络错误: {reason}".
class SendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request was delivered but the answer could not be read (time-out
// while waiting, dropped connection), or a redirect after a first answer
// failed. Reported as an other failure, never retried.
class ReceiveError : public OtherFailure {
 public:
  using OtherFailure::OtherFailure;
};

// The answer held more than Request::max_answer_bytes; nothing was kept.
class AnswerTooLarge : public OtherFailure {
 public:
  using OtherFailure::OtherFailure;
};

// Sends the request and returns the answer, whatever its status. The path
// of the URL goes out as it stands (no dot segments are removed). Redirects
// are followed unless the request says otherwise. Throws SendError, ReceiveError, AnswerTooLarge, Interrupted
// on Ctrl+C, or an OtherFailure when libcurl cannot be loaded.
Response send(const Request& request);

// Like send, but hands the body of a success answer (2xx) to `sink` chunk
// by chunk as it arrives (constant memory); the returned Response then has
// an empty body. The body of any other answer is not passed to `sink`: it
// is kept (its first 64 KiB) in Response::body for the caller's message.
// An exception thrown by `sink` ends the transfer and is rethrown.
Response send_streamed(const Request& request, const std::function<void(std::string_view)>& sink);

}  // namespace zivodozu::engine::http
