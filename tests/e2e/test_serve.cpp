#include "child_process.hpp"
#include "e2e.hpp"
#include "fake_studio.hpp"
#include "http_probe.hpp"
#include "jwt.hpp"
#include "server/account_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using e2e::Sandbox;
using Json = nlohmann::ordered_json;
using testsupport::Child;
using testsupport::FakeStudio;

namespace {

const std::string START = "🖥  账号管理服务已启动: ";

// `zivodozu serve ...` in the sandbox, left running.
std::unique_ptr<Child> start_serve(const Sandbox& box, std::vector<std::string> args,
                                   std::map<std::string, std::string> env = {}) {
  testsupport::RunOptions options;
  options.env = std::move(env);
  options.env.emplace("HOME", box.home.path().string());
  options.env.emplace("no_proxy", "127.0.0.1,localhost");
  for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT", "KAVRO_DEVICE_ID"})
    options.unset_env.push_back(name);
  if (!options.env.count("KAVRO_API_BASE")) options.unset_env.push_back("KAVRO_API_BASE");
  args.insert(args.begin(), "serve");
  return std::make_unique<Child>(ZIVODOZU_BIN, args, options);
}

// A port nobody listens on right now.
unsigned short free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

unsigned short port_of(const std::string& start_line) {
  std::smatch m;
  static const std::regex URL(R"(http://[^ ]+:(\d+)/$)");
  if (!std::regex_search(start_line, m, URL)) return 0;
  return static_cast<unsigned short>(std::stoi(m[1]));
}

// `zivodozu serve --port 0` started by a shell that first runs `limit`
// (an `ulimit` command); the serve process itself, as the shell execs it.
std::unique_ptr<Child> start_limited_serve(const Sandbox& box, const std::string& limit) {
  testsupport::RunOptions options;
  options.env.emplace("HOME", box.home.path().string());
  for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT", "KAVRO_DEVICE_ID",
                           "KAVRO_API_BASE"})
    options.unset_env.push_back(name);
  return std::make_unique<Child>("/bin/sh", std::vector<std::string>{"-c", limit + " && exec \"$0\" serve --port 0 --quiet",
                                                                     ZIVODOZU_BIN},
                                 options);
}

// Sockets the process holds open: its listening socket, and one per
// connection it has taken.
int sockets_of(pid_t pid) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Polls until `sockets_of(pid)` satisfies `wanted`, for at most `seconds`.
template <class Wanted>
int wait_for_sockets(pid_t pid, Wanted wanted, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int count = sockets_of(pid);
  while (!wanted(count) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    count = sockets_of(pid);
  }
  return count;
}

// Clients that connect and send half a request head, then wait.
std::vector<int> slow_clients(unsigned short port, int count) {
  std::vector<int> fds;
  const std::string partial = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (int i = 0; i < count; ++i) {
    int fd = testsupport::connect_loopback(port);
    if (fd < 0) break;
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

// This test process holds hundreds of client sockets at once.
bool raise_own_descriptor_limit(rlim_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string soft_descriptor_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + "/" + hard;
  }
  return "";
}

// Runs tests/browser/accounts_page.cjs against `serve`; its screenshots
// are kept under the build directory.
void run_page_script(std::vector<std::string> args, const Child& serve) {
  testsupport::RunOptions node;
  node.env["NODE_PATH"] = std::string(ZIVODOZU_SOURCE_DIR) + "/.npm-prefix/node_modules";
  node.env["ARTIFACTS"] = (std::filesystem::path(ZIVODOZU_BIN).parent_path() / "test-artifacts" / "accounts-page").string();
  node.env["SERVE_PID"] = std::to_string(serve.pid());
  node.timeout_seconds = 240;
  args.insert(args.begin(), {"node", std::string(ZIVODOZU_SOURCE_DIR) + "/tests/browser/accounts_page.cjs"});
  auto r = testsupport::run_process("/usr/bin/env", args, node);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "browser checks passed\n") << r.err;
  // Figures the script measured, for whoever reads the test's output.
  if (r.err.rfind("timing:", 0) == 0) std::cout << r.err;
}

}  // namespace

