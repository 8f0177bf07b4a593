/*
 * Tests http::send and http::send_streamed against local peers. FakeStudio scripts answers per
 * method and path and records what arrived, a closed loopback port refuses connections, and
 * TlsServer runs openssl s_server behind a CA made for the test. The tests pin how failures are
 * classed: SendError when nothing was delivered, ReceiveError once a server got the request,
 * AnswerTooLarge for oversized bodies, and InvalidValue for bad headers. An exception from a sink
 * and a Ctrl-C interrupt come out as their own types. Time-outs, CA bundle variables and redirect
 * handling are checked as well.
 */
#include "engine/http.hpp"

#include "studio/errors.hpp"
#include "fake_studio.hpp"
#include "engine/interrupt.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace http = zivodozu::engine::http;
using testsupport::FakeStudio;

namespace {

// A loopback port with nothing listening on it.
int closed_port() {
  // Binding to port 0 lets the kernel choose a free port, and closing the socket leaves nothing
  // listening on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The expectations show that the Request default method is GET, so only the URL and the per-wait
// time-out are set.
http::Request get(const std::string& url, double timeout = 30) {
  http::Request request;
  request.url = url;
  request.timeout_seconds = timeout;
  return request;
}

// Sets (or unsets, for nullptr) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : m_name(name) {
    // The old value is captured before the change, so the destructor can restore it or unset a
    // variable that was absent.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (m_old)
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// A bare TCP connect, used to poll until the spawned server listens.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A TLS web server on loopback whose certificate is signed by a CA made for
// the test, so it is trusted only when that CA is handed to the transport.
class TlsServer {
 public:
  TlsServer() {
    auto openssl = [&](std::vector<std::string> args) {
      auto r = testsupport::run_process(OPENSSL, args, {.cwd = m_dir.path()});
      if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
    };
    std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Test CA",
                                   "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    openssl(ca);
    std::vector<std::string> csr = {"req", "-new", "-keyout", "server.key", "-out", "server.csr", "-subj",
                                    "/CN=127.0.0.1"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    openssl(csr);
    testsupport::write_text(m_dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "server.pem", "-days", "2", "-extfile", "ext.cnf"});

    port = closed_port();
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::string cert = (m_dir / "server.pem").string(), key = (m_dir / "server.key").string();
    // The port comes from closed_port before the server starts. Standard input and both outputs go
    // to /dev/null, so the server neither reads the test's input nor writes into its output.
    std::vector<const char*> argv = {OPENSSL, "s_server", "-quiet", "-www", "-accept", accept.c_str(),
                                     "-cert", cert.c_str(), "-key", key.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&m_pid, OPENSSL, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start openssl s_server");
    // Waits up to 200 × 25 ms = 5 s for the listener and returns either way, so a server that
    // never starts shows up as failed requests.
    for (int i = 0; i < 200 && !accepts_connections(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Stops and reaps the server in the destructor body, which runs before the temp directory member
  // holding its files is destroyed.
  ~TlsServer() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  std::string ca_file() const { return (m_dir / "ca.pem").string(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

  int port = 0;

 private:
  static constexpr const char* OPENSSL = "/usr/bin/openssl";
  testsupport::TempDir m_dir;
  pid_t m_pid = -1;
};

}  // namespace

TEST(Http, AnswersKeepStatusReasonHeadersAndErrorBodies) {
  FakeStudio studio;
  studio.expect("GET", "/ok").reply(200, R"({"code":0})").header("X-Trace", "t-1");
  studio.expect("GET", "/missing").reply(404, "no such thing");
  // The reason phrase is taken from the server even when it is nonstandard, and 4xx and 5xx
  // answers come back as responses rather than exceptions.
  studio.expect("GET", "/busy").reply(503, "<html>down</html>").reason("Service Taking A Nap");
  studio.expect("GET", "/moved").reply(302, "see elsewhere").header("Location", "/final").header("X-Old", "1");
  studio.expect("GET", "/final").reply(200, "final body");

  http::Response ok = http::send(get(studio.base_url() + "/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.reason, "OK");
  EXPECT_EQ(ok.body, R"({"code":0})");
  bool found = false;
  for (const auto& h : ok.headers) found = found || (h.name == "X-Trace" && h.value == "t-1");
  EXPECT_TRUE(found);

  http::Response missing = http::send(get(studio.base_url() + "/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_EQ(missing.body, "no such thing");

  http::Response busy = http::send(get(studio.base_url() + "/busy"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.reason, "Service Taking A Nap");
  EXPECT_EQ(busy.body, "<html>down</html>");

  // Redirects are followed; only the last answer is reported.
  http::Response moved = http::send(get(studio.base_url() + "/moved"));
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "final body");
  // Headers from the 302 hop must not leak into the final answer.
  for (const auto& h : moved.headers) EXPECT_NE(h.name, "X-Old");
}

TEST(Http, SendsMethodHeadersInOrderAndBodyExactly) {
  FakeStudio studio;
  studio.expect("POST", "/v2/studio/operation/remesh?a=1&b=x+y").reply(200, "{}");
  studio.expect("PUT", "/bucket/key").reply(200);
  studio.expect("POST", "/empty").reply(200);

  http::Request post = get(studio.base_url() + "/v2/studio/operation/remesh?a=1&b=x+y");
  post.method = "POST";
  post.headers = {{"Accept", "application/json"},
                  {"Content-Type", "application/json"},
                  {"Origin", "https://example.test"},
                  {"User-Agent", "agent/1"},
                  {"x-kavro-device-id", "dev"},
                  {"Authorization", "Bearer abc"}};
  post.body = R"({"name": "\u6728"})";
  http::send(post);

  // Large enough that libcurl would otherwise ask for "100-continue".
  http::Request put = get(studio.base_url() + "/bucket/key");
  put.method = "PUT";
  put.headers = {{"x-amz-date", "20250101T000000Z"}};
  put.body = std::string(2 * 1024 * 1024, 'z');
  http::send(put);

  http::Request empty = get(studio.base_url() + "/empty");
  empty.method = "POST";
  http::send(empty);

  auto reqs = studio.requests();
  ASSERT_EQ(reqs.size(), 3u);

  // The transport may add headers of its own, so only the caller's names are picked out in arrival
  // order and compared with the order they were given in.
  std::vector<std::string> ours;
  for (const auto& name : reqs[0].header_names())
    for (const auto& h : post.headers)
      if (name == h.name) ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"Accept", "Content-Type", "Origin", "User-Agent", "x-kavro-device-id",
                                            "Authorization"}));
  // Header lookup ignores case, and the query value x+y is read back by the server as x y.
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer abc");
  EXPECT_EQ(reqs[0].body, post.body);
  EXPECT_EQ(reqs[0].param("b"), "x y");

  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body.size(), put.body->size());
  EXPECT_EQ(reqs[1].header("x-amz-date"), "20250101T000000Z");
  // Only the headers the caller asked for: no made-up form type, no Expect.
  EXPECT_FALSE(reqs[1].header("Content-Type"));
  EXPECT_FALSE(reqs[1].header("Expect"));

  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "");
  // A POST with no body still declares a zero length.
  EXPECT_EQ(reqs[2].header("Content-Length"), "0");
}

TEST(Http, StreamedBodyArrivesInPiecesAndErrorBodiesStayInTheResponse) {
  // The odd size leaves a partial last piece, and each byte is checked against its position's
  // expected value across piece boundaries.
  constexpr std::uint64_t SIZE = 8 * 1024 * 1024 + 13;
  FakeStudio studio;
  studio.expect("GET", "/model.glb").stream(SIZE);
  studio.expect("GET", "/gone.glb").reply(403, "<Error>AccessDenied</Error>");

  std::uint64_t received = 0;
  size_t pieces = 0;
  size_t largest = 0;
  bool intact = true;
  http::Response ok = http::send_streamed(get(studio.base_url() + "/model.glb"), [&](std::string_view piece) {
    for (size_t i = 0; i < piece.size() && intact; ++i) intact = piece[i] == FakeStudio::stream_byte(received + i);
    received += piece.size();
    largest = std::max(largest, piece.size());
    ++pieces;
  });
  EXPECT_EQ(ok.status, 200);
  // A streamed success goes only to the sink, leaving the body empty. More than 10 pieces, each
  // under 1 MiB, show that the answer was not buffered whole.
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(received, SIZE);
  EXPECT_TRUE(intact);
  EXPECT_GT(pieces, 10u);
  EXPECT_LT(largest, 1024u * 1024u);

  bool sink_called = false;
  // An error answer is kept in the body and never reaches the sink.
  http::Response denied =
      http::send_streamed(get(studio.base_url() + "/gone.glb"), [&](std::string_view) { sink_called = true; });
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "<Error>AccessDenied</Error>");
  EXPECT_FALSE(sink_called);
}

TEST(Http, FailureOfTheSinkEndsTheTransferWithItsOwnError) {
  FakeStudio studio;
  studio.expect("GET", "/big").stream(4 * 1024 * 1024);
  // The sink's own exception must come out unchanged rather than wrapped as a transport error.
  auto sink = [](std::string_view) { throw zivodozu::base::OtherFailure("disk full"); };
  try {
    http::send_streamed(get(studio.base_url() + "/big"), sink);
    FAIL() << "no exception";
  } catch (const zivodozu::base::OtherFailure& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

TEST(Http, FailuresBeforeDeliveryAreSendErrors) {
  // Nothing listens on the port, so the connection is refused before anything is delivered.
  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  EXPECT_THROW(http::send(get(refused)), http::SendError);
  EXPECT_THROW(http::send_streamed(get(refused), [](std::string_view) {}), http::SendError);
}

TEST(Http, FailuresAfterDeliveryAreReceiveErrors) {
  FakeStudio studio;
  studio.expect("GET", "/dropped").drop();
  studio.expect("GET", "/slow").reply(200, "{}").delay(20);
  studio.expect("GET", "/cut").stream(1024 * 1024, 100 * 1024);

  // A dropped connection, a 20-second delay against a 1-second limit, and a stream ended partway
  // all happen after the request went out, so each is a ReceiveError.
  EXPECT_THROW(http::send(get(studio.base_url() + "/dropped")), http::ReceiveError);

  auto start = std::chrono::steady_clock::now();
  try {
    http::send(get(studio.base_url() + "/slow", 1));
    FAIL() << "no exception";
  } catch (const http::ReceiveError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // The per-wait limit, not the server's 20-second delay, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  EXPECT_THROW(http::send_streamed(get(studio.base_url() + "/cut"), [](std::string_view) {}), http::ReceiveError);
}

TEST(Http, LongTransferIsNotCutWhileDataKeepsFlowing) {
  // The time-out bounds each wait, not the transfer: a body that takes
  // longer than the limit but keeps arriving must complete.
  FakeStudio studio;
  studio.expect("GET", "/slowly").stream(32 * 1024 * 1024);
  std::uint64_t received = 0;
  auto sink = [&](std::string_view piece) {
    received += piece.size();
    // Traced: each piece sleeps size / 16 microseconds, so 33,554,432 bytes take about 2.1 s, well
    // past the 1-second limit.
    std::this_thread::sleep_for(std::chrono::microseconds(piece.size() / 16));  // ~2 s in all
  };
  http::Response r = http::send_streamed(get(studio.base_url() + "/slowly", 1), sink);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(received, 32u * 1024 * 1024);
}

TEST(Http, TlsPeerIsTrustedThroughTheCaBundleVariables) {
  TlsServer server;
  struct Case {
    const char* curl_ca_bundle;
    const char* ssl_cert_file;
    bool trusted;
  };
  std::string ca = server.ca_file();
  // With neither variable set, the system store must not trust the test CA. Either variable alone
  // works, and an empty CURL_CA_BUNDLE falls through to SSL_CERT_FILE.
  for (const Case& c : {Case{nullptr, nullptr, false}, Case{ca.c_str(), nullptr, true},
                        Case{nullptr, ca.c_str(), true}, Case{"", ca.c_str(), true}}) {
    EnvVar a("CURL_CA_BUNDLE", c.curl_ca_bundle);
    EnvVar b("SSL_CERT_FILE", c.ssl_cert_file);
    SCOPED_TRACE(std::string("CURL_CA_BUNDLE=") + (c.curl_ca_bundle ? c.curl_ca_bundle : "<unset>") +
                 " SSL_CERT_FILE=" + (c.ssl_cert_file ? c.ssl_cert_file : "<unset>"));
    if (c.trusted) {
      EXPECT_EQ(http::send(get(server.url())).status, 200);
    } else {
      // An untrusted peer is a failure to deliver, not an answer.
      EXPECT_THROW(http::send(get(server.url())), http::SendError);
    }
  }
}

TEST(Http, CaBundleComesFromCurlCaBundleThenSslCertFile) {
  // Against a plain listener the handshake never succeeds, but libcurl loads
  // the CA file first and names it when it cannot be read.
  FakeStudio studio;
  std::string url = "https://127.0.0.1:" + std::to_string(studio.port()) + "/";
  struct Case {
    const char* curl_ca_bundle;
    const char* ssl_cert_file;
    const char* named;
  };
  // Both paths point nowhere, so the name in the error shows which one was used: CURL_CA_BUNDLE
  // when set, and SSL_CERT_FILE when the first is empty or unset.
  for (const Case& c : {Case{"/nonexistent/first.pem", "/nonexistent/second.pem", "first.pem"},
                        Case{"", "/nonexistent/second.pem", "second.pem"},
                        Case{nullptr, "/nonexistent/second.pem", "second.pem"}}) {
    EnvVar a("CURL_CA_BUNDLE", c.curl_ca_bundle);
    EnvVar b("SSL_CERT_FILE", c.ssl_cert_file);
    try {
      http::send(get(url));
      ADD_FAILURE() << "no exception for " << c.named;
    } catch (const http::SendError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(Http, CtrlCAbortsAWaitingTransfer) {
  // The handler is installed and the flag cleared first. While the server stalls for 20 s, another
  // thread raises SIGINT after 300 ms, and the send must end with Interrupted.
  zivodozu::engine::interrupt::install();
  zivodozu::engine::interrupt::clear();
  FakeStudio studio;
  studio.expect("GET", "/wait").reply(200, "{}").delay(20);
  std::thread presser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::raise(SIGINT);
  });
  EXPECT_THROW(http::send(get(studio.base_url() + "/wait")), zivodozu::base::Interrupted);
  presser.join();
  // Clears the flag and restores the default SIGINT action so that later tests are unaffected.
  zivodozu::engine::interrupt::clear();
  std::signal(SIGINT, SIG_DFL);
}

TEST(Http, AnswersHeldInMemoryAreBoundedWhileStreamedDownloadsAreNot) {
  FakeStudio studio;
  studio.expect("GET", "/fits").stream(1000);
  studio.expect("GET", "/over").stream(1001);
  studio.expect("GET", "/error-over").reply(500).stream(1001);
  studio.expect("GET", "/streamed").stream(5000);
  studio.expect("GET", "/endless").stream(std::uint64_t(1) << 40);

  auto limited = [&](const std::string& path) {
    http::Request request = get(studio.base_url() + path);
    // With a limit of 1000, exactly 1000 bytes fit and 1001 are refused with the limit named in
    // the message.
    request.max_answer_bytes = 1000;
    return request;
  };
  EXPECT_EQ(http::send(limited("/fits")).body.size(), 1000u);
  try {
    http::send(limited("/over"));
    ADD_FAILURE() << "no exception";
  } catch (const http::AnswerTooLarge& e) {
    EXPECT_STREQ(e.what(), "answer too large: more than 1000 bytes");
  }
  // An error body is read for its message, so it is bounded in streamed mode too.
  EXPECT_THROW(http::send_streamed(limited("/error-over"), [](std::string_view) {}), http::AnswerTooLarge);
  // A successful streamed body is not held in memory, so 5000 bytes pass despite the 1000-byte
  // limit.
  std::uint64_t streamed = 0;
  EXPECT_EQ(http::send_streamed(limited("/streamed"), [&](std::string_view piece) { streamed += piece.size(); }).status,
            200);
  EXPECT_EQ(streamed, 5000u);

  // Without a limit of its own a request stops at 64 MiB, however long the answer.
  try {
    // A 2^40-byte answer would never finish, and the default cap must stop it.
    http::send(get(studio.base_url() + "/endless"));
    ADD_FAILURE() << "no exception";
  } catch (const http::AnswerTooLarge& e) {
    EXPECT_STREQ(e.what(), "answer too large: more than 64 MiB");
  }
}

TEST(Http, AFailureAfterTheFirstAnswerIsAFailureAfterSending) {
  // Each of these fails only after a first hop answered with a redirect: the
  // request was delivered, and a caller must not send it again.
  FakeStudio studio;
  // /loop answers each of its 11 requests with a redirect to itself, /to-ftp points at an FTP URL,
  // and /to-closed points at a refused port.
  studio.expect("GET", "/loop").reply(302).header("Location", "/loop").times(11);
  studio.expect("GET", "/to-ftp").reply(302).header("Location", "ftp://127.0.0.1/x");
  studio.expect("GET", "/to-closed")
      .reply(307)
      .header("Location", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
  for (const char* path : {"/loop", "/to-ftp", "/to-closed"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(http::send(get(studio.base_url() + path)), http::ReceiveError);
  }
  // 11 loop requests plus one each for the other two paths make 13.
  EXPECT_EQ(studio.requests().size(), 13u);
}

TEST(Http, ATrickleUnderOneBytePerSecondTimesOut) {
  FakeStudio studio;
  // Every gap is well under the time-out, but the rate stays below a byte a second.
  studio.expect("GET", "/trickle").reply(200, std::string(100, 'x')).drip(1.5);
  studio.expect("GET", "/steady").reply(200, "0123456789").drip(0.1);
  try {
    http::send(get(studio.base_url() + "/trickle", 4));
    ADD_FAILURE() << "no exception";
  } catch (const http::ReceiveError& e) {
    EXPECT_STREQ(e.what(), "timed out: under 1 byte per second for 4 seconds");
  }
  EXPECT_EQ(http::send(get(studio.base_url() + "/steady", 1)).body, "0123456789");
}

TEST(Http, ADeadlineAndAMinimumRateEndTransfersThatKeepDripping) {
  FakeStudio studio;
  // Each byte comes well within the wait limit and above a byte a second.
  for (int i = 0; i < 2; ++i) {
    // Registered twice because each case below fetches both paths once. /drip sends 100 bytes 0.1
    // s apart, about 10 s in all.
    studio.expect("GET", "/drip").reply(200, std::string(100, 'x')).drip(0.1);
    studio.expect("GET", "/fast").reply(200, std::string(100, 'x'));
  }
  struct Case {
    const char* label;
    double total, rate, window;
    std::string error;
  };
  // The 1.5-second deadline ends the roughly 10-second drip. The rate case asks for 100 bytes a
  // second over 2 s, while the drip gives about 10.
  const Case cases[] = {
      {"deadline", 1.5, 1, 0, "timed out: the exchange took longer than 1.5 seconds"},
      {"rate", 0, 100, 2, "timed out: under 100 bytes per second for 2 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::Request slow = get(studio.base_url() + "/drip", 5);
    slow.total_seconds = c.total;
    slow.min_bytes_per_second = c.rate;
    slow.min_rate_window = c.window;
    auto start = std::chrono::steady_clock::now();
    try {
      http::send(slow);
      ADD_FAILURE() << "no exception";
    } catch (const http::ReceiveError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // Either limit must end the drip within 5 s, long before its natural 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A transfer that keeps up is not cut.
    http::Request fast = get(studio.base_url() + "/fast", 5);
    fast.total_seconds = c.total;
    fast.min_bytes_per_second = c.rate;
    fast.min_rate_window = c.window;
    EXPECT_EQ(http::send(fast).body.size(), 100u);
  }
}

TEST(Http, PathsGoOutAsBuiltAndRedirectsCanBeRefused) {
  FakeStudio studio;
  // The dot segments must reach the server as written, not normalised away.
  studio.expect("GET", "/a/../b/./c").reply(200, "as built");
  studio.expect("PUT", "/put").reply(307).header("Location", "/elsewhere");
  EXPECT_EQ(http::send(get(studio.base_url() + "/a/../b/./c")).body, "as built");
  http::Request put = get(studio.base_url() + "/put");
  put.method = "PUT";
  put.body = "bytes";
  // With redirects off, the 307 is returned as the answer and /elsewhere is never requested, so
  // only two requests arrive.
  put.follow_redirects = false;
  EXPECT_EQ(http::send(put).status, 307);
  EXPECT_EQ(studio.requests().size(), 2u);
}

TEST(Http, HeadersWithLineBreaksOrNulAreRefusedBeforeAnythingIsSent) {
  FakeStudio studio;
  // A CR, LF or NUL in a header value or name would break the request's header lines, so each must
  // be refused with InvalidValue.
  const http::Header hostile[] = {
      {"Authorization", "Bearer abc\r\nX-Injected: 1"},
      {"Cookie", "a=b\nc=d"},
      {"x-kavro-device-id", std::string("dev\0ice", 7)},
      {"X-Bad\r\nX-Injected", "1"},
  };
  for (const auto& header : hostile) {
    SCOPED_TRACE(header.name);
    http::Request request = get(studio.base_url() + "/never");
    request.headers = {{"Accept", "application/json"}, header};
    EXPECT_THROW(http::send(request), zivodozu::base::InvalidValue);
  }
  // The check runs before connecting, so the server receives nothing at all.
  EXPECT_TRUE(studio.requests().empty());
}
