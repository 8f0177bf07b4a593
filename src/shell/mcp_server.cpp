#include "shell/mcp_server.hpp"

#include "app/defaults.hpp"
#include "engine/interrupt.hpp"
#include "engine/jsonrpc.hpp"
#include "shell/mcp_call.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>

namespace zivodozu::shell {
namespace {

using jsonrpc::Message;

// Newest first: an unknown version asked for gets the newest.
constexpr const char* PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

struct Call {
  Json id;
  const tools::Tool* tool;
  Json arguments;
  Json progress_token;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

class Server {
 public:
  Server(std::ostream& out, std::ostream& log)
      : m_tree(build_parser()),
        m_tools(tools::from_tree(*m_tree.parser, {m_tree.no_tool_commands, {"json", "completion"}})),
        m_writer(out),
        m_log(log),
        m_worker([this] { work(); }) {}

  // The end of input still gets the answers to the calls sent before it
  // (a script may pipe its requests in); a signal ends the calls instead.
  ~Server() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_input_ended = true;
    }
    m_wake.notify_all();
    m_worker.join();
  }

  void handle(const Message& m) {
    if (m.kind == Message::Kind::Invalid) return send(m.error);
    if (m.kind == Message::Kind::Notification) return notified(m);
    if (m.kind != Message::Kind::Request) return;  // answers to requests we never send
    if (m.method == "initialize") return send(jsonrpc::result(m.id, initialize(m.params)));
    if (m.method == "ping") return send(jsonrpc::result(m.id, Json::object()));
    if (m.method == "tools/list") return send(jsonrpc::result(m.id, list_tools()));
    if (m.method == "tools/call") return queue_call(m);
    send(jsonrpc::error(m.id, jsonrpc::METHOD_NOT_FOUND, "Method not found: " + m.method));
  }

 private:
  void send(const Json& message) { m_writer.send(message); }

  static Json initialize(const Json& params) {
    const Json& asked = json_text::member(params, "protocolVersion");
    bool known = asked.is_string() &&
                 std::find(std::begin(PROTOCOL_VERSIONS), std::end(PROTOCOL_VERSIONS), asked.get<std::string>()) !=
                     std::end(PROTOCOL_VERSIONS);
    return Json{{"protocolVersion", known ? asked.get<std::string>() : std::string(PROTOCOL_VERSIONS[0])},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", PROGRAM}, {"version", VERSION}}}};
  }

  Json list_tools() const {
    Json list = Json::array();
    for (const auto& t : m_tools)
      list.push_back(Json{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
    return Json{{"tools", list}};
  }

  void notified(const Message& m) {
    if (m.method != "notifications/cancelled") return;
    const Json& id = json_text::member(m.params, "requestId");
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_running && m_running->id == id) *m_running->cancelled = true;
    std::erase_if(m_queue, [&](const Call& c) { return c.id == id; });
  }

  void queue_call(const Message& m) {
    const Json& name = json_text::member(m.params, "name");
    auto tool = std::find_if(m_tools.begin(), m_tools.end(), [&](const tools::Tool& t) { return name == t.name; });
    if (tool == m_tools.end())
      return send(jsonrpc::error(m.id, jsonrpc::INVALID_PARAMS, "Unknown tool: " + json_text::human(name)));
    Call call{m.id, &*tool, json_text::member(m.params, "arguments"),
              json_text::member(json_text::member(m.params, "_meta"), "progressToken")};
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_queue.push_back(std::move(call));
    }
    m_wake.notify_one();
  }

  // Progress only ever grows, as the protocol wants it.
  Out::ProgressListener progress_sender(const Call& call) {
    if (call.progress_token.is_null()) return {};
    auto last = std::make_shared<double>(-1);
    return [this, token = call.progress_token, last](const Json& percent, std::string_view text) {
      if (!percent.is_number() || percent.get<double>() <= *last) return;
      *last = percent.get<double>();
      send(jsonrpc::notification("notifications/progress", {{"progressToken", token},
                                                            {"progress", percent},
                                                            {"total", 100},
                                                            {"message", std::string(text)}}));
    };
  }

  void work() {
    interrupt::leave_signals_to_other_threads();
    std::unique_lock<std::mutex> hold(m_lock);
    while (true) {
      m_wake.wait(hold, [this] { return m_input_ended || !m_queue.empty(); });
      if (interrupt::pending()) m_queue.clear();
      if (m_queue.empty()) return;
      auto call = std::make_shared<Call>(std::move(m_queue.front()));
      m_queue.pop_front();
      m_running = call;
      hold.unlock();
      run(*call);
      hold.lock();
      m_running.reset();
    }
  }

  void run(const Call& call) {
    std::optional<Json> result;
    try {
      result = run_tool(m_tree, {*call.tool, call.arguments, *call.cancelled, progress_sender(call)}, m_log);
    } catch (const std::exception& e) {
      return send(jsonrpc::error(call.id, jsonrpc::INTERNAL_ERROR, e.what()));
    }
    // A cancelled request gets no answer: the client has stopped waiting.
    if (result) send(jsonrpc::result(call.id, std::move(*result)));
  }

  CommandTree m_tree;
  std::vector<tools::Tool> m_tools;
  jsonrpc::Writer m_writer;
  std::ostream& m_log;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Call> m_queue;
  std::shared_ptr<Call> m_running;
  bool m_input_ended = false;
  std::thread m_worker;  // last: starts once everything it uses exists
};

}  // namespace

int serve_mcp(std::istream& in, std::ostream& out, std::ostream& log) {
  Server server(out, log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    server.handle(jsonrpc::parse(line));
  }
  return 0;
}

}  // namespace zivodozu::shell