TEST(Serve, PortZeroPrintsTheBoundUrlLogsRequestsAndStopsOnCtrlC) {
  Sandbox box;
  auto serve = start_serve(box, {"--port", "0"});
  auto first = serve->read_line();
  ASSERT_TRUE(first) << serve->wait().err;
  ASSERT_EQ(first->rfind(START + "http://127.0.0.1:", 0), 0u) << *first;
  unsigned short port = port_of(*first);
  ASSERT_NE(port, 0);
  EXPECT_EQ(serve->read_line(), "    账号文件: " + box.kavro("accounts.json").string());
  EXPECT_EQ(serve->read_line(), "    按 Ctrl+C 停止");

  // The log line arrives through the pipe as the request is answered.
  EXPECT_EQ(testsupport::http_request(port, "GET", "/api/accounts").body, R"({"active": null, "accounts": []})");
  EXPECT_EQ(serve->read_line(), "[serve] 127.0.0.1 \"GET /api/accounts HTTP/1.1\" 200 -");

  serve->signal(SIGINT);
  auto end = serve->wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "\n已停止\n");
  EXPECT_EQ(end.err, "");
  EXPECT_LT(testsupport::connect_loopback(port), 0);  // the socket is closed
}

TEST(Serve, WarnsForEveryHostOutsideTheLoopbackNames) {
  Sandbox box;
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", false}, {"localhost", false}, {"0.0.0.0", true}, {"127.0.0.2", true}};
  for (const auto& [host, warned] : cases) {
    auto serve = start_serve(box, {"--host", host, "--port", "0"});
    auto first = serve->read_line();
    ASSERT_TRUE(first) << host << ": " << serve->wait().err;
    EXPECT_EQ(first->rfind(START + "http://" + host + ":", 0), 0u) << *first;
    serve->read_line();
    std::string third = serve->read_line().value_or("");
    std::string warning = "    ⚠️  正在监听 " + host + "，局域网内任何人都能访问并操作该账号，请谨慎使用";
    EXPECT_EQ(third == warning, warned) << host << ": " << third;
    EXPECT_EQ(warned ? serve->read_line() : third, "    按 Ctrl+C 停止");
    serve->signal(SIGINT);
    EXPECT_EQ(serve->wait().status, 0);
  }
}

TEST(Serve, QuietAndJsonModesDecideWhatReachesStandardOutput) {
  Sandbox box;
  {
    auto serve = start_serve(box, {"--port", "0", "--quiet"});
    unsigned short port = port_of(serve->read_line().value_or(""));
    ASSERT_NE(port, 0);
    EXPECT_EQ(testsupport::http_request(port, "GET", "/api/health").status, 200);
    serve->signal(SIGINT);
    auto end = serve->wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out.find("[serve]"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("按 Ctrl+C 停止"), std::string::npos);
  }
  {
    // JSON mode prints no start lines; the request log still goes out.
    unsigned short port = free_port();
    auto serve = start_serve(box, {"--port", std::to_string(port), "--json"});
    testsupport::HttpAnswer health;
    for (int i = 0; i < 100 && health.status == 0; ++i, usleep(50000))
      health = testsupport::http_request(port, "GET", "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(serve->read_line(), "[serve] 127.0.0.1 \"GET /api/health HTTP/1.1\" 200 -");
    serve->signal(SIGINT);
    auto end = serve->wait();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, "");
  }
}

