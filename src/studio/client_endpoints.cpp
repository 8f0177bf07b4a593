// The studio endpoints that several commands share, task polling, and the
// plain fetches of signed model links.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "studio/client.hpp"
#include "studio/download.hpp"
#include "model/gltf/glb.hpp"
#include "engine/interrupt.hpp"
#include "base/text.hpp"

namespace zivodozu::studio {
namespace {

// Project ids are interpolated into the path; escaping them keeps an id
// such as "../user/profile" from reaching another endpoint. Real ids are
// made of unreserved characters and pass through unchanged; an id that is
// "." or ".." has its dots escaped, as a server would resolve them.
std::string path_segment(const std::string& text) {
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The member as the record holds it (null included), or `fallback` when absent.
Json member_or(const Json& object, const char* name, Json fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(name);
  return it == object.end() ? fallback : *it;
}

// "900" for a whole number of seconds, the float form otherwise.
std::string seconds_text(double seconds) {
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  return json_text::number(seconds);
}

}  // namespace

Json ZivodOzuent::progress(const Json& operator_ids) {
  Json ids = operator_ids.is_array() ? operator_ids : Json::array({operator_ids});
  Json data = get_data("POST", "/v2/studio/progress", Json{{"ids", ids}});
  return data.is_null() ? Json::array() : data;
}

Json ZivodOzuent::project_detail(const std::string& project_id, const std::string& locale) {
  return get_data("GET", "/v2/studio/project/detail/v3/" + path_segment(project_id), nullptr,
                  Params{{"locale", locale}});
}

Json ZivodOzuent::project_operator(const std::string& project_id) {
  Json op = json_text::member(project_detail(project_id), "operator");
  return op.is_null() ? Json::object() : op;
}

Json ZivodOzuent::part_names(const std::string& project_id) {
  Json op = json_text::member(project_detail(project_id), "operator");
  const Json& url = json_text::member(op, "model_url");
  if (!url.is_string() || url.get_ref<const std::string&>().empty()) return Json::array();
  return glb::node_names(download::to_memory(url.get<std::string>()));
}

Json ZivodOzuent::payment_profile() { return get_data("GET", "/v2/studio/user/profile/payment"); }

Json ZivodOzuent::quota() { return get_data("POST", "/v2/studio/operation/quota", Json::object()); }

Json ZivodOzuent::assets(const std::string& asset_type, const std::string& type, long long page, long long size,
                         long long offset, const std::string& locale) {
  return get_data("GET", "/v2/studio/assets/v2", nullptr,
                  Params{{"asset_type", asset_type},
                         {"type", type},
                         {"page", page},
                         {"size", size},
                         {"offset", offset},
                         {"locale", locale}});
}

Json ZivodOzuent::download_url(const std::string& operator_id, const std::string& file_name) {
  Json data = get_data("POST", "/v2/studio/operation/download_with_name",
                       Json{{"operator_id", operator_id}, {"file_name", file_name}});
  return json_text::member(data, "model_url");
}

Json ZivodOzuent::export_(const std::string& project_id, const std::string& operator_id,
                          const std::string& export_format, const std::string& name, const std::string& model_version) {
  std::string format = text::lower_ascii(export_format);
  // The studio converts to glTF for both container forms.
  if (format == "glb") format = "gltf";
  return get_data("POST", "/v2/studio/operation/export",
                  Json{{"project_id", project_id},
                       {"operator_id", operator_id},
                       {"format", format},
                       {"name", name},
                       {"model_version", model_version}});
}

Json ZivodOzuent::wait_task(const std::string& operator_id, double timeout, double poll_interval,
                            const ProgressCallback& on_progress,
                            const std::function<void(const Json& record)>& on_poll) {
  if (operator_id.empty()) throw KavroAPIError("没有可等待的 operator_id（接口未返回任务 id）", "no-operator");
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
  Json last_progress = -1;
  while (clock::now() < deadline) {
    Json records = progress(operator_id);
    // Anything but an array carries no record: the task counts as under way.
    if (records.is_array() && !records.empty()) {
      const Json& record = records.front();
      if (on_poll) on_poll(record);
      Json pct = member_or(record, "progress", 0);
      if (pct != last_progress) {
        last_progress = pct;
        if (on_progress)
          on_progress(member_or(record, "status", nullptr), pct, member_or(record, "left_time", -1), record);
      }
      Json status = member_or(record, "status", nullptr);
      if (status == "success") return record;
      if (status == "failed" || status == "banned" || status == "expired")
        throw TaskFailed("任务 " + operator_id + " 失败: " + json_text::line(record));
    }
    interrupt::sleep_for(poll_interval);
  }
  throw KavroTimeout("任务 " + operator_id + " 在 " + seconds_text(timeout) + "s 内未完成");
}

std::string ZivodOzuent::download(const std::string& url, const std::string& output_path) {
  download::to_file(url, output_path, meter_writer());
  return output_path;
}

}  // namespace zivodozu::studio
