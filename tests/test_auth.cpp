/*
 * Tests for the session authentication helpers, run against a scripted local HTTP server. The
 * areas covered are cookie normalization, the cookie-for-JWT exchange with its retries, identity
 * lookup, JWT payload decoding, masking of echoed secrets and epoch-second conversion. Answers are
 * queued on FakeStudio with expect(...).reply and served in the order queued, so a retry beyond
 * the script shows up as an unexpected request. Many cases also check that no error text contains
 * the cookie value.
 */
#include "studio/auth.hpp"

#include "app/defaults.hpp"
#include "base/text.hpp"
#include "studio/errors.hpp"
#include "fake_studio.hpp"
#include "engine/http.hpp"
#include "jwt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

using namespace zivodozu::features;
using testsupport::base64url;
using testsupport::FakeStudio;

namespace {

// This is the session value the tests send. Error texts are searched for it to confirm it never
// leaks.
constexpr const char* COOKIE = "sekrit-cookie-value";

// Builds a three-part token from a fixed header and the given payload. The signature part is
// literal text, since only the payload is ever decoded.
std::string jwt(const std::string& payload) { return base64url(R"({"alg":"HS256"})") + "." + base64url(payload) + ".sig"; }

// A successful whoami answer: the user id, the token to mint and a session end as text.
std::string whoami_answer(const std::string& token) {
  return Json{{"id", "user-1"}, {"tokenized", token}, {"expires_at", "2026-01-30T00:00:00Z"}}.dump();
}

// Elapsed wall time on the steady clock, used to check that retry waits really happened.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(NormalizeCookie, TrimsBlanksThenDoubleThenSingleQuotesAndPrefixesBareValues) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Blanks are trimmed first, then one pair of double quotes, then one pair of single quotes. A
  // result without "=" gets the session cookie name prefixed. For example, " '\"abc123\"' " trims
  // to '"abc123"', has no outer double quotes, and loses the single ones, leaving "abc123" with
  // its quotes.
  for (const Case& c : {
           Case{"  abc123\n", "ory_kratos_session=abc123"},
           Case{"\"abc123\"", "ory_kratos_session=abc123"},
           Case{" '\"abc123\"' ", "ory_kratos_session=\"abc123\""},  // single quotes go last
           Case{"\"'abc123'\"", "ory_kratos_session=abc123"},
           Case{"\"a=1; ory_kratos_session=xyz\"", "a=1; ory_kratos_session=xyz"},
           Case{"abc==", "abc=="},  // a bare value with "=" passes as a whole header
           Case{"\" abc \"", "ory_kratos_session= abc "},  // no second blank trim
       }) {
    EXPECT_EQ(auth::normalize_cookie(std::string(c.input)), c.expected) << c.input;
  }
}

TEST(NormalizeCookie, NothingLeftIsAnInvalidValue) {
  // Absent, empty, blank-only and quotes-only inputs all end empty. " \"''\" " trims to "''" in
  // double quotes, then to '' and then to nothing.
  for (std::optional<std::string> input : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>(" \t "), std::optional<std::string>("\"\""),
                                          std::optional<std::string>("''"), std::optional<std::string>(" \"''\" ")}) {
    try {
      auth::normalize_cookie(input);
      ADD_FAILURE() << "accepted '" << input.value_or("<absent>") << "'";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "cookie 为空");
    }
  }
}

