#include "shell/runner.hpp"

#include "shell/cli.hpp"
#include "studio/client.hpp"
#include "studio/errors.hpp"
#include "base/text.hpp"
#include "engine/interrupt.hpp"
#include "app/account_name.hpp"

#include <cstdlib>
#include <optional>

namespace zivodozu::shell {
namespace {

bool fallback_enabled(const GlobalOptions& globals) {
  if (globals.no_fallback) return false;
  const char* env = std::getenv("KAVRO_AUTO_FALLBACK");
  if (!env) return true;
  std::string value = text::lower_ascii(text::trim(env));
  return value != "0" && value != "false" && value != "no";
}

// The account the global options name; empty for none.
std::string named_account(const GlobalOptions& globals) { return globals.account.value_or(""); }

std::vector<std::optional<std::string>> account_order(const GlobalOptions& globals, const Accounts& accounts,
                                                      bool fallback) {
  std::string start = named_account(globals);
  std::vector<std::optional<std::string>> order;
  if (fallback && accounts.names().size() > 1) {
    for (auto& name : accounts.rotation(start)) order.emplace_back(name);
  } else {
    order.emplace_back(start.empty() ? std::nullopt : std::optional<std::string>(start));
  }
  return order;
}

// Codes a studio uses for "out of credits" besides the wording we recognise;
// anything but an array is ignored rather than guessed at.
Json extra_codes(const Config& config) {
  const Json& codes = json_text::member(config.data(), "insufficient_credit_codes");
  return codes.is_array() ? codes : Json::array();
}

// An override given empty counts as not given.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A mistyped --account would otherwise spend another account's credits
// without a word: the rotation still runs, but says where it starts.
void warn_unknown_account(const GlobalOptions& globals, const Accounts& accounts,
                          const std::vector<std::optional<std::string>>& order, Out& out) {
  std::string wanted = named_account(globals);
  if (wanted.empty() || order.size() < 2 || accounts.exists(wanted)) return;
  out.notice("⚠️ 账号 " + wanted + " 不存在，改用账号 " + order.front().value_or("") + " 尝试");
}

// Without a stored record the client has no credentials at all; the fixed
// message then asks for a cookie, while the cause is the name.
void name_unknown_account(Failure& error, const GlobalOptions& globals, const Accounts& accounts) {
  const auto* api = dynamic_cast<const KavroAPIError*>(&error);
  if (!api || api->code() != "no-credentials") return;
  std::string wanted = named_account(globals);
  if (wanted.empty()) wanted = env_text("KAVRO_ACCOUNT").value_or("");
  if (wanted.empty() || accounts.exists(wanted) || accounts.names().empty()) return;
  error.set_hint("没有名为 " + wanted + " 的账号；" + unknown_account_hint(accounts.names(), wanted, "--account", false));
}

}  // namespace

// Every attempt is reported here, once: the dispatcher does not report
// again what comes back from this function.
int run_with_credentials(const Handler& handler, const Json& args, const GlobalOptions& globals, Out& out,
                         Config& config, Accounts& accounts) {
  std::vector<std::optional<std::string>> order;
  Json codes;
  if (int status = run_reported(out, [&] {
        order = account_order(globals, accounts, fallback_enabled(globals));
        codes = extra_codes(config);
        warn_unknown_account(globals, accounts, order, out);
      }))
    return status;
  for (size_t i = 0; i < order.size(); ++i) {
    const bool last = i + 1 == order.size();
    bool move_on = false;
    int status = run_reported(out, [&] {
      try {
        ZivodOzuent client(ClientSources{
            .token = given(globals.token),
            .device_id = given(globals.device_id),
            .api_base = given(globals.api_base),
            .account = order[i],
            .accounts = &accounts,
            .config = &config,
        });
        client.set_output(out);
        Context ctx{&client, config, accounts, out};
        client.ensure_credentials();
        handler(ctx, args);
      } catch (Failure& error) {
        if (last || !is_insufficient_credits(error, codes)) {
          name_unknown_account(error, globals, accounts);
          throw;
        }
        // A Ctrl+C that lands while the attempt fails still ends the run.
        interrupt::check();
        out.notice("⚠️ 账号 " + order[i].value_or("") + " 额度不足，切换到下一个账号重试…");
        move_on = true;
      }
    });
    if (!move_on || status != 0) return status;
  }
  return 1;  // unreachable: the last attempt never moves on
}

}  // namespace zivodozu::shell
