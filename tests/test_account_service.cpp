/*
 * Tests AccountService against a FakeStudio double and Accounts and Config stores in a temporary
 * directory. The fixture clears the KAVRO_ environment variables, points the config's api_base at
 * the fake and swaps the service's clock for a field that advance moves, so cache ages change
 * without waiting. Each test scripts the studio's replies with expect before acting, then checks
 * the listing, the store files and the requests made.
 */
#include "server/account_service.hpp"

#include "base/failure.hpp"
#include "studio/errors.hpp"
#include "fake_studio.hpp"
#include "jwt.hpp"
#include "process.hpp"
#include "studio_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

using namespace zivodozu::server;
using testsupport::FakeStudio;
using testsupport::make_jwt;
using testsupport::ok;

namespace {

// As the tests script it, WHOAMI answers both the token mint (tokenized, expires_at) and the
// identity lookup.
const char* const WHOAMI = "/v2/studio/studio/whoami";
const char* const PAYMENT = "/v2/studio/user/profile/payment";

// A payment-profile reply with the given total credit and fixed other figures, wrapped in the ok
// envelope.
Json profile(int credits) {
  return ok({{"wallet", {{"total_credit", credits}, {"expiring_credit", 5}, {"expiring_date", "2030-01-01"}}},
             {"member", {{"type", "pro"}, {"valid_until", "2030-02-01"}}}});
}

class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so credentials or a base URL in the developer's shell cannot reach the service under
    // test.
    for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT", "KAVRO_API_BASE",
                             "KAVRO_DEVICE_ID"})
      unsetenv(name);
    config.set({{"api_base", studio.base_url()}});
    service.set_clock([this] { return now; });
  }

  // A stored account whose JWT is good for an hour, so listing it needs no mint.
  void store(const std::string& name, const std::string& cookie = "ory_kratos_session=abc") {
    accounts.add(name, cookie, testsupport::jwt_expiring_in(3600));
  }

  void advance(int seconds) { now += std::chrono::seconds(seconds); }

  testsupport::TempDir dir;
  Config config{dir / "config.json"};
  Accounts accounts{dir / "accounts.json"};
  FakeStudio studio;
  // Declared after the stores it points to, so they are built before it and destroyed after it.
  AccountService service{&accounts, &config};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

}  // namespace

TEST(AccountServiceForms, MaskShowsEightAndFourCharactersAroundAnEllipsis) {
  // 15 characters is the shortest value that keeps 8 + 4 visible around the ellipsis; 14 gets the
  // fixed *** form.
  EXPECT_EQ(_mask("ory_kratos_sess"), "ory_krat…sess");  // 15 characters
  EXPECT_EQ(_mask("ory_kratos_ses"), "***");             // 14
  // Empty and null both give JSON null, not a string.
  EXPECT_EQ(_mask(""), Json());
  EXPECT_EQ(_mask(nullptr), Json());
  // Characters, not bytes: a cut never splits one.
  EXPECT_EQ(_mask("账号一二三四五六七八九十甲乙丙"), "账号一二三四五六…十甲乙丙");
}

TEST(AccountServiceForms, IsoGivesLocalTimeOfTheJwtExpiry) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // TZ=UTC fixes the local-time rendering and the fraction of exp is dropped; a missing or zero
  // exp, no token and an unparseable token all give null.
  EXPECT_EQ(_iso(make_jwt({{"exp", 1700000000.7}})), "2023-11-14T22:13:20");
  EXPECT_EQ(_iso(make_jwt({{"sub", "u"}})), Json());
  EXPECT_EQ(_iso(make_jwt({{"exp", 0}})), Json());
  EXPECT_EQ(_iso(std::nullopt), Json());
  EXPECT_EQ(_iso("not-a-jwt"), Json());
  // Restores TZ so later tests see the original zone.
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(AccountServiceTest, ListingItemsCarryTheStoredRecordAndTheLiveStatus) {
  store("a", "ory_kratos_session=0123456789abcdef");
  studio.expect("GET", PAYMENT).reply_json(200, profile(12345));
  Json listing = service.list_accounts();
  ASSERT_EQ(listing["accounts"].size(), 1u);
  Json item = listing["accounts"][0];
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  // The key order is checked, not only which keys are present.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "active", "email", "user_id", "session_expires_at", "cookie",
                                            "total_credit", "expiring_credit", "expiring_date", "member_type",
                                            "member_valid_until", "token_expires_at", "error"}));
  EXPECT_EQ(listing["active"], "a");
  EXPECT_EQ(item["active"], true);
  EXPECT_EQ(item["cookie"], "ory_krat…cdef");
  EXPECT_EQ(item["total_credit"], 12345);
  EXPECT_EQ(item["member_type"], "pro");
  EXPECT_TRUE(item["token_expires_at"].is_string());
  EXPECT_EQ(item["error"], nullptr);
}

