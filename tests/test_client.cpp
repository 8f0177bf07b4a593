/*
 * Exercises the studio client. It covers how the client picks its token, cookie, account, base URL
 * and device id from arguments, environment and stores, and when it judges a token close to
 * expiry. It also covers how the client builds URLs and headers, reads answer envelopes, retries,
 * and re-mints a token. ClientTest gives each test private config and account files in a temporary
 * directory and clears the KAVRO_* variables around it, so construction sees only what the test
 * sets. FakeStudio serves scripted replies in order and records the requests. set_pause records
 * retry delays instead of sleeping, which lets the retry table compare exact delay sequences.
 */
#include "studio/client.hpp"
#include "studio/errors.hpp"
#include "fake_studio.hpp"
#include "jwt.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <strings.h>

using namespace zivodozu::features;
using testsupport::FakeStudio;

namespace {

// Every environment variable the cases touch. Clearing them all keeps the shell's own settings out
// of the results.
const char* const KAVRO_VARS[] = {"KAVRO_TOKEN",     "KAVRO_API_KEY",   "KAVRO_COOKIE",       "KAVRO_ACCOUNT",
                                  "KAVRO_API_BASE",  "KAVRO_DEVICE_ID", "KAVRO_AUTO_FALLBACK"};
// Path of the exchange that mints a fresh token from the stored cookie, answered to GET in the
// scripts below.
const char* const WHOAMI_PATH = "/v2/studio/studio/whoami";

// Private stores and a clean KAVRO_* environment for every test.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : KAVRO_VARS) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : KAVRO_VARS) unsetenv(name);
  }

  // Always wires in this test's stores, replacing whatever stores the caller put in sources.
  ZivodOzuent client(ClientSources sources = {}) {
    sources.accounts = &accounts;
    sources.config = &config;
    return ZivodOzuent(sources);
  }

  // Declared before config and accounts because members initialise in declaration order, and their
  // file paths are built from dir.
  testsupport::TempDir dir;
  Config config{dir / "config.json"};
  Accounts accounts{dir / "accounts.json"};
};

}  // namespace

