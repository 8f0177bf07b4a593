#include "shell/cli.hpp"

#include "app/defaults.hpp"
#include "base/failure.hpp"
#include "engine/completion.hpp"
#include "engine/interrupt.hpp"
#include "engine/prompt.hpp"
#include "shell/failure_kind.hpp"
#include "shell/runner.hpp"
#include "base/text.hpp"

#include <iostream>
#include <optional>

namespace zivodozu::shell {
namespace {

constexpr const char* DESCRIPTION = "Kavro AI 3D 生成 CLI（面向 Agent 与开发者）";

// Written with the second name; the help shows the name the user typed.
// The local tools come first, as they need no account, and a cookie is
// handed over on standard input or in a file, never as an argument that
// shell history and the process list keep.
constexpr const char* EPILOG = R"(常用示例:
  kavrocli inspect barrel.glb                           # 本地模型体检（无需账号，0 积分）
  kavrocli optimize barrel.glb --faces 1000             # 本地减面 + 压缩（无需账号）
  kavrocli account add --cookie -                       # 一次性添加账号：粘贴 cookie 后按 Ctrl+D
  kavrocli account add --cookie-file cookie.txt         # 或从文件读取 cookie
  kavrocli account list                                 # 多账号查看/切换
  kavrocli serve --open                                 # 打开网页版账号管理（看积分/有效期）
  kavrocli update                                       # 改完源码后更新全局 CLI
  kavrocli balance                                      # 查看积分
  kavrocli text -p "a wooden barrel" --wait -o a.glb     # 文生 3D
  kavrocli image -i ./photo.png --wait -o b.glb          # 单图生 3D
  kavrocli multiview --front f.png --left l.png --right r.png --back b.png --wait -o c.glb
  kavrocli batch -i a.png,b.png --wait -o ./out          # 批量图生 3D
  kavrocli remesh -p <project_id> --face-limit 8000 --wait -o low.glb
  kavrocli rig -p <project_id> --type biped --wait       # 绑定骨骼
  kavrocli animate -p <project_id> --preset idle --wait -o anim.glb
  kavrocli segment -p <project_id> --wait                # 智能分割
  kavrocli texture -p <project_id> --resolution 2K --wait
  kavrocli pbr -p <project_id> --wait                    # PBR 材质
  kavrocli upscale -p <project_id> --wait                # 纹理放大
  kavrocli export -p <project_id> -f fbx --wait -o m.fbx

凭据：只需提供一次浏览器 cookie，CLI 会自行续期 JWT（cookie 约 30 天有效）。
也可用环境变量 KAVRO_COOKIE 提供；多账号用 --account <名字> 指定。
加 --json 可输出机器可读结果（Agent 调用推荐）。
)";

std::string epilog_for(const std::string& program) {
  std::string text = EPILOG;
  const std::string written = std::string("  ") + SECOND_NAME + " ";
  for (size_t at = text.find(written); at != std::string::npos; at = text.find(written, at + 1))
    text.replace(at, written.size(), "  " + program + " ");
  return text;
}

constexpr const char* JSON_HELP = "输出结构化 JSON（Agent 调用推荐）";

void add_global_options(argparse::Binder<GlobalOptions>& b) {
  using G = GlobalOptions;
  b.option({"--json"}, &G::json).help(JSON_HELP);
  b.option({"--account"}, &G::account).values_from(ACCOUNT_NAMES).help("使用指定账号（默认用当前账号）");
  b.option({"--no-fallback"}, &G::no_fallback)
      .help("关闭「额度不足自动切换下一个账号」（默认开启；设 KAVRO_AUTO_FALLBACK=0 也可关闭）");
  b.option({"--token"}, &G::token).help("临时覆盖 Bearer JWT");
  b.option({"--device-id"}, &G::device_id).help("临时覆盖 x-kavro-device-id");
  b.option({"--api-base"}, &G::api_base).help("临时覆盖 API 根地址");
  b.parser().add_version(std::string(PROGRAM) + " " + VERSION);
  b.option({"--completion"}, &G::completion)
      .choices(completion::SHELLS())
      .help("打印 shell 补全脚本（bash 或 zsh），如 source <(zivodozu --completion bash)");
  b.option({completion::VALUES_OPTION}, &G::completion_values).choices({ACCOUNT_NAMES}).hidden();
  b.command_slot("command", "<命令>", false, &G::command);
}

// A single command's options are declared when it runs or the tree is
// walked (help, completion, tools), not on every run.
void register_module(argparse::Parser& main_parser, const Module& m, CommandTree& tree) {
  size_t before = main_parser.command_count();
  if (m.register_commands) {
    m.register_commands(main_parser);
  } else {
    main_parser.add_command(m.name, m.help, m.build);
  }
  for (size_t i = before; i < main_parser.command_count(); ++i) {
    if (m.no_credentials) tree.no_credential_commands.insert(main_parser.command_name(i));
    if (m.no_tool) tree.no_tool_commands.insert(main_parser.command_name(i));
    if (m.protocol_stdout) tree.protocol_stdout_commands.insert(main_parser.command_name(i));
    tree.module_of[main_parser.command_name(i)] = &m;
  }
}

}  // namespace

void _add_json_flag_everywhere(argparse::Parser& parser) {
  parser.finish_commands([](argparse::Parser& sub) {
    if (!sub.has_option("--json")) sub.add_flag({"--json"}).help(JSON_HELP).of_outermost();
  });
}

