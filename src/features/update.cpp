// update: rebuild the program from its source tree and reinstall it.
#include "app/defaults.hpp"
#include "engine/fsutil_paths.hpp"
#include "app/install.hpp"
#include "base/failure.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"

#include <algorithm>
#include <cstdlib>

namespace zivodozu::features {
namespace {

namespace fs = std::filesystem;

struct Options {
  std::string source;
  std::string prefix;
};

void declare(Binder<Options>& b) {
  b.option({"--source"}, &Options::source)
      .path()
      .metavar("DIR")
      .help("项目源码目录（默认：当前程序所在的源码树，否则上次记住的目录）；用过后会记住");
  b.option({"--prefix"}, &Options::prefix)
      .path()
      .metavar("DIR")
      .help("安装前缀（默认沿用当前程序的安装位置，否则 ~/.local；系统级用 /usr/local）");
}

// --source, else the tree the running program was built in, else the one
// remembered from the last update.
fs::path source_dir(Context& ctx, const Options& o) {
  if (!o.source.empty()) return o.source;
  if (auto tree = install::running_source_tree()) return *tree;
  const Json& remembered = json_text::member(ctx.config.data(), "install_source");
  if (remembered.is_string() && !remembered.get<std::string>().empty()) return remembered.get<std::string>();
  throw InvalidValue("不知道源码目录在哪里：请用 --source 指定 " + std::string(PROGRAM) + " 的源码目录");
}

bool on_search_path(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  for (size_t start = 0; start <= rest.size();) {
    size_t end = std::min(rest.find(':', start), rest.size());
    std::error_code ec;
    if (fs::equivalent(rest.substr(start, end - start), dir, ec)) return true;
    start = end + 1;
  }
  return false;
}

// `dir` as a shell word for an export line: under the home directory as
// "$HOME/...", so the line also suits ~/.profile.
std::string path_word(const fs::path& dir) {
  const char* home = std::getenv("HOME");
  std::string text = dir.string();
  if (home && *home) {
    std::string prefix = fs::path(home).lexically_normal().string();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (text.rfind(prefix + "/", 0) == 0) return "$HOME" + text.substr(prefix.size());
  }
  return text;
}

void run(Context& ctx, const Options& o) {
  fs::path source = fsutil::absolute_path(source_dir(ctx, o));
  install::check_source_tree(source);
  install::check_trusted_as_root(source);
  if (json_text::member(ctx.config.data(), "install_source") != Json(source.string()))
    ctx.config.set({{"install_source", source.string()}});

  fs::path prefix = !o.prefix.empty() ? fs::path(o.prefix) : install::running_prefix().value_or(install::user_prefix());
  prefix = fsutil::absolute_path(prefix);

  install::check_prefix(prefix);
  ctx.out.line("🔨 构建 " + source.string());
  install::build(source);
  ctx.out.line("📦 安装到 " + prefix.string());
  fs::path program = install::install_staged(source, prefix);

  std::string installed = install::program_version(program);
  std::string commit = install::source_commit(source);
  Json payload = {
      {"source", source.string()},
      {"prefix", prefix.string()},
      {"program", program.string()},
      {"installed_version", installed.empty() ? Json() : Json(installed)},
      {"running_version", VERSION},
      {"commit", commit.empty() ? Json() : Json(commit)},
  };
  ctx.out.data(payload, [&] {
    ctx.out.line("✅ 已安装: " + program.string() + "（另一个名字: " + SECOND_NAME + "）");
    ctx.out.line("源码目录   : " + source.string());
    if (!commit.empty()) ctx.out.line("源码提交   : " + commit);
    ctx.out.line("已安装版本 : " + (installed.empty() ? std::string("None") : installed));
    ctx.out.line("当前运行版本: " + std::string(VERSION));
  });
  if (!on_search_path(prefix / "bin")) {
    std::string line = "export PATH=\"" + path_word(prefix / "bin") + ":$PATH\"";
    ctx.out.notice("⚠️  " + (prefix / "bin").string() + " 不在 PATH 中：把它加进 PATH 后才能直接运行 " + PROGRAM +
                   " / " + SECOND_NAME + "。在当前 shell 里运行：");
    ctx.out.notice("    " + line);
    ctx.out.notice("  以后登录也生效：");
    ctx.out.notice("    echo '" + line + "' >> ~/.profile");
  }
}

}  // namespace

const Module update{
    .name = "update",
    .help = "更新全局 CLI 到项目源码的最新版本",
    .build = command<declare, run>,
    .no_credentials = true,
    .no_tool = true,
};

}  // namespace zivodozu::features
