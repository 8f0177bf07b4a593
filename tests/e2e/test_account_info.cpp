// balance, whoami, quota, assets, project and rename against the fake studio.
#include <gtest/gtest.h>

#include "e2e.hpp"
#include "studio_fixture.hpp"
#include "fake_studio.hpp"
#include "jwt.hpp"

using e2e::parse_json;
using e2e::Sandbox;
using Json = nlohmann::ordered_json;
using testsupport::FakeStudio;

using testsupport::ok;

namespace {

// Profile endpoint that the balance, whoami and refusal tests read. Each test registers it with a
// call count that matches the runs that reach it.
const std::string PAYMENT = "/v2/studio/user/profile/payment";

// A run with a JWT from the environment that is good for an hour.
testsupport::RunOptions env_token(const FakeStudio& studio,
                                  const std::string& jwt = testsupport::jwt_expiring_in(3600)) {
  // The API base sends every request to the fake studio. TZ is pinned to UTC so the expiry time
  // that whoami prints from the token's exp claim comes out the same on any host.
  return {.env = {{"KAVRO_API_BASE", studio.base_url()}, {"KAVRO_TOKEN", jwt}, {"TZ", "UTC"}}};
}

}  // namespace

// Each case runs twice, first for the human lines and then with --json, so the reply is registered
// for two calls. The cases separate a missing key from one present as null. A missing number
// prints 0 and a missing date or member type gets its placeholder or free, while an explicit null
// prints None. In the third case expiring_date is null and prints None, but valid_until is absent
// and gets the placeholder.
TEST(AccountInfo, BalanceLinesAndDefaults) {
  struct Case {
    const char* label;
    Json data;
    const char* lines;
  };
  const Case cases[] = {
      {"full profile",
       {{"wallet", {{"total_credit", 1200}, {"expiring_credit", 12.5}, {"expiring_date", "2026-12-31"}}},
        {"member", {{"type", "pro"}, {"valid_until", "2027-01-01"}}}},
       "剩余积分   : 1200\n即将过期   : 12.5 (到期 2026-12-31)\n会员等级   : pro (有效至 2027-01-01)\n"},
      {"no wallet, no member",
       {{"other", 1}},
       "剩余积分   : 0\n即将过期   : 0 (到期 无)\n会员等级   : free (有效至 无)\n"},
      {"present but null",
       {{"wallet", {{"total_credit", 3}, {"expiring_date", nullptr}}}, {"member", {{"type", nullptr}}}},
       "剩余积分   : 3\n即将过期   : 0 (到期 None)\n会员等级   : None (有效至 无)\n"},
      {"empty answer", nullptr, "剩余积分   : 0\n即将过期   : 0 (到期 无)\n会员等级   : free (有效至 无)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new sandbox and studio for each case keep one case's registered replies and stored files
    // out of the next.
    Sandbox box;
    FakeStudio studio;
    studio.expect("GET", PAYMENT).reply_json(200, ok(c.data)).times(2);
    auto human = box.run({"balance"}, env_token(studio));
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.lines);
    auto json = box.run({"balance", "--json"}, env_token(studio));
    EXPECT_EQ(json.status, 0) << json.err;
    // JSON mode prints the reply's data unchanged, except that a null data field comes out as an
    // empty object, as the last case checks.
    EXPECT_EQ(parse_json(json.out), c.data.is_null() ? Json::object() : c.data);
  }
}

// A wallet that is present but null breaks the human formatter, which exits 1 with the
// runtime-error prefix. JSON mode only echoes the data and succeeds, and the second run also shows
// that --json is accepted before the command.
TEST(AccountInfo, BalanceWithAnUnexpectedShapeFailsOnlyInHumanMode) {
  Sandbox box;
  FakeStudio studio;
  Json data = {{"wallet", nullptr}};
  studio.expect("GET", PAYMENT).reply_json(200, ok(data)).times(2);
  auto human = box.run({"balance"}, env_token(studio));
  EXPECT_EQ(human.status, 1);
  // rfind from position 0 can only match at the start, so this is a starts-with check.
  EXPECT_EQ(human.err.rfind("❌ 运行错误: ", 0), 0u) << human.err;
  auto json = box.run({"--json", "balance"}, env_token(studio));
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(parse_json(json.out), data);
}

