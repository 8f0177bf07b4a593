// The program against a hostile studio and hostile local input: answers
// that are huge, echo secrets, carry odd types or redirect in circles, and
// values that would add headers of their own. Every case checks the exit
// status, the account store bytes, and that no output holds a secret.
#include <gtest/gtest.h>

#include "e2e.hpp"
#include "fake_studio.hpp"
#include "jwt.hpp"
#include "studio_fixture.hpp"

#include <limits>

using e2e::parse_json;
using e2e::Sandbox;
using Json = nlohmann::ordered_json;
using testsupport::FakeStudio;
using testsupport::RunResult;

namespace {

const char* const WHOAMI = "/v2/studio/studio/whoami";
const char* const PAYMENT = "/v2/studio/user/profile/payment";
const std::string SESSION = "SESSIONVALUE0123456789abcdef";
const std::string COOKIE = "ory_kratos_session=" + SESSION;
const std::string OLD_SESSION_END = "2030-01-01T00:00:00Z";

std::string store_text(const Sandbox& box) {
  auto path = box.kavro("accounts.json");
  return std::filesystem::exists(path) ? testsupport::read_text(path) : "<none>";
}

// One stored account "work" holding the cookie and `token`.
std::string write_account(const Sandbox& box, const std::string& token) {
  // The store holds one active account "work". Passing a token such as "expired", which is no
  // usable JWT, makes the next command mint a new one through whoami before its own request, as
  // the re-mint cases below rely on.
  Json store = {{"active", "work"},
                {"accounts",
                 {{"work",
                   {{"cookie", COOKIE},
                    {"token", token},
                    {"session_expires_at", OLD_SESSION_END},
                    {"user_id", "u-1"},
                    {"email", "w@x.io"},
                    {"added_at", 1600000000}}}}}};
  // Returns the text just written, so callers hold the exact bytes to compare against after the
  // run.
  testsupport::write_text(box.kavro("accounts.json"), store.dump(2));
  return store_text(box);
}

// emplace never replaces a key already present, so an API base or TZ given by the case wins over
// these defaults. TZ=UTC keeps any time the program prints independent of the host.
testsupport::RunOptions at(const FakeStudio& studio, std::map<std::string, std::string> env = {},
                           std::string input = "") {
  env.emplace("KAVRO_API_BASE", studio.base_url());
  env.emplace("TZ", "UTC");
  return {.env = std::move(env), .input = std::move(input)};
}

// Neither stream may carry a secret, nor a control byte but the line feed.
void expect_clean(const RunResult& r, const std::vector<std::string>& secrets) {
  for (const std::string* stream : {&r.out, &r.err}) {
    for (const auto& secret : secrets) EXPECT_EQ(stream->find(secret), std::string::npos) << *stream;
    // Every byte of 0x20 or above passes, so the multi-byte UTF-8 of the messages and emoji is
    // allowed. A carriage return or any other byte below 0x20 except the line feed fails the
    // check.
    for (unsigned char c : *stream) EXPECT_TRUE(c >= 0x20 || c == '\n') << "control byte " << int(c) << " in " << *stream;
  }
}

}  // namespace