TEST_F(ClientTest, ConstructionPicksEachSourceInOrder) {
  accounts.add("a", "ory_kratos_session=ca", "tok-a");
  accounts.add("b", "ory_kratos_session=cb", "tok-b");  // a stays active

  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> env;
    ClientSources sources;
    std::optional<std::string> account, token, cookie, source;
    bool auto_refresh;
  };
  // Precedence shown: the account argument, then KAVRO_ACCOUNT, then the active record. A name
  // with no record leaves all four values empty instead of falling back, and empty arguments count
  // as absent. KAVRO_TOKEN or KAVRO_API_KEY makes the source env and turns auto-refresh off.
  // --token also turns auto-refresh off but keeps account as the source. KAVRO_COOKIE replaces
  // only the record's cookie.
  std::vector<Case> cases = {
      {"active record", {}, {}, "a", "tok-a", "ory_kratos_session=ca", "account", true},
      {"named record", {}, {.account = "b"}, "b", "tok-b", "ory_kratos_session=cb", "account", true},
      {"KAVRO_ACCOUNT", {{"KAVRO_ACCOUNT", "b"}}, {}, "b", "tok-b", "ory_kratos_session=cb", "account", true},
      {"argument beats KAVRO_ACCOUNT", {{"KAVRO_ACCOUNT", "b"}}, {.account = "a"}, "a", "tok-a",
       "ory_kratos_session=ca", "account", true},
      {"unknown name selects nothing", {}, {.account = "x"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       true},
      {"empty argument counts as absent", {}, {.token = "", .account = ""}, "a", "tok-a", "ory_kratos_session=ca",
       "account", true},
      {"KAVRO_TOKEN beats KAVRO_API_KEY", {{"KAVRO_TOKEN", "t1"}, {"KAVRO_API_KEY", "k1"}}, {}, "a", "t1",
       "ory_kratos_session=ca", "env", false},
      {"KAVRO_API_KEY", {{"KAVRO_API_KEY", "k1"}}, {}, "a", "k1", "ory_kratos_session=ca", "env", false},
      {"--token keeps the record as source", {}, {.token = "arg"}, "a", "arg", "ory_kratos_session=ca", "account",
       false},
      {"KAVRO_COOKIE beats the record", {{"KAVRO_COOKIE", "envc"}}, {}, "a", "tok-a", "envc", "account", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Variables are set per case and removed at the end of the loop body so they do not leak into
    // later cases.
    for (auto& [k, v] : c.env) setenv(k, v, 1);
    auto cl = client(c.sources);
    EXPECT_EQ(cl.account_name(), c.account);
    EXPECT_EQ(cl.token(), c.token);
    EXPECT_EQ(cl.cookie(), c.cookie);
    EXPECT_EQ(cl.token_source(), c.source);
    EXPECT_EQ(cl.auto_refresh(), c.auto_refresh);
    for (auto& [k, v] : c.env) unsetenv(k);
  }
}

TEST_F(ClientTest, ApiBaseAndDeviceIdFallBackToSettingsAndLoseTrailingSlashes) {
  config.set({{"api_base", "https://from-settings//"}, {"device_id", "dev-settings"}});
  auto from_settings = client();
  EXPECT_EQ(from_settings.api_base(), "https://from-settings");
  EXPECT_EQ(from_settings.device_id(), "dev-settings");

  // Arguments win over settings, and the same slash stripping applies to them.
  auto from_args = client({.device_id = "dev-arg", .api_base = "http://h:1/api//"});
  EXPECT_EQ(from_args.api_base(), "http://h:1/api");
  EXPECT_EQ(from_args.device_id(), "dev-arg");
}

TEST_F(ClientTest, TokenExpiringReadsExpFromThePayload) {
  struct Case {
    std::optional<std::string> token;
    bool expiring;
  };
  // A token counts as expiring unless it is a JWT whose exp is a number inside the calendar range
  // and more than the threshold ahead. jwt_expiring_in(60) is expiring and 600 is not, so the
  // threshold lies between one and ten minutes. A missing, null, zero or string exp counts as
  // expiring, as does any value out of range.
  Case cases[] = {
      {std::nullopt, true},
      {"not-a-jwt", true},
      {testsupport::make_jwt({{"sub", "u"}}), true},
      {testsupport::make_jwt({{"exp", nullptr}}), true},
      {testsupport::make_jwt({{"exp", 0}}), true},
      {testsupport::make_jwt({{"exp", "9999999999"}}), true},
      {testsupport::jwt_expiring_in(60), true},
      {testsupport::jwt_expiring_in(600), false},
      {testsupport::make_jwt({{"exp", 9999999999.5}}), false},
      // Beyond the calendar: no number, so renewed rather than trusted for ever.
      {testsupport::make_jwt({{"exp", std::numeric_limits<std::int64_t>::min()}}), true},
      {testsupport::make_jwt({{"exp", -1e300}}), true},
      {testsupport::make_jwt({{"exp", 1e300}}), true},
      {testsupport::make_jwt({{"exp", std::numeric_limits<std::uint64_t>::max()}}), true},
      {testsupport::make_jwt({{"exp", 253402300800LL}}), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("(none)"));
    // Each case builds a fresh client, and token_expiring only inspects the token.
    auto cl = client({.token = c.token});
    EXPECT_EQ(cl.token_expiring(), c.expiring);
  }
}

TEST_F(ClientTest, EnsureCredentialsWithoutCookie) {
  // An opaque key cannot be checked for expiry; without a cookie it is sent as is.
  auto with_key = client({.token = "api-key-123"});
  EXPECT_NO_THROW(with_key.ensure_credentials());
  EXPECT_EQ(with_key.token(), "api-key-123");

  // A stored account that is not the one asked for must not lend its credentials.
  accounts.add("a", "ory_kratos_session=ca", "tok-a");
  auto nothing = client({.account = "x"});
  try {
    nothing.ensure_credentials();
    FAIL() << "expected the no-credentials error";
  } catch (const KavroAPIError& e) {
    // The code here is the string "no-credentials", not a number.
    EXPECT_EQ(e.code(), "no-credentials");
    EXPECT_EQ(e.message(),
              "未找到可用凭据。请先添加账号（粘贴浏览器 cookie 即可，之后 CLI 自动续期 JWT）：\n"
              "  zivodozu account add --cookie \"<整条 Cookie 或 ory_kratos_session 的值>\"\n"
              "也可用环境变量 KAVRO_COOKIE 提供。");
  }
}

TEST(ClientUrl, QueryDropsAbsentValuesAndFormEncodes) {
  // A URL with no query members gets no question mark.
  EXPECT_EQ(build_url("https://h", "/p", {}), "https://h/p");
  // Members with null values are dropped, and if none remain no question mark is added.
  EXPECT_EQ(build_url("https://h", "/p", {{"a", nullptr}, {"b", nullptr}}), "https://h/p");
  // Spaces become +, while /, &, = and non-ASCII bytes are percent-encoded and ~ _ . - stay
  // literal. Numbers print as written, here 20 and 0.5.
  EXPECT_EQ(build_url("https://h", "/p", {{"q", "a b/c&d=é~_.-"}, {"skip", nullptr}, {"n", 20}, {"f", 0.5}}),
            "https://h/p?q=a+b%2Fc%26d%3D%C3%A9~_.-&n=20&f=0.5");
}

TEST_F(ClientTest, SendsHeadersInOrderAndTheOneLineBody) {
  FakeStudio studio;
  studio.expect("POST", "/v2/x").reply(200, R"({"code": 0, "data": {"ok": true}})");
  studio.expect("GET", "/v2/y?page=2").reply(200, "");
  // The trailing slash on api_base is dropped, so paths join without a double slash.
  auto cl = client({.token = "T", .device_id = "dev-1", .api_base = studio.base_url() + "/"});

  // The lowercase "post" goes out as POST, as reqs[0].method confirms below.
  EXPECT_EQ(cl.get_data("post", "/v2/x", Json{{"prompt", "木桶"}, {"n", 1}}), (Json{{"ok", true}}));
  // An empty 200 reply gives null data, and the null page member never reaches the query.
  EXPECT_TRUE(cl.get_data("GET", "/v2/y", nullptr, {{"page", 2}, {"none", nullptr}}).is_null());

  auto reqs = studio.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"prompt": "\u6728\u6876", "n": 1})");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Origin", "https://studio.kavro.example"},
      {"Referer", "https://studio.kavro.example/"},
      {"User-Agent", "zivodozu/2.0.0 (Mozilla/5.0; AI Agent Client)"},
      {"x-kavro-device-id", "dev-1"},
      {"Authorization", "Bearer T"},
  };
  // Only the listed headers are picked out, compared case-insensitively in arrival order. Extra
  // headers do not matter, but the order among the listed ones does, and both requests must carry
  // Content-Type and Authorization.
  for (const auto& req : reqs) {
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : req.headers)
      for (const auto& [want, _] : expected)
        if (strcasecmp(name.c_str(), want.c_str()) == 0) ours.emplace_back(want, value);
    EXPECT_EQ(ours, expected) << req.method;
  }
  EXPECT_TRUE(reqs[1].body.empty());
}

