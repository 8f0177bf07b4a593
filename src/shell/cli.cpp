#include "shell/cli.hpp"

#include "app/defaults.hpp"
#include "base/failure.hpp"
#include "features/modules.hpp"
#include "engine/completion.hpp"
#include "engine/interrupt.hpp"
#include "shell/runner.hpp"

#include <iostream>

namespace zivodozu::shell {
namespace {

constexpr const char* DESCRIPTION = "Kavro AI 3D 生成 CLI（面向 Agent 与开发者）";

constexpr const char* EPILOG = R"(常用示例:
  kavrocli account add --cookie "<粘贴浏览器 cookie>"   # 一次性添加账号，之后免浏览器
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

constexpr const char* JSON_HELP = "输出结构化 JSON（Agent 调用推荐）";

void add_global_options(argparse::Parser& p) {
  p.add_flag({"--json"}).help(JSON_HELP);
  p.add_option({"--account"}).help("使用指定账号（默认用当前账号）");
  p.add_flag({"--no-fallback"})
      .help("关闭「额度不足自动切换下一个账号」（默认开启；设 KAVRO_AUTO_FALLBACK=0 也可关闭）");
  p.add_option({"--token"}).help("临时覆盖 Bearer JWT");
  p.add_option({"--device-id"}).help("临时覆盖 x-kavro-device-id");
  p.add_option({"--api-base"}).help("临时覆盖 API 根地址");
  p.add_version(std::string(PROGRAM) + " " + VERSION);
  // Prints the shell completion script; not listed, since only set-up needs it.
  p.add_option({"--completion"}).choices(completion::SHELLS()).no_default().hidden();
}

void register_module(argparse::Parser& main_parser, const Module& m, std::set<std::string>& no_credential) {
  size_t before = main_parser.commands().size();
  if (m.register_commands) {
    m.register_commands(main_parser);
  } else {
    auto& p = main_parser.add_command(m.name, m.help);
    if (m.add_arguments) m.add_arguments(p);
    p.set_handler(Handler(m.run));
  }
  if (!m.no_credentials) return;
  auto commands = main_parser.commands();
  for (size_t i = before; i < commands.size(); ++i) no_credential.insert(commands[i].first);
}

}  // namespace

void _add_json_flag_everywhere(argparse::Parser& parser) {
  for (auto& [name, sub] : parser.commands()) {
    if (!sub->has_option("--json")) sub->add_flag({"--json"}).help(JSON_HELP).no_default();
    _add_json_flag_everywhere(*sub);
  }
}

CommandTree build_parser() {
  CommandTree tree;
  tree.parser = std::make_unique<argparse::Parser>(PROGRAM, DESCRIPTION, EPILOG);
  add_global_options(*tree.parser);
  tree.parser->add_command_slot("command", "<命令>", false);
  for (const Module* m : features::MODULES()) register_module(*tree.parser, *m, tree.no_credential_commands);
  _add_json_flag_everywhere(*tree.parser);
  return tree;
}

int run_reported(Out& out, const std::function<void()>& body) {
  try {
    body();
    interrupt::check();
    return 0;
  } catch (const Interrupted&) {
    out.error("已中断");
    return 130;
  } catch (const ExitRequest& e) {
    out.notice(e.what());
    return 1;
  } catch (const Failure& e) {
    out.error(e.what());
    return 1;
  } catch (const std::exception& e) {
    out.error(std::string("运行错误: ") + e.what());
    return 1;
  } catch (...) {
    out.error("运行错误: unknown failure");
    return 1;
  }
}

int main(const std::vector<std::string>& argv) {
  interrupt::install();
  CommandTree tree = build_parser();
  argparse::Result parsed;
  try {
    parsed = tree.parser->parse(argv);
  } catch (const argparse::Exit& e) {
    (e.status == 0 ? std::cout : std::cerr) << e.text << std::flush;
    return e.status;
  }
  if (const auto& shell = arg_value(parsed.args, "completion"); shell.is_string()) {
    std::cout << completion::script(shell.get<std::string>(), *tree.parser, {PROGRAM, SECOND_NAME}) << std::flush;
    return 0;
  }
  if (!parsed.handler.has_value()) {
    std::cout << tree.parser->format_help() << std::flush;
    return 0;
  }
  const auto& handler = std::any_cast<const Handler&>(parsed.handler);
  Json& args = parsed.args;
  Out out(arg_flag(args, "json"));
  Config config;
  Accounts accounts;
  if (tree.no_credential_commands.count(arg_string(args, "command"))) {
    return run_reported(out, [&] {
      Context ctx{nullptr, config, accounts, out, args};
      handler(ctx);
    });
  }
  return run_with_credentials(handler, args, out, config, accounts);
}

}  // namespace zivodozu::shell
