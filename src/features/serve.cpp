// serve: the local account web service and its page.
#include "base/failure.hpp"
#include "engine/interrupt.hpp"
#include "engine/subprocess.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"
#include "server/http_server.hpp"

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <tuple>

namespace zivodozu::features {
namespace {

const char* const LOOPBACK_HOSTS[] = {"::1", "localhost", "127.0.0.1"};

struct Options {
  std::string host = "127.0.0.1";
  long long port = 8765;  // 0: any free port
  bool open = false;
  bool quiet = false;
};

void declare(Binder<Options>& b) {
  b.option({"--host"}, &Options::host).help("监听地址（默认 127.0.0.1）");
  b.option({"--port"}, &Options::port).range(argparse::from_to(0, 65535)).help("监听端口（默认 8765，0 表示自动分配）");
  b.option({"--open"}, &Options::open).help("启动后自动打开浏览器");
  b.option({"--quiet"}, &Options::quiet).help("不打印请求日志");
}

// Openers that cannot show a page (no display, no browser installed) say
// so at once; one still running after this has handed the page over.
constexpr double OPENER_WAIT_SECONDS = 2;

// Starts `program url`; false when it cannot start or fails at once. Its
// output goes nowhere: ours carries the URL and the log, and an opener that
// finds no browser explains why in a dozen lines of its own, where one line
// of ours says what to do.
bool start_detached(const char* program, const std::string& url) {
  return subprocess::start_detached({program, url}, OPENER_WAIT_SECONDS);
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

void run(Context& ctx, const Options& o) {
  const std::string& host = o.host;

  // Writing to a pipe whose reader has gone must fail, not end the
  // process: the server then drops its log, and say() its lines.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<server::Server> server;
  std::string url;
  try {
    std::tie(server, url) = server::serve(host, static_cast<unsigned short>(o.port));
  } catch (const server::AddressInUse& e) {
    throw OtherFailure(std::string(e.what()) + "（端口已被占用：换一个 --port，或用 --port 0 自动分配空闲端口）");
  }
  if (o.quiet) server->set_log(nullptr);

  say(ctx.out, {"🖥  账号管理服务已启动: " + url, "    账号文件: " + ctx.accounts.path().string()});
  if (std::find(std::begin(LOOPBACK_HOSTS), std::end(LOOPBACK_HOSTS), host) == std::end(LOOPBACK_HOSTS))
    say(ctx.out, {"    ⚠️  正在监听 " + host + "，局域网内任何人都能访问并操作该账号，请谨慎使用"});
  say(ctx.out, {"    按 Ctrl+C 停止"});
  if (o.open) open_browser(ctx.out, url);

  server->serve_forever(/*until_interrupt=*/true);
  // Ctrl+C is how this command ends normally, not a failure to report.
  interrupt::clear();
  server.reset();
  say(ctx.out, {"", "已停止"});
}

}  // namespace

const Module serve{.name = "serve",
                   .help = "启动本地账号管理服务（网页里粘贴/更新 cookie、看有效期与积分）",
                   .build = command<declare, run>,
                   .no_credentials = true,
                   .no_tool = true};

}  // namespace zivodozu::features