TEST(AccountInfo, WhoamiFromAnEnvironmentToken) {
  Sandbox box;
  FakeStudio studio;
  std::string jwt = testsupport::make_jwt({{"sub", "user-42"}, {"exp", 4102444800}});  // 2100-01-01 00:00:00 UTC
  std::string no_exp = testsupport::make_jwt({{"sub", "user-43"}});
  Json profile = {{"wallet", {{"total_credit", 88}}}, {"member", {{"type", "pro"}}}};
  // One registration serves all three runs. The expiry line is the exp claim formatted as a UTC
  // time and tagged with where the token came from.
  studio.expect("GET", PAYMENT).reply_json(200, ok(profile)).times(3);

  auto human = box.run({"whoami"}, env_token(studio, jwt));
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "用户 ID    : user-42\nToken 到期 : 2100-01-01 00:00:00 (env)\n积分余额   : 88\n");

  auto json = box.run({"whoami", "--json"}, env_token(studio, jwt));
  EXPECT_EQ(json.status, 0) << json.err;
  // Comparing raw text pins the key order, the two-space indent and the trailing newline. account
  // is null because the token came from the environment, not from a stored account.
  EXPECT_EQ(json.out, R"({
  "user_id": "user-42",
  "token_expires_at": "2100-01-01 00:00:00",
  "account": null,
  "token_source": "env",
  "member": {
    "type": "pro"
  },
  "wallet": {
    "total_credit": 88
  }
}
)");

  auto without_exp = box.run({"whoami"}, env_token(studio, no_exp));
  EXPECT_EQ(without_exp.status, 0) << without_exp.err;
  // A token without exp prints None where the expiry time would be.
  EXPECT_EQ(without_exp.out, "用户 ID    : user-43\nToken 到期 : None (env)\n积分余额   : 88\n");
}

