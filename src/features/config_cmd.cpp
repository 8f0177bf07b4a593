// config show | set: the settings file and the effective values.
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void show(Context& ctx) {
  Json names = Json::array();
  for (const auto& name : ctx.accounts.names()) names.push_back(name);
  auto active = ctx.accounts.active_name();
  Json payload = {
      {"config_path", ctx.config.path().string()},
      {"api_base", ctx.config.api_base()},
      {"device_id", ctx.config.device_id()},
      {"accounts_path", ctx.accounts.path().string()},
      {"active_account", active ? Json(*active) : Json()},
      {"accounts", names},
  };
  ctx.out.data(payload, [&] {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n.get<std::string>();
    ctx.out.line("配置文件   : " + payload["config_path"].get<std::string>());
    ctx.out.line("API Base   : " + payload["api_base"].get<std::string>());
    ctx.out.line("Device ID  : " + payload["device_id"].get<std::string>());
    ctx.out.line("账号文件   : " + payload["accounts_path"].get<std::string>());
    ctx.out.line("当前账号   : " + (active && !active->empty() ? *active : "未设置"));
    ctx.out.line("账号列表   : " + (joined.empty() ? "空" : joined));
  });
}

void set(Context& ctx) {
  ctx.config.set({{"device_id", arg_value(ctx.args, "device_id")}, {"api_base", arg_value(ctx.args, "api_base")}});
  ctx.out.data(Json{{"saved", true}}, [&] { ctx.out.line("✅ 配置已保存"); });
}

void register_config(argparse::Parser& commands) {
  auto& config = commands.add_command("config", "全局设置（API 地址 / device id）");
  config.add_command_slot("config_action", "{show,set}", true);

  config.add_command("show", "显示当前设置").set_handler(legacy_handler(show));

  auto& set_cmd = config.add_command("set", "修改 API 地址 / device id");
  set_cmd.add_option({"--device-id"}).help("x-kavro-device-id");
  set_cmd.add_option({"--api-base"}).help("API 根地址");
  set_cmd.set_handler(legacy_handler(set));
}

}  // namespace

const Module config_cmd{.register_commands = register_config, .no_credentials = true};

}  // namespace zivodozu::features