TEST_F(ClientTest, AnswersAndTheirData) {
  FakeStudio studio;
  studio.expect("GET", "/a").reply(200, R"({"code": 0, "data": null})");
  studio.expect("GET", "/b").reply(200, R"({"code": false, "data": [1]})");
  studio.expect("GET", "/c").reply(200, "{}");
  studio.expect("GET", "/d").reply(200, R"([1, 2])");
  studio.expect("GET", "/e").reply(200, R"({"code": "0", "message": "text zero is a failure"})");
  studio.expect("GET", "/f").reply(200, "{broken");
  auto cl = client({.token = "T", .api_base = studio.base_url()});
  // The pause hook fails the test if it is called, which shows that none of these replies is
  // retried.
  cl.set_pause([](double) { FAIL() << "nothing here is transient"; });

  // Code 0 with null data gives null.
  EXPECT_TRUE(cl.get_data("GET", "/a").is_null());
  // A false code also counts as success.
  EXPECT_EQ(cl.get_data("GET", "/b"), Json::array({1}));
  // An object without a data member gives null.
  EXPECT_TRUE(cl.get_data("GET", "/c").is_null());
  // request returns the raw answer, even when it is not an envelope.
  EXPECT_EQ(cl.request("GET", "/d"), Json::array({1, 2}));
  try {
    cl.get_data("GET", "/e");
    FAIL();
  } catch (const KavroAPIError& e) {
    EXPECT_EQ(e.message(), "text zero is a failure");
    // The text "0" is a failure, and its code stays the string "0" rather than a number.
    EXPECT_EQ(e.code(), "0");
  }
  // An unparseable body raises InvalidValue instead of KavroAPIError.
  EXPECT_THROW(cl.get_data("GET", "/f"), InvalidValue);
}

namespace {

struct Step {
  // The loop below answers "/api" steps to POST and the whoami path to GET.
  const char* path;  // "/api" or the whoami path
  int status;
  std::string body;
};

struct RetryCase {
  const char* label;
  std::vector<Step> script;
  // Delays in seconds that the client must request, in order.
  std::vector<double> pauses;
  // The expected code is a Json value, because some failures carry a null code.
  std::optional<Json> raised_code;  // nothing: the call succeeds
  std::string raised_message;
};

}  // namespace

