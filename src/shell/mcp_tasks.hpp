// The tasks of a tool server: a call that the client asked to run as a
// task answers at once with a task id, runs on, and is then polled
// (tasks/get), collected (tasks/result), listed and cancelled. The board
// keeps each task's state and its result until its time to live ends.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zivodozu::shell {

class TaskBoard {
 public:
  // A new working task; `cancelled` is the flag its call runs under.
  Json create(std::optional<long long> ttl_ms, std::shared_ptr<std::atomic<bool>> cancelled);
  // A line on what the task does now (the studio's ids, its progress).
  void describe(const std::string& task_id, const std::string& message);
  // The call's result: "failed" for a tool error, else "completed". Returns
  // the requests that were waiting for it, to be answered with `result`.
  std::vector<Json> finish(const std::string& task_id, const Json& result);

  // The task, or nothing for an unknown or expired id.
  std::optional<Json> get(const std::string& task_id);
  // The result when the task has ended; else the request waits for it
  // (answered through finish or cancel) and nothing is returned. An unknown
  // id raises std::out_of_range.
  std::optional<Json> result(const std::string& task_id, const Json& request_id);
  Json list();
  // Cancels a working task; its waiting requests come back in `waiting`.
  // Nothing for an unknown id; the task unchanged for one already ended.
  std::optional<Json> cancel(const std::string& task_id, std::vector<Json>& waiting);

  // A request's result as it belongs to a task.
  static Json related(Json result, const std::string& task_id);

 private:
  struct Entry {
    Json task;
    std::chrono::steady_clock::time_point ended;
    Json result;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::vector<Json> waiting;
  };
  void expire();
  bool ended(const Entry& e) const;

  std::mutex m_lock;
  std::map<std::string, Entry> m_tasks;
  unsigned long long m_next = 1;
};

// What a result of a cancelled task holds.
Json cancelled_result();

}  // namespace zivodozu::shell
