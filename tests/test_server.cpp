#include "server/handler.hpp"
#include "server/http_server.hpp"

#include "fake_studio.hpp"
#include "http_probe.hpp"
#include "jwt.hpp"
#include "process.hpp"
#include "studio_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

using namespace zivodozu::server;
using testsupport::FakeStudio;
using testsupport::http_request;
using testsupport::HttpAnswer;
using testsupport::raw_exchange;

namespace {

const char* const WHOAMI = "/v2/studio/studio/whoami";
const char* const PAYMENT = "/v2/studio/user/profile/payment";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT", "KAVRO_API_BASE",
                             "KAVRO_DEVICE_ID"})
      unsetenv(name);
    config.set({{"api_base", studio.base_url()}});
    testsupport::write_text(dir / "page.html", "<!DOCTYPE html><title>页</title>");
  }

  void start(const std::string& host = "127.0.0.1", ServerTimeouts timeouts = {}) {
    server = create_server(host, 0, service);
    server->set_log(&log);
    server->set_page(dir / "page.html");
    server->set_timeouts(timeouts);
    port = server->port();
    loop = std::thread([this] { server->serve_forever(); });
  }

  void TearDown() override {
    if (server) server->shutdown();
    if (loop.joinable()) loop.join();
    server.reset();
  }

  void store(const std::string& name) { accounts.add(name, "ory_kratos_session=abc", testsupport::jwt_expiring_in(3600)); }

  HttpAnswer get(const std::string& target) { return http_request(port, "GET", target); }
  HttpAnswer post(const std::string& target, std::optional<std::string> body = std::nullopt) {
    return http_request(port, "POST", target, body);
  }
  static Json body_of(const HttpAnswer& a) { return Json::parse(a.body); }

  testsupport::TempDir dir;
  Config config{dir / "config.json"};
  Accounts accounts{dir / "accounts.json"};
  FakeStudio studio;
  std::shared_ptr<AccountService> service = std::make_shared<AccountService>(&accounts, &config);
  std::unique_ptr<Server> server;
  std::ostringstream log;
  unsigned short port = 0;
  std::thread loop;
};

}  // namespace

TEST(ServerRouting, SegmentsArePercentDecodedWithoutEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(route_segments("/"), V{});
  EXPECT_EQ(route_segments("//api//accounts/?x=1#f"), (V{"api", "accounts"}));
  EXPECT_EQ(route_segments("/api/accounts/my%20work+x/activate"), (V{"api", "accounts", "my work+x", "activate"}));
  EXPECT_EQ(route_segments("/api/accounts/a%2Fb"), (V{"api", "accounts", "a/b"}));
  EXPECT_EQ(route_segments("/api/accounts/%E5%B7%A5%zz"), (V{"api", "accounts", "工%zz"}));
  EXPECT_EQ(route_segments("/x/%FF"), (V{"x", "\xEF\xBF\xBD"}));
}

TEST(ServerGuards, HostMustBeAnAddressLocalhostOrTheServedHostOnTheBoundPort) {
  struct Case {
    std::optional<std::string> host;
    std::string served;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", true},
      {"localhost:8765", "127.0.0.1", true},
      {"LocalHost:8765", "127.0.0.1", true},
      {"[::1]:8765", "127.0.0.1", true},
      {"192.168.1.20:8765", "0.0.0.0", true},
      {"devbox.lan:8765", "devbox.lan", true},
      {std::nullopt, "127.0.0.1", true},
      {"attacker.example:8765", "127.0.0.1", false},  // a rebound DNS name
      {"127.0.0.1.nip.example:8765", "127.0.0.1", false},
      {"localhost.:8765", "127.0.0.1", false},
      {"127.0.0.1:8766", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", false},  // port 80 implied
      {"127.0.0.1:x", "127.0.0.1", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_allowed(c.host, c.served, 8765), c.allowed) << c.host.value_or("(none)") << " / " << c.served;
}

TEST(ServerGuards, OriginMustBeTheServersOwn) {
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"http://127.0.0.1:8765", true},
      {"http://evil.example", false},
      {"http://127.0.0.1:9999", false},
      {"https://127.0.0.1:8765", false},
      {"null", false},
      {"http://localhost:8765", false},  // same server, another origin
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_allowed(c.origin, "127.0.0.1:8765", 8765), c.allowed) << c.origin.value_or("(none)");
}

