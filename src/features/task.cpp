// task status | wait: one task's progress, or a blocking wait for it that
// can save the project's current model.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

using json_text::member;

// The default timeout is 900 seconds, the value that --timeout's help text reports.
constexpr int TIMEOUT_DEFAULT = 900;

struct StatusOptions {
  std::string operator_id;
};

void declare_status(Binder<StatusOptions>& b) {
  b.positional("operator_id", &StatusOptions::operator_id).help("operator_id / task_id");
}

void show_status(Context& ctx, const StatusOptions& o) {
  const std::string& operator_id = o.operator_id;
  Json records = studio(ctx).progress(operator_id);
  // A progress answer that is not an array, or is an empty one, is reported as an unknown task.
  // Otherwise only the first record is shown.
  if (!records.is_array() || records.empty()) throw InvalidValue("未找到任务 " + operator_id);
  const Json& record = records.front();
  ctx.out.data(record, [&] {
    ctx.out.line("状态   : " + json_text::human(member(record, "status")));
    ctx.out.line("进度   : " + json_text::human(member(record, "progress")) + "%");
    ctx.out.line("剩余   : " + json_text::human(member(record, "left_time")) + "s");
  });
}

struct WaitTaskOptions {
  std::string operator_id;
  std::optional<std::string> project;
  std::optional<std::string> output;
  // The range check accepts 0 and up; the value is passed on as a double to wait_and_report.
  long long timeout = TIMEOUT_DEFAULT;
};

void declare_wait_task(Binder<WaitTaskOptions>& b) {
  b.positional("operator_id", &WaitTaskOptions::operator_id).help("operator_id / task_id");
  b.option({"-p", "--project"}, &WaitTaskOptions::project).help("项目 ID，用于取最终模型地址");
  b.option({"-o", "--output"}, &WaitTaskOptions::output).path().help("下载保存路径");
  b.option({"--timeout"}, &WaitTaskOptions::timeout)
      .range(argparse::at_least(0))
      .help("超时秒数（默认 " + std::to_string(TIMEOUT_DEFAULT) + "）");
}

void wait_for_task(Context& ctx, const WaitTaskOptions& o) {
  // An absent project is passed as an empty string.
  Json task = wait_and_report(ctx, o.operator_id, static_cast<double>(o.timeout), o.project.value_or(""));
  // The project's current model, whichever operator was waited on.
  Json model_url;
  // model_url is fetched only when --project is given; otherwise it stays null, and save_if_linked
  // receives that null along with any --output.
  if (auto project = given(o.project)) model_url = fetch_model_url(ctx, *project).first;
  Json output_file = save_if_linked(ctx, model_url, given(o.output));

  Json payload{{"task", task}, {"model_url", model_url}, {"output_file", output_file}};
  ctx.out.data(payload, [&] {
    ctx.out.line("✅ 任务状态: " + json_text::human(member(task, "status")));
    // A null URL or file still writes a line, an empty one, so the human output always has three
    // lines.
    ctx.out.line(model_url.is_null() ? "" : "模型地址: " + model_url.get<std::string>());
    ctx.out.line(output_file.is_null() ? "" : "已保存: " + output_file.get<std::string>());
  });
}

void register_task(argparse::Parser& commands) {
  // The status and wait subcommands hang under a single "task" command, and their names fill the
  // task_action slot.
  auto& task = commands.add_command("task", "任务进度查询与等待");
  task.add_command_slot("task_action", "{status,wait}", true);

  command<declare_status, show_status>(task.add_command("status", "查询任务状态"));
  command<declare_wait_task, wait_for_task>(task.add_command("wait", "阻塞等待任务完成（可顺带下载）"));
}

}  // namespace

// This module only registers commands; it has no name or build of its own, because register_task
// builds the "task" command with its two subcommands.
const Module task{.register_commands = register_task};

}  // namespace zivodozu::features
