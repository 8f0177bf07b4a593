/*
 * Runs the program as a tool server over JSON-RPC lines. serve_mcp reads each line on the calling
 * thread and hands the parsed message to Server::handle, which answers initialize, ping,
 * tools/list and the tasks/ methods at once and puts each tools/call on a queue. A fixed pool of
 * worker threads takes calls from that queue under m_lock, runs each through run_tool and sends
 * the answer either to the request itself or, for a task call, to the TaskBoard and to any
 * tasks/result requests waiting there. A running call learns of cancellation through its shared
 * atomic flag, while a queued one is simply erased. The tool's listener turns the studio's ids and
 * progress into progress notifications and task status lines.
 */
#include "shell/mcp_server.hpp"

#include "app/defaults.hpp"
#include "engine/interrupt.hpp"
#include "engine/jsonrpc.hpp"
#include "shell/mcp_call.hpp"
#include "shell/mcp_listing.hpp"
#include "shell/mcp_tasks.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace zivodozu::shell {
namespace {

using jsonrpc::Message;
using json_text::member;

// Newest first: an unknown version asked for gets the newest.
constexpr const char* PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// A tools/call between queue_call and its answer; for a task call the cancelled flag is also held
// by the TaskBoard entry, so tasks/cancel reaches the running tool through it.
struct Call {
  Json id;  // null for a call that runs as a task
  const tools::Tool* tool;
  Json arguments;
  Json progress_token;
  // Empty for a plain request; notifications/cancelled acts only on calls where it is empty.
  std::string task_id;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// Progress only ever grows, as the protocol wants it; a poll that finds
// the percent unchanged still moves it by a hair, so that a host which
// restarts its time-out on progress keeps waiting on a queued task.
class ProgressCounter {
 public:
  // With m_last at 40, next(50) gives 50, a second next(50) gives 50.01, and next(30) then gives
  // 50.02.
  double next(double percent) {
    m_last = percent > m_last ? percent : m_last + 0.01;
    return m_last;
  }

 private:
  // Starts below zero so that the first report, even 0, is passed on unchanged.
  double m_last = -1;
};

// The ids as one line: "project_id p, operator_id o", "asset_id a", or
// the tasks of a batch one after the other.
std::string ids_text(const Json& ids) {
  // A batch joins each task's own line with "; ", so a batch nested inside a batch is flattened
  // the same way.
  if (member(ids, "tasks").is_array()) {
    std::string text;
    for (const Json& one : ids["tasks"]) text += (text.empty() ? "" : "; ") + ids_text(one);
    return text;
  }
  std::string text;
  // The keys appear in this fixed order; any key that is_empty judges empty is skipped, so ids
  // with none of them give an empty string.
  for (const char* key : {"project_id", "operator_id", "asset_id", "task_id"})
    if (!json_text::is_empty(member(ids, key)))
      text += std::string(text.empty() ? "" : ", ") + key + " " + json_text::human(member(ids, key));
  return text;
}

// How a cut call goes on without paying again, where a tool can.
std::string resume_text(const Json& ids) {
  // An asset_id takes precedence over operator ids; a batch counts as operator work.
  if (!json_text::is_empty(member(ids, "asset_id")))
    return "（中断后用 img 的 asset 继续 / resume with img asset + wait）";
  bool operators = !json_text::is_empty(member(ids, "operator_id")) || member(ids, "tasks").is_array();
  return operators ? "（中断后用 task_wait 继续 / resume with task_wait）" : "";
}

// A missing progress shows as 0 and a missing left_time as -1.
std::string poll_text(const Json& record) {
  return json_text::human(member(record, "status")) + " ⏳ 进度 " +
         json_text::human(member(record, "progress").is_null() ? Json(0) : member(record, "progress")) +
         "% (预估剩余 " + json_text::human(member(record, "left_time").is_null() ? Json(-1) : member(record, "left_time")) +
         "s)";
}

// Shared by the reading thread (handle, too_long) and the workers (work, run); m_lock guards
// m_queue, m_running and m_input_ended.
class Server {
 public:
  Server(Listing listing, std::ostream& out, std::ostream& log)
      : m_listing(std::move(listing)), m_writer(out), m_log(log) {
    // Workers start here, which is why m_workers is declared last.
    for (int i = 0; i < CALL_WORKERS; ++i) m_workers.emplace_back([this] { work(); });
  }

