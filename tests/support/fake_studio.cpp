/*
 * Runs a scripted loopback HTTP server for tests. The listener hands each accepted connection to
 * serve_connection, which parses one request at a time with Beast and turns it into a
 * RecordedRequest. It then asks match() for an answer: match() records every request under m_mutex
 * and takes the next scripted expectation, or, with order_per_path, the first one for the same
 * method and path. Failing that it tries the standing answers from always(), and otherwise logs
 * the request as unexpected. A copy of the chosen Expectation then drives the reply, and verify()
 * turns leftover script entries and unexpected requests into gtest failures.
 */
#include "fake_studio.hpp"

#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cctype>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Strings of different length never compare equal, and the casts to unsigned char keep tolower
// defined for bytes above 127.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes form-encoded text: '+' becomes a space and '%' with two hex digits becomes that byte. A
// '%' without two hex digits after it is kept as is, so "a%2" stays "a%2" while "%41b" becomes
// "Ab".
std::string form_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty parts, as in "a=1&&b", are skipped. A part without '=' gets an empty value, and only the
// first '=' splits, so "x=a=b" gives ("x", "a=b"). An empty query yields no pairs.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  // For "a=1&" the loop runs once more with start equal to the size and sees an empty part; start
  // then passes the size and the loop ends.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string::npos)
        params.emplace_back(form_decode(part), "");
      else
        params.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  return params;
}

// Splits at the first '?'. "/x?" gives an empty but present query, and since recorded requests
// store a missing query as "", such an expectation matches both "/x" and "/x?" but not "/x?a=1".
void split_target(const std::string& target, std::string& path, std::optional<std::string>& query) {
  size_t q = target.find('?');
  if (q == std::string::npos) {
    path = target;
    query.reset();
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
}

}  // namespace

// ---- RecordedRequest

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Names compare exactly and after form decoding, so a parameter sent as "a%20b" is found as "a b".
std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// The whole body is parsed on each call; an empty body also throws, since it is not JSON.
nlohmann::ordered_json RecordedRequest::json() const { return nlohmann::ordered_json::parse(body); }

// ---- Expectation

using Expectation = FakeStudio::Expectation;

// Each setter returns the same object so calls chain. The reference stays valid while the
// container holds its unique_ptr, until match() erases a scripted entry after its last use.
Expectation& Expectation::reply(int status_code, std::string text) {
  status = status_code;
  body = std::move(text);
  return *this;
}

// Content-Type is not set here; the application/json default is added at reply time when no header
// names one.
Expectation& Expectation::reply_json(int status_code, const nlohmann::ordered_json& value) {
  return reply(status_code, value.dump());
}

Expectation& Expectation::reason(std::string phrase) {
  reason_phrase = std::move(phrase);
  return *this;
}

Expectation& Expectation::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Expectation& Expectation::delay(double seconds) {
  delay_seconds = seconds;
  return *this;
}

Expectation& Expectation::drop() {
  drop_connection = true;
  return *this;
}

// The status stays whatever reply() set, 200 by default, and a drop_after above size is capped to
// size when streaming.
Expectation& Expectation::stream(std::uint64_t size, std::optional<std::uint64_t> drop_after) {
  stream_size = size;
  stream_drop_after = drop_after;
  return *this;
}

Expectation& Expectation::drip(double interval) {
  drip_interval = interval;
  return *this;
}

// A count of zero or less still answers one request, because match() decrements before comparing.
// Standing answers ignore the count.
Expectation& Expectation::times(int n) {
  remaining = n;
  return *this;
}

// ---- FakeStudio

FakeStudio::FakeStudio() {
  // In-process clients talk to loopback only; a proxy from the environment must not intercept that.
  setenv("no_proxy", "127.0.0.1,localhost,.localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost,.localhost", 1);
  // From here connections may arrive and call serve_connection; m_port is read from the bound
  // listener afterwards.
  m_listener = std::make_unique<LoopbackListener>([this](tcp::socket& socket) { serve_connection(socket); });
  m_port = m_listener->port();
}

// Stopping first means no connection adds requests while verify() reads the lists; verify() runs
// only if the test did not call it.
FakeStudio::~FakeStudio() {
  m_listener->stop();
  if (!m_verified) verify();
}

std::string FakeStudio::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// A "?query" in path becomes an exact query match.
Expectation& FakeStudio::expect(const std::string& method, const std::string& path) {
  auto expectation = std::make_unique<Expectation>();
  expectation->method = method;
  split_target(path, expectation->path, expectation->query);
  std::lock_guard lock(m_mutex);
  m_script.push_back(std::move(expectation));
  return *m_script.back();
}

// Standing answers sit in their own list, which match() consults only after the script fails, and
// they are never erased.
Expectation& FakeStudio::always(const std::string& method, const std::string& path) {
  auto expectation = std::make_unique<Expectation>();
  expectation->method = method;
  split_target(path, expectation->path, expectation->query);
  std::lock_guard lock(m_mutex);
  m_standing.push_back(std::move(expectation));
  return *m_standing.back();
}

// Returns a copy taken under the lock, so the caller can read it while connections keep recording.
std::vector<RecordedRequest> FakeStudio::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

// Clearing both lists after reporting keeps a second call from repeating the same failures.
void FakeStudio::verify() {
  std::lock_guard lock(m_mutex);
  m_verified = true;
  for (const auto& line : m_unexpected) ADD_FAILURE() << "fake studio: unexpected request " << line;
  for (const auto& e : m_script)
    ADD_FAILURE() << "fake studio: expected request never came: " << e->method << " " << e->path
                  << (e->query ? "?" + *e->query : "");
  m_unexpected.clear();
  m_script.clear();
}

