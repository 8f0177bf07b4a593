#include "e2e.hpp"
#include "fake_studio.hpp"
#include "jwt.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

using e2e::parse_json;
using e2e::Sandbox;
using Json = nlohmann::ordered_json;
using testsupport::FakeStudio;

namespace {

const char* const WHOAMI = "/v2/studio/studio/whoami";
const std::string COOKIE = "ory_kratos_session=SECRETSESSIONVALUE0123456789";

// Both exchanges of `account add`: the mint, then the identity lookup.
void expect_add(FakeStudio& studio, const std::string& jwt, const Json& identity_answer) {
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}, {"expires_at", 1700000000}});
  studio.expect("GET", WHOAMI).reply_json(200, identity_answer);
}

testsupport::RunOptions at(const FakeStudio& studio, std::string input = "") {
  return {.env = {{"KAVRO_API_BASE", studio.base_url()}, {"TZ", "UTC"}}, .input = std::move(input)};
}

const char* const HINT =
    "请粘贴 cookie（整条 Cookie 字符串，或仅 ory_kratos_session 的值），回车结束：\n"
    "  提示：浏览器 DevTools → Network → 任意 api.kavro.example 请求 → Request Headers → Cookie 整条复制\n";

}  // namespace

TEST(Account, AddFromStdinStoresTheAccountAndNeverShowsTheCookie) {
  Sandbox box;
  FakeStudio studio;
  std::string jwt = testsupport::jwt_expiring_in(600);
  expect_add(studio, jwt, {{"tokenized", jwt}, {"id", "u-1"}, {"identity", {{"traits", {{"email", "a@x.io"}}}}}});
  auto r = box.run({"--json", "account", "add", "--cookie", "-"}, at(studio, "  " + COOKIE + "\n"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out), (Json{{"added", "a@x.io"},
                                     {"active", "a@x.io"},
                                     {"email", "a@x.io"},
                                     {"user_id", "u-1"},
                                     {"session_expires_at", "2023-11-14 22:13:20"}}));
  EXPECT_EQ(r.out.find("SECRETSESSION"), std::string::npos);
  EXPECT_EQ(r.err, "");
  for (const auto& req : studio.requests()) EXPECT_EQ(req.header("Cookie"), COOKIE);

  auto stored = parse_json(testsupport::read_text(box.kavro("accounts.json")));
  EXPECT_EQ(stored["accounts"]["a@x.io"]["cookie"], COOKIE);
  EXPECT_EQ(stored["accounts"]["a@x.io"]["token"], jwt);
  struct stat st{};
  ASSERT_EQ(stat(box.kavro("accounts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second account leaves the first active; human lines for the same shape.
  FakeStudio second;
  expect_add(second, jwt, {{"tokenized", jwt}, {"id", "u-2"}});
  auto h = box.run({"account", "add", "--cookie", "bare-value"}, at(second));
  ASSERT_EQ(h.status, 0) << h.err;
  EXPECT_EQ(h.out,
            "✅ 账号已保存: u-2\n"
            "身份      : u-2\n"
            "会话有效期: 2023-11-14 22:13:20\n"
            "之后无需浏览器，CLI 会自动用 cookie 续期 JWT\n"
            "💡 账号名就是 u-2：其他命令用 --account u-2 选它；想用短名字，添加时加 --name（如 --name work）\n");
  EXPECT_EQ(second.requests().at(0).header("Cookie"), "ory_kratos_session=bare-value");
  EXPECT_EQ(parse_json(testsupport::read_text(box.kavro("accounts.json")))["active"], "a@x.io");
}

TEST(Account, CookieSources) {
  Sandbox box;
  testsupport::TempDir files;
  testsupport::write_text(files / "cookie.txt", "\n  from-file \n");
  std::string jwt = testsupport::jwt_expiring_in(600);

  // The file wins over --cookie; a failed identity lookup still stores the account.
  FakeStudio studio;
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}});
  studio.expect("GET", WHOAMI).reply(500, "down");
  auto r = box.run({"account", "add", "--cookie-file", (files / "cookie.txt").string(), "--cookie", "from-arg",
                    "--name", "work"},
                   at(studio));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(studio.requests().at(0).header("Cookie"), "ory_kratos_session=from-file");
  EXPECT_EQ(r.out,
            "✅ 账号已保存: work\n"
            "身份      : 未知\n"
            "会话有效期: 未知\n"
            "之后无需浏览器，CLI 会自动用 cookie 续期 JWT\n"
            "💡 其他命令用 --account work 选这个账号，如 zivodozu --account work balance\n");

  // An empty --cookie leads to the prompt; a line of blanks there is an empty cookie.
  FakeStudio unused;
  auto blank = box.run({"account", "add", "--cookie", ""}, at(unused, "   \n"));
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, HINT);
  EXPECT_EQ(blank.err, "cookie: ❌ cookie 为空\n");

  auto missing = box.run({"account", "add", "--cookie-file", (files / "nope.txt").string()}, at(unused));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("❌ ", 0), 0u);
  EXPECT_NE(missing.err.find("nope.txt"), std::string::npos);
}

