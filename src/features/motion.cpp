// motion: text-to-motion. Generates a motion asset from one sentence (or
// several timed stages) and can apply it to a rigged project at once.
#include <chrono>
#include <cmath>

#include "base/text.hpp"
#include "engine/interrupt.hpp"
#include "features/animate.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

using json_text::member;

constexpr int DEFAULT_DURATION = 5;  // seconds; an integer, sent as 5
// Seconds between motion task polls.
constexpr double POLL_INTERVAL = 3;

struct Options : WaitOptions {
  std::string prompt;
  // Json, not double: the default goes out as the integer 5, a given
  // duration as the decimal the parser read.
  Json duration = DEFAULT_DURATION;
  // Each repeat adds one "seconds:text" stage; once any is given, --prompt is ignored.
  std::vector<std::string> segment;
  bool list = false;
  std::optional<std::string> project;
  // Sent as rig_type, and only when the motion is applied to a project.
  std::string type = "biped";
  // Seconds _poll_task waits; 0 makes the deadline already past, so it throws KavroTimeout without
  // polling.
  long long timeout = 300;
};

void declare(Binder<Options>& b) {
  b.option({"-p", "--prompt"}, &Options::prompt).help("动作描述，如「让角色挥手打招呼」");
  // Read as a Float that must exceed zero, so a given value replaces the integer default with a
  // double.
  b.option({"--duration"}, &Options::duration)
      .type(argparse::Type::Float)
      .range(argparse::above(0))
      .help("动作时长（秒，默认 5）");
  b.option({"--segment"}, &Options::segment)
      .help("多阶段动作：\"时长:描述\"，可重复（如 --segment \"3:跳一下\" --segment \"2:落地\"）");
  b.option({"--list"}, &Options::list).help("列出我的动作资产后退出");
  b.option({"--project"}, &Options::project).help("生成后直接应用到该项目（需已绑定骨骼）");
  b.option({"--type"}, &Options::type).help("骨骼类型，默认 biped（配合 --project 使用）");
  b.option({"-w", "--wait"}, &Options::wait).help("等待动作生成完成");
  b.option({"-o", "--output"}, &Options::output).path().help("应用动作后的模型保存路径（配合 --project）");
  b.option({"--timeout"}, &Options::timeout).range(argparse::at_least(0)).help("等待超时秒数（默认 300）");
}

// An integer duration, like the default 5, skips the finiteness check and goes out as is.
Json segment(const Json& duration, const std::string& prompt) {
  // JSON cannot carry an infinite or undefined number.
  if (duration.is_number_float() && !std::isfinite(duration.get<double>()))
    throw InvalidValue("动作时长必须是有限的数字: " + json_text::human(duration));
  return Json{{"duration_seconds", duration}, {"prompt", prompt}};
}

// Every --segment value is one stage ("3:跳一下", split at the first ":");
// without any, --prompt is the single stage.
Json _segments(const Options& o) {
  const Json& duration = o.duration;
  Json segments = Json::array();
  if (!o.segment.empty()) {
    for (const std::string& text_value : o.segment) {
      size_t colon = text_value.find(':');
      // A value with no colon is all prompt and takes --duration: by default "wave" becomes a
      // 5-second stage.
      if (colon == std::string::npos) {
        segments.push_back(segment(duration, text::trim(text_value)));
        continue;
      }
      // Only the text before the first colon is the time, so "3:jump: high" is 3 seconds of "jump:
      // high".
      std::optional<double> seconds = text::parse_decimal(text_value.substr(0, colon));
      if (!seconds) throw InvalidValue("--segment 的时长不是数字: '" + text_value.substr(0, colon) + "'");
      segments.push_back(segment(*seconds, text::trim(text_value.substr(colon + 1))));
    }
    return segments;
  }
  // With neither --segment nor --prompt the list stays empty, and run reports the missing prompt.
  if (!o.prompt.empty()) segments.push_back(segment(duration, o.prompt));
  return segments;
}

// Motion tasks have their own endpoint and no progress figure.
Json _poll_task(Context& ctx, const Json& task_id, long long timeout) {
  using clock = std::chrono::steady_clock;
  // A steady clock, so changes to the wall clock neither shorten nor stretch the wait.
  auto deadline = clock::now() + std::chrono::seconds(timeout);
  while (clock::now() < deadline) {
    Json task =
        object_or_empty(studio(ctx).get_data("POST", "/v2/studio/motion/get_task", Json{{"task_id", task_id}}));
    // Every answer goes to the output, finished or not.
    ctx.out.task_polled(task);
    const Json& status = member(task, "status");
    // Any other status, a missing one included, means another poll after the interval.
    if (status == "success") return task;
    if (status == "failed" || status == "banned" || status == "expired")
      throw KavroAPIError("动作生成失败: status=" + json_text::human(status) +
                          " error=" + json_text::human(member(task, "error")));
    interrupt::sleep_for(POLL_INTERVAL);
  }
  throw KavroTimeout("动作生成在 " + std::to_string(timeout) + "s 内未完成（task_id=" + json_text::human(task_id) + "）");
}

