// serve: the local account web service and its page.
#include "base/failure.hpp"
#include "engine/interrupt.hpp"
#include "features/modules.hpp"
#include "server/http_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <thread>
#include <tuple>

extern char** environ;

namespace zivodozu::features {
namespace {

const char* const LOOPBACK_HOSTS[] = {"::1", "localhost", "127.0.0.1"};

void add_arguments(argparse::Parser& p) {
  p.add_option({"--host"}).default_value("127.0.0.1").help("监听地址（默认 127.0.0.1）");
  p.add_option({"--port"})
      .type(argparse::Type::Int)
      .range(argparse::from_to(0, 65535))
      .default_value(8765).help("监听端口（默认 8765，0 表示自动分配）");
  p.add_flag({"--open"}).help("启动后自动打开浏览器");
  p.add_flag({"--quiet"}).help("不打印请求日志");
}

constexpr int OPENER_WAIT_STEPS = 40;  // of 50 ms: openers that cannot show a page say so at once

// Starts `program url`; false when it cannot start, or ends with a failure
// within a short wait. Openers report their failure quickly where no browser
// can be started (no display, none installed); one that is still running
// after the wait has handed the page over and is left to end by itself.
// Its output goes nowhere: ours carries the URL and the log, and an
// opener that finds no browser explains why in a dozen lines of its own,
// where one line of ours says what to do.
bool start_detached(const char* program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // The opener gets the default SIGPIPE back, which serve itself ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  for (int step = 0; step < OPENER_WAIT_STEPS; ++step) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

// Lines for whoever reads standard output. A reader that takes the URL
// and leaves (a script that starts the service) ends what it would have
// read, not the service: once standard output is gone, nothing more is
// written to it.
void say(Out& out, std::initializer_list<std::string> lines) {
  try {
    for (const auto& line : lines)
      if (!out.failed()) out.line(line);
  } catch (const OtherFailure&) {
    if (!out.failed()) throw;
  }
}

void open_browser(Out& out, const std::string& url) {
  if (start_detached("xdg-open", url) || start_detached("open", url)) return;
  say(out, {"    （无法自动打开浏览器，请手动访问上面的地址）"});
}

void run(Context& ctx) {
  std::string host = arg_string(ctx.args, "host", "127.0.0.1");
  auto port = arg_value(ctx.args, "port").get<long long>();

  // Writing to a pipe whose reader has gone must fail, not end the
  // process: the server then drops its log, and say() its lines.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<server::Server> server;
  std::string url;
  try {
    std::tie(server, url) = server::serve(host, static_cast<unsigned short>(port));
  } catch (const server::AddressInUse& e) {
    throw OtherFailure(std::string(e.what()) + "（端口已被占用：换一个 --port，或用 --port 0 自动分配空闲端口）");
  }
  if (arg_flag(ctx.args, "quiet")) server->set_log(nullptr);

  say(ctx.out, {"🖥  账号管理服务已启动: " + url, "    账号文件: " + ctx.accounts.path().string()});
  if (std::find(std::begin(LOOPBACK_HOSTS), std::end(LOOPBACK_HOSTS), host) == std::end(LOOPBACK_HOSTS))
    say(ctx.out, {"    ⚠️  正在监听 " + host + "，局域网内任何人都能访问并操作该账号，请谨慎使用"});
  say(ctx.out, {"    按 Ctrl+C 停止"});
  if (arg_flag(ctx.args, "open")) open_browser(ctx.out, url);

  server->serve_forever(/*until_interrupt=*/true);
  // Ctrl+C is how this command ends normally, not a failure to report.
  interrupt::clear();
  server.reset();
  say(ctx.out, {"", "已停止"});
}

}  // namespace

const Module serve{.name = "serve",
                   .help = "启动本地账号管理服务（网页里粘贴/更新 cookie、看有效期与积分）",
                   .add_arguments = add_arguments,
                   .run = run,
                   .no_credentials = true,
                   .no_tool = true};

}  // namespace zivodozu::features
