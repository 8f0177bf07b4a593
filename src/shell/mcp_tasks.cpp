/*
 * Keeps the calls run as tasks in one map keyed by task id, guarded by one mutex. create adds a
 * working entry, describe updates its status line, and finish or cancel ends it and hands back the
 * tasks/result requests parked on it; whichever of these comes second finds the entry ended and
 * changes nothing. get, result and list read entries, and these together with create first drop
 * every ended entry whose ttl has passed since it ended.
 */
#include "shell/mcp_tasks.hpp"

#include "engine/crypto.hpp"

#include <algorithm>
#include <ctime>
#include <random>
#include <utility>
#include <stdexcept>

namespace zivodozu::shell {
namespace {

// One hour in milliseconds, used when the client gives no ttl.
constexpr long long DEFAULT_TTL_MS = 60 * 60 * 1000;
// Twenty-four hours in milliseconds, the longest ttl kept.
constexpr long long MAX_TTL_MS = 24 * 60 * 60 * 1000;
constexpr int POLL_INTERVAL_MS = 3000;  // the studio is polled as often

std::string utc_now() {
  // Whole seconds in UTC, formatted like 2000-01-01T00:00:00Z; gmtime_r is the POSIX thread-safe
  // form.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

// Stored by cancel and sent to every waiting request; retryable is true because nothing was
// finished.
Json cancelled_result() {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", "已取消"}}})},
              {"structuredContent", {{"error", "已取消"}, {"kind", "interrupted"}, {"retryable", true}}},
              {"isError", true}};
}

// Any status but working counts as ended: completed, failed or cancelled.
bool TaskBoard::ended(const Entry& e) const { return e.task["status"] != "working"; }

void TaskBoard::expire() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = m_tasks.begin(); it != m_tasks.end();) {
    const Entry& e = it->second;
    // Working tasks never expire; the ttl counts from the end, so a ttl of 0 drops the task at the
    // next sweep after it ends.
    bool gone = ended(e) && now - e.ended > std::chrono::milliseconds(e.task["ttl"].get<long long>());
    it = gone ? m_tasks.erase(it) : std::next(it);
  }
}

Json TaskBoard::create(std::optional<long long> ttl_ms, std::shared_ptr<std::atomic<bool>> cancelled) {
  // No ttl gives 3600000; a ttl of -5 becomes 0; 100000000 becomes 86400000.
  long long ttl = std::clamp(ttl_ms.value_or(DEFAULT_TTL_MS), 0LL, MAX_TTL_MS);
  std::string now = utc_now();
  std::lock_guard<std::mutex> hold(m_lock);
  expire();
  // Unguessable, so one client cannot read another's work by counting.
  std::random_device random;
  std::string salt;
  for (int i = 0; i < 4; ++i) salt += std::to_string(random());
  // The counter part keeps ids unique; the 16 hex characters of a hash over random numbers keep
  // them from being guessed.
  std::string id = std::to_string(m_next++) + "-" + crypto::hex(crypto::sha256(salt)).substr(0, 16);
  Json task{{"taskId", id}, {"status", "working"}, {"ttl", ttl}, {"createdAt", now}, {"lastUpdatedAt", now},
            {"pollInterval", POLL_INTERVAL_MS}};
  // The end time and result stay default until finish or cancel fills them.
  m_tasks[id] = Entry{task, {}, nullptr, std::move(cancelled), {}};
  return task;
}

void TaskBoard::describe(const std::string& task_id, const std::string& message) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_tasks.find(task_id);
  // An ended task keeps its last status line.
  if (it == m_tasks.end() || ended(it->second)) return;
  it->second.task["statusMessage"] = message;
  it->second.task["lastUpdatedAt"] = utc_now();
}

std::vector<Json> TaskBoard::finish(const std::string& task_id, const Json& result) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_tasks.find(task_id);
  // Already cancelled or expired: the result is dropped and no one is answered.
  if (it == m_tasks.end() || ended(it->second)) return {};
  Entry& e = it->second;
  // Only an isError that is exactly true marks the task failed.
  e.task["status"] = json_text::member(result, "isError") == true ? "failed" : "completed";
  e.task["lastUpdatedAt"] = utc_now();
  e.ended = std::chrono::steady_clock::now();
  e.result = result;
  // Emptied on the way out, so each waiting request is answered once.
  return std::exchange(e.waiting, {});
}

std::optional<Json> TaskBoard::get(const std::string& task_id) {
  std::lock_guard<std::mutex> hold(m_lock);
  expire();
  auto it = m_tasks.find(task_id);
  if (it == m_tasks.end()) return std::nullopt;
  return it->second.task;
}

std::optional<Json> TaskBoard::result(const std::string& task_id, const Json& request_id) {
  std::lock_guard<std::mutex> hold(m_lock);
  expire();
  auto it = m_tasks.find(task_id);
  if (it == m_tasks.end()) throw std::out_of_range(task_id);
  if (ended(it->second)) return it->second.result;
  // Parked until finish or cancel returns it to be answered.
  it->second.waiting.push_back(request_id);
  return std::nullopt;
}

Json TaskBoard::list() {
  std::lock_guard<std::mutex> hold(m_lock);
  expire();
  Json tasks = Json::array();
  for (const auto& [id, e] : m_tasks) tasks.push_back(e.task);
  return Json{{"tasks", tasks}};
}

std::optional<Json> TaskBoard::cancel(const std::string& task_id, std::vector<Json>& waiting) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_tasks.find(task_id);
  if (it == m_tasks.end()) return std::nullopt;
  Entry& e = it->second;
  // An ended task is returned as it stands and `waiting` is left untouched.
  if (ended(e)) return e.task;
  *e.cancelled = true;
  e.task["status"] = "cancelled";
  e.task["lastUpdatedAt"] = utc_now();
  e.ended = std::chrono::steady_clock::now();
  e.result = cancelled_result();
  waiting = std::exchange(e.waiting, {});
  return e.task;
}

Json TaskBoard::related(Json result, const std::string& task_id) {
  // Takes the result by value, so the stored copy on the board stays without the task tag.
  result["_meta"]["io.modelcontextprotocol/related-task"] = Json{{"taskId", task_id}};
  return result;
}

}  // namespace zivodozu::shell