TEST(MintToken, SendsTheExchangeHeadersAndRetriesRefusalsWithGrowingWaits) {
  FakeStudio studio;
  std::string token = jwt(R"({"sub":"user-1","exp":1900000000})");
  // Two refusals and then success. The trailing "/" on the base URL below must still reach the
  // same path.
  studio.expect("GET", auth::WHOAMI).reply(401, "slow down").times(2);
  studio.expect("GET", auth::WHOAMI).reply(200, whoami_answer(token));

  auto start = std::chrono::steady_clock::now();
  auto [jwt_out, session_end] = auth::mint_token(studio.base_url() + "/", COOKIE, "device-9");
  // Waits of 1.5 s and then 3 s make at least 4.5 s before the third request.
  EXPECT_GE(seconds_since(start), 4.5);  // 1.5 s after the first refusal, 3 s after the second
  EXPECT_EQ(jwt_out, token);
  EXPECT_EQ(session_end, "2026-01-30T00:00:00Z");

  auto reqs = studio.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, auth::WHOAMI);
  // Host is left out, leaving the exchange headers in the order they were sent.
  std::vector<std::string> names;
  for (const auto& name : r.header_names())
    if (name != "Host") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Origin", "Referer", "User-Agent", "Cookie", "x-kavro-device-id"}));
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Origin"), ORIGIN);
  EXPECT_EQ(r.header("Referer"), std::string(ORIGIN) + "/");
  EXPECT_EQ(r.header("User-Agent"), "zivodozu/2.0.0");
  EXPECT_EQ(r.header("Cookie"), std::string("ory_kratos_session=") + COOKIE);
  EXPECT_EQ(r.header("x-kavro-device-id"), "device-9");
}

TEST(MintToken, ThirdTransientFailureIsRaised) {
  FakeStudio studio;
  // All three answers are transient, so both waits happen and the third failure is raised with its
  // own body and status.
  studio.expect("GET", auth::WHOAMI).reply(503, "first");
  studio.expect("GET", auth::WHOAMI).reply(503, "second");
  studio.expect("GET", auth::WHOAMI).reply(503, "third");
  auto start = std::chrono::steady_clock::now();
  try {
    auth::mint_token(studio.base_url(), COOKIE);
    FAIL() << "no exception";
  } catch (const KavroAPIError& e) {
    EXPECT_EQ(e.message(), "会话换取 JWT 失败 (HTTP 503): third");
    EXPECT_EQ(e.code(), 503);
  }
  EXPECT_GE(seconds_since(start), 4.5);
}

TEST(MintToken, OtherFailuresAreRaisedWithoutRetry) {
  // Each scripted once: a retry would show up as an unexpected request.
  FakeStudio studio;
  // One undecodable byte, then 250 ASCII characters, so the cut at 200 characters is visible.
  std::string long_body = "\xff" + std::string(150, 'x') + std::string(100, 'y');
  studio.expect("GET", auth::WHOAMI).reply(400, long_body);
  studio.expect("GET", auth::WHOAMI).reply(404, "nope");
  studio.expect("GET", auth::WHOAMI).reply(200, R"({"tokenized":"","id":"u"})");
  studio.expect("GET", auth::WHOAMI).reply(200, R"({"id":"u"})");
  studio.expect("GET", auth::WHOAMI).reply(200, "<html>not json</html>");
  studio.expect("GET", auth::WHOAMI).drop();

  // Each call must fail. The error text is checked for the cookie before the exception is rethrown
  // to the caller.
  auto failure = [&]() -> std::string {
    try {
      auth::mint_token(studio.base_url(), COOKIE, "");
    } catch (const std::exception& e) {
      std::string text = e.what();
      EXPECT_EQ(text.find(COOKIE), std::string::npos) << text;
      throw;
    }
    return "";
  };

  try {
    failure();
  } catch (const KavroAPIError& e) {
    // The body is cut to 200 characters, an undecodable byte counting as one.
    EXPECT_EQ(e.message(), "会话换取 JWT 失败 (HTTP 400): \xEF\xBF\xBD" + std::string(150, 'x') + std::string(49, 'y'));
    EXPECT_EQ(e.code(), 400);
  }
  try {
    failure();
  } catch (const KavroAPIError& e) {
    EXPECT_EQ(e.message(), "会话换取 JWT 失败 (HTTP 404): nope");
  }
  // An empty or missing tokenized field is a failure with no HTTP code, and it keeps the parsed
  // answer as raw.
  for (const char* answer : {R"({"tokenized":"","id":"u"})", R"({"id":"u"})"}) {
    try {
      failure();
    } catch (const KavroAPIError& e) {
      EXPECT_EQ(e.message(), "会话有效但未返回 tokenized，cookie 可能已失效");
      EXPECT_TRUE(e.code().is_null());
      EXPECT_EQ(e.raw(), Json::parse(answer));
    }
  }
  // A body that is not JSON raises InvalidValue, and a dropped connection raises ReceiveError,
  // both without a retry.
  EXPECT_THROW(failure(), InvalidValue);
  EXPECT_THROW(failure(), http::ReceiveError);

  // An empty device id is not sent.
  for (const auto& r : studio.requests()) EXPECT_FALSE(r.header("x-kavro-device-id"));
}