TEST(HostileStudio, OnlyTextNumbersAndIntegerIdsReachTheStore) {
  // A deep member would make the store grow with the square of its depth.
  Json deep = 1;
  // After the loop, deep is forty objects nested one inside the next, each with the single member
  // "k", and the innermost value is 1.
  for (int i = 0; i < 40; ++i) deep = Json{{"k", deep}};
  const std::string jwt = testsupport::jwt_expiring_in(3600);
  // nullptr in an expected field accepts the member being either absent or null, because
  // operator[] on the parsed record yields null for a missing key.
  struct Case {
    const char* label;
    Json answer;
    Json user_id, email, session_end;
  };
  // The first case sends a deep value for every member but tokenized and expects only user_id
  // "user-1" to be stored. The second expects the integer id 12345 to be stored as the text
  // "12345", the numeric end to be kept as the number 1700000000, and the address given as a list
  // to be dropped.
  const Case cases[] = {
      {"odd types everywhere",
       {{"tokenized", jwt}, {"expires_at", deep}, {"id", deep}, {"identity", {{"traits", {{"email", deep}}}}}},
       "user-1", nullptr, nullptr},
      {"integer id, numeric end, address as a list",
       {{"tokenized", jwt}, {"expires_at", 1700000000}, {"id", 12345}, {"identity", {{"traits", {{"email", {"a@x"}}}}}}},
       "12345", nullptr, 1700000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    FakeStudio studio;
    // whoami is scripted to answer twice for the single account add run.
    studio.expect("GET", WHOAMI).reply_json(200, c.answer).times(2);
    auto r = box.run({"account", "add", "--cookie", COOKIE, "--name", "n"}, at(studio));
    ASSERT_EQ(r.status, 0) << r.err;
    // --name n above files the new record under "n".
    auto record = parse_json(store_text(box))["accounts"]["n"];
    EXPECT_EQ(record["user_id"], c.user_id);
    EXPECT_EQ(record["email"], c.email);
    EXPECT_EQ(record["session_expires_at"], c.session_end);
    expect_clean(r, {SESSION});
  }

  // A re-mint during an ordinary command keeps the stored session end when
  // the new one is of no usable type.
  Sandbox box;
  // The stored token "expired" forces the balance run below to call whoami before it calls
  // payment.
  write_account(box, "expired");
  FakeStudio studio;
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}, {"expires_at", deep}});
  studio.expect("GET", PAYMENT).reply_json(200, testsupport::ok(Json::object()));
  auto r = box.run({"--json", "balance"}, at(studio));
  ASSERT_EQ(r.status, 0) << r.err;
  auto record = parse_json(store_text(box))["accounts"]["work"];
  EXPECT_EQ(record["token"], jwt);
  EXPECT_EQ(record["session_expires_at"], OLD_SESSION_END);
  // Forty nested levels written into the store would exceed this bound, so the size shows that the
  // deep value was not stored anywhere.
  EXPECT_LT(store_text(box).size(), 1000u);
}

TEST(HostileStudio, AnswersAbove64MiBEndTheCommandWithoutRetry) {
  const std::string jwt = testsupport::jwt_expiring_in(3600);
  // A success status and a server-error status must both end the command at the size limit.
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    Sandbox box;
    std::string before = write_account(box, jwt);
    FakeStudio studio;
    // Scripted once: a retry would be an unexpected request.
    studio.expect("GET", PAYMENT).reply(status).stream((std::uint64_t(64) << 20) + 1);
    auto r = box.run({"balance"}, at(studio));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ 运行错误: answer too large: more than 64 MiB\n");
    EXPECT_EQ(store_text(box), before);
  }
}