TEST(Serve, APortInUseFailsBeforeAnyStartLine) {
  Sandbox box;
  auto first = start_serve(box, {"--port", "0"});
  unsigned short port = port_of(first->read_line().value_or(""));
  ASSERT_NE(port, 0);
  auto r = box.run({"serve", "--port", std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("❌ 运行错误: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("--port 0"), std::string::npos) << r.err;
}

TEST(Serve, APortOutsideItsRangeIsAUsageError) {
  Sandbox box;
  auto r = box.run({"serve", "--port", "99999"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("argument --port: invalid value: '99999' (must be from 0 to 65535)"), std::string::npos) << r.err;
}

TEST(Serve, OpenFallsBackToAHintWhenNoBrowserOpenerStarts) {
  // No opener at all, and openers that start but find no browser to show
  // the page in (as on a machine without a display).
  testsupport::TempDir empty_path, failing;
  for (const char* name : {"xdg-open", "open"}) {
    testsupport::write_text(failing / name, "#!/bin/sh\necho 'no method available' >&2\nexit 3\n");
    chmod((failing / name).c_str(), 0755);
  }
  for (const auto& path : {empty_path.path().string(), failing.path().string()}) {
    Sandbox box;
    auto serve = start_serve(box, {"--port", "0", "--open"}, {{"PATH", path}});
    for (int i = 0; i < 3; ++i) serve->read_line();
    EXPECT_EQ(serve->read_line(), "    （无法自动打开浏览器，请手动访问上面的地址）") << path;
    serve->signal(SIGINT);
    auto end = serve->wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.err, "") << "the opener's own complaints stay out of the terminal";
  }
}

// The page in a real browser, against `serve` with a scripted studio behind it.
TEST(Serve, ThePageManagesAccountsInARealBrowser) {
  Sandbox box;
  FakeStudio studio;
  const std::string cookie = "ory_kratos_session=SECRET-SESSION-0123456789abcdef";
  std::string jwt1 = testsupport::jwt_expiring_in(3600);
  std::string jwt2 = testsupport::jwt_expiring_in(7200);
  const char* WHOAMI = "/v2/studio/studio/whoami";
  const char* PAYMENT = "/v2/studio/user/profile/payment";
  auto profile = [](int credits) {
    return Json{{"code", 0}, {"data", {{"wallet", {{"total_credit", credits}}}, {"member", {{"type", "pro"}}}}}};
  };
  Json minted = {{"tokenized", jwt1}, {"expires_at", "2030-01-01T00:00:00Z"}, {"id", "u-1"}};
  studio.expect("GET", WHOAMI).reply(400, "bad cookie");                  // refused add
  studio.expect("GET", WHOAMI).reply_json(200, minted).times(2);          // add work
  studio.expect("GET", PAYMENT).reply_json(200, profile(12345));          // listing
  studio.expect("GET", WHOAMI).reply_json(200, minted).times(2);          // add play
  studio.expect("GET", PAYMENT).reply_json(200, profile(500));            // listing (work cached)
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt2}});    // re-mint work
  studio.expect("GET", PAYMENT).reply_json(200, profile(12345));          // listing after re-mint

  auto serve = start_serve(box, {"--port", "0", "--quiet"}, {{"KAVRO_API_BASE", studio.base_url()}});
  auto first = serve->read_line();
  ASSERT_TRUE(first) << serve->wait().err;
  std::string url = "http://127.0.0.1:" + std::to_string(port_of(*first)) + "/";

  run_page_script({"flow", url, cookie, jwt1, jwt2}, *serve);

  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
  studio.verify();
  Json stored = e2e::parse_json(testsupport::read_text(box.kavro("accounts.json")));
  EXPECT_EQ(stored["active"], "work");
  EXPECT_EQ(stored["accounts"]["work"]["token"], jwt2);
  EXPECT_FALSE(stored["accounts"].contains("play"));
}

// Twenty stored accounts behind a studio that takes two seconds per lookup.
TEST(Serve, ThePageShowsStoredAccountsAtOnceAndFillsThemInSideBySide) {
  Sandbox box;
  FakeStudio studio;
  const int COUNT = 20;
  Json accounts = {{"active", "acct-00"}, {"accounts", Json::object()}};
  for (int i = 0; i < COUNT; ++i) {
    std::string name = "acct-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    Json record = {{"cookie", "ory_kratos_session=cookie-" + name}, {"token", testsupport::jwt_expiring_in(3600)},
                   {"email", name + "@example.com"}, {"session_expires_at", "2030-01-01T00:00:00Z"}};
    // Long unbroken values must wrap inside their cells.
    if (i == 7) name = std::string(90, 'w');
    if (i == 8) record["email"] = std::string(80, 'e') + "@example.com";
    accounts["accounts"][name] = record;
  }
  std::filesystem::create_directories(box.kavro(""));
  testsupport::write_text(box.kavro("accounts.json"), accounts.dump());
  Json wallet = {{"total_credit", 1200}, {"expiring_credit", 300}, {"expiring_date", "2026-01-31"}};
  studio.expect("GET", "/v2/studio/user/profile/payment")
      .reply_json(200, {{"code", 0}, {"data", {{"wallet", wallet}, {"member", {{"type", "pro"}}}}}})
      .delay(2)
      .times(COUNT);

  auto serve = start_serve(box, {"--port", "0", "--quiet"}, {{"KAVRO_API_BASE", studio.base_url()}});
  auto first = serve->read_line();
  ASSERT_TRUE(first) << serve->wait().err;
  run_page_script({"rows", "http://127.0.0.1:" + std::to_string(port_of(*first)) + "/", std::to_string(COUNT), "2000"},
                  *serve);
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
  studio.verify();
}

