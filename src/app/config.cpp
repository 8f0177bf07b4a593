#include "app/config.hpp"

#include "app/defaults.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/fsutil.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace zivodozu::app {

std::filesystem::path Config::default_path() { return fsutil::home_dir() / ".kavro" / "config.json"; }

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  if (!text::is_utf8(value)) throw InvalidValue(std::string("环境变量 ") + name + " 的值不是有效的 UTF-8 文本");
  return std::string(value);
}

Config::Config(std::filesystem::path path, Notice notice) : m_file(std::move(path), std::move(notice)) {
  load();
  warn_if_writable_by_others();
}

void Config::load() { adopt(m_file.read()); }

void Config::adopt(std::optional<Json> parsed) {
  m_data = Json::object();
  if (!parsed) return;
  // JSON that is no object counts as empty settings, and is kept like a
  // file that does not parse.
  if (parsed->is_object())
    m_data = std::move(*parsed);
  else
    m_file.mark_damaged();
}

void Config::warn_if_writable_by_others() const {
  std::string paths;
  for (const auto& p : {path().parent_path(), path()}) {
    auto mode = p.empty() ? std::nullopt : fsutil::permissions(p);
    if (mode && (*mode & 022)) paths += (paths.empty() ? "" : " ") + p.string();
  }
  if (!paths.empty())
    m_file.notice()("⚠️ 其他用户可以修改 " + paths + "，可借此改写 API 地址并截获凭据；建议执行: chmod go-w " + paths);
}

std::string Config::effective(const char* env, const char* key, const char* fallback) const {
  if (auto v = env_text(env)) return *v;
  if (auto it = m_data.find(key); it != m_data.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  return fallback;
}

std::string Config::api_base() const { return effective("KAVRO_API_BASE", "api_base", DEFAULT_API_BASE); }

std::string Config::device_id() const { return effective("KAVRO_DEVICE_ID", "device_id", DEFAULT_DEVICE_ID); }

void Config::set(const std::vector<std::pair<std::string, Json>>& pairs) {
  // Whoever may change this file may redirect the credentials: never
  // group- or world-writable, whatever the umask or the old file said.
  fsutil::FileMode mode = fsutil::FileMode::clearing(022);
  m_file.update(
      [&](std::optional<Json> current) -> std::optional<std::string> {
        adopt(std::move(current));
        for (const auto& [key, value] : pairs)
          if (!value.is_null()) m_data[key] = value;
        return json_text::document(m_data);
      },
      mode);
}

}  // namespace zivodozu::app
