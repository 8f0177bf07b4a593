#include "engine/http.hpp"

#include "base/text.hpp"

#include "engine/interrupt.hpp"
#include "engine/json_text.hpp"
#include "engine/shared_library.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace zivodozu::engine::http {
namespace {

// The few libcurl entry points we use, resolved at run time. Loading the
// library (and through it the TLS stack) costs more than the whole start-up
// of a local command, so only the first request pays for it.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

CurlApi g_api{};
std::string g_load_error;
std::once_flag g_load_once;

void load_curl() {
  CurlApi api{};
  try {
    SharedLibrary lib("libcurl.so.4", "libcurl");
    lib.bind("curl_global_init", api.global_init);
    lib.bind("curl_easy_init", api.easy_init);
    lib.bind("curl_easy_setopt", api.easy_setopt);
    lib.bind("curl_easy_perform", api.easy_perform);
    lib.bind("curl_easy_getinfo", api.easy_getinfo);
    lib.bind("curl_easy_cleanup", api.easy_cleanup);
    lib.bind("curl_easy_strerror", api.easy_strerror);
    lib.bind("curl_slist_append", api.slist_append);
    lib.bind("curl_slist_free_all", api.slist_free_all);
  } catch (const OtherFailure& e) {
    g_load_error = e.what();
    return;
  }
  // curl_global_init is not thread-safe; call_once makes this its only call.
  CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    g_load_error = std::string("libcurl could not be initialised: ") + api.easy_strerror(rc);
    return;
  }
  g_api = api;
}

const CurlApi& curl() {
  std::call_once(g_load_once, load_curl);
  // Not a SendError: a missing library is no passing network fault, and
  // callers would retry it.
  if (!g_api.easy_init) throw OtherFailure(g_load_error);
  return g_api;
}

const char* env_nonempty(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Error bodies of a streamed request are kept for the caller's message; this
// bounds them so a huge error page cannot defeat the constant-memory promise.
constexpr size_t ERROR_BODY_LIMIT = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct Transfer {
  const CurlApi* api = nullptr;
  CURL* handle = nullptr;
  Response response;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::exception_ptr sink_failure;
  std::size_t max_answer = MAX_ANSWER_BYTES;
  std::uint64_t error_body_bytes = 0;  // of a streamed request, kept or not
  bool too_large = false;
  // A status line arrived: the request was delivered, whatever fails later.
  bool answered = false;

  double idle_limit = 30;
  double total_limit = 0;  // 0: none
  double min_rate = 1;     // bytes per second
  double rate_window = 30;
  std::uint64_t received = 0;  // header and body bytes
  std::uint64_t moved = 0;     // received plus sent, at the last check
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;
  Clock::time_point window_start = started;
  std::uint64_t window_moved = 0;
  bool window_from_answer = false;
  bool idle_expired = false;
  bool slow_expired = false;
  bool deadline_expired = false;
  bool idle_while_sending = false;
  bool interrupted = false;

  const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr;
  bool uploading = false;  // which direction `progress` hears of
};

bool is_success(long status) { return status >= 200 && status < 300; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  t->received += n;
  if (line.rfind("HTTP/", 0) == 0) {
    t->answered = true;
    // A new status line (after 100 Continue or a redirect) starts a new answer.
    t->response.headers.clear();
    t->response.reason.clear();
    t->response.status = 0;
    const std::string status_line = text::trim(line);
    std::string_view rest = status_line;
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      long status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      t->response.status = status;
      if (sp2 != std::string_view::npos) t->response.reason = text::trim(rest.substr(sp2 + 1));
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->response.headers.push_back({text::trim(line.substr(0, colon)), text::trim(line.substr(colon + 1))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->received += n;
  if (!t->sink) {
    if (n > t->max_answer - std::min(t->max_answer, t->response.body.size())) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, n);
    return n;
  }
  if (!is_success(t->response.status)) {
    t->error_body_bytes += n;
    if (t->error_body_bytes > t->max_answer) {
      t->too_large = true;
      return 0;
    }
    size_t room = ERROR_BODY_LIMIT - std::min(ERROR_BODY_LIMIT, t->response.body.size());
    t->response.body.append(data, std::min(room, n));
    return n;
  }
  try {
    (*t->sink)(std::string_view(data, n));
  } catch (...) {
    // Exceptions must not unwind through libcurl; rethrown after the transfer.
    t->sink_failure = std::current_exception();
    return 0;
  }
  return n;
}

// Called by libcurl at least once a second, also while nothing arrives: the
// place for Ctrl+C and for the time-outs. A limit on the whole transfer
// would cut long downloads that are making progress, so only the callers
// whose answers are small set one; a limit on each wait alone would let a
// server that drips a byte now and then hold us forever, so a window at
// under the minimum rate counts as silence too.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (interrupt::pending()) {
    t->interrupted = true;
    return 1;
  }
  if (t->progress && *t->progress) {
    auto count = [](curl_off_t n) { return static_cast<std::uint64_t>(std::max<curl_off_t>(0, n)); };
    (*t->progress)(count(t->uploading ? ulnow : dlnow), count(t->uploading ? ultotal : dltotal));
  }
  auto now = Clock::now();
  std::uint64_t moved = t->received + static_cast<std::uint64_t>(std::max<curl_off_t>(0, ulnow));
  if (moved != t->moved) {
    t->moved = moved;
    t->last_activity = now;
  }
  if (t->answered && !t->window_from_answer) {
    t->window_from_answer = true;
    t->window_start = now;
    t->window_moved = moved;
  }
  auto seconds = [&](Clock::time_point since) { return std::chrono::duration<double>(now - since).count(); };
  if (t->total_limit > 0 && seconds(t->started) >= t->total_limit) {
    t->deadline_expired = true;
  } else if (seconds(t->last_activity) >= t->idle_limit) {
    t->idle_expired = true;
  } else if (seconds(t->window_start) >= t->rate_window) {
    if (static_cast<double>(moved - t->window_moved) < t->rate_window * t->min_rate) {
      t->slow_expired = true;
    } else {
      t->window_start = now;
      t->window_moved = moved;
    }
  }
  if (!t->idle_expired && !t->slow_expired && !t->deadline_expired) return 0;
  // Before the connection is ready the connect time-out decides; from then
  // on, a stall while the request body is still going out means the request
  // was not delivered.
  curl_off_t pretransfer = 0;
  t->api->easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  t->idle_while_sending = !t->answered && (pretransfer == 0 || (ultotal > 0 && ulnow < ultotal));
  return 1;
}

// Failures that mean the request never reached the server.
bool before_delivery(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect time-out is left to libcurl
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_TOO_MANY_REDIRECTS:
      return true;
    default:
      return false;
  }
}