  // The end of input still gets the answers to the calls sent before it
  // (a script may pipe its requests in); a signal ends the calls instead.
  ~Server() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // Set under the lock so that a worker waiting on m_wake sees it in its predicate.
      m_input_ended = true;
    }
    m_wake.notify_all();
    // Workers return only once the queue is empty, so this join waits for every call queued before
    // input ended, unless an interrupt clears the queue.
    for (auto& w : m_workers) w.join();
  }

  void handle(const Message& m) {
    // A line that did not parse gets the error the parser built for it.
    if (m.kind == Message::Kind::Invalid) return send(m.error);
    if (m.kind == Message::Kind::Notification) return notified(m);
    // Notifications are never answered.
    if (m.kind != Message::Kind::Request) return;  // answers to requests we never send
    if (m.method == "initialize") return send(jsonrpc::result(m.id, initialize(m.params)));
    if (m.method == "ping") return send(jsonrpc::result(m.id, Json::object()));
    if (m.method == "tools/list") return send(jsonrpc::result(m.id, m_listing.list));
    if (m.method == "tools/call") return queue_call(m);
    // Every method starting with tasks/ goes to task_request, which answers unknown ones itself.
    if (m.method.rfind("tasks/", 0) == 0) return task_request(m);
    send(jsonrpc::error(m.id, jsonrpc::METHOD_NOT_FOUND, "Method not found: " + m.method));
  }

  void too_long() {
    // The id is null because the request could not be read.
    send(jsonrpc::error(nullptr, jsonrpc::PARSE_ERROR,
                        "Parse error: line longer than " + std::to_string(jsonrpc::MAX_LINE_BYTES) + " bytes"));
  }

 private:
  void send(const Json& message) { m_writer.send(message); }

  Json initialize(const Json& params) const {
    const Json& asked = member(params, "protocolVersion");
    // A string naming a listed version is echoed back; anything else, including a missing or
    // non-string version, gets the first, newest entry.
    bool known = asked.is_string() &&
                 std::find(std::begin(PROTOCOL_VERSIONS), std::end(PROTOCOL_VERSIONS), asked.get<std::string>()) !=
                     std::end(PROTOCOL_VERSIONS);
    // Advertises tasks/list, tasks/cancel and task-augmented tools/call, matching what
    // task_request and queue_call handle.
    Json tasks{{"list", Json::object()}, {"cancel", Json::object()},
               {"requests", {{"tools", {{"call", Json::object()}}}}}};
    return Json{{"protocolVersion", known ? asked.get<std::string>() : std::string(PROTOCOL_VERSIONS[0])},
                {"capabilities", {{"tools", {{"listChanged", false}}}, {"tasks", tasks}}},
                {"serverInfo", {{"name", PROGRAM}, {"title", "Kavro AI 3D"}, {"version", VERSION}}},
                {"instructions", m_listing.instructions}};
  }

