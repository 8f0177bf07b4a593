// AccountService: what the account web page does with the stored accounts.
// One service is shared by every request thread of a server; its lock
// guards the account store object and the live-status cache, and is never
// held while talking to the studio. The file is shared with other
// processes too, so the service keeps no copy of its own: each request
// works on the file as it is now, and each change goes through the store.
#pragma once

#include "layers.hpp"

#include "app/accounts.hpp"
#include "app/config.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zivodozu::server {

inline constexpr int CREDIT_CACHE_SECONDS = 30;

// The page's masked form of a cookie: null, "***", or the first 8 and the
// last 4 characters around "…".
Json _mask(const Json& cookie);

// The expiry of a JWT as local time "%Y-%m-%dT%H:%M:%S"; null without one.
Json _iso(const std::optional<std::string>& token);

class AccountService {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Stores left null are read from their default files and owned here.
  explicit AccountService(Accounts* accounts = nullptr, Config* config = nullptr);

  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  Accounts& accounts() { return *m_accounts; }
  Config& config() { return *m_config; }

  // {active, accounts: [item with the live status]}; studio failures land
  // in each item's `error`.
  Json list_accounts();
  // {active, accounts: [item without the live status, plus token_expires_at
  // of the stored JWT]}: what the store holds, at once, with no studio call.
  Json stored_accounts();
  // stored_accounts() plus its `tag`, once the listing's tag is no longer
  // `after` or `wait` has passed: a page that asks again at once sees a
  // change made elsewhere (a terminal) within a moment, with one request
  // per change instead of one every few seconds.
  Json stored_accounts_changed(const std::string& after, std::chrono::milliseconds wait);
  // One account's line as each_live_status gives it; NotFound when not stored.
  Json live_status(const std::string& name);
  // Looks every stored account up, `at_once` side by side, and hands each
  // result to `each` as its lookup ends, one call at a time: {name, the
  // status record's members, session_refused (the studio refused to
  // exchange the cookie)}. `each` returning false stops further lookups.
  void each_live_status(const std::function<bool(const Json&)>& each, int at_once);
  // {name, email, user_id, session_expires_at}; InvalidValue or the mint's errors.
  Json add_account(const std::string& name, const std::string& cookie);
  Json activate(const std::string& name);  // NotFound when not stored
  Json remove(const std::string& name);    // NotFound when not stored
  // {name, token_expires_at, session_expires_at}; NotFound, InvalidValue, mint errors.
  Json refresh(const std::string& name);

  // The cache's notion of now; tests move it instead of waiting.
  void set_clock(Clock clock) { m_clock = std::move(clock); }

 private:
  struct LiveStatus {
    Json record;
    bool session_refused = false;
  };
  struct Stored {
    Json active;
    std::vector<std::pair<std::string, Json>> records;  // by name, sorted
  };
  // The file as it is now; cache entries of what it no longer holds go.
  Stored read_stored();
  Json _live_status(const std::string& name, const std::string& cookie);
  static Json live_line(const std::string& name, const LiveStatus& status);
  LiveStatus lookup(const std::string& name, const std::string& cookie);
  // Every cached status of that account, whatever cookie it was read with.
  void drop_cached_locked(const std::string& name);
  void keep_cached_locked(const std::set<std::pair<std::string, std::string>>& stored);

  std::unique_ptr<Accounts> m_own_accounts;
  std::unique_ptr<Config> m_own_config;
  Accounts* m_accounts;
  Config* m_config;
  Clock m_clock;

  std::mutex _lock;  // not re-entrant: no operation calls another while holding it
  // By account name and cookie: a cookie changed by another process makes
  // the cached figures stale at once.
  std::map<std::pair<std::string, std::string>, std::pair<std::chrono::steady_clock::time_point, LiveStatus>> _cache;
};

}  // namespace zivodozu::server
