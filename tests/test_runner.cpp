/*
 * Tests run_with_credentials, which runs a command handler under stored accounts and, when a
 * failure reads as insufficient credits, prints a notice and retries under the next account, going
 * round in sorted order from the starting one. RunnerTest clears the KAVRO_ environment and the
 * interrupt flag around each test, stores accounts with tokens valid for an hour, and its run()
 * wraps a failure function in a Handler that records each account it ran under, keeping the exit
 * status and both output texts. Cases cover the starting account, the fallback switch, which
 * failures move on, and a failing check made before the handler runs.
 */
#include "studio/client.hpp"
#include "studio/errors.hpp"
#include "fake_studio.hpp"
#include "engine/interrupt.hpp"
#include "jwt.hpp"
#include "process.hpp"
#include "features/modules.hpp"
#include "shell/runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace zivodozu::features;

namespace {

// Cleared before and after each test so the host environment cannot pick an account, an API base
// or the fallback setting.
const char* const KAVRO_VARS[] = {"KAVRO_TOKEN",    "KAVRO_API_KEY",   "KAVRO_COOKIE",       "KAVRO_ACCOUNT",
                                  "KAVRO_API_BASE", "KAVRO_DEVICE_ID", "KAVRO_AUTO_FALLBACK"};

// Each account that fails and is followed by another gets one such notice; the last one gets its
// error printed instead.
const std::string NOTICE_HEAD = "⚠️ 账号 ";
const std::string NOTICE_TAIL = " 额度不足，切换到下一个账号重试…\n";

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : KAVRO_VARS) unsetenv(name);
    interrupt::clear();
  }
  void TearDown() override {
    for (const char* name : KAVRO_VARS) unsetenv(name);
    interrupt::clear();
  }

  void add_accounts(std::initializer_list<const char*> names) {
    // The session cookie carries the account's name, and a token expiring in an hour keeps each
    // account usable.
    for (const char* name : names)
      accounts.add(name, std::string("ory_kratos_session=") + name, testsupport::jwt_expiring_in(3600));
  }

  // Runs `fail` as the handler and returns the accounts it ran under.
  std::vector<std::string> run(Json args, const std::function<void(Context&)>& fail) {
    // Resets the captured state so the returned names and texts cover this run only.
    attempts.clear();
    out_text.str("");
    err_text.str("");
    Out out(false, out_text, err_text);
    // Built once for every run; globals.read turns the Json arguments into the global options the
    // runner expects.
    static const CommandTree tree = build_parser(zivodozu::features::MODULES());
    status = run_with_credentials(
        Handler([&](Context& ctx, const Json&) {
          // "(none)" stands for a client that runs without a named account.
          attempts.push_back(ctx.client->account_name().value_or("(none)"));
          fail(ctx);
        }),
        args, tree.globals.read(args), out, config, accounts);
    return attempts;
  }

  std::string notices(std::initializer_list<const char*> names) {
    std::string text;
    for (const char* n : names) text += NOTICE_HEAD + n + NOTICE_TAIL;
    return text;
  }

  testsupport::TempDir dir;
  Config config{dir / "config.json"};
  Accounts accounts{dir / "accounts.json"};
  std::vector<std::string> attempts;
  std::ostringstream out_text, err_text;
  int status = -1;
};

// The message alone makes this count as insufficient credits; code 4000 does not, unless it is
// listed in the configuration.
void out_of_credits(Context&) { throw KavroAPIError("Insufficient credits", 4000); }

using Names = std::vector<std::string>;

}  // namespace

TEST_F(RunnerTest, RotatesFromTheChosenAccountAndReportsOnlyTheLastFailure) {
  add_accounts({"a", "b", "c", "d"});
  // Starts at c, goes on to d and wraps round to a and b; all four fail, so status is 1 and only
  // b's error is printed.
  EXPECT_EQ(run({{"account", "c"}}, out_of_credits), (Names{"c", "d", "a", "b"}));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err_text.str(), notices({"c", "d", "a"}) + "❌ [Kavro Error 4000] Insufficient credits\n");

  // Without --account the rotation starts at the active account; success ends it.
  accounts.use("b");
  // b fails and c succeeds: status 0 and a single notice, with no error printed.
  EXPECT_EQ(run({}, [](Context& ctx) {
              if (*ctx.client->account_name() == "b") out_of_credits(ctx);
            }),
            (Names{"b", "c"}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err_text.str(), notices({"b"}));

  // A name that is not stored starts the rotation at the first sorted name.
  EXPECT_EQ(run({{"account", "x"}}, [](Context&) {}), (Names{"a"}));
}

TEST_F(RunnerTest, FallbackSwitch) {
  add_accounts({"a", "b"});
  struct Case {
    const char* env;  // KAVRO_AUTO_FALLBACK, or null for unset
    bool no_fallback_flag;
    Names expected;
  };
  // Unset, empty, "off" and "1" leave the fallback on; the flag, or "0", "false" or "no" in any
  // case and with surrounding whitespace, turn it off.
  Case cases[] = {
      {nullptr, false, {"a", "b"}},  {"", false, {"a", "b"}},      {"off", false, {"a", "b"}},
      {"1", false, {"a", "b"}},      {nullptr, true, {"a"}},       {"0", false, {"a"}},
      {" False ", false, {"a"}},     {"NO", false, {"a"}},         {"\tfalse\n", false, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) setenv("KAVRO_AUTO_FALLBACK", c.env, 1);
    else unsetenv("KAVRO_AUTO_FALLBACK");
    // The no_fallback argument stands for the command-line flag.
    EXPECT_EQ(run({{"no_fallback", c.no_fallback_flag}}, out_of_credits), c.expected);
    EXPECT_EQ(status, 1);
  }
}