TEST_F(ClientTest, RetryAndRemintSequences) {
  const std::string fresh = testsupport::jwt_expiring_in(3600);
  const std::string minted = R"({"tokenized": ")" + fresh + R"(", "expires_at": "2030-01-01T00:00:00Z"})";
  const std::string ok = R"({"code": 0, "data": {"n": 1}})";
  const std::string e401 = R"({"code": 401, "message": "jwt expired"})";
  // Retries pause 1.5, 3.0 and 4.5 seconds, so four attempts are allowed. A 401 reply with code
  // 401, or envelope code 1002, triggers one re-mint through whoami. The 401 attempt counts, so
  // after a re-mint at attempt one only the 3.0 and 4.5 pauses remain. A re-mint at attempt four
  // still gets a fifth exchange, whose failure is raised unpaused. A failed re-mint raises the
  // original 401, and a null code or envelope code 429 is retried. A non-JSON body gives "HTTP
  // 404: Not Found", and JSON without a message gives "HTTP 418".
  std::vector<RetryCase> cases = {
      {"503 x3 then success", {{"/api", 503, ""}, {"/api", 503, ""}, {"/api", 503, ""}, {"/api", 200, ok}},
       {1.5, 3.0, 4.5}, std::nullopt, ""},
      {"401, re-mint, 401 again", {{"/api", 401, e401}, {WHOAMI_PATH, 200, minted}, {"/api", 401, e401}}, {}, 401,
       "jwt expired"},
      {"401, re-mint, then success", {{"/api", 401, e401}, {WHOAMI_PATH, 200, minted}, {"/api", 200, ok}}, {},
       std::nullopt, ""},
      {"401, re-mint, 503 x3",
       {{"/api", 401, e401}, {WHOAMI_PATH, 200, minted}, {"/api", 503, ""}, {"/api", 503, ""}, {"/api", 503, ""}},
       {3.0, 4.5}, 503, ""},
      {"503 x3, 401, re-mint, fifth exchange",
       {{"/api", 503, ""},
        {"/api", 503, ""},
        {"/api", 503, ""},
        {"/api", 401, e401},
        {WHOAMI_PATH, 200, minted},
        {"/api", 502, ""}},
       {1.5, 3.0, 4.5}, 502, ""},
      {"failed re-mint raises the refusal",
       {{"/api", 401, e401}, {WHOAMI_PATH, 400, R"({"error": "bad session"})"}}, {}, 401, "jwt expired"},
      {"HTTP 500 with another code is final", {{"/api", 500, R"({"code": 1234, "message": "boom"})"}}, {}, 1234,
       "boom"},
      {"HTTP 401 with another code does not re-mint", {{"/api", 401, R"({"code": 77, "message": "nope"})"}}, {}, 77,
       "nope"},
      {"envelope code 1002 re-mints", {{"/api", 200, R"({"code": 1002})"}, {WHOAMI_PATH, 200, minted},
                                        {"/api", 200, ok}}, {}, std::nullopt, ""},
      {"null code retried like a network failure",
       {{"/api", 400, R"({"code": null, "message": "m"})"},
        {"/api", 400, R"({"code": null, "message": "m"})"},
        {"/api", 400, R"({"code": null, "message": "m"})"},
        {"/api", 400, R"({"code": null, "message": "m"})"}},
       {1.5, 3.0, 4.5}, nullptr, "m"},
      {"envelope 429 is transient", {{"/api", 200, R"({"code": 429, "message": "slow down"})"}, {"/api", 200, ok}},
       {1.5}, std::nullopt, ""},
      {"plain-text error body", {{"/api", 404, "<html>"}}, {}, 404, "HTTP 404: Not Found"},
      {"JSON error body without message", {{"/api", 418, R"({"suggestion": "wait"})"}}, {}, 418, "HTTP 418"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case re-adds the account with a token an hour from expiry, so only the scripted replies
    // trigger a re-mint.
    accounts.add("a", "ory_kratos_session=ca", testsupport::jwt_expiring_in(3600));
    FakeStudio studio;
    for (const auto& step : c.script) studio.expect(step.path == std::string("/api") ? "POST" : "GET", step.path)
        .reply(step.status, step.body);
    auto cl = client({.api_base = studio.base_url()});
    std::vector<double> pauses;
    // Records each requested delay instead of sleeping.
    cl.set_pause([&](double s) { pauses.push_back(s); });
    try {
      Json data = cl.get_data("POST", "/api", Json::object());
      EXPECT_FALSE(c.raised_code) << "succeeded with " << data.dump();
      EXPECT_EQ(data, (Json{{"n", 1}}));
    } catch (const KavroAPIError& e) {
      ASSERT_TRUE(c.raised_code) << e.what();
      EXPECT_EQ(e.code(), *c.raised_code);
      // An empty raised_message means the message is not checked.
      if (!c.raised_message.empty()) {
        EXPECT_EQ(e.message(), c.raised_message);
      }
    }
    EXPECT_EQ(pauses, c.pauses);
    // Each case uses its own FakeStudio and checks it before the next case starts.
    studio.verify();
  }
}

TEST_F(ClientTest, RemintSendsTheNewTokenAndStoresIt) {
  const std::string fresh = testsupport::jwt_expiring_in(3600);
  accounts.add("a", "ory_kratos_session=ca", "stale");
  FakeStudio studio;
  studio.expect("GET", "/api").reply(401, R"({"code": 401})");
  studio.expect("GET", WHOAMI_PATH)
      .reply(200, R"({"tokenized": ")" + fresh + R"(", "expires_at": "2030-01-01T00:00:00Z"})");
  studio.expect("GET", "/api").reply(200, R"({"code": 0, "data": 5})");
  auto cl = client({.api_base = studio.base_url()});
  EXPECT_EQ(cl.get_data("GET", "/api"), 5);

  auto reqs = studio.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The first request carries the stale record token.
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer stale");
  // The whoami request sends the record's cookie and no bearer token.
  EXPECT_EQ(reqs[1].header("Cookie"), "ory_kratos_session=ca");
  EXPECT_FALSE(reqs[1].header("Authorization"));
  // The repeated request carries the minted token.
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + fresh);
  // Re-reading the file shows that the minted token and the session expiry were written to disk,
  // not only kept in memory.
  Accounts reread(accounts.path());
  EXPECT_EQ(reread.get("a")->record["token"], fresh);
  EXPECT_EQ(reread.get("a")->record["session_expires_at"], "2030-01-01T00:00:00Z");
}