CommandTree build_parser(Modules modules, const std::string& program) {
  CommandTree tree;
  tree.parser = std::make_unique<argparse::Parser>(program, DESCRIPTION, epilog_for(program));
  argparse::Binder<GlobalOptions> globals(*tree.parser);
  add_global_options(globals);
  tree.globals = globals.reader();
  for (const Module* m : modules) register_module(*tree.parser, *m, tree);
  _add_json_flag_everywhere(*tree.parser);
  return tree;
}

int run_reported(Out& out, const std::function<void()>& body) {
  try {
    body();
    interrupt::check();
    return 0;
  } catch (const ExitRequest& e) {
    try {
      out.notice(e.what());
    } catch (...) {
      // Standard error is gone; the status still tells.
    }
    return 1;
  } catch (...) {
    Classified failure = classify(std::current_exception());
    out.error(failure.message, failure.details, failure.hint);
    return failure.status;
  }
}

void check_texts(const argparse::Result& parsed, bool with_credentials) {
  for (const auto& [name, value] : parsed.texts)
    if (!text::is_utf8(value)) throw InvalidValue(name + " 的值不是有效的 UTF-8 文本");
  if (!with_credentials) return;
  for (const char* name :
       {"KAVRO_API_BASE", "KAVRO_DEVICE_ID", "KAVRO_ACCOUNT", "KAVRO_COOKIE", "KAVRO_TOKEN", "KAVRO_API_KEY"})
    env_text(name);
}

namespace {

// Help, version and usage errors go out before the output sink exists.
int print_plain(std::ostream& stream, const std::string& text, int status) {
  stream << text::terminal_safe(text, true) << std::flush;
  if (stream || status != 0) return status;
  std::cerr << "❌ 运行错误: " << (&stream == &std::cerr ? "写入标准错误失败" : "写入标准输出失败") << std::endl;
  return 1;
}

}  // namespace

int main(Modules modules, const std::vector<std::string>& argv, const std::string& program) {
  // Leading, the version option ends the parse before anything else is
  // looked at; answering it without the command tree spares its building,
  // most of what the program did for it (scripts call it in loops).
  if (!argv.empty() && (argv[0] == "-V" || argv[0] == "--version"))
    return print_plain(std::cout, std::string(PROGRAM) + " " + VERSION + "\n", 0);
  interrupt::install();
  CommandTree tree = build_parser(modules, program.empty() ? std::string(PROGRAM) : program);
  argparse::Result parsed;
  try {
    parsed = tree.parser->parse(argv);
  } catch (const argparse::Exit& e) {
    // Usage errors quote the arguments, which may hold any bytes.
    return print_plain(e.status == 0 ? std::cout : std::cerr, e.text, e.status);
  }
  GlobalOptions globals = tree.globals.read(parsed.outermost());
  if (globals.completion) {
    std::cout << completion::script(*globals.completion, *tree.parser, {PROGRAM, SECOND_NAME}) << std::flush;
    return 0;
  }
  if (globals.completion_values) {
    // Asked while the user types: nothing to say about a store that cannot
    // be read, and nothing is ever written.
    try {
      for (const auto& name : Accounts(Accounts::default_path(), [](const std::string&) {}).names())
        std::cout << text::terminal_safe(name, false) << "\n";
    } catch (...) {
    }
    std::cout << std::flush;
    return 0;
  }
  if (!parsed.handler.has_value()) return print_plain(std::cout, tree.parser->format_help(), 0);
  // A protocol's standard output carries its messages only: the command's
  // own failure (an interrupt, most often) goes to standard error whatever
  // the flag says.
  bool json = globals.json && !tree.protocol_stdout_commands.count(globals.command);
  Out out(json);
  out.set_program(program.empty() ? std::string(PROGRAM) : program);
  // Ctrl+C ends a command with its own line; the terminal's "^C" in front
  // of it would only clutter the screen.
  prompt::QuietControlEcho quiet_echo;
  return run_command(tree, parsed, out);
}

int run_command(const CommandTree& tree, argparse::Result& parsed, Out& out) {
  const auto& handler = std::any_cast<const Handler&>(parsed.handler);
  const Json& args = parsed.handler_args();
  GlobalOptions globals = tree.globals.read(parsed.outermost());
  bool with_credentials = !tree.no_credential_commands.count(globals.command);
  // Values that end up in a store or a request are checked before anything
  // is read, sent or written: bytes that are not UTF-8 would make a store
  // unreadable on the next run and lose every account in it.
  auto notice = [&out](const std::string& line) { out.notice(line); };
  std::optional<Config> config;
  std::optional<Accounts> accounts;
  if (int status = run_reported(out, [&] {
        check_texts(parsed, with_credentials);
        config.emplace(Config::default_path(), notice);
        accounts.emplace(Accounts::default_path(), notice);
      }))
    return status;
  if (!with_credentials) {
    return run_reported(out, [&] {
      Context ctx{nullptr, *config, *accounts, out};
      handler(ctx, args);
    });
  }
  // The runner reports every failure itself; reporting its status again
  // would print an interrupt twice.
  return run_with_credentials(handler, args, globals, out, *config, *accounts);
}

}  // namespace zivodozu::shell
