/*
 * Serves the account page's operations over the shared account store: listing stored accounts,
 * looking up each account's live credit and membership figures through the studio client, and
 * adding, activating, removing and refreshing accounts. Each read goes through read_stored, which
 * reloads the file under the lock and drops cache entries whose name and cookie pair the file no
 * longer holds. Live lookups are cached per name and cookie for CREDIT_CACHE_SECONDS, measured by
 * the injected clock. The lock is held only around store and cache access, never across studio
 * exchanges, so each_live_status can run several lookups side by side.
 */
#include "server/account_service.hpp"

#include "app/account_name.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "studio/auth.hpp"
#include "studio/client.hpp"
#include "studio/errors.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

namespace zivodozu::server {
namespace {

using json_text::member;

// Counted in characters, not bytes: first_chars cuts only where a UTF-8 character starts.
constexpr size_t ERROR_TEXT_CHARS = 200;

// Byte offsets where each UTF-8 character starts, so cuts never split one.
std::vector<size_t> char_starts(const std::string& s) {
  // A byte starts a character unless its top two bits are 10 (a continuation byte); for "aé",
  // bytes 61 C3 A9, the starts are {0, 1}.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// A string of at most `count` characters comes back whole; otherwise it is cut before
// starts[count]. With "aé b", starts are {0, 1, 3, 4}, so count 2 cuts at byte 3 and gives "aé".
std::string first_chars(const std::string& s, size_t count) {
  auto starts = char_starts(s);
  return starts.size() <= count ? s : s.substr(0, starts[count]);
}

// Every member is present as null, so a line has the same keys whether the lookup worked, failed,
// or the studio left a field out.
Json status_record() {
  Json record = Json::object();
  for (const char* key : {"total_credit", "expiring_credit", "expiring_date", "member_type", "member_valid_until",
                          "token_expires_at", "error"})
    record[key] = nullptr;
  return record;
}

// The cookie a record holds, as the cache tells records apart.
std::string cookie_text(const Json& record) {
  // A non-string cookie is dumped as JSON text so it still gives a distinct cache key.
  const Json& cookie = member(record, "cookie");
  return cookie.is_string() ? cookie.get<std::string>() : cookie.dump();
}

// Only a string token counts; nullopt reaches _iso as an empty token and gives null.
std::optional<std::string> stored_token(const Json& record) {
  const Json& token = member(record, "token");
  return token.is_string() ? std::optional(token.get<std::string>()) : std::nullopt;
}

// A missing or non-object member reads as a shared empty object, so the profile's wallet and
// member fields can be read without checking their type first.
const Json& object_member(const Json& object, const std::string& name) {
  static const Json EMPTY = Json::object();
  const Json& value = member(object, name);
  return value.is_object() ? value : EMPTY;
}

}  // namespace

// Up to 14 characters become "***", so at least three stay hidden when the longer form shows 12.
// For a 20-character cookie, characters 0 to 7 and 16 to 19 are kept, counted in characters so no
// UTF-8 sequence is split.
Json _mask(const Json& cookie) {
  if (!cookie.is_string() || cookie.get_ref<const std::string&>().empty()) return nullptr;
  const auto& s = cookie.get_ref<const std::string&>();
  auto starts = char_starts(s);
  if (starts.size() <= 14) return "***";
  return s.substr(0, starts[8]) + "\u2026" + s.substr(starts[starts.size() - 4]);
}

// A missing, non-numeric or zero exp gives null. The fraction is dropped, so exp 90.7 becomes 90
// seconds after the epoch, and non-finite or huge values are refused before the time_t cast. The
// text is local time with no zone suffix.
Json _iso(const std::optional<std::string>& token) {
  Json claims = auth::decode_jwt_payload(token.value_or(""));
  const Json& exp = member(claims, "exp");
  if (!exp.is_number() || exp.get<double>() == 0) return nullptr;
  double seconds = std::trunc(exp.get<double>());
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return nullptr;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char buffer[64];
  // The formatted time is 19 characters and fits the buffer; a conversion failure or a zero
  // strftime result gives null.
  if (!localtime_r(&t, &local) || std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    return nullptr;
  return std::string(buffer);
}

// {name, the status record's members, session_refused}.
Json AccountService::live_line(const std::string& name, const LiveStatus& status) {
  Json line = {{"name", name}};
  for (auto it = status.record.begin(); it != status.record.end(); ++it) line[it.key()] = it.value();
  line["session_refused"] = status.session_refused;
  return line;
}

// Null arguments get owned defaults, so m_accounts and m_config are never null afterwards; the
// clock starts as the real steady clock.
AccountService::AccountService(Accounts* accounts, Config* config) : m_clock(std::chrono::steady_clock::now) {
  if (!accounts) m_own_accounts = std::make_unique<Accounts>();
  if (!config) m_own_config = std::make_unique<Config>();
  m_accounts = accounts ? accounts : m_own_accounts.get();
  m_config = config ? config : m_own_config.get();
}

// Only the record: session_refused is dropped here.
Json AccountService::_live_status(const std::string& name, const std::string& cookie) {
  return lookup(name, cookie).record;
}

// A fresh enough cache entry is returned under the lock. Otherwise the lock is released for the
// studio exchanges and taken again only to store the result, so two threads missing the same key
// may both look it up, and the later one's result stays. Failed lookups are cached too, so an
// error line lasts as long as a good one.
AccountService::LiveStatus AccountService::lookup(const std::string& name, const std::string& cookie) {
  {
    std::lock_guard hold(_lock);
    auto it = _cache.find({name, cookie});
    if (it != _cache.end() && m_clock() - it->second.first < std::chrono::seconds(CREDIT_CACHE_SECONDS))
      return it->second.second;
  }

  LiveStatus status{status_record()};
  Json& record = status.record;
  try {
    // The client reads the record and writes a re-minted JWT back under
    // the lock; the exchanges themselves run without it.
    ZivodOzuent client(ClientSources{.account = name, .accounts = m_accounts, .config = m_config,
                                     .accounts_lock = &_lock});
    try {
      // session_refused is set only for errors the studio marks as auth errors; the rethrow still
      // ends the lookup as a failure.
      client.ensure_credentials();
    } catch (const KavroAPIError& e) {
      // A refused exchange means the stored session is over, whatever
      // end the store still remembers for it.
      status.session_refused = e.is_auth_error();
      throw;
    }
    Json profile = client.payment_profile();
    const Json& wallet = object_member(profile, "wallet");
    const Json& member_info = object_member(profile, "member");
    Json gathered = {{"total_credit", member(wallet, "total_credit")},
                     {"expiring_credit", member(wallet, "expiring_credit")},
                     {"expiring_date", member(wallet, "expiring_date")},
                     {"member_type", member(member_info, "type")},
                     {"member_valid_until", member(member_info, "valid_until")},
                     {"token_expires_at", _iso(client.token())}};
    // Merged into the all-null record, so `error` stays null on success.
    for (auto it = gathered.begin(); it != gathered.end(); ++it) record[it.key()] = it.value();
  } catch (const std::exception& e) {
    // Reset so members filled before the failure are not shown beside the error text.
    record = status_record();
    record["error"] = first_chars(e.what(), ERROR_TEXT_CHARS);
  }

  std::lock_guard hold(_lock);
  // The age of the entry counts from when the result arrived, not from when the lookup began.
  _cache[{name, cookie}] = {m_clock(), status};
  return status;
}

void AccountService::drop_cached_locked(const std::string& name) {
  // {name, ""} sorts before every other key with that name, so the walk starts at that name's
  // first entry and erases until the name changes.
  auto it = _cache.lower_bound({name, ""});
  while (it != _cache.end() && it->first.first == name) it = _cache.erase(it);
}

// Entries of accounts that are gone, or that hold another cookie now, would
// only ever be found again by chance.
void AccountService::keep_cached_locked(const std::set<std::pair<std::string, std::string>>& stored) {
  // Entries whose name and cookie pair is not in `stored` are erased; all others are kept.
  for (auto it = _cache.begin(); it != _cache.end();) it = stored.count(it->first) ? std::next(it) : _cache.erase(it);
}

AccountService::Stored AccountService::read_stored() {
  Stored stored;
  std::lock_guard hold(_lock);
  m_accounts->load();  // the file as it is now: terminals change it too
  stored.active = m_accounts->active_name() ? Json(*m_accounts->active_name()) : Json();
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& name : m_accounts->names()) {
    // The record is copied out, so callers use it after the lock is released.
    stored.records.emplace_back(name, m_accounts->data()["accounts"][name]);
    keys.insert({name, cookie_text(stored.records.back().second)});
  }
  keep_cached_locked(keys);
  return stored;
}

Json AccountService::stored_accounts() {
  Stored stored = read_stored();
  const Json& active = stored.active;
  Json items = Json::array();
  for (const auto& [name, record] : stored.records) {
    items.push_back({{"name", name},
                     {"active", active.is_string() && active.get<std::string>() == name},
                     {"email", member(record, "email")},
                     {"user_id", member(record, "user_id")},
                     {"session_expires_at", member(record, "session_expires_at")},
                     {"cookie", _mask(member(record, "cookie"))},
                     // Known without the studio, so a refused account still shows it.
                     {"token_expires_at", _iso(stored_token(record))}});
  }
  return {{"active", active}, {"accounts", std::move(items)}};
}

Json AccountService::stored_accounts_changed(const std::string& after, std::chrono::milliseconds wait) {
  // Polls every 200 ms. The tag is the decimal text of std::hash over the listing, computed before
  // `tag` is added. It stops when the tag differs or the next sleep would pass the deadline: with
  // wait 1000 ms, reads run at about 0, 200, …, 1000 ms, and the read at 1000 is returned.
  constexpr auto LOOK_EVERY = std::chrono::milliseconds(200);
  auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    Json listing = stored_accounts();
    std::string tag = std::to_string(std::hash<std::string>{}(listing.dump()));
    if (tag != after || std::chrono::steady_clock::now() + LOOK_EVERY > until) {
      listing["tag"] = tag;
      return listing;
    }
    std::this_thread::sleep_for(LOOK_EVERY);
  }
}

// The cookie is taken from the freshly read file, so the cache key matches what the store holds
// now.
Json AccountService::live_status(const std::string& name) {
  for (const auto& [stored, record] : read_stored().records) {
    if (stored != name) continue;
    LiveStatus status = lookup(name, cookie_text(record));
    return live_line(name, status);
  }
  throw NotFound(name);
}

// The lookups run one after another on this thread; each one that is not cached costs studio round
// trips.
Json AccountService::list_accounts() {
  Stored stored = read_stored();
  const Json& active = stored.active;
  Json items = Json::array();
  for (const auto& [name, record] : stored.records) {
    Json item = {{"name", name},
                 {"active", active.is_string() && active.get<std::string>() == name},
                 {"email", member(record, "email")},
                 {"user_id", member(record, "user_id")},
                 {"session_expires_at", member(record, "session_expires_at")},
                 {"cookie", _mask(member(record, "cookie"))}};
    Json status = _live_status(name, cookie_text(record));
    for (auto it = status.begin(); it != status.end(); ++it) item[it.key()] = it.value();
    items.push_back(std::move(item));
  }
  return {{"active", active}, {"accounts", std::move(items)}};
}

// Workers claim indices from `next` and report under `reporting`, so `each` runs one call at a
// time. The calling thread is one of the workers: with 5 records and at_once 3, two helpers start.
// With at_once 0 or below, the caller works alone, and with no records no helper starts.
void AccountService::each_live_status(const std::function<bool(const Json&)>& each, int at_once) {
  auto records = read_stored().records;
  std::atomic<size_t> next{0};
  std::atomic<bool> wanted{true};
  std::mutex reporting;
  auto work = [&] {
    try {
      // `wanted` is checked before each claim, so once it is false no new lookup begins; a lookup
      // already running still finishes.
      for (size_t i = 0; wanted && (i = next++) < records.size();) {
        const auto& [name, record] = records[i];
        Json line = live_line(name, lookup(name, cookie_text(record)));
        std::lock_guard hold(reporting);
        // Checked again under the mutex, so after one `each` returns false no later line is handed
        // over.
        if (wanted && !each(line)) wanted = false;
      }
    } catch (...) {
      // Nothing may escape a worker thread; whoever listens hears no more.
      wanted = false;
    }
  };

  std::vector<std::thread> helpers;
  size_t side_by_side = std::min(records.size(), static_cast<size_t>(std::max(at_once, 1)));
  try {
    while (helpers.size() + 1 < side_by_side) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for only makes the lookups take longer.
  }
  work();
  // The workers capture locals by reference, so every helper must be joined before this frame
  // ends; helpers started before a failed thread creation are joined too.
  for (auto& helper : helpers) helper.join();
}

// The token is minted before anything is stored, so a refused cookie throws and leaves the store
// unchanged; a failed identity fetch leaves user_id and email null.
Json AccountService::add_account(const std::string& name, const std::string& cookie) {
  if (cookie.empty()) throw InvalidValue("cookie 不能为空");
  check_account_name(text::trim(name));
  std::string header = auth::normalize_cookie(cookie);
  auto [jwt, session_end] = auth::mint_token(m_config->api_base(), header, m_config->device_id());

  Json user_id, email;
  try {
    std::tie(user_id, email) = auth::fetch_identity(m_config->api_base(), header, m_config->device_id());
  } catch (const std::exception&) {
    // The identity only names the account; a stored JWT is what matters.
  }

  // A name of blanks alone could never be addressed again, so it falls
  // back like an empty one.
  std::string chosen = text::trim(name);
  // Order of choice: the trimmed given name, then email, then user_id, then "default". A
  // non-string candidate is turned into text with json_text::human.
  for (const Json& candidate : {email, user_id}) {
    if (!chosen.empty()) break;
    if (!json_text::is_empty(candidate))
      chosen = text::trim(candidate.is_string() ? candidate.get<std::string>() : json_text::human(candidate));
  }
  if (chosen.empty()) chosen = "default";

  {
    std::lock_guard hold(_lock);
    // Cached figures of that name are dropped even when the cookie is unchanged, so a re-added
    // account is looked up anew.
    m_accounts->add(chosen, header, jwt, session_end, user_id, email);
    drop_cached_locked(chosen);
  }
  return {{"name", chosen}, {"email", email}, {"user_id", user_id}, {"session_expires_at", session_end}};
}

Json AccountService::activate(const std::string& name) {
  // Whether the name exists is left to the store.
  std::lock_guard hold(_lock);
  m_accounts->use(name);
  return {{"active", name}};
}

Json AccountService::remove(const std::string& name) {
  std::lock_guard hold(_lock);
  m_accounts->remove(name);
  drop_cached_locked(name);
  // The active account as the store leaves it after the removal, or null when there is none.
  auto active = m_accounts->active_name();
  return {{"removed", name}, {"active", active ? Json(*active) : Json()}};
}

Json AccountService::refresh(const std::string& name) {
  Json cookie;
  {
    // The file is reloaded under the lock so a cookie changed by another process is the one used.
    std::lock_guard hold(_lock);
    m_accounts->load();
    auto entry = m_accounts->get(name);
    if (!entry) throw NotFound(name);
    cookie = member(entry->record, "cookie");
  }
  // A non-string or empty cookie is refused before any studio call.
  if (!cookie.is_string() || cookie.get_ref<const std::string&>().empty())
    throw InvalidValue("账号 " + name + " 没有 cookie");

  // The mint runs without the lock; the cookie is passed to update_token so the store can tell
  // whether the record still holds the cookie this JWT came from.
  auto [jwt, session_end] = auth::mint_token(m_config->api_base(), cookie.get<std::string>(), m_config->device_id());
  std::lock_guard hold(_lock);
  drop_cached_locked(name);
  if (m_accounts->update_token(name, jwt, session_end, cookie.get<std::string>()))
    return {{"name", name}, {"token_expires_at", _iso(jwt)}, {"session_expires_at", session_end}};
  // Removed meanwhile, or stored again with another cookie (and the JWT
  // minted from that one): the answer tells what the store holds now.
  auto entry = m_accounts->get(name);
  if (!entry) throw NotFound(name);
  return {{"name", name},
          {"token_expires_at", _iso(stored_token(entry->record))},
          {"session_expires_at", member(entry->record, "session_expires_at")}};
}

}  // namespace zivodozu::server