TEST_F(ClientTest, TokenFromEnvironmentIsNeverReminted) {
  setenv("KAVRO_TOKEN", "env-token", 1);
  accounts.add("a", "ory_kratos_session=ca", "tok-a");
  FakeStudio studio;
  studio.expect("GET", "/api").reply(401, R"({"code": 401, "message": "denied"})");
  auto cl = client({.api_base = studio.base_url()});
  // Only one reply is scripted. A KAVRO_TOKEN token is never re-minted, so the 401 is raised
  // without a whoami call.
  EXPECT_THROW(cl.get_data("GET", "/api"), KavroAPIError);
}

TEST_F(ClientTest, EnsureCredentialsMintsFromACookieWhenTheTokenIsUnreadable) {
  const std::string fresh = testsupport::jwt_expiring_in(3600);
  setenv("KAVRO_COOKIE", "envcookie", 1);
  FakeStudio studio;
  studio.expect("GET", WHOAMI_PATH).reply(200, R"({"tokenized": ")" + fresh + R"("})");
  // "opaque" is not a JWT, so it counts as expiring. With KAVRO_COOKIE set, ensure_credentials
  // mints a fresh token through whoami first.
  auto cl = client({.token = "opaque", .api_base = studio.base_url()});
  cl.ensure_credentials();
  EXPECT_EQ(cl.token(), fresh);
  cl.ensure_credentials();  // fresh now: nothing more is sent
  EXPECT_EQ(studio.requests().size(), 1u);
}

TEST_F(ClientTest, UnreachableStudioIsANetworkErrorRetriedWithoutCode) {
  // Nothing is expected to answer on port 1 of the loopback address. The connection failure is
  // retried like a 503 and raised with a null code.
  auto cl = client({.token = "T", .api_base = "http://127.0.0.1:1"});
  std::vector<double> pauses;
  cl.set_pause([&](double s) { pauses.push_back(s); });
  try {
    cl.get_data("GET", "/api");
    FAIL();
  } catch (const KavroAPIError& e) {
    EXPECT_TRUE(e.code().is_null());
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(e.message().rfind("Network error: ", 0), 0u) << e.message();
  }
  EXPECT_EQ(pauses, (std::vector<double>{1.5, 3.0, 4.5}));
}