  void notified(const Message& m) {
    if (m.method != "notifications/cancelled") return;
    const Json& id = member(m.params, "requestId");
    if (id.is_null()) return;
    // Running calls get their flag set and keep running until the tool unwinds; queued ones are
    // dropped and never answered. Task calls carry a null id and an id, so neither branch touches
    // them.
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& call : m_running)
      if (call->task_id.empty() && call->id == id) *call->cancelled = true;
    std::erase_if(m_queue, [&](const Call& c) { return c.task_id.empty() && c.id == id; });
  }

  void queue_call(const Message& m) {
    const Json& name = member(m.params, "name");
    const tools::Tool* tool = m_listing.find(name);
    // An unknown tool is refused before anything is queued.
    if (!tool) return send(jsonrpc::error(m.id, jsonrpc::INVALID_PARAMS, "Unknown tool: " + json_text::human(name)));
    Call call{m.id, tool, member(m.params, "arguments"), member(member(m.params, "_meta"), "progressToken"), ""};
    const Json& task = member(m.params, "task");
    // A task call is answered at once with the new task; the call then runs with a null id, so its
    // result goes to the board and not to this request.
    if (task.is_object()) {
      // A ttl that is not a number means the board's default; create clamps the rest.
      const Json& ttl = member(task, "ttl");
      Json created = m_tasks.create(ttl.is_number() ? std::optional<long long>(ttl.get<long long>()) : std::nullopt,
                                    call.cancelled);
      call.task_id = created["taskId"].get<std::string>();
      call.id = nullptr;
      // Sent before the call is queued, so no worker can produce the task's result before the
      // client has its id.
      send(jsonrpc::result(m.id, Json{{"task", created}}));
    }
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_queue.push_back(std::move(call));
    }
    // One worker per queued call.
    m_wake.notify_one();
  }

  void task_request(const Message& m) {
    const Json& task_id = member(m.params, "taskId");
    // tasks/list is the only tasks method that needs no taskId.
    if (m.method == "tasks/list") return send(jsonrpc::result(m.id, m_tasks.list()));
    if (!task_id.is_string()) return send(jsonrpc::error(m.id, jsonrpc::INVALID_PARAMS, "taskId is required"));
    std::string id = task_id.get<std::string>();
    auto unknown = [&] { send(jsonrpc::error(m.id, jsonrpc::INVALID_PARAMS, "Unknown task: " + id)); };
    if (m.method == "tasks/get") {
      auto task = m_tasks.get(id);
      return task ? send(jsonrpc::result(m.id, *task)) : unknown();
    }
    if (m.method == "tasks/result") {
      std::optional<Json> result;
      try {
        // Throws for an unknown or expired id; nullopt means the request is now parked on the task
        // and will be answered by finish or cancel.
        result = m_tasks.result(id, m.id);
      } catch (const std::out_of_range&) {
        return unknown();
      }
      if (result) send(jsonrpc::result(m.id, TaskBoard::related(*result, id)));
      return;
    }
    if (m.method == "tasks/cancel") {
      std::vector<Json> waiting;
      auto task = m_tasks.cancel(id, waiting);
      if (!task) return unknown();
      {
        std::lock_guard<std::mutex> hold(m_lock);
        // A call still queued is removed so it never runs; one already running sees its flag, and
        // its later result is dropped because finish finds the task ended.
        std::erase_if(m_queue, [&](const Call& c) { return c.task_id == id; });
      }
      // Parked tasks/result requests get the cancelled result before the cancel request itself is
      // answered.
      for (const auto& request : waiting) send(jsonrpc::result(request, TaskBoard::related(cancelled_result(), id)));
      return send(jsonrpc::result(m.id, *task));
    }
    send(jsonrpc::error(m.id, jsonrpc::METHOD_NOT_FOUND, "Method not found: " + m.method));
  }

  // The studio's ids go out the moment they are known, and each poll after
  // that, so a host that gives up on the call still holds what it paid for.
  Out::TaskListener task_sender(const Call& call) {
    // With neither a progress token nor a task there is no one to tell, so no listener is given.
    if (call.progress_token.is_null() && call.task_id.empty()) return {};
    // Held by shared_ptr so the listener's copies share one counter and one set of ids across all
    // events of this call.
    auto counter = std::make_shared<ProgressCounter>();
    auto ids = std::make_shared<Json>();
    return [this, counter, ids, token = call.progress_token, task_id = call.task_id](std::string_view event,
                                                                                    const Json& data) {
      std::string message;
      double percent = 0;
      if (event == "submitted") {
        *ids = data;
        message = "已提交任务 / task submitted: " + ids_text(data) + resume_text(data);
      } else {
        const Json& p = member(data, "progress");
        percent = p.is_number() ? p.get<double>() : 0;
        message = poll_text(data) + " · " + ids_text(*ids);
      }
      // The task's status line is updated even when no progress token was sent.
      if (!task_id.empty()) m_tasks.describe(task_id, message);
      if (token.is_null()) return;
      Json params{{"progressToken", token}, {"progress", counter->next(percent)}, {"total", 100}, {"message", message}};
      params["_meta"] = Json{{"zivodozu/task", *ids}};
      send(jsonrpc::notification("notifications/progress", std::move(params)));
    };
  }

  void work() {
    // Called first on each worker thread, so that signals are left to the other threads.
    interrupt::leave_signals_to_other_threads();
    std::unique_lock<std::mutex> hold(m_lock);
    while (true) {
      // Wakes on a queued call, end of input or a pending interrupt.
      m_wake.wait(hold, [this] { return m_input_ended || !m_queue.empty() || interrupt::pending(); });
      // An interrupt drops every queued call, so the worker exits instead of running more.
      if (interrupt::pending()) m_queue.clear();
      if (m_queue.empty()) {
        // On end of input the worker exits only once the queue is empty; piped requests still run.
        if (m_input_ended || interrupt::pending()) return;
        continue;
      }
      // Shared so that notified can still reach the call through m_running while the lock is
      // released during run.
      auto call = std::make_shared<Call>(std::move(m_queue.front()));
      m_queue.pop_front();
      m_running.push_back(call);
      // Other workers and the reading thread proceed while this call runs.
      hold.unlock();
      run(*call);
      hold.lock();
      m_running.remove(call);
    }
  }

  void run(const Call& call) {
    std::optional<Json> result;
    try {
      result = run_tool(m_listing.tree, {*call.tool, call.arguments, *call.cancelled, task_sender(call)}, m_log);
    } catch (const std::exception& e) {
      // A plain request gets a JSON-RPC error; a task instead records an isError result, which
      // finish marks as failed.
      if (call.task_id.empty()) return send(jsonrpc::error(call.id, jsonrpc::INTERNAL_ERROR, e.what()));
      result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", e.what()}}})}, {"isError", true}};
    }
    if (!call.task_id.empty()) {
      // A cancelled task already holds its answer.
      if (!result) return;
      // finish returns no requests when the task was already cancelled or expired, so a late
      // result reaches no one.
      for (const auto& request : m_tasks.finish(call.task_id, *result))
        send(jsonrpc::result(request, TaskBoard::related(*result, call.task_id)));
      return;
    }
    // A cancelled request gets no answer: the client has stopped waiting.
    if (result) send(jsonrpc::result(call.id, std::move(*result)));
  }

  Listing m_listing;
  jsonrpc::Writer m_writer;
  std::ostream& m_log;
  TaskBoard m_tasks;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Call> m_queue;
  // Pointers, so that work can remove exactly its own call after run.
  std::list<std::shared_ptr<Call>> m_running;
  bool m_input_ended = false;
  std::vector<std::thread> m_workers;  // last: start once everything they use exists
};

}  // namespace

Json tool_list(Modules modules, const ToolNotes& notes, const ServeOptions& options) {
  // Builds the same Listing the server would, so an unknown tool name raises InvalidValue here
  // too.
  return Listing(modules, notes, options.tools).list;
}

int serve_mcp(Modules modules, const ToolNotes& notes, int in_fd, std::ostream& out, std::ostream& log,
              const ServeOptions& options) {
  // The Listing is built before any input is read; on leaving this function the destructor waits
  // for the workers.
  Server server(Listing(modules, notes, options.tools), out, log);
  jsonrpc::LineReader reader(in_fd);
  std::string line;
  while (true) {
    auto status = reader.next(line);
    // Both end reading; after an interrupt the workers clear the queue, after end of input they
    // finish it.
    if (status == jsonrpc::LineReader::Status::End || status == jsonrpc::LineReader::Status::Interrupted) break;
    if (status == jsonrpc::LineReader::Status::TooLong) {
      // An overlong line is answered with a parse error and reading goes on.
      server.too_long();
      continue;
    }
    // Blank lines and whitespace-only lines are skipped without an answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    server.handle(jsonrpc::parse(line));
  }
  return 0;
}

}  // namespace zivodozu::shell
