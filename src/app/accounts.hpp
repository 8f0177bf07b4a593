// The account store: ~/.kavro/accounts.json, holding cookies and JWTs.
#pragma once

#include "layers.hpp"

#include "app/store_file.hpp"
#include "engine/json_text.hpp"

#include <filesystem>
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

  // Loads the file; `notice` hears of a damaged file kept aside on the
  // first write.
  explicit Accounts(std::filesystem::path path = default_path(), Notice notice = stderr_notice);

  const std::filesystem::path& path() const { return m_file.path(); }
  // {"active": name or null, "accounts": {name: record}}
  const Json& data() const { return m_data; }

  void load();
  void save() const;

  std::vector<std::string> names() const;
  // Every name once, in sorted order turned so that `start` (or the active
  // account) comes first; plain sorted order when that name is not stored.
  std::vector<std::string> rotation(const std::string& start = "") const;
  bool exists(const std::string& name) const;
  std::optional<std::string> active_name() const;
  // The named account, or the active one without a name; nothing when that
  // name is empty or not stored.
  std::optional<AccountEntry> get(const std::optional<std::string>& name = std::nullopt) const;

  std::string add(const std::string& name, const std::string& cookie, const Json& token = nullptr,
                  const Json& session_expires_at = nullptr, const Json& user_id = nullptr,
                  const Json& email = nullptr);
  void use(const std::string& name);     // NotFound when not stored
  void remove(const std::string& name);  // NotFound when not stored
  void update_token(const std::string& name, const std::string& token, const Json& session_expires_at = nullptr);

 private:
  Json& records() { return m_data["accounts"]; }
  const Json& records() const { return m_data["accounts"]; }

  StoreFile m_file;
  Json m_data;
};

}  // namespace zivodozu::app