TEST(AccountInfo, WhoamiOnAStoredAccountWithOnlyACookie) {
  Sandbox box;
  testsupport::write_text(box.kavro("accounts.json"),
                          R"({"active": "me", "accounts": {"me": {"cookie": "ory_kratos_session=abc"}}})");
  FakeStudio studio;
  std::string jwt = testsupport::jwt_expiring_in(3600);
  studio.expect("GET", "/v2/studio/studio/whoami").reply_json(200, {{"tokenized", jwt}});
  studio.expect("GET", PAYMENT).reply_json(200, ok(nullptr));
  // With no token in the environment, the active account's cookie is exchanged at the whoami
  // endpoint for the JWT under tokenized, and only then is the profile fetched. The expected user
  // id is the subject carried by the token that jwt_expiring_in builds.
  auto r = box.run({"--json", "whoami"}, {.env = {{"KAVRO_API_BASE", studio.base_url()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  Json identity = parse_json(r.out);
  EXPECT_EQ(identity["account"], "me");
  EXPECT_EQ(identity["token_source"], "account");
  EXPECT_EQ(identity["user_id"], "user-1");
  // The profile reply's data is null, so member and wallet come out as empty objects.
  EXPECT_EQ(identity["member"], Json::object());
  EXPECT_EQ(identity["wallet"], Json::object());
}

TEST(AccountInfo, QuotaLines) {
  Sandbox box;
  FakeStudio studio;
  Json data = {{"quota",
                {{"image", {{"trial", {{"remaining", 2}, {"total_count", 5}}}, {"free", Json::object()}}},
                 {"model", {{"pro", {{"remaining", nullptr}, {"total_count", 1}}}}}}}};
  // The four runs take these replies in registration order: full data, an empty object, then a
  // malformed group for both the human and the JSON run. Each tier prints as group/tier with
  // remaining and total. An empty tier object prints 0 for both, and a null remaining prints None.
  studio.expect("POST", "/v2/studio/operation/quota").reply_json(200, ok(data));
  studio.expect("POST", "/v2/studio/operation/quota").reply_json(200, ok(Json::object()));
  studio.expect("POST", "/v2/studio/operation/quota").reply_json(200, ok({{"quota", {{"image", 3}}}})).times(2);

  auto r = box.run({"quota"}, env_token(studio));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "image/trial: 剩余 2 / 共 5\nimage/free: 剩余 0 / 共 0\nmodel/pro: 剩余 None / 共 1\n");
  // The quota request is a POST whose body is an empty JSON object.
  EXPECT_EQ(studio.requests()[0].body, "{}");

  auto empty = box.run({"quota"}, env_token(studio));
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  // The group here is the number 3 instead of an object of tiers. The human formatter therefore
  // fails with a runtime error, while the JSON run below passes the data through.
  auto bad_group = box.run({"quota"}, env_token(studio));
  EXPECT_EQ(bad_group.status, 1);
  EXPECT_EQ(bad_group.err.rfind("❌ 运行错误: ", 0), 0u) << bad_group.err;
  auto json = box.run({"quota", "--json"}, env_token(studio));
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(parse_json(json.out), (Json{{"quota", {{"image", 3}}}}));
}

TEST(AccountInfo, AssetsListsEntriesWithTheirFallbacks) {
  Sandbox box;
  FakeStudio studio;
  Json data = {{"projects",
                {{{"id", "p1"}, {"category", "model"}, {"project_name", "Barrel"}},
                 {{"id", ""}, {"project_id", "p2"}, {"type", "image"}, {"biz_info", {{"short_description", "a cat"}}}},
                 Json::object()}}};
  // The default listing asks for mine, model, page 1 and size 20. Each row falls back field by
  // field: an empty id gives way to project_id, category to type, and project_name to
  // biz_info.short_description. An empty object prints blank fields.
  studio.expect("GET", "/v2/studio/assets/v2?asset_type=mine&type=model&page=1&size=20&offset=0&locale=zh-CN")
      .reply_json(200, ok(data));
  studio.expect("GET", "/v2/studio/assets/v2?asset_type=all&type=image&page=2&size=5&offset=0&locale=zh-CN")
      .reply_json(200, ok({{"total", 57}, {"projects", nullptr}}));

  auto r = box.run({"assets"}, env_token(studio));
  EXPECT_EQ(r.status, 0) << r.err;
  // Without a total key, the header's count is the number of entries, 3 here.
  EXPECT_EQ(r.out,
            "共 3 个资产（当前显示 3 个）\n"
            "  p1  [model]  Barrel\n"
            "  p2  [image]  a cat\n"
            "    []  \n");

  auto paged =
      box.run({"assets", "--type", "image", "--asset-type", "all", "--page", "2", "--size", "5"}, env_token(studio));
  EXPECT_EQ(paged.status, 0) << paged.err;
  // Total 57 with null projects gives a header of 57 and 0 shown, and no rows.
  EXPECT_EQ(paged.out, "共 57 个资产（当前显示 0 个）\n");

  // A non-numeric page is a usage error with exit 2, and no reply is registered for it.
  auto bad = box.run({"assets", "--page", "two"}, env_token(studio));
  EXPECT_EQ(bad.status, 2);
}

TEST(AccountInfo, ProjectDetailLines) {
  Sandbox box;
  FakeStudio studio;
  Json full = {{"id", "p1"},
               {"project_name", "Knight"},
               {"model_url", "https://cdn/p1.glb"},
               {"operator",
                {{"operator_id", "o9"},
                 {"status", "success"},
                 {"model_version", "v3.1-20240720"},
                 {"model_url", "https://cdn/op.glb"},
                 {"retarget", {{{"name", "idle"}, {"status", "success"}}, {{"name", "run"}, {"status", "running"}}}}}}};
  studio.expect("GET", "/v2/studio/project/detail/v3/p1?locale=zh-CN").reply_json(200, ok(full)).times(2);
  studio.expect("GET", "/v2/studio/project/detail/v3/p2").reply_json(200, ok({{"id", "p2"}, {"project_name", "Bare"}}));

  auto r = box.run({"project", "p1"}, env_token(studio));
  EXPECT_EQ(r.status, 0) << r.err;
  // The top-level model_url wins over the operator's, so p1.glb is shown and not op.glb. The
  // retarget line gives the entry count and each name with its status.
  EXPECT_EQ(r.out,
            "项目名   : Knight\n"
            "项目 ID  : p1\n"
            "operator : o9 (success)\n"
            "模型版本 : v3.1-20240720\n"
            "模型地址 : https://cdn/p1.glb\n"
            "重定向动作 (2): idle(success), run(running)\n");
  auto json = box.run({"--json", "project", "p1"}, env_token(studio));
  EXPECT_EQ(parse_json(json.out), full);

  auto bare = box.run({"project", "p2"}, env_token(studio));
  EXPECT_EQ(bare.status, 0) << bare.err;
  // With no operator, its id and status, the version and the URL all print None, and the retarget
  // line is left out.
  EXPECT_EQ(bare.out, "项目名   : Bare\n项目 ID  : p2\noperator : None (None)\n模型版本 : None\n模型地址 : None\n");
}

TEST(AccountInfo, RenameSendsExactlyTheTwoMembers) {
  Sandbox box;
  FakeStudio studio;
  studio.expect("POST", "/v2/studio/operation/update_name").reply_json(200, ok({{"whatever", true}})).times(2);

  auto r = box.run({"rename", "-p", "p1", "--name", "新名字"}, env_token(studio));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ 已重命名为: 新名字\n");
  EXPECT_EQ(studio.requests()[0].body, R"({"project_id": "p1", "name": "\u65b0\u540d\u5b57"})");

  auto json = box.run({"rename", "--project", "p1", "--name", "x", "--json"}, env_token(studio));
  EXPECT_EQ(json.status, 0) << json.err;
  // JSON mode prints the payload that was sent, not the studio's reply.
  EXPECT_EQ(json.out, "{\n  \"project_id\": \"p1\",\n  \"name\": \"x\"\n}\n");

  auto missing = box.run({"rename", "-p", "p1"}, env_token(studio));
  // A missing --name is a usage error that sends nothing, so the request count stays at the two
  // earlier renames.
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(studio.requests().size(), 2u);
}

TEST(AccountInfo, StudioRefusalIsReported) {
  Sandbox box;
  FakeStudio studio;
  // An HTTP 200 reply whose envelope has a non-zero code still counts as a failure. The run exits
  // 1, puts the code and message in an error object on stdout, and writes the same text with the
  // cross mark on stderr.
  studio.expect("GET", PAYMENT).reply_json(200, {{"code", 1001}, {"message", "account frozen"}});
  auto r = box.run({"--json", "balance"}, env_token(studio));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parse_json(r.out), (Json{{"error", "[Kavro Error 1001] account frozen"}}));
  EXPECT_EQ(r.err, "❌ [Kavro Error 1001] account frozen\n");
}