TEST_F(RunnerTest, SingleAttemptUsesTheClientsOwnChoice) {
  add_accounts({"a", "b"});
  // KAVRO_ACCOUNT names b, which only a single attempt without --account obeys.
  setenv("KAVRO_ACCOUNT", "b", 1);
  // With a rotation every attempt names its account, so KAVRO_ACCOUNT has no say.
  EXPECT_EQ(run({}, [](Context&) {}), (Names{"a"}));
  // A single attempt without --account lets the client pick KAVRO_ACCOUNT.
  EXPECT_EQ(run({{"no_fallback", true}}, out_of_credits), (Names{"b"}));
  // A single attempt prints no notice, only the error.
  EXPECT_EQ(err_text.str(), "❌ [Kavro Error 4000] Insufficient credits\n");
  unsetenv("KAVRO_ACCOUNT");

  // One stored account and --account naming another: no record, no credentials.
  accounts.remove("b");
  // With one account stored and x not among them, the handler never runs and the run fails for
  // lack of credentials.
  EXPECT_EQ(run({{"account", "x"}}, out_of_credits), Names{});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err_text.str().find("❌ [Kavro Error no-credentials] 未找到可用凭据。"), std::string::npos);
}

TEST_F(RunnerTest, WhichFailuresMoveOn) {
  add_accounts({"a", "b"});
  struct Case {
    const char* label;
    // A null here is stored as an empty array, so only the message keywords can apply.
    Json codes_setting;  // insufficient_credit_codes, or null for none
    std::function<void(Context&)> fail;
    Names expected;
    int status;
  };
  // Cases show that the listed codes must match in type (the text "4001" does not match the
  // integer 4001), a setting that is not an array is ignored, and timeouts, invalid values,
  // missing files and other failures never move on whatever their text; an interrupt stops with
  // status 130.
  std::vector<Case> cases = {
      {"keyword in the message", nullptr, [](Context&) { throw KavroAPIError("余额不足"); }, {"a", "b"}, 1},
      {"no keyword", nullptr, [](Context&) { throw KavroAPIError("server busy", 503); }, {"a"}, 1},
      {"listed integer code", Json::array({4001, "E_CREDIT"}),
       [](Context&) { throw KavroAPIError("denied", 4001); }, {"a", "b"}, 1},
      {"listed text code", Json::array({4001, "E_CREDIT"}),
       [](Context&) { throw KavroAPIError("denied", "E_CREDIT"); }, {"a", "b"}, 1},
      {"text form of a listed integer", Json::array({4001}),
       [](Context&) { throw KavroAPIError("denied", "4001"); }, {"a"}, 1},
      {"setting that is not an array", 4001, [](Context&) { throw KavroAPIError("denied", 4001); }, {"a"}, 1},
      {"timeout, whatever its text", nullptr, [](Context&) { throw KavroTimeout("insufficient credits"); }, {"a"}, 1},
      {"invalid value", nullptr, [](Context&) { throw InvalidValue("quota too small"); }, {"a"}, 1},
      {"missing file", nullptr, [](Context&) { throw MissingFile("credit.png"); }, {"a"}, 1},
      {"other failure", nullptr, [](Context&) { throw OtherFailure("insufficient"); }, {"a"}, 1},
      {"interrupt", nullptr, [](Context&) { throw Interrupted(); }, {"a"}, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config.set({{"insufficient_credit_codes", c.codes_setting.is_null() ? Json::array() : c.codes_setting}});
    EXPECT_EQ(run({}, c.fail), c.expected);
    EXPECT_EQ(status, c.status);
    // A notice appears exactly when a second account was tried.
    EXPECT_EQ(err_text.str().find(NOTICE_HEAD) != std::string::npos, c.expected.size() > 1);
  }
}

// Account a's opaque token is not a live JWT; the check the runner makes against the studio for it
// gets a 402, which moves on like a credit failure, and b then runs the handler.
TEST_F(RunnerTest, PreflightFailureMovesOnLikeAHandlerFailure) {
  testsupport::FakeStudio studio;
  studio.expect("GET", "/v2/studio/studio/whoami").reply(402, R"({"message": "balance exhausted"})");
  accounts.add("a", "ory_kratos_session=a", "expired-opaque");
  accounts.add("b", "ory_kratos_session=b", testsupport::jwt_expiring_in(3600));
  // The api_base argument points the client at the fake studio, which the handler confirms.
  EXPECT_EQ(run({{"api_base", studio.base_url()}}, [&studio](Context& ctx) {
              EXPECT_EQ(ctx.client->api_base(), studio.base_url());
            }),
            (Names{"b"}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err_text.str(), notices({"a"}));
}
