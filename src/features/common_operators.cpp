// Helpers of the post-processing and task commands: empty answers, the
// model version a request must carry, and saving a signed link.
#include "engine/fsutil_paths.hpp"
#include "features/common.hpp"

namespace zivodozu::features {

// Turns an answer that json_text::is_empty counts as empty into {}, so callers can look up members
// without checking for null.
Json object_or_empty(const Json& value) { return json_text::is_empty(value) ? Json::object() : value; }

std::optional<std::string> filled_text(const Json& object, const char* name) {
  const Json& value = json_text::member(object, name);
  if (json_text::is_empty(value)) return std::nullopt;
  // Non-string values come back as their human text rather than as JSON.
  return value.is_string() ? value.get<std::string>() : json_text::human(value);
}

bool is_link(const Json& url) { return url.is_string() && !url.get_ref<const std::string&>().empty(); }

std::string required_version(ZivodOzuent& client, const std::string& project_id,
                             const std::optional<std::string>& override_name) {
  std::optional<std::string> version = project_version(client, project_id, override_name);
  // An empty resolved version counts as missing, so the command stops here instead of sending an
  // empty model_version.
  if (!version || version->empty())
    throw InvalidValue("无法读取项目 " + project_id + " 的 model_version，请用 -m 显式指定");
  return *version;
}

std::string save_link(Context& ctx, const Json& url, const std::string& path) {
  studio(ctx).download(url.get<std::string>(), path);
  return fsutil::absolute_path(path);
}

Json save_if_linked(Context& ctx, const Json& url, const std::optional<std::string>& output) {
  // Returns null without downloading when no output is given or url is not a non-empty string.
  if (!output || !is_link(url)) return nullptr;
  return save_link(ctx, url, *output);
}

}  // namespace zivodozu::features
