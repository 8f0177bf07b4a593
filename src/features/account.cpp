// balance | whoami | quota: where the current account stands.
#include <ctime>

#include "studio/auth.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// A member of an answer the human lines read; `fallback` when it is
// missing. An answer of another shape cannot be shown line by line.
Json field(const Json& object, const char* container, const char* name, Json fallback) {
  // A container that is not an object cannot be read member by member; the failure names the
  // container and shows its text.
  if (!object.is_object())
    throw OtherFailure(std::string("'") + container + "' is not an object: " + json_text::line(object));
  auto it = object.find(name);
  // The fallback is used only when the member is absent; a member present with a null value is
  // returned as it is.
  return it == object.end() ? fallback : *it;
}

std::string shown(const Json& object, const char* container, const char* name, Json fallback) {
  return json_text::human(field(object, container, name, std::move(fallback)));
}

Json object_member(const Json& profile, const char* name) {
  // A profile that is not an object, or that lacks the member, yields an empty object, so every
  // field below falls back.
  if (!profile.is_object()) return Json::object();
  auto it = profile.find(name);
  return it == profile.end() ? Json::object() : *it;
}

// An answer that json_text::is_empty judges empty is treated as an empty object.
Json answer_or_empty(Json answer) { return json_text::is_empty(answer) ? Json::object() : answer; }

std::string local_time(long long epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  // A time localtime_r cannot convert is shown as the plain epoch number.
  if (!localtime_r(&t, &tm)) return std::to_string(epoch);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void balance(Context& ctx, const NoOptions&) {
  Json profile = answer_or_empty(studio(ctx).payment_profile());
  // The profile is the data, and the human lines are built in the callback passed with it.
  ctx.out.data(profile, [&] {
    Json wallet = object_member(profile, "wallet");
    Json member = object_member(profile, "member");
    ctx.out.line("剩余积分   : " + shown(wallet, "wallet", "total_credit", 0));
    ctx.out.line("即将过期   : " + shown(wallet, "wallet", "expiring_credit", 0) + " (到期 " +
                 shown(wallet, "wallet", "expiring_date", "无") + ")");
    ctx.out.line("会员等级   : " + shown(member, "member", "type", "free") + " (有效至 " +
                 shown(member, "member", "valid_until", "无") + ")");
  });
}

void whoami(Context& ctx, const NoOptions&) {
  ZivodOzuent& client = studio(ctx);
  Json source;
  // Order of precedence: the client's token source if set, else "account" when a cookie is held,
  // else null.
  if (client.token_source())
    source = *client.token_source();
  else if (client.cookie())
    source = "account";
  Json identity{
      {"user_id", nullptr},
      {"token_expires_at", nullptr},
      {"account", client.account_name() ? Json(*client.account_name()) : Json()},
      {"token_source", source},
  };

  Json claims = auth::decode_jwt_payload(client.token());
  // Only an object payload is read; a sub claim becomes user_id.
  if (claims.is_object()) {
    if (auto sub = claims.find("sub"); sub != claims.end()) identity["user_id"] = *sub;
    // An exp that is missing, not a number, or zero leaves token_expires_at null.
    if (auto exp = claims.find("exp"); exp != claims.end() && exp->is_number() && exp->get<double>() != 0) {
      // A time beyond the calendar is shown as the number it is.
      auto seconds = auth::epoch_seconds(*exp);
      // When epoch_seconds gives no value, the claim is kept as its raw number.
      identity["token_expires_at"] = seconds ? Json(local_time(*seconds)) : *exp;
    }
  }

  Json profile = answer_or_empty(client.payment_profile());
  // member and wallet are always present in the identity as objects, even when the profile lacks
  // them.
  identity["member"] = object_member(profile, "member");
  identity["wallet"] = object_member(profile, "wallet");

  ctx.out.data(identity, [&] {
    ctx.out.line("用户 ID    : " + json_text::human(identity["user_id"]));
    ctx.out.line("Token 到期 : " + json_text::human(identity["token_expires_at"]) + " (" +
                 json_text::human(identity["token_source"]) + ")");
    ctx.out.line("积分余额   : " + shown(identity["wallet"], "wallet", "total_credit", 0));
  });
}

void quota(Context& ctx, const NoOptions&) {
  Json data = answer_or_empty(studio(ctx).quota());
  ctx.out.data(data, [&] {
    // A missing quota member gives an empty object and no lines; a quota that is not an object
    // fails.
    Json groups = field(data, "data", "quota", Json::object());
    if (!groups.is_object()) throw OtherFailure("'quota' is not an object: " + json_text::line(groups));
    for (const auto& [group, allowances] : groups.items()) {
      if (!allowances.is_object())
        throw OtherFailure("'" + group + "' is not an object: " + json_text::line(allowances));
      for (const auto& [name, allowance] : allowances.items()) {
        // Each line reads "group/name: 剩余 remaining / 共 total_count", with a missing count shown
        // as 0.
        ctx.out.line(group + "/" + name + ": 剩余 " + shown(allowance, name.c_str(), "remaining", 0) + " / 共 " +
                     shown(allowance, name.c_str(), "total_count", 0));
      }
    }
  });
}

void register_account(argparse::Parser& commands) {
  command<balance>(commands.add_command("balance", "查询积分余额与会员状态"));
  command<whoami>(commands.add_command("whoami", "查询当前身份与 token 有效期"));
  command<quota>(commands.add_command("quota", "查询特权/试用免费额度"));
}

}  // namespace

// The module's only hook registers the three commands under the parser it is given.
const Module account{.register_commands = register_account};

}  // namespace zivodozu::features