// The page open beside a terminal that changes the store.
TEST(Serve, ThePageFollowsATerminalThatSwitchesAndRemovesAccounts) {
  Sandbox box;
  FakeStudio studio;
  Json accounts = {{"active", "alice"}, {"accounts", Json::object()}};
  for (const char* name : {"alice", "bob", "carol"})
    accounts["accounts"][name] = {{"cookie", std::string("ory_kratos_session=cookie-of-") + name},
                                  {"token", testsupport::jwt_expiring_in(3600)}};
  std::filesystem::create_directories(box.kavro(""));
  testsupport::write_text(box.kavro("accounts.json"), accounts.dump());
  // The first listing only: following the store asks the studio nothing.
  studio.expect("GET", "/v2/studio/user/profile/payment")
      .reply_json(200, {{"code", 0}, {"data", {{"wallet", {{"total_credit", 5}}}}}})
      .times(3);

  auto serve = start_serve(box, {"--port", "0", "--quiet"}, {{"KAVRO_API_BASE", studio.base_url()}});
  auto first = serve->read_line();
  ASSERT_TRUE(first) << serve->wait().err;
  run_page_script({"follow", "http://127.0.0.1:" + std::to_string(port_of(*first)) + "/", ZIVODOZU_BIN,
                   box.home.path().string()},
                  *serve);
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
  studio.verify();
  Json stored = e2e::parse_json(testsupport::read_text(box.kavro("accounts.json")));
  EXPECT_EQ(stored["active"], "carol");
  EXPECT_FALSE(stored["accounts"].contains("bob"));
}

// A refused cookie exchange, a failed re-mint, and the service going away.
TEST(Serve, ThePageShowsEachFailureOnceAndAStoppedServiceAsStale) {
  Sandbox box;
  FakeStudio studio;
  studio.order_per_path();
  Json accounts = {{"active", "fine"}, {"accounts", Json::object()}};
  accounts["accounts"]["fine"] = {{"cookie", "ory_kratos_session=cookie-of-fine"},
                                  {"token", testsupport::jwt_expiring_in(3600)},
                                  {"email", std::string(70, 'f') + "@example.com"}};
  accounts["accounts"]["expired"] = {{"cookie", "ory_kratos_session=cookie-of-expired"},
                                     {"token", testsupport::jwt_expiring_in(-60)},
                                     {"session_expires_at", static_cast<long long>(std::time(nullptr)) + 47 * 3600}};
  std::filesystem::create_directories(box.kavro(""));
  testsupport::write_text(box.kavro("accounts.json"), accounts.dump());
  const char* WHOAMI = "/v2/studio/studio/whoami";
  studio.expect("GET", "/v2/studio/user/profile/payment")
      .reply_json(200, {{"code", 0}, {"data", {{"wallet", {{"total_credit", 3}}}}}});
  studio.expect("GET", WHOAMI).reply(401, std::string(300, 'x')).times(3);  // the listing's lookup
  studio.expect("GET", WHOAMI).reply(401, "still refused").times(3);        // the re-mint

  auto serve = start_serve(box, {"--port", "0", "--quiet"}, {{"KAVRO_API_BASE", studio.base_url()}});
  auto first = serve->read_line();
  ASSERT_TRUE(first) << serve->wait().err;
  run_page_script({"errors", "http://127.0.0.1:" + std::to_string(port_of(*first)) + "/"}, *serve);
  EXPECT_EQ(serve->wait().status, 0);  // stopped by the script
  studio.verify();
}