TEST(HostileStudio, ValuesThatWouldAddHeadersAreRefusedBeforeAnythingIsSent) {
  const std::string jwt = testsupport::jwt_expiring_in(3600);
  testsupport::TempDir files;
  testsupport::write_text(files / "pasted.txt", "ory_kratos_session=abc\nX-Injected: 1\n");
  // The explicit length of 7 keeps the embedded NUL. Built from the bare literal, the string would
  // stop at "abc".
  testsupport::write_text(files / "nul.txt", std::string("abc\0def", 7));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Each case puts a carriage return, a line feed or a NUL into exactly one source. The expected
  // error names that source, the variable or option, or "cookie" for the two file cases.
  const Case cases[] = {
      {"KAVRO_TOKEN", {"balance"}, {{"KAVRO_TOKEN", jwt + "\r\nX-Injected: 1"}}, "KAVRO_TOKEN"},
      {"--token", {"--token", "t\rX-Injected: 1", "balance"}, {{"KAVRO_ACCOUNT", "nobody"}}, "--token"},
      {"KAVRO_COOKIE", {"balance"}, {{"KAVRO_COOKIE", "abc\nX-Injected: 1"}, {"KAVRO_ACCOUNT", "nobody"}},
       "KAVRO_COOKIE"},
      {"--device-id", {"--device-id", "d\r\nX-Injected: 1", "balance"}, {{"KAVRO_TOKEN", jwt}}, "--device-id"},
      {"KAVRO_DEVICE_ID", {"balance"}, {{"KAVRO_TOKEN", jwt}, {"KAVRO_DEVICE_ID", "d\n"}}, "KAVRO_DEVICE_ID"},
      {"multi-line cookie file",
       {"account", "add", "--cookie-file", (files / "pasted.txt").string()}, {}, "cookie"},
      {"cookie file with NUL", {"account", "add", "--cookie-file", (files / "nul.txt").string()}, {}, "cookie"},
      {"device id at account add", {"account", "add", "--cookie", COOKIE}, {{"KAVRO_DEVICE_ID", "d\r\n"}},
       "KAVRO_DEVICE_ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    std::string before = write_account(box, jwt);
    FakeStudio studio;  // nothing scripted: any request fails the test
    auto r = box.run(c.args, at(studio, c.env));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ " + c.error + " 含有回车、换行或 NUL 字符\n");
    EXPECT_EQ(store_text(box), before);
    // Passing "X-Injected" as a secret checks that the refused value is not echoed back in either
    // stream.
    expect_clean(r, {SESSION, jwt, "X-Injected"});
  }
}

TEST(HostileStudio, AMintedJwtThatWouldAddHeadersIsAFailedMint) {
  const std::string bad = testsupport::jwt_expiring_in(3600) + "\r\nX-Injected: 1";
  // The same message is expected whether the bad JWT comes from the exchange in account add or
  // from a re-mint during balance.
  const std::string message = "❌ [Kavro Error None] 会话返回的 tokenized 含有回车、换行或 NUL 字符\n";

  Sandbox box;
  FakeStudio studio;
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", bad}});
  auto added = box.run({"account", "add", "--cookie", COOKIE}, at(studio));
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.err, message);
  // A failed mint during account add leaves no store behind at all.
  EXPECT_EQ(store_text(box), "<none>");

  // This overwrites the sandbox's store with an account whose token must be re-minted, and that
  // re-mint then meets the same bad answer.
  std::string before = write_account(box, "expired");
  FakeStudio again;
  again.expect("GET", WHOAMI).reply_json(200, {{"tokenized", bad}});
  auto balance = box.run({"balance"}, at(again));
  EXPECT_EQ(balance.status, 1);
  EXPECT_EQ(balance.err, message);
  EXPECT_EQ(store_text(box), before);
  expect_clean(balance, {SESSION, "X-Injected"});
}

TEST(HostileStudio, AnErrorBodyThatEchoesTheRequestShowsSecretsMasked) {
  const std::string jwt = testsupport::jwt_expiring_in(3600);
  // The masked form keeps only the last four characters, for example "***" followed by the JWT's
  // final four.
  const std::string masked_jwt = "***" + jwt.substr(jwt.size() - 4);

  // The cookie exchange, echoed by a proxy in front of it.
  Sandbox box;
  FakeStudio exchange;
  exchange.expect("GET", WHOAMI).reply(400, "Bad request. Cookie: " + COOKIE);
  // Only the bare session value is passed, yet the echoed body holds the full COOKIE. It is masked
  // to "***cdef", the last four characters of SESSION.
  auto added = box.run({"--json", "account", "add", "--cookie", SESSION}, at(exchange));
  EXPECT_EQ(added.status, 1);
  std::string message = "[Kavro Error 400] 会话换取 JWT 失败 (HTTP 400): Bad request. Cookie: ***cdef";
  EXPECT_EQ(added.err, "❌ " + message + "\n");
  // With --json the same message is also written to standard output as the single member "error".
  EXPECT_EQ(parse_json(added.out), (Json{{"error", message}}));
  expect_clean(added, {SESSION.substr(0, 12)});

  // A studio call, whose error body repeats the JWT in its message.
  std::string before = write_account(box, jwt);
  FakeStudio studio;
  studio.expect("GET", PAYMENT)
      .reply_json(400, {{"code", 40001}, {"message", "bad header Authorization: Bearer " + jwt}});
  auto r = box.run({"balance"}, at(studio));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ [Kavro Error 40001] bad header Authorization: Bearer " + masked_jwt + "\n");
  EXPECT_EQ(store_text(box), before);
  // Everything after the JWT's first ten characters must be absent, which holds only if the masked
  // form alone appears.
  expect_clean(r, {jwt.substr(10)});
}