// Every request is recorded before matching. The answer returned is a copy, so the scripted entry
// can be decremented or erased while the connection still uses it.
std::unique_ptr<Expectation> FakeStudio::match(const RecordedRequest& request) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(request);
  auto matches = [&](const std::unique_ptr<Expectation>& e) {
    return e->method == request.method && e->path == request.path && (!e->query || *e->query == request.query);
  };
  // In strict order the front is taken as is and tested just below, so a front entry for another
  // request means no match; an empty script gives end().
  auto next = m_order_per_path ? std::find_if(m_script.begin(), m_script.end(), matches) : m_script.begin();
  if (next != m_script.end() && matches(*next)) {
    auto answer = std::make_unique<Expectation>(**next);
    // With times(3) the first two matches leave remaining at 2 and then 1, and the third brings it
    // to 0 and removes the entry.
    if (--(*next)->remaining <= 0) m_script.erase(next);
    return answer;
  }
  for (const auto& standing : m_standing)
    if (standing->method == request.method && standing->path == request.path &&
        (!standing->query || *standing->query == request.query))
      return std::make_unique<Expectation>(*standing);
  // Showing the script's front makes an order mismatch visible in the failure message.
  std::string line = request.method + " " + request.target;
  if (!m_script.empty()) {
    const Expectation& next = *m_script.front();
    line += " (next expected: " + next.method + " " + next.path + (next.query ? "?" + *next.query : "") + ")";
  }
  m_unexpected.push_back(line);
  return nullptr;
}

// The buffer lives outside the loop so bytes read past one request still feed the parse of the
// next one on the same connection.
void FakeStudio::serve_connection(tcp::socket& socket) {
  beast::flat_buffer buffer;
  while (!m_listener->stopping()) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Bodies up to 4 GiB are accepted so large uploads are recorded whole.
    parser.body_limit(std::uint64_t(1) << 32);
    // Cookie headers of pasted sessions run to tens of kilobytes.
    parser.header_limit(128 * 1024);
    boost::system::error_code ec;
    bhttp::read(socket, buffer, parser, ec);
    // A client closing an idle keep-alive connection also ends up here, ending the loop quietly.
    if (ec) break;
    const auto& req = parser.get();

    RecordedRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    std::optional<std::string> query;
    split_target(record.target, record.path, query);
    record.query = query.value_or("");
    record.params = parse_query(record.query);
    for (const auto& field : req) record.headers.emplace_back(field.name_string(), field.value());
    record.body = req.body();

    std::unique_ptr<Expectation> answer = match(record);
    // After a mismatch the 404 closes the connection, so the client cannot reuse it.
    if (!answer) {
      bhttp::response<bhttp::string_body> res{bhttp::status::not_found, req.version()};
      res.set(bhttp::field::content_type, "text/plain");
      res.body() = "unexpected request";
      res.prepare_payload();
      res.keep_alive(false);
      bhttp::write(socket, res, ec);
      break;
    }

    // The delay is slept in 10 ms steps that check stopping(), so a long delay() never holds up
    // destruction.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(answer->delay_seconds));
    while (!m_listener->stopping() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_listener->stopping() || answer->drop_connection) break;

    // Only the header goes through Beast. Expectation headers are set after the default
    // Content-Type and can replace it, and the reason phrase is not used. For example,
    // stream(100000, 70000) announces 100000 bytes, sends 65536 and then 4464, and closes, leaving
    // the client short.
    if (answer->stream_size) {
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(answer->status), req.version()};
      res.set(bhttp::field::content_type, "application/octet-stream");
      for (const auto& [name, value] : answer->headers) res.set(name, value);
      res.content_length(*answer->stream_size);
      res.keep_alive(false);
      bhttp::response_serializer<bhttp::empty_body> serializer{res};
      bhttp::write_header(socket, serializer, ec);
      std::uint64_t limit = std::min(*answer->stream_size, answer->stream_drop_after.value_or(*answer->stream_size));
      std::string chunk;
      for (std::uint64_t sent = 0; !ec && !m_listener->stopping() && sent < limit;) {
        std::uint64_t n = std::min<std::uint64_t>(64 * 1024, limit - sent);
        chunk.resize(n);
        // Each byte depends only on its absolute offset, so a test can recompute any range of the
        // body.
        for (std::uint64_t i = 0; i < n; ++i) chunk[i] = stream_byte(sent + i);
        asio::write(socket, asio::buffer(chunk), ec);
        sent += n;
      }
      break;
    }

    // The full Content-Length goes out at once, followed by one body byte per interval; a stop or
    // a write error cuts the body short. The expectation's headers and reason phrase are not sent
    // here.
    if (answer->drip_interval > 0) {
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(answer->status), req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.content_length(answer->body.size());
      res.keep_alive(false);
      bhttp::response_serializer<bhttp::empty_body> serializer{res};
      bhttp::write_header(socket, serializer, ec);
      for (char c : answer->body) {
        auto next = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(answer->drip_interval));
        while (!m_listener->stopping() && std::chrono::steady_clock::now() < next)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ec || m_listener->stopping()) break;
        asio::write(socket, asio::buffer(&c, 1), ec);
      }
      break;
    }

    // Expectation headers are inserted with duplicates kept. prepare_payload then sets
    // Content-Length from the body.
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(answer->status));
    if (!answer->reason_phrase.empty()) res.reason(answer->reason_phrase);
    bool typed = false;
    for (const auto& [name, value] : answer->headers) {
      res.insert(name, value);
      typed = typed || iequals(name, "Content-Type");
    }
    if (!typed) res.set(bhttp::field::content_type, "application/json");
    res.body() = answer->body;
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    bhttp::write(socket, res, ec);
    // The connection stays open only when the request allowed keep-alive and the write succeeded.
    if (ec || !req.keep_alive()) break;
  }
}

}  // namespace testsupport