// The user id comes from "id" when it is non-empty text or an integer, and otherwise from the
// token's "sub". The email comes only from text at identity.traits.email. Integers come back as
// text, as with 42 and 77.
TEST(FetchIdentity, FallsBackToTheTokenSubjectAndToNoEmail) {
  struct Case {
    std::string answer;
    Json user_id;
    Json email;
  };
  std::string with_sub = jwt(R"({"sub":"from-jwt"})");
  std::vector<Case> cases = {
      {R"({"id":"u-1","identity":{"traits":{"email":"a@example.test"}}})", "u-1", "a@example.test"},
      {R"({"tokenized":")" + with_sub + R"(","identity":{"traits":null}})", "from-jwt", nullptr},
      {R"({"id":"","tokenized":")" + with_sub + R"(","identity":null})", "from-jwt", nullptr},
      {R"({"tokenized":")" + jwt(R"({"exp":1})") + R"("})", nullptr, nullptr},
      {R"({})", nullptr, nullptr},
      // Only text and integers are ids, only text is an address: anything
      // else would be stored whole in the account file.
      {R"({"id":42,"identity":{"traits":{"email":["a@x"]}}})", "42", nullptr},
      {R"({"id":{"deep":[1,2]},"tokenized":")" + with_sub + R"(","identity":{"traits":{"email":7}}})", "from-jwt",
       nullptr},
      {R"({"id":true,"tokenized":")" + jwt(R"({"sub":{"a":1}})") + R"("})", nullptr, nullptr},
      {R"({"id":1.5,"tokenized":")" + jwt(R"({"sub":77})") + R"("})", "77", nullptr},
  };
  FakeStudio studio;
  for (const auto& c : cases) studio.expect("GET", auth::WHOAMI).reply(200, c.answer);
  for (const auto& c : cases) {
    auto [user_id, email] = auth::fetch_identity(studio.base_url(), COOKIE);
    EXPECT_EQ(user_id, c.user_id) << c.answer;
    EXPECT_EQ(email, c.email) << c.answer;
  }
}

TEST(FetchIdentity, UndeliveredRequestIsANetworkErrorWithoutCode) {
  std::string base;
  {
    // The server is destroyed at the end of this block, leaving a URL on a port that has no
    // listener.
    FakeStudio gone;  // a port that was just free
    base = gone.base_url();
  }
  try {
    auth::fetch_identity(base, COOKIE);
    FAIL() << "no exception";
  } catch (const KavroAPIError& e) {
    // A request that never reaches a server is reported with a network-error prefix and no code.
    EXPECT_EQ(e.message().rfind("网络错误: ", 0), 0u) << e.message();
    EXPECT_TRUE(e.code().is_null());
    EXPECT_EQ(std::string(e.what()).find(COOKIE), std::string::npos);
  }
}