TEST_F(AccountServiceTest, NoAccountsListsEmptyWithoutAskingTheStudio) {
  EXPECT_EQ(service.list_accounts(), (Json{{"active", nullptr}, {"accounts", Json::array()}}));
}

TEST_F(AccountServiceTest, StatusIsFetchedOncePer30SecondsAndDroppedOnRefreshAddAndRemove) {
  store("a");
  std::string jwt = testsupport::jwt_expiring_in(3600);
  Json mint = {{"tokenized", jwt}, {"expires_at", 1900000000}, {"id", "u-1"}};

  // Cache timeline: fetched at 0; at 29 seconds the cached 1 still shows after activate; at 30 the
  // entry has expired and a new fetch returns 2.
  studio.expect("GET", PAYMENT).reply_json(200, profile(1));
  EXPECT_EQ(service.list_accounts()["accounts"][0]["total_credit"], 1);
  advance(29);
  service.activate("a");  // activation keeps the cached figures
  EXPECT_EQ(service.list_accounts()["accounts"][0]["total_credit"], 1);
  advance(1);
  studio.expect("GET", PAYMENT).reply_json(200, profile(2));
  EXPECT_EQ(service.list_accounts()["accounts"][0]["total_credit"], 2);

  // refresh re-mints through WHOAMI and drops the cached figures, so the next listing fetches 3.
  studio.expect("GET", WHOAMI).reply_json(200, mint);
  service.refresh("a");
  studio.expect("GET", PAYMENT).reply_json(200, profile(3));
  EXPECT_EQ(service.list_accounts()["accounts"][0]["total_credit"], 3);

  // add_account calls WHOAMI twice, mint then identity lookup, and the cached figures for a are
  // dropped again.
  studio.expect("GET", WHOAMI).reply_json(200, mint).times(2);
  service.add_account("a", "ory_kratos_session=new");
  studio.expect("GET", PAYMENT).reply_json(200, profile(4));
  EXPECT_EQ(service.list_accounts()["accounts"][0]["total_credit"], 4);

  // After remove, adding the same name must not bring back the old figures.
  service.remove("a");
  studio.expect("GET", WHOAMI).reply_json(200, mint).times(2);
  service.add_account("a", "ory_kratos_session=again");
  studio.expect("GET", PAYMENT).reply_json(200, profile(5));
  EXPECT_EQ(service.list_accounts()["accounts"][0]["total_credit"], 5);
  studio.verify();
}

TEST_F(AccountServiceTest, AFailedLookupIsCachedAsAnErrorAndOtherAccountsStillList) {
  // broken has no JWT, so listing it calls WHOAMI, which fails with a 500-character body.
  accounts.add("broken", "ory_kratos_session=expired");  // no JWT: the listing must mint
  store("good");
  std::string long_body(500, 'x');
  studio.expect("GET", WHOAMI).reply(400, long_body);
  studio.expect("GET", PAYMENT).reply_json(200, profile(7));
  Json listing = service.list_accounts();
  Json broken = listing["accounts"][0];
  std::string error = broken["error"].get<std::string>();
  EXPECT_EQ(error.rfind("[Kavro Error 400] ", 0), 0u) << error;
  size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes: the stored error, prefix included, is
  // cut to 200 characters.
  for (unsigned char c : error) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 200u);
  for (const char* key : {"total_credit", "member_type", "token_expires_at"}) EXPECT_EQ(broken[key], nullptr);
  EXPECT_EQ(listing["accounts"][1]["total_credit"], 7);

  // Within the cache window the stored error comes back without a new request.
  advance(10);
  EXPECT_EQ(service.list_accounts()["accounts"][0]["error"], error);  // no second studio call
  studio.verify();
}