// Hundreds of clients that never finish their request neither slow down
// another client's request nor leave a socket behind once they are gone,
// even at a descriptor limit of 1024.
TEST(Serve, SlowClientsDoNotStarveOthersOrLeaveSockets) {
  if (!raise_own_descriptor_limit(1500)) GTEST_SKIP() << "needs 1500 descriptors for the clients";
  Sandbox box;
  auto serve = start_limited_serve(box, "ulimit -n 1024");
  unsigned short port = port_of(serve->read_line().value_or(""));
  ASSERT_NE(port, 0) << serve->wait().err;
  const int idle = sockets_of(serve->pid());

  for (int round = 0; round < 2; ++round) {
    auto clients = slow_clients(port, 400);
    ASSERT_EQ(clients.size(), 400u);
    // All of them are being served (none waits in the backlog)...
    int held = wait_for_sockets(serve->pid(), [&](int n) { return n >= idle + 400; }, 10);
    EXPECT_GE(held, idle + 400) << "round " << round;
    // ...and another client is answered at once all the same.
    auto start = std::chrono::steady_clock::now();
    auto health = testsupport::http_request(port, "GET", "/api/health");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(health.status, 200) << "round " << round;
    // A starved request would wait for the slow clients' header time-out
    // (10 s); the bound leaves room for a loaded test machine.
    EXPECT_LT(seconds, 3.0) << "round " << round;

    for (int fd : clients) ::close(fd);
    int left = wait_for_sockets(serve->pid(), [&](int n) { return n <= idle; }, 10);
    EXPECT_EQ(left, idle) << "round " << round;
  }
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
}

// At a descriptor limit of 256 (room for 96 connections), 400 clients that
// never finish their request take every connection and fill the backlog
// ahead of the page; a full server gives a request head less time, so the
// page is answered within seconds, long before the 10 s each slow client
// would otherwise hold its connection (30 s for the page behind them).
TEST(Serve, ThePageIsAnsweredWhileSlowClientsHoldEveryConnection) {
  if (!raise_own_descriptor_limit(700)) GTEST_SKIP() << "needs 700 descriptors for the clients";
  Sandbox box;
  auto serve = start_limited_serve(box, "ulimit -n 256");
  unsigned short port = port_of(serve->read_line().value_or(""));
  ASSERT_NE(port, 0) << serve->wait().err;
  auto clients = slow_clients(port, 400);
  ASSERT_EQ(clients.size(), 400u);
  auto start = std::chrono::steady_clock::now();
  auto page = testsupport::http_request(port, "GET", "/");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(seconds, 8.0);
  for (int fd : clients) ::close(fd);
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
}

// At a descriptor limit that leaves room for a few connections only, the
// rest wait in the backlog and are served once room is made; nothing leaks.
TEST(Serve, ConnectionsBeyondTheBoundWaitTheirTurn) {
  if (!raise_own_descriptor_limit(600)) GTEST_SKIP() << "needs 600 descriptors for the clients";
  Sandbox box;
  auto serve = start_limited_serve(box, "ulimit -n 80");
  unsigned short port = port_of(serve->read_line().value_or(""));
  ASSERT_NE(port, 0) << serve->wait().err;
  const int idle = sockets_of(serve->pid());

  auto clients = slow_clients(port, 300);
  ASSERT_EQ(clients.size(), 300u);
  int held = wait_for_sockets(serve->pid(), [&](int n) { return n > idle; }, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held = sockets_of(serve->pid());
  EXPECT_GT(held, idle);
  EXPECT_LE(held, idle + 40) << "more connections taken than the limit leaves room for";

  for (int fd : clients) ::close(fd);
  EXPECT_EQ(testsupport::http_request(port, "GET", "/api/health").status, 200);
  EXPECT_EQ(wait_for_sockets(serve->pid(), [&](int n) { return n <= idle; }, 10), idle);
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
}

TEST(Serve, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  Sandbox box;
  auto serve = start_limited_serve(box, "ulimit -S -n 256");
  ASSERT_NE(port_of(serve->read_line().value_or("")), 0) << serve->wait().err;
  std::string limits = soft_descriptor_limit(serve->pid());
  auto slash = limits.find('/');
  ASSERT_NE(slash, std::string::npos) << limits;
  EXPECT_EQ(limits.substr(0, slash), limits.substr(slash + 1));
  EXPECT_NE(limits.substr(0, slash), "256");
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
}

// A reader that takes the URL and goes away ends the log, not the service.
TEST(Serve, KeepsServingWhenTheReaderOfItsOutputLeaves) {
  Sandbox box;
  auto serve = start_serve(box, {"--port", "0"});
  unsigned short port = port_of(serve->read_line().value_or(""));
  ASSERT_NE(port, 0) << serve->wait().err;
  serve->close_output();
  // Whether or not the other start lines went out before the reader left.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testsupport::http_request(port, "GET", "/api/health").status, 200) << i;
  serve->signal(SIGINT);
  auto end = serve->wait();
  // Not killed by SIGPIPE, and no failure: nobody was left to read the rest.
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.err, "");
}

