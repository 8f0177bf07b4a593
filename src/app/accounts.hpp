// The account store: ~/.kavro/accounts.json, holding cookies and JWTs.
// Many processes change it at once, so every change is made under the
// store's lock on the file as it is at that moment, and touches only what
// it is about; the object's view is the file as last read or written.
#pragma once

#include "layers.hpp"

#include "app/store_file.hpp"
#include "engine/json_text.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zivodozu::app {

struct AccountEntry {
  std::string name;
  Json record;
};

class Accounts {
 public:
  static std::filesystem::path default_path();

  // Loads the file (without a lock: readers never wait); `notice` hears of
  // a damaged file kept aside on the first write.
  explicit Accounts(std::filesystem::path path = default_path(), Notice notice = stderr_notice);

  const std::filesystem::path& path() const { return m_file.path(); }
  // {"active": name or null, "accounts": {name: record}}
  const Json& data() const { return m_data; }

  void load();
  // Reads the file again when another writer replaced it since; true then.
  bool reload_if_changed();

  std::vector<std::string> names() const;
  // Every name once, in sorted order turned so that `start` (or the active
  // account) comes first; plain sorted order when that name is not stored.
  std::vector<std::string> rotation(const std::string& start = "") const;
  bool exists(const std::string& name) const;
  std::optional<std::string> active_name() const;
  // The named account, or the active one without a name; nothing when that
  // name is empty or not stored.
  std::optional<AccountEntry> get(const std::optional<std::string>& name = std::nullopt) const;

  // Each of these writes the file at once.
  std::string add(const std::string& name, const std::string& cookie, const Json& token = nullptr,
                  const Json& session_expires_at = nullptr, const Json& user_id = nullptr,
                  const Json& email = nullptr);
  void use(const std::string& name);     // NotFound when not stored
  void remove(const std::string& name);  // NotFound when not stored
  // Stores a JWT minted from `minted_from` only while the record still
  // holds that cookie: a mint that raced a removal or a re-add with another
  // cookie must not bring the old account back. True when stored.
  bool update_token(const std::string& name, const std::string& token, const Json& session_expires_at,
                    const std::string& minted_from);

 private:
  Json& records() { return m_data["accounts"]; }
  const Json& records() const { return m_data["accounts"]; }
  void adopt(std::optional<Json> parsed);
  // Applies `apply` to the file as it is now, under the lock; it returns
  // false when there is nothing to write.
  void change(const std::function<bool()>& apply);

  StoreFile m_file;
  Json m_data;
};

}  // namespace zivodozu::app