TEST(Account, PromptAtEndOfInputCancels) {
  Sandbox box;
  FakeStudio unused;
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"account", "add"};
    if (json) args.insert(args.begin(), "--json");
    auto r = box.run(args, at(unused));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, HINT);  // the hint goes to standard output in both modes
    EXPECT_EQ(r.err, "cookie: 已取消\n");
  }
  EXPECT_FALSE(std::filesystem::exists(box.kavro("accounts.json")));
}

TEST(Account, FailedMintStoresNothing) {
  Sandbox box;
  FakeStudio studio;
  studio.expect("GET", WHOAMI).reply(400, R"({"error": "no session"})");
  auto r = box.run({"--json", "account", "add", "--cookie", COOKIE}, at(studio));
  EXPECT_EQ(r.status, 1);
  std::string message = R"([Kavro Error 400] 会话换取 JWT 失败 (HTTP 400): {"error": "no session"})";
  EXPECT_EQ(r.err, "❌ " + message + "\n");
  EXPECT_EQ(parse_json(r.out), (Json{{"error", message}}));
  EXPECT_FALSE(std::filesystem::exists(box.kavro("accounts.json")));
}

namespace {

void write_store(const Sandbox& box) {
  Json store = {
      {"active", "bob"},
      {"accounts",
       {{"bob",
         {{"cookie", "ory_kratos_session=abcdefghijklmnopqrstuvwxyz"},
          {"token", "t"},
          {"session_expires_at", 1700000000},
          {"user_id", "u-bob"},
          {"email", "bob@x.io"},
          {"added_at", 1600000000}}},
        {"a-very-long-account-name-25",
         {{"cookie", "123456789012345678"},
          {"session_expires_at", "2030-01-01T00:00:00Z"},
          {"user_id", "u-long"},
          {"email", nullptr},
          {"added_at", 1600000000}}},
        {"carol", {{"cookie", nullptr}, {"added_at", 1600000000}}}}},
  };
  testsupport::write_text(box.kavro("accounts.json"), store.dump(2));
}

testsupport::RunOptions utc() { return {.env = {{"TZ", "UTC"}}}; }

}  // namespace

TEST(Account, ListInBothModes) {
  Sandbox box;
  auto empty = box.run({"account", "list"});
  EXPECT_EQ(empty.out, "暂无账号。用 `zivodozu account add` 粘贴 cookie 添加。\n");
  EXPECT_EQ(parse_json(box.run({"account", "list", "--json"}).out), (Json{{"active", nullptr}, {"accounts", Json::array()}}));

  write_store(box);
  auto r = box.run({"account", "list"}, utc());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  a-very-long-account-name-25 u-long  (会话至 2030-01-01T00:00:00Z)\n"
            "* bob                  bob@x.io  (会话至 2023-11-14 22:13:20)\n"
            "  carol                -  (会话至 未知)\n");

  auto j = parse_json(box.run({"--json", "account", "list"}, utc()).out);
  EXPECT_EQ(j["active"], "bob");
  ASSERT_EQ(j["accounts"].size(), 3u);
  EXPECT_EQ(j["accounts"][0], (Json{{"name", "a-very-long-account-name-25"},
                                    {"active", false},
                                    {"email", nullptr},
                                    {"user_id", "u-long"},
                                    {"session_expires_at", "2030-01-01T00:00:00Z"},
                                    {"cookie", "***"}}));
  EXPECT_EQ(j["accounts"][1]["cookie"], "ory_kratos...uvwxyz");
  EXPECT_EQ(j["accounts"][1]["active"], true);
  EXPECT_EQ(j["accounts"][2]["cookie"], nullptr);
  EXPECT_EQ(j["accounts"][2]["session_expires_at"], nullptr);
}