TEST_F(AccountServiceTest, AReMintDuringTheListingIsWrittenBackToTheStore) {
  // A JWT with 30 seconds left gets re-minted during the listing.
  accounts.add("a", "ory_kratos_session=abc", testsupport::jwt_expiring_in(30));
  std::string fresh = testsupport::jwt_expiring_in(3600);
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", fresh}, {"expires_at", 1900000000}});
  studio.expect("GET", PAYMENT).reply_json(200, ok(nullptr));
  Json item = service.list_accounts()["accounts"][0];
  EXPECT_EQ(item["error"], nullptr);
  EXPECT_EQ(item["total_credit"], nullptr);  // an empty profile gives empty figures, not an error
  EXPECT_EQ(accounts.data()["accounts"]["a"]["token"], fresh);
  // A fresh Accounts on the same path proves the mint's expires_at reached the file, not only
  // memory.
  EXPECT_EQ(Accounts(accounts.path()).data()["accounts"]["a"]["session_expires_at"], 1900000000);
  // The second request, the profile fetch, carries the newly minted token.
  EXPECT_EQ(studio.requests().at(1).header("Authorization"), "Bearer " + fresh);
}

TEST_F(AccountServiceTest, AddChoosesTheNameAndStoresTheNormalisedCookie) {
  struct Case {
    std::string given;
    Json identity;
    std::string stored_as;
  };
  std::string jwt = testsupport::jwt_expiring_in(3600);
  // The name is trimmed; a blank one falls back to the identity's email, then its id, then
  // "default" when the lookup fails. The cookie " bare-value " is trimmed and prefixed with
  // ory_kratos_session=.
  const Case cases[] = {
      {"  work  ", {{"id", "u-1"}}, "work"},
      {"", {{"id", "u-2"}, {"identity", {{"traits", {{"email", "b@x.io"}}}}}}, "b@x.io"},
      {"   ", {{"id", "u-3"}}, "u-3"},
      {"", nullptr, "default"},  // identity lookup fails
  };
  for (const auto& c : cases) {
    studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}, {"expires_at", "2030-01-01T00:00:00Z"}});
    if (c.identity.is_null())
      studio.expect("GET", WHOAMI).reply(500, "down");
    else
      studio.expect("GET", WHOAMI).reply_json(200, c.identity);
    Json result = service.add_account(c.given, " bare-value ");
    EXPECT_EQ(result["name"], c.stored_as);
    EXPECT_EQ(result["session_expires_at"], "2030-01-01T00:00:00Z");
    ASSERT_TRUE(accounts.exists(c.stored_as));
    EXPECT_EQ(accounts.data()["accounts"][c.stored_as]["cookie"], "ory_kratos_session=bare-value");
    EXPECT_EQ(accounts.data()["accounts"][c.stored_as]["token"], jwt);
  }
  EXPECT_EQ(accounts.active_name(), "work");  // the first one stays active
}

TEST_F(AccountServiceTest, FailuresCarryTheirMessagesAndChangeNothing) {
  // nocookie exists with an empty cookie, so refresh fails on the value rather than on the name.
  accounts.add("nocookie", "");
  // Snapshot of the file so the last check proves no failed call wrote to it.
  std::string before = testsupport::read_text(accounts.path());
  try {
    service.add_account("x", "");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "cookie 不能为空");
  }
  try {
    service.refresh("nocookie");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "账号 nocookie 没有 cookie");
  }
  // Member-function pointers run the same unknown-name check through activate, remove and refresh.
  for (auto op : {&AccountService::activate, &AccountService::remove, &AccountService::refresh}) {
    try {
      (service.*op)("ghost");
      FAIL();
    } catch (const NotFound& e) {
      EXPECT_EQ(e.name(), "ghost");
    }
  }
  studio.expect("GET", WHOAMI).reply(404, "no");
  // A 404 from the mint surfaces as KavroAPIError and stores nothing.
  EXPECT_THROW(service.add_account("x", "c"), KavroAPIError);
  EXPECT_EQ(testsupport::read_text(accounts.path()), before);
}

