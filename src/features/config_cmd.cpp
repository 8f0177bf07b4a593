// config show | set: the settings file and the effective values.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// Reports the paths, API base, device id and account list. The payload keeps the active name as
// given, or null when there is none.
void show(Context& ctx, const NoOptions&) {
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
    // Joins names with ", "; with no accounts joined stays empty and the line prints 空.
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n.get<std::string>();
    ctx.out.line("配置文件   : " + payload["config_path"].get<std::string>());
    ctx.out.line("API Base   : " + payload["api_base"].get<std::string>());
    ctx.out.line("Device ID  : " + payload["device_id"].get<std::string>());
    ctx.out.line("账号文件   : " + payload["accounts_path"].get<std::string>());
    // An empty active name is shown as 未设置 in the text, while the payload still carries the empty
    // string.
    ctx.out.line("当前账号   : " + (active && !active->empty() ? *active : "未设置"));
    ctx.out.line("账号列表   : " + (joined.empty() ? "空" : joined));
  });
}

// An option not given goes to the settings as null, which leaves that
// setting as it is.
struct SetOptions {
  std::optional<std::string> device_id;
  std::optional<std::string> api_base;
};

void declare_set(Binder<SetOptions>& b) {
  b.option({"--device-id"}, &SetOptions::device_id).help("x-kavro-device-id");
  b.option({"--api-base"}, &SetOptions::api_base).help("API 根地址");
}

// Maps an absent option to JSON null; an empty string given on the command line stays an empty
// string.
Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

void set(Context& ctx, const SetOptions& o) {
  // Both keys are always passed, so set with no options still calls ctx.config.set and reports
  // saved.
  ctx.config.set({{"device_id", text_or_null(o.device_id)}, {"api_base", text_or_null(o.api_base)}});
  ctx.out.data(Json{{"saved", true}}, [&] { ctx.out.line("✅ 配置已保存"); });
}

void register_config(argparse::Parser& commands) {
  auto& config = commands.add_command("config", "全局设置（API 地址 / device id）");
  config.add_command_slot("config_action", "{show,set}", true);

  command<show>(config.add_command("show", "显示当前设置"));
  command<declare_set, set>(config.add_command("set", "修改 API 地址 / device id"));
}

}  // namespace

const Module config_cmd{.register_commands = register_config, .no_credentials = true};

}  // namespace zivodozu::features