TEST(Account, ShowUseRemove) {
  Sandbox box;
  auto none = box.run({"account", "show"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "💡 还没有保存任何账号：用 zivodozu account add --cookie - 粘贴 cookie 添加\n❌ 账号不存在: (无当前账号)\n");

  write_store(box);
  auto shown = box.run({"account", "show"}, utc());
  EXPECT_EQ(shown.out,
            "账号      : bob (当前)\n"
            "身份      : bob@x.io\n"
            "Cookie    : ory_kratos...uvwxyz\n"
            "会话有效期: 2023-11-14 22:13:20\n");
  auto carol = box.run({"account", "show", "carol"}, utc());
  EXPECT_EQ(carol.out, "账号      : carol\n身份      : 未知\nCookie    : None\n会话有效期: 未知\n");
  EXPECT_EQ(parse_json(box.run({"account", "show", "bob", "--json"}, utc()).out),
            (Json{{"name", "bob"},
                  {"active", true},
                  {"email", "bob@x.io"},
                  {"user_id", "u-bob"},
                  {"cookie", "ory_kratos...uvwxyz"},
                  {"session_expires_at", "2023-11-14 22:13:20"},
                  {"added_at", "2020-09-13 12:26:40"}}));
  EXPECT_EQ(box.run({"account", "show", "zed"}).err, "💡 已保存的账号名用 zivodozu account list 查看\n❌ 账号不存在: zed\n");

  auto used = box.run({"account", "use", "carol"});
  EXPECT_EQ(used.out, "✅ 当前账号已切换为 carol\n");
  EXPECT_EQ(parse_json(box.run({"--json", "account", "use", "bob"}).out), (Json{{"active", "bob"}}));
  auto bad_use = box.run({"--json", "account", "use", "zed"});
  EXPECT_EQ(bad_use.status, 1);
  EXPECT_EQ(bad_use.err, "❌ 账号不存在: zed（可用 `zivodozu account list` 查看）\n");

  // Removing the active account hands the role to the first remaining name.
  EXPECT_EQ(parse_json(box.run({"--json", "account", "remove", "bob"}).out),
            (Json{{"removed", "bob"}, {"active", "a-very-long-account-name-25"}}));
  EXPECT_EQ(box.run({"account", "remove", "carol"}).out, "✅ 已删除账号 carol\n");
  EXPECT_EQ(parse_json(box.run({"--json", "account", "remove", "a-very-long-account-name-25"}).out),
            (Json{{"removed", "a-very-long-account-name-25"}, {"active", nullptr}}));
  EXPECT_EQ(box.run({"account", "remove", "bob"}).err, "💡 还没有保存任何账号：用 zivodozu account add --cookie - 粘贴 cookie 添加\n❌ 账号不存在: bob\n");

  EXPECT_EQ(box.run({"account"}).status, 2);
}

namespace {

const char* const PAYMENT = "/v2/studio/user/profile/payment";

// Accounts a..d, each with a JWT of its own so the studio can tell them apart.
std::map<std::string, std::string> write_four_accounts(const Sandbox& box) {
  std::map<std::string, std::string> tokens;
  Json records = Json::object();
  for (const char* name : {"a", "b", "c", "d"}) {
    tokens[name] = testsupport::make_jwt({{"sub", name}, {"exp", 4102444800}});
    records[name] = {{"cookie", std::string("ory_kratos_session=") + name}, {"token", tokens[name]}};
  }
  testsupport::write_text(box.kavro("accounts.json"), Json{{"active", "a"}, {"accounts", records}}.dump());
  return tokens;
}

std::string notice(const std::string& name) { return "⚠️ 账号 " + name + " 额度不足，切换到下一个账号重试…\n"; }

}  // namespace

TEST(AccountFallback, StudioCommandMovesOnThroughTheRotation) {
  Sandbox box;
  auto tokens = write_four_accounts(box);
  FakeStudio studio;
  studio.expect("GET", PAYMENT).reply(200, R"({"code": 2001, "message": "Insufficient credits"})").times(3);
  studio.expect("GET", PAYMENT).reply(200, R"({"code": 0, "data": {"wallet": {"total_credit": 5}}})");
  auto r = box.run({"--json", "--account", "c", "balance"}, at(studio));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, notice("c") + notice("d") + notice("a"));
  EXPECT_EQ(parse_json(r.out), (Json{{"wallet", {{"total_credit", 5}}}}));
  std::vector<std::string> sent;
  for (const auto& req : studio.requests()) sent.push_back(req.header("Authorization").value_or(""));
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer " + tokens["c"], "Bearer " + tokens["d"], "Bearer " + tokens["a"],
                                            "Bearer " + tokens["b"]}));
}

TEST(AccountFallback, SwitchAndExtraCodes) {
  Sandbox box;
  write_four_accounts(box);
  testsupport::write_text(box.kavro("config.json"), R"({"insufficient_credit_codes": [2001, "E_PAY"]})");

  // Switched off: one attempt, reported as an ordinary failure.
  FakeStudio off;
  off.expect("GET", PAYMENT).reply(200, R"({"code": 2001, "message": "Insufficient credits"})");
  auto opts = at(off);
  opts.env["KAVRO_AUTO_FALLBACK"] = " False ";
  auto r = box.run({"balance"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ [Kavro Error 2001] Insufficient credits\n");

  // A listed code moves on without any keyword; the text form of a listed
  // integer does not.
  FakeStudio coded;
  coded.expect("GET", PAYMENT).reply(200, R"({"code": 2001, "message": "denied"})");
  coded.expect("GET", PAYMENT).reply(200, R"({"code": "2001", "message": "denied"})");
  auto c = box.run({"balance"}, at(coded));
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, notice("a") + "❌ [Kavro Error 2001] denied\n");
}

TEST(AccountFallback, TransientAnswerIsRetriedAfterAPause) {
  Sandbox box;
  write_four_accounts(box);
  FakeStudio studio;
  studio.expect("GET", PAYMENT).reply(503, "").reason("Service Unavailable");
  studio.expect("GET", PAYMENT).reply(200, R"({"code": 0, "data": {"n": 1}})");
  auto r = box.run({"--json", "balance"}, at(studio));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_json(r.out), (Json{{"n", 1}}));
}