TEST_F(ClientTest, ValuesThatWouldBreakAHeaderAreRefusedNamingWhereTheyCameFrom) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    ClientSources sources;
    std::optional<std::string> record_token, record_cookie, settings_device;
    std::string named;
  };
  const std::string jwt = testsupport::jwt_expiring_in(3600);
  const std::string bad_jwt = jwt + "\r\nX-Injected: 1";
  // named is the label the error must give for where the value came from: a variable, an argument,
  // the account record's token or cookie, or the device_id setting. A CR, LF or NUL in any of them
  // must be refused.
  std::vector<Case> cases = {
      {{{"KAVRO_TOKEN", bad_jwt.c_str()}}, {}, {}, {}, {}, "KAVRO_TOKEN"},
      {{{"KAVRO_API_KEY", "key\n"}}, {}, {}, {}, {}, "KAVRO_API_KEY"},
      {{}, {.token = "t\rX: 1"}, {}, {}, {}, "--token"},
      {{}, {}, bad_jwt, {}, {}, "账号 a 的 token"},
      {{{"KAVRO_COOKIE", "c1\nc2"}}, {}, {}, {}, {}, "KAVRO_COOKIE"},
      {{}, {}, {}, "ory_kratos_session=a\nb", {}, "账号 a 的 cookie"},
      {{}, {.token = jwt, .device_id = "d\r\nX: 1"}, {}, {}, {}, "--device-id"},
      {{{"KAVRO_DEVICE_ID", "d\n"}}, {.token = jwt}, {}, {}, {}, "KAVRO_DEVICE_ID"},
      {{}, {.token = jwt}, {}, {}, "dev\r", "config.json 的 device_id"},
  };
  FakeStudio studio;
  for (auto& c : cases) {
    SCOPED_TRACE(c.named);
    for (auto& [k, v] : c.env) setenv(k, v, 1);
    // A record is added only when the case taints it, and the untainted field gets a harmless
    // value.
    if (c.record_token || c.record_cookie)
      accounts.add("a", c.record_cookie.value_or("ory_kratos_session=ok"), c.record_token ? Json(*c.record_token)
                                                                                          : Json(nullptr));
    if (c.settings_device) config.set({{"device_id", *c.settings_device}});
    // All cases share one studio that has no script, so any request sent would show up at the end.
    c.sources.api_base = studio.base_url();
    auto cl = client(c.sources);
    try {
      // The refusal may come from either call, since both are inside the try.
      cl.ensure_credentials();
      cl.get_data("GET", "/api");
      ADD_FAILURE() << "no exception";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.named + " 含有回车、换行或 NUL 字符");
    }
    // Cleanup removes the variables, the record and the device setting so the next case starts
    // clean.
    for (auto& [k, v] : c.env) unsetenv(k);
    if (accounts.exists("a")) accounts.remove("a");
    if (c.settings_device) config.set({{"device_id", ""}});
  }
  // No case sent a request, so every tainted value was refused before it reached a header.
  EXPECT_TRUE(studio.requests().empty());
}

TEST_F(ClientTest, AnErrorThatEchoesTheJwtShowsItMasked) {
  const std::string jwt = testsupport::jwt_expiring_in(3600);
  // Masking keeps three asterisks and the token's last four characters.
  const std::string masked = "***" + jwt.substr(jwt.size() - 4);
  FakeStudio studio;
  // The token is echoed in both message and suggestion, in an envelope error, and in the reason
  // phrase used when the body is not JSON.
  studio.expect("GET", "/a").reply(400, R"({"code": 400, "message": "got Bearer )" + jwt + R"(", "suggestion": ")" +
                                            jwt + R"("})");
  studio.expect("GET", "/b").reply(200, R"({"code": 7, "message": "echo )" + jwt + R"("})");
  studio.expect("GET", "/c").reply(418, "<html>").reason("Echo " + jwt);
  auto cl = client({.token = jwt, .api_base = studio.base_url()});
  struct Case {
    const char* path;
    std::string message;
    std::optional<std::string> suggestion;
  };
  const Case cases[] = {
      {"/a", "got Bearer " + masked, masked},
      {"/b", "echo " + masked, std::nullopt},
      {"/c", "HTTP 418: Echo " + masked, std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      cl.get_data("GET", c.path);
      ADD_FAILURE() << "no exception";
    } catch (const KavroAPIError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.suggestion(), c.suggestion);
      // what() must not contain even the last five characters, so no more than the four masked
      // ones appear anywhere in the error text.
      EXPECT_EQ(std::string(e.what()).find(jwt.substr(jwt.size() - 5)), std::string::npos);
    }
  }
}