// The first non-empty member of `names`, as text; "" when none is.
std::string first_filled(const Json& object, std::initializer_list<const char*> names) {
  // Names are tried in order, so asset_id wins over id when both are filled.
  for (const char* name : names)
    if (auto value = filled_text(object, name)) return *value;
  return "";
}

void _list_assets(Context& ctx) {
  // An empty answer becomes an object; a missing or non-array assets member counts as 0 and lists
  // nothing.
  Json listing = object_or_empty(studio(ctx).get_data("POST", "/v2/studio/motion/list_assets", Json::object()));
  const Json& assets = member(listing, "assets");
  ctx.out.data(listing, [&] {
    ctx.out.line("共 " + std::to_string(assets.is_array() ? assets.size() : 0) + " 个动作资产");
    for (const Json& asset : assets.is_array() ? assets : Json::array()) {
      std::string id = first_filled(asset, {"asset_id", "id"});
      // An asset with neither id field prints None in its place.
      ctx.out.line("   " + (id.empty() ? "None" : id) + "  [" + first_filled(asset, {"action_type", "category"}) +
                   "]  " + first_filled(asset, {"title", "name", "prompt"}));
    }
  });
}

void run(Context& ctx, const Options& o) {
  // --list ignores every other option.
  if (o.list) return _list_assets(ctx);
  ZivodOzuent& client = studio(ctx);

  Json segments = _segments(o);
  if (segments.empty())
    throw InvalidValue("需要 -p/--prompt 描述动作（或用 --segment 组合多阶段动作，--list 查看已有资产）");
  std::string stages;
  // Stages are joined with " | " in the order given, each as its seconds, "s" and its prompt.
  for (const Json& s : segments)
    stages += (stages.empty() ? "" : " | ") + json_text::human(s["duration_seconds"]) + "s " +
              s["prompt"].get<std::string>();
  ctx.out.line("🎬 生成动作: " + stages);

  // All stages go out in one generate request, and its task_id is required to follow it.
  Json submitted = object_or_empty(client.get_data("POST", "/v2/studio/motion/generate", Json{{"segments", segments}}));
  Json task_id = member(submitted, "task_id");
  if (json_text::is_empty(task_id)) throw KavroAPIError("motion/generate 未返回 task_id: " + json_text::line(submitted));
  // Announced before the -w check, so both paths report the task.
  ctx.out.task_submitted(Json{{"task_id", task_id}});

  if (!o.wait) {
    ctx.out.data(submitted, [&] {
      ctx.out.line("✅ 已提交 task_id=" + json_text::human(task_id));
      ctx.out.line("取结果: kavrocli motion --wait ... 或轮询 /motion/get_task");
    });
    return;
  }

  // The steps below run only with -w, so --project without -w submits the motion and never applies
  // it.
  Json task = _poll_task(ctx, task_id, o.timeout);
  Json asset_id = member(task, "asset_id");
  // motion_asset_id is null when the task finished without one.
  Json payload{{"task", task}, {"motion_asset_id", json_text::is_empty(asset_id) ? Json() : asset_id}};

  std::optional<std::string> project = given(o.project);
  // Applying needs both --project and an asset id; a success lacking asset_id skips it, and only
  // the null in the payload shows that.
  if (project && !json_text::is_empty(asset_id)) {
    ctx.out.line("🦴 应用到项目 " + *project + " ...");
    // model_version is always "default" here, whatever -m the other commands accept.
    Json body{{"motion_asset_id", asset_id},
              {"model_version", "default"},
              {"project_id", *project},
              {"rig_type", o.type}};
    Json applied = object_or_empty(client.get_data("POST", "/v2/studio/operation/retarget_model", body));
    // follow_retarget follows the retarget operator and saves to -o when given; its model URL and
    // file join the payload under "applied".
    RetargetResult done = follow_retarget(ctx, *project, id_text(applied, "operator_id"), o.output_path());
    payload["applied"] = {{"result", applied}, {"model_url", done.model_url}, {"output_file", done.output_file}};
  }

  ctx.out.data(payload, [&] {
    std::string asset = json_text::human(payload["motion_asset_id"]);
    ctx.out.line("🎉 动作已生成 motion_asset_id=" + asset);
    // The hint reuses the new asset id so the motion can be applied to another rigged project
    // later.
    ctx.out.line("   应用到角色: kavrocli animate -p <project_id> --motion-asset " + asset + " --wait");
  });
}

}  // namespace

const Module motion{.name = "motion",
                    .help = "文字生成动作：用一句话生成动画并（可选）应用到已绑定的角色",
                    .build = command<declare, run>};

}  // namespace zivodozu::features
