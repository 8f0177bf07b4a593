#include "app/accounts.hpp"

#include "base/failure.hpp"
#include "engine/fsutil.hpp"

#include <algorithm>
#include <ctime>

namespace zivodozu::app {
namespace {

constexpr mode_t SECRET_FILE_MODE = 0600;

Json empty_store() { return Json{{"active", nullptr}, {"accounts", Json::object()}}; }

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::filesystem::path Accounts::default_path() { return fsutil::home_dir() / ".kavro" / "accounts.json"; }

Accounts::Accounts(std::filesystem::path path, Notice notice)
    : m_file(std::move(path), std::move(notice)), m_data(empty_store()) {
  load();
}

void Accounts::load() { adopt(m_file.read()); }

bool Accounts::reload_if_changed() {
  if (!m_file.changed_since_read()) return false;
  load();
  return true;
}

void Accounts::adopt(std::optional<Json> parsed) {
  m_data = empty_store();
  if (!parsed) return;
  // A top level or an `accounts` of another shape counts as no accounts,
  // but the file is kept aside like one that does not parse: it may still
  // hold every cookie the user had.
  auto accounts = parsed->is_object() ? parsed->find("accounts") : parsed->end();
  if (!parsed->is_object() || (accounts != parsed->end() && !accounts->is_object())) {
    m_file.mark_damaged();
    return;
  }
  if (auto it = parsed->find("active"); it != parsed->end()) m_data["active"] = *it;
  if (accounts != parsed->end()) m_data["accounts"] = *accounts;
}

void Accounts::change(const std::function<bool()>& apply) {
  // Created with owner-only permissions before any secret is written.
  m_file.update(
      [&](std::optional<Json> current) -> std::optional<std::string> {
        adopt(std::move(current));
        if (!apply()) return std::nullopt;
        return json_text::document(m_data);
      },
      SECRET_FILE_MODE);
}

std::vector<std::string> Accounts::names() const {
  std::vector<std::string> out;
  for (auto it = records().begin(); it != records().end(); ++it) out.push_back(it.key());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Accounts::rotation(const std::string& start) const {
  auto all = names();
  std::string first = start;
  if (first.empty()) first = active_name().value_or("");
  auto it = std::find(all.begin(), all.end(), first);
  if (it != all.end()) std::rotate(all.begin(), it, all.end());
  return all;
}

bool Accounts::exists(const std::string& name) const { return records().contains(name); }

std::optional<std::string> Accounts::active_name() const {
  const Json& active = m_data["active"];
  if (active.is_string()) return active.get<std::string>();
  return std::nullopt;
}

std::optional<AccountEntry> Accounts::get(const std::optional<std::string>& name) const {
  std::string key = name ? *name : active_name().value_or("");
  if (key.empty() || !exists(key)) return std::nullopt;
  return AccountEntry{key, records()[key]};
}

std::string Accounts::add(const std::string& name, const std::string& cookie, const Json& token,
                          const Json& session_expires_at, const Json& user_id, const Json& email) {
  change([&] {
    Json record = exists(name) ? records()[name] : Json::object();
    if (!record.is_object()) record = Json::object();
    Json added_at = record.contains("added_at") ? record["added_at"] : Json();
    record["cookie"] = cookie;
    record["token"] = token;
    record["session_expires_at"] = session_expires_at;
    record["user_id"] = user_id;
    record["email"] = email;
    record["added_at"] = json_text::is_empty(added_at) ? Json(now_seconds()) : added_at;
    record["updated_at"] = now_seconds();
    records()[name] = std::move(record);
    if (json_text::is_empty(m_data["active"])) m_data["active"] = name;
    return true;
  });
  return name;
}

void Accounts::use(const std::string& name) {
  change([&] {
    if (!exists(name)) throw NotFound(name);
    m_data["active"] = name;
    return true;
  });
}

void Accounts::remove(const std::string& name) {
  change([&] {
    if (!exists(name)) throw NotFound(name);
    records().erase(name);
    if (m_data["active"] == name) {
      auto rest = names();
      m_data["active"] = rest.empty() ? Json() : Json(rest.front());
    }
    return true;
  });
}

bool Accounts::update_token(const std::string& name, const std::string& token, const Json& session_expires_at,
                            const std::string& minted_from) {
  bool stored = false;
  change([&] {
    if (!exists(name) || json_text::member(records()[name], "cookie") != Json(minted_from)) return false;
    Json& record = records()[name];
    record["token"] = token;
    record["updated_at"] = now_seconds();
    if (!json_text::is_empty(session_expires_at)) record["session_expires_at"] = session_expires_at;
    return stored = true;
  });
  return stored;
}

}  // namespace zivodozu::app