class Handle {
 public:
  explicit Handle(const CurlApi& api) : m_api(api), m_handle(api.easy_init()) {
    if (!m_handle) throw SendError("libcurl could not create a transfer");
  }
  ~Handle() {
    if (m_headers) m_api.slist_free_all(m_headers);
    m_api.easy_cleanup(m_handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* get() const { return m_handle; }

  template <typename T>
  void set(CURLoption option, T value) {
    CURLcode rc = m_api.easy_setopt(m_handle, option, value);
    if (rc != CURLE_OK) throw SendError(std::string("libcurl option failed: ") + m_api.easy_strerror(rc));
  }

  void add_header(const std::string& line) {
    curl_slist* next = m_api.slist_append(m_headers, line.c_str());
    if (!next) throw SendError("libcurl could not store a header");
    m_headers = next;
  }
  curl_slist* headers() const { return m_headers; }

 private:
  const CurlApi& m_api;
  CURL* m_handle;
  curl_slist* m_headers = nullptr;
};

// A line break in a header would let the value add headers of its own.
void check_header(const Header& header) {
  for (const std::string* part : {&header.name, &header.value})
    if (part->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw InvalidValue("header " + header.name.substr(0, header.name.find_first_of(std::string_view("\r\n\0", 3))) +
                         " holds a CR, LF or NUL character");
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t MIB = std::size_t(1) << 20;
  return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string seconds_text(double seconds) {
  return seconds == std::floor(seconds) && seconds < 1e15 ? std::to_string(static_cast<long long>(seconds))
                                                          : json_text::number(seconds);
}

std::string rate_text(double bytes) {
  if (bytes >= 1024 && std::fmod(bytes, 1024) == 0) return seconds_text(bytes / 1024) + " KiB";
  return seconds_text(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool has_header(const Request& request, std::string_view name) {
  for (const auto& h : request.headers)
    if (iequals(h.name, name)) return true;
  return false;
}

Response perform(const Request& request, const std::function<void(std::string_view)>* sink) {
  interrupt::check();
  const CurlApi& api = curl();
  // Declared before the handle so they outlive it: libcurl keeps pointers to both.
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Handle h(api);
  t.api = &api;
  t.handle = h.get();
  t.sink = sink;
  t.idle_limit = request.timeout_seconds > 0 ? request.timeout_seconds : 30;
  t.total_limit = std::max(0.0, request.total_seconds);
  t.min_rate = std::max(0.0, request.min_bytes_per_second);
  t.rate_window = request.min_rate_window > 0 ? request.min_rate_window : t.idle_limit;
  t.max_answer = request.max_answer_bytes;

  h.set(CURLOPT_ERRORBUFFER, errbuf);
  h.set(CURLOPT_URL, request.url.c_str());
  h.set(CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 keeps the reason phrase of the status line, which error
  // messages quote; HTTP/2 has none.
  h.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  h.set(CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as built: resolving "../" here would send a request
  // elsewhere than the one the caller built (and signed).
  h.set(CURLOPT_PATH_AS_IS, 1L);
  if (request.follow_redirects) {
    h.set(CURLOPT_FOLLOWLOCATION, 1L);
    h.set(CURLOPT_MAXREDIRS, 10L);
    h.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  h.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(t.idle_limit * 1000)));
  // Large model downloads: bigger reads halve the per-byte CPU cost of the
  // default 16 KiB buffer, while memory stays constant.
  if (sink) h.set(CURLOPT_BUFFERSIZE, 512L * 1024);

  // libcurl reads the proxy variables itself, but not these two.
  if (const char* bundle = env_nonempty("CURL_CA_BUNDLE")) {
    h.set(CURLOPT_CAINFO, bundle);
  } else if (const char* bundle = env_nonempty("SSL_CERT_FILE")) {
    h.set(CURLOPT_CAINFO, bundle);
  }

  const std::string& method = request.method;
  if (method == "GET") {
    h.set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    h.set(CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // Not a custom verb: libcurl would keep that across a 303 redirect.
    h.set(CURLOPT_POST, 1L);
  } else {
    h.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  std::optional<std::string_view> payload = request.body ? std::optional<std::string_view>(*request.body)
                                                         : request.body_view;
  t.progress = &request.progress;
  t.uploading = payload.has_value() && !payload->empty();
  if (payload) {
    // POSTFIELDS only points at the bytes: libcurl reads them in place.
    h.set(CURLOPT_POSTFIELDS, payload->empty() ? "" : payload->data());
    h.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    h.set(CURLOPT_POSTFIELDS, "");
    h.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  for (const auto& header : request.headers) {
    check_header(header);
    // "Name;" is libcurl's way of sending a header with an empty value.
    h.add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (payload || method == "POST" || method == "PUT" || method == "PATCH") {
    // Send exactly the headers asked for: no form content type made up by
    // libcurl, and no "Expect: 100-continue" round trip.
    if (!has_header(request, "Content-Type")) h.add_header("Content-Type:");
    if (!has_header(request, "Expect")) h.add_header("Expect:");
  }
  if (h.headers()) h.set(CURLOPT_HTTPHEADER, h.headers());

  h.set(CURLOPT_HEADERFUNCTION, on_header);
  h.set(CURLOPT_HEADERDATA, &t);
  h.set(CURLOPT_WRITEFUNCTION, on_body);
  h.set(CURLOPT_WRITEDATA, &t);
  h.set(CURLOPT_NOPROGRESS, 0L);
  h.set(CURLOPT_XFERINFOFUNCTION, on_progress);
  h.set(CURLOPT_XFERINFODATA, &t);

  CURLcode rc = api.easy_perform(h.get());
  if (t.sink_failure) std::rethrow_exception(t.sink_failure);
  if (t.interrupted || (rc != CURLE_OK && interrupt::pending())) throw Interrupted();
  if (t.too_large) throw AnswerTooLarge("answer too large: more than " + size_text(t.max_answer));
  if (rc == CURLE_OK) {
    long status = 0;
    api.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status) t.response.status = status;
    return std::move(t.response);
  }

  std::string reason = errbuf[0] ? text::trim(errbuf) : api.easy_strerror(rc);
  if (t.idle_expired || t.slow_expired || t.deadline_expired) {
    // The URL stays out of the text: signed links carry their signature.
    std::string text = t.deadline_expired ? "timed out: the exchange took longer than " +
                                                seconds_text(t.total_limit) + " seconds"
                       : t.idle_expired   ? "timed out after " + seconds_text(t.idle_limit) + " seconds without data"
                                          : "timed out: under " + rate_text(t.min_rate) + " per second for " +
                                              seconds_text(t.rate_window) + " seconds";
    if (t.idle_while_sending) throw SendError(text);
    throw ReceiveError(text);
  }
  // Once a first answer came (a redirect), the request was delivered: a
  // failure on a later hop must not make the caller send it again.
  if (before_delivery(rc) && !t.answered) throw SendError(reason);
  throw ReceiveError(reason);
}

}  // namespace

Response send(const Request& request) { return perform(request, nullptr); }

Response send_streamed(const Request& request, const std::function<void(std::string_view)>& sink) {
  return perform(request, &sink);
}

}  // namespace zivodozu::engine::http