TEST_F(AccountServiceTest, RemovingTheActiveAccountActivatesTheNextInOrder) {
  for (const char* name : {"a", "b", "c"}) store(name);
  // Removing the active account activates the next name in order; removing the last one leaves
  // active null.
  EXPECT_EQ(service.remove("a"), (Json{{"removed", "a"}, {"active", "b"}}));
  EXPECT_EQ(service.activate("c"), (Json{{"active", "c"}}));
  service.remove("b");
  EXPECT_EQ(service.remove("c"), (Json{{"removed", "c"}, {"active", nullptr}}));
}

// `other` stands for a terminal writing the same file while the service runs.
TEST_F(AccountServiceTest, ChangesOfAnotherProcessShowAndSurviveEveryAction) {
  store("a");
  // A second Accounts on the same file, as another process would hold it.
  Accounts other(accounts.path());
  other.add("t", "ory_kratos_session=terminal", testsupport::jwt_expiring_in(3600));
  studio.expect("GET", PAYMENT).reply_json(200, profile(1));
  studio.expect("GET", PAYMENT).reply_json(200, profile(2));
  Json listing = service.list_accounts();
  ASSERT_EQ(listing["accounts"].size(), 2u);
  EXPECT_EQ(listing["accounts"][1]["name"], "t");

  service.activate("t");
  other.remove("a");
  std::string jwt = testsupport::jwt_expiring_in(3600);
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}}).times(2);
  service.add_account("p", "ory_kratos_session=page");
  // Read from disk: the service's add kept other's removal of a and the active t set before.
  Accounts now(accounts.path());
  EXPECT_EQ(now.names(), (std::vector<std::string>{"p", "t"}));
  EXPECT_EQ(now.active_name(), "t");
  EXPECT_EQ(now.get("t")->record["cookie"], "ory_kratos_session=terminal");

  // A new cookie for t from the terminal: the figures cached for the old
  // one are not shown for it.
  other.add("t", "ory_kratos_session=terminal-2", testsupport::jwt_expiring_in(3600));
  // p was never listed, and t's figures from the first listing are not reused under its new
  // cookie, so both fetch.
  studio.expect("GET", PAYMENT).reply_json(200, profile(3));
  studio.expect("GET", PAYMENT).reply_json(200, profile(4));
  listing = service.list_accounts();
  EXPECT_EQ(listing["accounts"][0]["total_credit"], 3);
  EXPECT_EQ(listing["accounts"][1]["total_credit"], 4);
  EXPECT_EQ(service.remove("p"), (Json{{"removed", "p"}, {"active", "t"}}));
  studio.verify();
}

// The page's re-mint runs without any lock; whatever another process did
// to the account meanwhile stays done.
TEST_F(AccountServiceTest, ARefreshRacingARemovalOrAReAddStoresNothing) {
  struct Case {
    const char* label;
    std::function<void(Accounts&)> meanwhile;
  } cases[] = {
      {"removed", [](Accounts& other) { other.remove("a"); }},
      {"added again", [](Accounts& other) { other.add("a", "ory_kratos_session=new", "jwt-of-new"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store("a", "ory_kratos_session=old");
    size_t before = studio.requests().size();
    // The 0.5 s delay holds the mint reply open while the other writer acts.
    studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", testsupport::jwt_expiring_in(3600)}}).delay(0.5);
    std::optional<Json> answer;
    bool not_found = false;
    std::thread page([&] {
      try {
        answer = service.refresh("a");
      } catch (const NotFound&) {
        not_found = true;
      }
    });
    while (studio.requests().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Accounts other(accounts.path());
    c.meanwhile(other);
    page.join();
    Accounts now(accounts.path());
    // refresh throws NotFound exactly when a is gone afterwards.
    EXPECT_EQ(not_found, !now.exists("a"));
    if (now.exists("a")) {
      // After a re-add the store keeps the other writer's token, not the one just minted.
      EXPECT_EQ(now.get("a")->record["token"], "jwt-of-new");
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["token_expires_at"], nullptr);  // what the store holds: a JWT without `exp`
      // Removed so the next case starts from the same store.
      other.remove("a");
    }
  }
  studio.verify();
}