TEST(DecodeJwtPayload, ReadsAnyPaddingAndGivesEmptyObjectForAnythingElse) {
  // Payload lengths 0, 1 and 2 modulo 3 need no, two and one "=" restored.
  for (const std::string& payload : {std::string(R"({"sub":"ab"})"), std::string(R"({"sub":"abc"})"),
                                     std::string(R"({"sub":"abcd"})"), std::string(R"({"n":"ÿþ?>~"})")}) {
    std::string token = jwt(payload);
    EXPECT_EQ(auth::decode_jwt_payload(token), Json::parse(payload)) << token;
  }
  // The URL-safe characters are read as such.
  std::string urlsafe = base64url(R"({"n":"ÿþ?>~"})");
  EXPECT_NE(urlsafe.find_first_of("-_"), std::string::npos);
  // Two parts suffice: only the segment after the first dot is decoded.
  EXPECT_EQ(auth::decode_jwt_payload("h." + urlsafe), Json::parse(R"({"n":"ÿþ?>~"})"));

  // Anything that is not a decodable JSON object gives an empty object. That covers absence, no
  // dots, bad characters, non-JSON text, an array, a string, and a five-character segment that no
  // padding can complete.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>("no-dots-at-all"),
                                                  std::optional<std::string>("h.!!!!.s"),
                                                  std::optional<std::string>("h." + base64url("not json") + ".s"),
                                                  std::optional<std::string>("h." + base64url("[1,2]") + ".s"),
                                                  std::optional<std::string>("h." + base64url("\"text\"") + ".s"),
                                                  std::optional<std::string>("h.abcde.s")}) {
    EXPECT_EQ(auth::decode_jwt_payload(token), Json::object()) << token.value_or("<absent>");
  }
}

TEST(MintToken, KeepsOnlyATextOrANumberAsTheSessionEnd) {
  struct Case {
    const char* expires_at;
    Json kept;
  };
  // Text and numbers pass unchanged as the session end. Objects, arrays, booleans and null become
  // null.
  const Case cases[] = {
      {R"("2026-01-30T00:00:00Z")", "2026-01-30T00:00:00Z"},
      {"1700000000", 1700000000},
      {"1.7e9", 1.7e9},
      {R"({"a":{"b":{"c":[1,2,3]}}})", nullptr},
      {"[1700000000]", nullptr},
      {"true", nullptr},
      {"null", nullptr},
  };
  FakeStudio studio;
  for (const auto& c : cases)
    studio.expect("GET", auth::WHOAMI).reply(200, R"({"tokenized":"t.x.y","expires_at":)" + std::string(c.expires_at) + "}");
  for (const auto& c : cases) {
    auto [token, session_end] = auth::mint_token(studio.base_url(), COOKIE);
    EXPECT_EQ(token, "t.x.y");
    EXPECT_EQ(session_end, c.kept) << c.expires_at;
  }
}

TEST(MintToken, AJwtThatWouldBreakAHeaderIsAFailedMint) {
  FakeStudio studio;
  // Each answered once: a failed mint of this kind is not retried.
  for (const char* token : {R"(a.b.c\r\nX-Injected: 1)", R"(a.b.c\n)", R"(a.b\u0000.c)"})
    studio.expect("GET", auth::WHOAMI).reply(200, std::string(R"({"tokenized":")") + token + R"("})");
  for (int i = 0; i < 3; ++i) {
    try {
      auth::mint_token(studio.base_url(), COOKIE);
      ADD_FAILURE() << "no exception";
    } catch (const KavroAPIError& e) {
      EXPECT_EQ(e.message(), "会话返回的 tokenized 含有回车、换行或 NUL 字符");
      EXPECT_TRUE(e.code().is_null());
    }
  }
}

TEST(NormalizeCookie, LineBreaksOrNulInsideAreRefusedBeforeAnythingIsSent) {
  FakeStudio studio;
  // Inner CR, LF or NUL in the cookie is refused before any request; the final check finds the
  // server was never contacted.
  for (const std::string& cookie : {std::string("abc\ndef"), std::string("a=b\r\nX-Injected: 1"),
                                    std::string("abc\0def", 7)}) {
    try {
      auth::mint_token(studio.base_url(), cookie);
      ADD_FAILURE() << "no exception";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "cookie 含有回车、换行或 NUL 字符");
    }
  }
  // At the ends they are white space, trimmed as before.
  EXPECT_EQ(auth::normalize_cookie("\r\nabc\r\n"), "ory_kratos_session=abc");
  // A device id with a line break is refused the same way.
  EXPECT_THROW(auth::mint_token(studio.base_url(), COOKIE, "dev\r\nX: 1"), InvalidValue);
  EXPECT_TRUE(studio.requests().empty());
}