TEST_F(ServerTest, ListingRoutesAndNotFoundRoutes) {
  start();
  store("a");
  studio.expect("GET", PAYMENT).reply_json(200, testsupport::ok({{"wallet", {{"total_credit", 3}}}}));
  for (const char* target : {"/api/accounts", "/api/accounts/", "//api//accounts", "/api/accounts?x=1&y"}) {
    HttpAnswer a = get(target);
    ASSERT_EQ(a.status, 200) << target;
    EXPECT_EQ(body_of(a)["accounts"][0]["total_credit"], 3) << target;
  }
  EXPECT_EQ(get("/api/health").body, R"({"ok": true})");

  struct Case {
    std::string method, target;
  };
  for (const Case& c : {Case{"GET", "/index.html"}, Case{"POST", "/api/health"}, Case{"POST", "/api/accounts/a/rename"},
                        Case{"DELETE", "/api/accounts"}, Case{"GET", "/api/accounts/a"}}) {
    HttpAnswer a = http_request(port, c.method, c.target);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(a.body, R"({"error": "not found"})");
  }
  EXPECT_EQ(accounts.names(), std::vector<std::string>{"a"});
}

TEST_F(ServerTest, NamesWithBlanksAndSlashesAreAddressedPercentEncoded) {
  start();
  store("a");
  store("my work");
  store("team/b");
  EXPECT_EQ(post("/api/accounts/my%20work/activate").body, R"({"active": "my work"})");
  EXPECT_EQ(accounts.active_name(), "my work");
  HttpAnswer removed = http_request(port, "DELETE", "/api/accounts/team%2Fb");
  EXPECT_EQ(removed.body, R"({"removed": "team/b", "active": "my work"})");
}