TEST(HostileStudio, ARedirectLoopIsAFailureAfterSendingAndNotRetried) {
  const std::string jwt = testsupport::jwt_expiring_in(3600);
  Sandbox box;
  std::string before = write_account(box, jwt);
  FakeStudio studio;
  // The first POST and ten redirects followed; a retry would be an unexpected request.
  studio.expect("POST", "/v2/studio/operation/update_name").reply(307).header("Location", "/v2/studio/operation/update_name").times(11);
  auto r = box.run({"rename", "-p", "p-1", "--name", "x"}, at(studio));
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 tests that the text starts with the prefix, so any reason may follow it.
  EXPECT_EQ(r.err.rfind("❌ 运行错误: ", 0), 0u) << r.err;
  // Exactly eleven requests arrive: the first POST and the ten redirects that are followed.
  EXPECT_EQ(studio.requests().size(), 11u);
  EXPECT_EQ(store_text(box), before);
}

TEST(HostileStudio, TimesBeyondTheCalendarShowAsTheirNumberAndRenewTheToken) {
  Sandbox box;
  Json store = {{"active", "far"},
                {"accounts", {{"far", {{"cookie", COOKIE}, {"session_expires_at", 1e300}, {"added_at", -1e300}}}}}};
  testsupport::write_text(box.kavro("accounts.json"), store.dump());
  // No studio is given, since showing an account needs no request.
  auto shown = box.run({"--json", "account", "show"}, {.env = {{"TZ", "UTC"}}});
  ASSERT_EQ(shown.status, 0) << shown.err;
  auto payload = parse_json(shown.out);
  EXPECT_EQ(payload["session_expires_at"], 1e300);
  EXPECT_EQ(payload["added_at"], -1e300);
  // In the human output the session end beyond the calendar appears as the number itself,
  // "1e+300".
  EXPECT_NE(box.run({"account", "show"}).out.find("会话有效期: 1e+300\n"), std::string::npos);

  // A stored JWT whose expiry lies beyond the calendar is renewed, not trusted for ever.
  for (const Json& exp : {Json(std::numeric_limits<std::int64_t>::min()), Json(1e300)}) {
    SCOPED_TRACE(exp.dump());
    std::string far = testsupport::make_jwt({{"sub", "u"}, {"exp", exp}});
    // Each pass overwrites the store, so the renewal below starts again from the far token.
    write_account(box, far);
    std::string fresh = testsupport::jwt_expiring_in(3600);
    FakeStudio studio;
    studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", fresh}});
    studio.expect("GET", PAYMENT).reply_json(200, testsupport::ok(Json::object()));
    auto r = box.run({"--json", "balance"}, at(studio));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_json(store_text(box))["accounts"]["work"]["token"], fresh);

    // Given from the environment without a cookie it is used, and shown as the number.
    FakeStudio plain;
    plain.expect("GET", PAYMENT).reply_json(200, testsupport::ok(Json::object()));
    // Only payment is scripted here, so the far token from the environment is used without any
    // whoami call. KAVRO_ACCOUNT names an account the store does not hold.
    auto who = box.run({"--json", "whoami"}, at(plain, {{"KAVRO_TOKEN", far}, {"KAVRO_ACCOUNT", "nobody"}}));
    ASSERT_EQ(who.status, 0) << who.err;
    // The expiry is reported exactly as the number inside the token, whether integer or double.
    EXPECT_EQ(parse_json(who.out)["token_expires_at"], exp);
  }
}

TEST(HostileStudio, ACookieAbove64KiBIsRefusedFromEverySource) {
  testsupport::TempDir files;
  // 65,537 bytes, one byte more than 64 KiB.
  std::string huge(64 * 1024 + 1, 'c');
  testsupport::write_text(files / "huge.txt", huge);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string input;
  };
  // The same cookie arrives from a file, from standard input through "-", and as a line typed at
  // the prompt, which is why that input ends in a newline.
  const Case cases[] = {
      {"file", {"account", "add", "--cookie-file", (files / "huge.txt").string()}, ""},
      {"standard input", {"account", "add", "--cookie", "-"}, huge},
      {"prompt", {"account", "add"}, huge + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    FakeStudio studio;
    auto r = box.run(c.args, at(studio, {}, c.input));
    EXPECT_EQ(r.status, 1);
    // find, not equality: other stderr text may come before or after the message without failing
    // the case.
    EXPECT_NE(r.err.find("❌ cookie 过长（超过 64 KiB）\n"), std::string::npos) << r.err;
    EXPECT_EQ(store_text(box), "<none>");
  }
}