TEST(MintToken, AnErrorBodyThatEchoesTheCookieShowsItMasked) {
  const std::string value = "SESSIONVALUE0123456789abcdef";
  // The secrets here are both the whole header and the session value. An echo of either is masked,
  // whatever its letter case.
  const std::string header = "ory_kratos_session=" + value + "; theme=dark";
  struct Case {
    std::string body;
    std::string shown;
  };
  // Only the last four characters of an echo survive, such as "dark" and "cdef". In the last case,
  // masking first leaves 196 + 3 + 1 = 200 characters, so the cut keeps none of the secret.
  const Case cases[] = {
      {"bad request, Cookie: " + header, "bad request, Cookie: ***dark"},
      {"bad request, cookie: " + text::lower_ascii(header), "bad request, cookie: ***dark"},
      {R"({"cookie":")" + value + R"("})", R"({"cookie":"***cdef"})"},
      // Masked before the cut at 200 characters, so no fragment survives it.
      {std::string(196, '.') + value, std::string(196, '.') + "***c"},
  };
  FakeStudio studio;
  for (const auto& c : cases) studio.expect("GET", auth::WHOAMI).reply(400, c.body);
  for (const auto& c : cases) {
    try {
      auth::mint_token(studio.base_url(), header);
      ADD_FAILURE() << "no exception";
    } catch (const KavroAPIError& e) {
      EXPECT_EQ(e.message(), "会话换取 JWT 失败 (HTTP 400): " + c.shown);
      EXPECT_EQ(e.message().find("0123456789"), std::string::npos);
    }
  }
}

TEST(AuthHelpers, MaskSecretsHidesEveryOccurrence) {
  // Whatever its case, at most the last 4 characters of an echo show.
  EXPECT_EQ(auth::mask_secrets("a SECRETSECRETSECRET1234X b secretsecretsecret1234x",
                               {"SecretSecretSecret1234X"}),
            "a ***234X b ***234x");
  EXPECT_EQ(auth::mask_secrets("short key k1 in text", {"k1"}), "short key *** in text");
  // Twelve characters or fewer show nothing; thirteen show the last four. Length counts
  // characters, not bytes, so the CJK echo keeps four characters.
  EXPECT_EQ(auth::mask_echo("123456789012"), "***");
  EXPECT_EQ(auth::mask_echo("1234567890123"), "***0123");
  EXPECT_EQ(auth::mask_echo("密钥密钥密钥密钥密钥密钥密钥"), "***密钥密钥");
  // An empty secret masks nothing.
  EXPECT_EQ(auth::mask_secrets("nothing here", {""}), "nothing here");
  // Pair values too short to be a session stay; the whole header never does.
  EXPECT_EQ(auth::cookie_secrets("ory_kratos_session=abcdefgh; a=1"),
            (std::vector<std::string>{"ory_kratos_session=abcdefgh; a=1", "abcdefgh"}));
}

TEST(AuthHelpers, EpochSecondsOnlyForTimesBetweenYearOneAnd9999) {
  struct Case {
    Json value;
    std::optional<std::int64_t> seconds;
  };
  // Fractions are floored, so -1.5 gives -2. The accepted range runs from the first second of year
  // 1 to the last second of 9999, both inclusive. Text, null and values beyond the integer range
  // give nothing.
  const Case cases[] = {
      {1700000000, 1700000000},
      {1700000000.9, 1700000000},
      {-1.5, -2},
      {0, 0},
      {253402300799LL, 253402300799LL},
      {253402300800LL, std::nullopt},
      {-62135596800LL, -62135596800LL},
      {-62135596801LL, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"1700000000", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::epoch_seconds(c.value), c.seconds) << c.value.dump();
}
