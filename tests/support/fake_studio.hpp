// A scripted HTTP/1.1 server on 127.0.0.1 standing in for the studio (and
// for object stores and download hosts) in tests.
//
//   testsupport::FakeStudio studio;
//   studio.expect("GET", "/v2/studio/progress").reply(200, R"({"code":0,"data":[]})");
//   studio.expect("POST", "/v2/studio/operation/remesh").reply(503, "busy").reason("Busy");
//   ... run the code under test against studio.base_url() ...
//   auto reqs = studio.requests();
//
// Requests must arrive in the scripted order. Each expectation matches the
// method and the path; the query is compared only when the expected path
// carries one ("/x?a=1" matches the raw query "a=1" exactly). A request that
// does not match the next expectation is recorded as unexpected and answered
// 404 "unexpected request". verify() (also run by the destructor) fails the
// current test for every unexpected request and every unused expectation.
// Script the expectations before the requests that use them arrive.
#pragma once

#include <nlohmann/json.hpp>

#include "loopback_listener.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> params;   // decoded query, in order
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // First header of that name (case-insensitive), if any.
  std::optional<std::string> header(const std::string& name) const;
  // First query parameter of that name, if any.
  std::optional<std::string> param(const std::string& name) const;
  // Names of the headers in the order they were sent.
  std::vector<std::string> header_names() const;
  nlohmann::ordered_json json() const;  // body parsed as JSON (throws on bad JSON)
};

class FakeStudio {
 public:
  class Expectation {
   public:
    // The answer: status, body, and optionally a reason phrase (default: the
    // standard one) and headers. Content-Type defaults to application/json.
    Expectation& reply(int status, std::string body = "");
    Expectation& reply_json(int status, const nlohmann::ordered_json& body);
    Expectation& reason(std::string phrase);
    Expectation& header(std::string name, std::string value);
    // Wait this long before answering.
    Expectation& delay(double seconds);
    // Close the connection after reading the request, without answering.
    Expectation& drop();
    // Answer (with the status of reply(), 200 by default) `size` bytes
    // generated on the fly (FakeStudio::stream_byte), never held in memory;
    // with `drop_after`, close after that many bytes.
    Expectation& stream(std::uint64_t size, std::optional<std::uint64_t> drop_after = std::nullopt);
    // Send the body of reply() one byte at a time, `interval` seconds apart
    // (the headers, with its full length, go out at once).
    Expectation& drip(double interval);
    // Use this answer for the next `n` matching requests (default 1).
    Expectation& times(int n);

   private:
    friend class FakeStudio;
    std::string method;
    std::string path;
    std::optional<std::string> query;
    int status = 200;
    std::string reason_phrase;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double delay_seconds = 0;
    bool drop_connection = false;
    std::optional<std::uint64_t> stream_size;
    std::optional<std::uint64_t> stream_drop_after;
    double drip_interval = 0;
    int remaining = 1;
  };

  FakeStudio();
  ~FakeStudio();
  FakeStudio(const FakeStudio&) = delete;
  FakeStudio& operator=(const FakeStudio&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;
  unsigned short port() const { return m_port; }

  // Appends an expectation; `path` may carry "?query" to match it exactly.
  Expectation& expect(const std::string& method, const std::string& path);
  // An answer for every request of that method and path, in any order and
  // any number, used when the request does not match the next scripted one;
  // for tests where many processes call at once. Never reported as unused.
  Expectation& always(const std::string& method, const std::string& path);

  // From now on requests of different paths may arrive in any order (as
  // when a client looks several things up side by side); those of one
  // method and path still take their answers in the scripted order.
  void order_per_path() { m_order_per_path = true; }

  // Every request received so far, matched or not.
  std::vector<RecordedRequest> requests() const;

  // Reports unused expectations and unexpected requests as test failures
  // (once; the destructor calls it again only if it was not called).
  void verify();

  // The byte at `offset` of a streamed body.
  static char stream_byte(std::uint64_t offset) { return static_cast<char>('a' + (offset * 7 + offset / 251) % 26); }

 private:
  void serve_connection(boost::asio::ip::tcp::socket& socket);
  // Takes the expectation for a request, or null after recording it as unexpected.
  std::unique_ptr<Expectation> match(const RecordedRequest& request);

  std::unique_ptr<LoopbackListener> m_listener;  // started last, stopped first
  unsigned short m_port = 0;

  mutable std::mutex m_mutex;
  std::deque<std::unique_ptr<Expectation>> m_script;
  std::vector<std::unique_ptr<Expectation>> m_standing;
  std::vector<RecordedRequest> m_requests;
  std::vector<std::string> m_unexpected;
  bool m_verified = false;
  bool m_order_per_path = false;
};

}  // namespace testsupport