TEST(Serve, LogLinesEscapeEveryControlCharacter) {
  Sandbox box;
  auto serve = start_serve(box, {"--port", "0"});
  unsigned short port = port_of(serve->read_line().value_or(""));
  ASSERT_NE(port, 0) << serve->wait().err;
  for (int i = 0; i < 2; ++i) serve->read_line();

  // A UTF-8 encoded CSI and a lone CSI byte (the parser refuses C0 and DEL
  // in a target already); ordinary non-ASCII text stays as it is.
  testsupport::raw_exchange(port, "GET /\xc2\x9b" "31m/\x9b" "2J/账 HTTP/1.0\r\n\r\n");
  auto line = serve->read_line().value_or("");
  EXPECT_EQ(line, "[serve] 127.0.0.1 \"GET /\\xc2\\x9b31m/\\x9b2J/账 HTTP/1.0\" 404 -");
  // Format characters that turn or hide text: a right-to-left override, a
  // zero-width space, an isolate, a tag character and a byte-order mark.
  testsupport::raw_exchange(port, "GET /a\u202Eb\u200Bc\u2066d\U000E0041e\uFEFF HTTP/1.0\r\n\r\n");
  line = serve->read_line().value_or("");
  EXPECT_EQ(line, "[serve] 127.0.0.1 \"GET /a\\xe2\\x80\\xaeb\\xe2\\x80\\x8bc\\xe2\\x81\\xa6d"
                  "\\xf3\\xa0\\x81\\x81e\\xef\\xbb\\xbf HTTP/1.0\" 404 -");
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
}

TEST(Serve, EveryAnswerForbidsFramingAndThePageRunsOnlyItsOwnScripts) {
  Sandbox box;
  auto serve = start_serve(box, {"--port", "0", "--quiet"});
  unsigned short port = port_of(serve->read_line().value_or(""));
  ASSERT_NE(port, 0) << serve->wait().err;
  for (const char* target : {"/", "/api/health", "/api/accounts", "/nowhere"}) {
    auto a = testsupport::http_request(port, "GET", target);
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << target;
    std::string policy = a.header("Content-Security-Policy").value_or("");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << target << ": " << policy;
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << target << ": " << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << target << ": " << policy;
  }
  std::string page_policy = testsupport::http_request(port, "GET", "/").header("Content-Security-Policy").value_or("");
  EXPECT_NE(page_policy.find("script-src 'sha256-"), std::string::npos) << page_policy;
  EXPECT_NE(page_policy.find("style-src 'sha256-"), std::string::npos) << page_policy;
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
}

// "." and ".." could never be addressed from the page: refused wherever a
// name is given, before the studio is asked anything.
TEST(Serve, DotNamesAreRefusedOnTheCommandLineAndThePage) {
  Sandbox box;
  FakeStudio studio;
  std::map<std::string, std::string> env = {{"KAVRO_API_BASE", studio.base_url()}};
  for (const std::string name : {".", ".."}) {
    auto r = box.run({"account", "add", "--name", name, "--cookie", "c"}, {.env = env});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "❌ 无效的账号名: " + name + "（不能是 . 或 ..）\n") << name;
  }
  auto serve = start_serve(box, {"--port", "0", "--quiet"}, env);
  unsigned short port = port_of(serve->read_line().value_or(""));
  ASSERT_NE(port, 0) << serve->wait().err;
  const std::pair<std::string, std::string> given_and_shown[] = {{".", "."}, {"..", ".."}, {" .. ", ".."}};
  for (const auto& [given, shown] : given_and_shown) {
    auto a = testsupport::http_request(port, "POST", "/api/accounts", Json{{"name", given}, {"cookie", "c"}}.dump());
    EXPECT_EQ(a.status, 400) << given;
    EXPECT_EQ(a.body, R"({"error": "无效的账号名: )" + shown + R"(（不能是 . 或 ..）"})") << given;
  }
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
  EXPECT_TRUE(studio.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(box.kavro("accounts.json")));
}

