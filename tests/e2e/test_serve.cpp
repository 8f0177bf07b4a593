#include "child_process.hpp"
#include "e2e.hpp"
#include "fake_studio.hpp"
#include "http_probe.hpp"
#include "jwt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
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
    EXPECT_EQ(serve->wait().status, 0);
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

  testsupport::RunOptions node;
  node.env["NODE_PATH"] = std::string(ZIVODOZU_SOURCE_DIR) + "/.npm-prefix/node_modules";
  node.timeout_seconds = 240;
  auto r = testsupport::run_process("/usr/bin/env",
                                    {"node", std::string(ZIVODOZU_SOURCE_DIR) + "/tests/browser/accounts_page.cjs", url,
                                     cookie, jwt1, jwt2},
                                    node);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "browser checks passed\n") << r.err;

  serve->signal(SIGINT);
  EXPECT_EQ(serve->wait().status, 0);
  studio.verify();
  Json stored = e2e::parse_json(testsupport::read_text(box.kavro("accounts.json")));
  EXPECT_EQ(stored["active"], "work");
  EXPECT_EQ(stored["accounts"]["work"]["token"], jwt2);
  EXPECT_FALSE(stored["accounts"].contains("play"));
}
