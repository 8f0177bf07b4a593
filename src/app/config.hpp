// The settings store: ~/.kavro/config.json. Changed like the account
// store: under its lock, on the file as it is at that moment.
#pragma once

#include "layers.hpp"

#include "app/store_file.hpp"
#include "engine/json_text.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zivodozu::app {

// A non-empty environment variable. Its value is sent or stored, so text
// that is not valid UTF-8 raises InvalidValue naming the variable.
std::optional<std::string> env_text(const char* name);

class Config {
 public:
  static std::filesystem::path default_path();

  // Loads the file; a settings file or directory that others may write is
  // reported in one line through `notice`.
  explicit Config(std::filesystem::path path = default_path(), Notice notice = stderr_notice);

  const std::filesystem::path& path() const { return m_file.path(); }
  // The whole settings object as last read or written; unknown members
  // survive every write.
  const Json& data() const { return m_data; }

  void load();

  // KAVRO_API_BASE / KAVRO_DEVICE_ID, the file, the built-in default.
  std::string api_base() const;
  std::string device_id() const;

  // Stores every pair whose value is not null (an empty string counts), in
  // order, into the file as it is now; writes it also when nothing was
  // stored.
  void set(const std::vector<std::pair<std::string, Json>>& pairs);

 private:
  std::string effective(const char* env, const char* key, const char* fallback) const;

  void adopt(std::optional<Json> parsed);
  void warn_if_writable_by_others() const;

  StoreFile m_file;
  Json m_data = Json::object();
};

}  // namespace zivodozu::app