// Beside the listing with live status: the stored accounts at once, then
// one line per account as its lookup ends, the lookups side by side.
TEST(Serve, StoredAccountsAtOnceThenEachLiveStatusAsItsLookupEnds) {
  Sandbox box;
  FakeStudio studio;
  studio.order_per_path();
  std::filesystem::create_directories(box.kavro(""));
  Json accounts = {{"active", "b"}, {"accounts", Json::object()}};
  for (const char* name : {"a", "b", "c"})
    accounts["accounts"][name] = {{"cookie", std::string("ory_kratos_session=cookie-of-") + name},
                                  {"token", testsupport::jwt_expiring_in(3600)}, {"email", std::string(name) + "@x"}};
  accounts["accounts"]["gone"] = {{"cookie", "ory_kratos_session=expired-cookie"}, {"token", testsupport::jwt_expiring_in(-60)}};
  testsupport::write_text(box.kavro("accounts.json"), accounts.dump());
  const char* PAYMENT = "/v2/studio/user/profile/payment";
  studio.expect("GET", PAYMENT)
      .reply_json(200, {{"code", 0}, {"data", {{"wallet", {{"total_credit", 7}}}, {"member", {{"type", "pro"}}}}}})
      .delay(1)
      .times(3);
  studio.expect("GET", "/v2/studio/studio/whoami").reply(401, "session gone").times(3);

  auto stored_jwt = [&](const char* name) { return accounts["accounts"][name]["token"].get<std::string>(); };
  auto serve = start_serve(box, {"--port", "0", "--quiet"}, {{"KAVRO_API_BASE", studio.base_url()}});
  unsigned short port = port_of(serve->read_line().value_or(""));
  ASSERT_NE(port, 0) << serve->wait().err;

  auto stored = testsupport::http_request(port, "GET", "/api/stored");
  EXPECT_EQ(stored.status, 200);
  EXPECT_TRUE(studio.requests().empty());
  Json listing = e2e::parse_json(stored.body);
  EXPECT_EQ(listing["active"], "b");
  ASSERT_EQ(listing["accounts"].size(), 4u);
  EXPECT_EQ(listing["accounts"][1], (Json{{"name", "b"}, {"active", true}, {"email", "b@x"}, {"user_id", nullptr},
                                          {"session_expires_at", nullptr}, {"cookie", "ory_krat…of-b"},
                                          {"token_expires_at", zivodozu::server::_iso(stored_jwt("b"))}}));
  // A stored JWT's expiry is known without the studio, a refused account's too.
  EXPECT_EQ(listing["accounts"][3]["token_expires_at"], zivodozu::server::_iso(stored_jwt("gone")));
  EXPECT_FALSE(listing["accounts"][3]["token_expires_at"].is_null());

  auto start = std::chrono::steady_clock::now();
  auto live = testsupport::http_request(port, "GET", "/api/live");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.header("Content-Type"), "application/x-ndjson; charset=utf-8");
  EXPECT_FALSE(live.header("Content-Length"));
  std::map<std::string, Json> lines;
  std::istringstream body(live.body);
  for (std::string line; std::getline(body, line);) {
    Json status = e2e::parse_json(line);
    lines[status["name"].get<std::string>()] = status;
  }
  ASSERT_EQ(lines.size(), 4u) << live.body;
  // Three one-second lookups side by side, beside a refused mint with its retries.
  EXPECT_LT(seconds, 6.0);
  EXPECT_EQ(lines["a"]["total_credit"], 7);
  EXPECT_EQ(lines["a"]["member_type"], "pro");
  EXPECT_EQ(lines["a"]["session_refused"], false);
  EXPECT_EQ(lines["gone"]["session_refused"], true);
  EXPECT_EQ(lines["gone"]["error"].get<std::string>().rfind("[Kavro Error 401]", 0), 0u) << lines["gone"];
  EXPECT_TRUE(lines["gone"]["total_credit"].is_null());

  // One account alone, from the cache; an account not stored is not found.
  auto one = testsupport::http_request(port, "GET", "/api/live/a");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(e2e::parse_json(one.body), lines["a"]);
  auto missing = testsupport::http_request(port, "GET", "/api/live/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(e2e::parse_json(missing.body)["error"], "账号不存在: nobody");

  // The listing with live status keeps its members, now from the cache.
  Json cached = e2e::parse_json(testsupport::http_request(port, "GET", "/api/accounts").body);
  EXPECT_FALSE(cached["accounts"][3].contains("session_refused"));
  EXPECT_EQ(cached["accounts"][3]["error"], lines["gone"]["error"]);
  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
  studio.verify();
}
