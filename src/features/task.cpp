// task status | wait: one task's progress, or a blocking wait for it that
// can save the project's current model.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

using json_text::member;

constexpr int TIMEOUT_DEFAULT = 900;

void show_status(Context& ctx) {
  std::string operator_id = arg_string(ctx.args, "operator_id");
  Json records = studio(ctx).progress(operator_id);
  if (!records.is_array() || records.empty()) throw InvalidValue("未找到任务 " + operator_id);
  const Json& record = records.front();
  ctx.out.data(record, [&] {
    ctx.out.line("状态   : " + json_text::human(member(record, "status")));
    ctx.out.line("进度   : " + json_text::human(member(record, "progress")) + "%");
    ctx.out.line("剩余   : " + json_text::human(member(record, "left_time")) + "s");
  });
}

void wait_for_task(Context& ctx) {
  const Json& timeout = arg_value(ctx.args, "timeout");
  Json task = wait_and_report(ctx, arg_string(ctx.args, "operator_id"),
                              timeout.is_number() ? timeout.get<double>() : TIMEOUT_DEFAULT,
                              arg_string(ctx.args, "project"));
  // The project's current model, whichever operator was waited on.
  Json model_url;
  if (auto project = optional_arg(ctx.args, "project")) model_url = fetch_model_url(ctx, *project).first;
  Json output_file = save_if_linked(ctx, model_url, output_arg(ctx.args));

  Json payload{{"task", task}, {"model_url", model_url}, {"output_file", output_file}};
  ctx.out.data(payload, [&] {
    ctx.out.line("✅ 任务状态: " + json_text::human(member(task, "status")));
    ctx.out.line(model_url.is_null() ? "" : "模型地址: " + model_url.get<std::string>());
    ctx.out.line(output_file.is_null() ? "" : "已保存: " + output_file.get<std::string>());
  });
}

void register_task(argparse::Parser& commands) {
  auto& task = commands.add_command("task", "任务进度查询与等待");
  task.add_command_slot("task_action", "{status,wait}", true);

  auto& status_cmd = task.add_command("status", "查询任务状态");
  status_cmd.add_positional("operator_id").help("operator_id / task_id");
  status_cmd.set_handler(legacy_handler(show_status));

  auto& wait_cmd = task.add_command("wait", "阻塞等待任务完成（可顺带下载）");
  wait_cmd.add_positional("operator_id").help("operator_id / task_id");
  wait_cmd.add_option({"-p", "--project"}).help("项目 ID，用于取最终模型地址");
  wait_cmd.add_option({"-o", "--output"}).path().help("下载保存路径");
  wait_cmd.add_option({"--timeout"})
      .type(argparse::Type::Int)
      .range(argparse::at_least(0))
      .default_value(TIMEOUT_DEFAULT)
      .help("超时秒数（默认 " + std::to_string(TIMEOUT_DEFAULT) + "）");
  wait_cmd.set_handler(legacy_handler(wait_for_task));
}

}  // namespace

const Module task{.register_commands = register_task};

}  // namespace zivodozu::features