TEST_F(ServerTest, FailuresMapToStatusesWithAJsonError) {
  start();
  accounts.add("a", "ory_kratos_session=abc");
  studio.expect("GET", WHOAMI).reply(404, "gone");

  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/accounts", std::nullopt, 400, "cookie 不能为空"},
      {"POST", "/api/accounts", "{not json", 400, "请求体不是合法 JSON"},
      {"POST", "/api/accounts", "[1]", 400, "请求体必须是 JSON 对象"},
      {"POST", "/api/accounts", R"({"cookie": 5})", 400, "cookie 必须是字符串"},
      {"POST", "/api/accounts/ghost/refresh", std::nullopt, 404, "账号不存在: ghost"},
      {"POST", "/api/accounts/ghost/activate", std::nullopt, 404, "账号不存在: ghost"},
      {"DELETE", "/api/accounts/ghost", std::nullopt, 404, "账号不存在: ghost"},
      {"POST", "/api/accounts/a/refresh", std::nullopt, 400, "[Kavro Error 404] 会话换取 JWT 失败 (HTTP 404): gone"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = http_request(port, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(body_of(a), (Json{{"error", c.error}})) << c.method << " " << c.target;
  }
  HttpAnswer bad_utf8 = post("/api/accounts", std::string("{\"cookie\": \"\xff\"}"));
  EXPECT_EQ(bad_utf8.status, 400);
  EXPECT_NE(body_of(bad_utf8)["error"].get<std::string>().find("UTF-8"), std::string::npos);
}

TEST_F(ServerTest, AnswersAreHttp10WithExactHeadersAndUnescapedText) {
  start();
  HttpAnswer a = post("/api/accounts/%E8%B4%A6/activate");
  EXPECT_EQ(a.status_line, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(a.body, R"({"error": "账号不存在: 账"})");
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Server"), "zivodozu");

  HttpAnswer page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!DOCTYPE html><title>页</title>");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // Read again on every request: an edited page shows without a restart.
  testsupport::write_text(dir / "page.html", "v2");
  EXPECT_EQ(get("/").body, "v2");
  std::filesystem::remove(dir / "page.html");
  HttpAnswer missing = get("/");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(body_of(missing)["error"].get<std::string>().rfind("页面文件读取失败: ", 0), 0u);
  EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(ServerTest, TheHttpLayerRefusesOtherMethodsAndBrokenRequests) {
  start();
  store("a");
  HttpAnswer put = http_request(port, "PUT", "/api/accounts/a/activate");
  EXPECT_EQ(put.status, 501);
  EXPECT_EQ(put.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(raw_exchange(port, "BREW /pot HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 501);
  EXPECT_EQ(raw_exchange(port, "this is not http\r\n\r\n").status, 400);
  EXPECT_EQ(raw_exchange(port, "POST /api/accounts HTTP/1.1\r\nContent-Length: ten\r\n\r\n").status, 400);
  EXPECT_EQ(raw_exchange(port, "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n").status, 431);
  EXPECT_EQ(accounts.active_name(), "a");
  EXPECT_NE(log.str().find("\"PUT /api/accounts/a/activate HTTP/1.1\" 501 -\n"), std::string::npos) << log.str();
}

TEST_F(ServerTest, RequestsFromOtherSitesAndReboundNamesAreRefused) {
  start();
  store("a");
  store("b");
  std::string own = "Origin: http://127.0.0.1:" + std::to_string(port);
  auto refused = [](const HttpAnswer& a) { return a.status == 403 && Json::parse(a.body).contains("error"); };

  EXPECT_TRUE(refused(http_request(port, "POST", "/api/accounts/b/activate", std::nullopt, {"Origin: http://evil.example"})));
  EXPECT_TRUE(refused(http_request(port, "DELETE", "/api/accounts/b", std::nullopt, {"Origin: null"})));
  EXPECT_TRUE(refused(raw_exchange(port, "GET /api/accounts HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\n\r\n")));
  EXPECT_EQ(accounts.active_name(), "a");
  EXPECT_EQ(accounts.names().size(), 2u);

  // The page itself (same origin) and clients without Origin keep working.
  EXPECT_EQ(http_request(port, "POST", "/api/accounts/b/activate", std::nullopt, {own}).status, 200);
  EXPECT_EQ(http_request(port, "DELETE", "/api/accounts/b").status, 200);
  EXPECT_EQ(raw_exchange(port, "GET /api/health HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(raw_exchange(port, "GET /api/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n").status, 200);
}

TEST_F(ServerTest, RequestLogLinesCarryClientRequestLineAndStatus) {
  start();
  get("/api/health");
  EXPECT_EQ(log.str(), "[serve] 127.0.0.1 \"GET /api/health HTTP/1.1\" 200 -\n");
  raw_exchange(port, "garbage\r\n\r\n");
  EXPECT_NE(log.str().find("\n[serve] 127.0.0.1 code 400, message Bad request ("), std::string::npos) << log.str();
}

TEST_F(ServerTest, HugeBodiesAndStalledClientsDoNotHurtOtherRequests) {
  start("127.0.0.1", ServerTimeouts{.header = std::chrono::milliseconds(1000), .body = std::chrono::milliseconds(1000)});

  // A client that connects and sends nothing is dropped after the time-out.
  int stalled = testsupport::connect_loopback(port);
  ASSERT_GE(stalled, 0);
  EXPECT_EQ(get("/api/health").status, 200);
  EXPECT_EQ(testsupport::read_until_closed(stalled), "");  // returns once the server closes it
  ::close(stalled);

  // 10 GB announced: refused before a byte of the body is read.
  int huge = testsupport::connect_loopback(port);
  std::string head = "POST /api/accounts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Length: 10000000000\r\n\r\n";
  ASSERT_EQ(::send(huge, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(get("/api/health").status, 200);
  HttpAnswer refused = testsupport::parse_answer(testsupport::read_until_closed(huge));
  ::close(huge);
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(Json::parse(refused.body).contains("error"));

  // A body that stops half-way is dropped too.
  int half = testsupport::connect_loopback(port);
  std::string partial = "POST /api/accounts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: 100\r\n\r\n{\"cookie\":";
  ::send(half, partial.data(), partial.size(), MSG_NOSIGNAL);
  EXPECT_EQ(testsupport::read_until_closed(half), "");
  ::close(half);
  EXPECT_NE(log.str().find("Request timed out"), std::string::npos);
  EXPECT_TRUE(accounts.names().empty());
}

TEST_F(ServerTest, ParallelMixedChangesLeaveTheFileEqualToTheStore) {
  start();
  for (int i = 0; i < 10; ++i) store("p" + std::to_string(i));
  std::string jwt = testsupport::jwt_expiring_in(3600);
  // Every add mints and looks up the identity; every refresh of a p-account mints.
  studio.expect("GET", WHOAMI)
      .reply_json(200, {{"tokenized", jwt}, {"expires_at", 1900000000}, {"id", "u"}})
      .times(50 * 2 + 50);

  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 pick(i);
      std::string n = "n" + std::to_string(i % 50);
      std::string p = "p" + std::to_string(pick() % 10);
      HttpAnswer a;
      switch (i % 4) {
        case 0: a = post("/api/accounts", Json{{"name", n}, {"cookie", "c-" + n}}.dump()); break;
        case 1: a = post("/api/accounts/" + p + "/refresh"); break;
        case 2: a = post("/api/accounts/" + (pick() % 2 ? p : n) + "/activate"); break;
        default: a = http_request(port, "DELETE", "/api/accounts/" + n); break;
      }
      if (a.status != 200 && a.status != 404) ++failures;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  Json on_disk = Json::parse(testsupport::read_text(accounts.path()));
  EXPECT_EQ(on_disk, accounts.data());
  EXPECT_EQ(Accounts(accounts.path()).data(), accounts.data());
  studio.verify();
}
