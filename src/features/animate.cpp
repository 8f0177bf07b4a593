// animate: retargets preset motions, or a text-to-motion asset, onto a
// rigged model; --list shows the shipped preset catalog.
#include "features/animate.hpp"
#include "features/modules.hpp"
#include "studio/motions.hpp"

namespace zivodozu::features {
namespace {

using json_text::member;

// Shown in the message for a missing action.
constexpr const char* PRESET_EXAMPLES[] = {"idle", "walk", "run", "slash", "cast_a_spell", "jump"};

// --project is optional here, unlike in the operator group, so that --list can run without one.
// --type both names the rig in the request and builds identifiers from bare --preset names.
struct Options : WaitOptions {
  std::optional<std::string> project;
  std::string model;
  std::string type = "biped";
  std::vector<std::string> preset;
  std::vector<std::string> animation;
  std::optional<std::string> motion_asset;
  bool list = false;
};

void declare(Binder<Options>& b) {
  b.option({"-p", "--project"}, &Options::project).help("项目 ID（--list 时可省略）");
  b.option({"-m", "--model"}, &Options::model).help("覆盖 model_version（默认 default）");
  declare_wait(b, "动画结果保存到该路径（可选）");
  b.option({"--type"}, &Options::type).help("骨骼类型，默认 biped");
  b.option({"--preset"}, &Options::preset).help("动作预设名（如 idle / walk / run / slash），可重复；用 --list 查看全部");
  b.option({"--animation"}, &Options::animation).help("完整动作标识（如 preset:biped:idle），可重复");
  b.option({"--motion-asset"}, &Options::motion_asset).help("套用「文字生成动作」产出的动作资产 ID（来自 kavrocli motion）");
  b.option({"--list"}, &Options::list).help("列出全部可用动作预设（按骨骼类型）");
}

// Builds {rig_type: [{name, action_type, category, id}]} for each rig type from
// motions::rig_types(). It looks each one up in the catalog with at(), and a rig type whose
// catalog value is not an array lists no presets.
void list_presets(Context& ctx) {
  Json listing = Json::object();
  for (const std::string& rig_type : motions::rig_types()) {
    Json presets = Json::array();
    const Json& entries = motions::catalog().at(rig_type);
    for (const Json& entry : entries.is_array() ? entries : Json::array()) {
      const Json& name = require_member(entry, "name");
      // A non-string name still yields an identifier, built from its human text.
      std::string name_text = name.is_string() ? name.get<std::string>() : json_text::human(name);
      presets.push_back(Json{{"name", name},
                             {"action_type", member(entry, "action_type")},
                             {"category", member(entry, "category")},
                             {"id", motions::identifier(rig_type, name_text)}});
    }
    listing[rig_type] = presets;
  }
  ctx.out.data(listing, [&] {
    // The text form prints one header per rig type with its preset count, then all its names
    // joined by ", ".
    for (const auto& [rig_type, presets] : listing.items()) {
      std::string names;
      for (const Json& preset : presets) names += (names.empty() ? "" : ", ") + json_text::human(preset["name"]);
      ctx.out.line("== " + rig_type + " (" + std::to_string(presets.size()) + ") ==");
      ctx.out.line("  " + names);
    }
  });
}

// --animation values first, then --preset values; a preset with a ":" is
// already an identifier.
Json actions(const Options& o) {
  // --animation values are sent verbatim. For example, "--animation preset:biped:idle --preset
  // walk" gives the idle identifier first, then identifier(type, "walk").
  Json ids = Json(o.animation);
  for (const std::string& name : o.preset)
    ids.push_back(name.find(':') != std::string::npos ? name : motions::identifier(o.type, name));
  return ids;
}

void run(Context& ctx, const Options& o) {
  // --list returns before any project check, so the other options are ignored with it.
  if (o.list) return list_presets(ctx);

  Json ids = actions(o);
  std::optional<std::string> project = given(o.project);
  if (!project) throw InvalidValue("需要 -p/--project 指定项目（用 --list 只查看动作清单）");
  // -m is sent as typed: retargeting has no alias table.
  Json body{{"project_id", *project}, {"rig_type", o.type}, {"model_version", o.model.empty() ? "default" : o.model}};
  // A motion asset takes precedence, and any --preset or --animation ids are then not sent at all.
  if (auto asset = given(o.motion_asset)) {
    body["motion_asset_id"] = *asset;
  } else if (!ids.empty()) {
    body["animations"] = ids;
  } else {
    std::string examples;
    for (const char* example : PRESET_EXAMPLES) examples += (examples.empty() ? "" : ", ") + std::string(example);
    throw InvalidValue(
        "至少需要一个动作：用 --preset afraid、--animation preset:biped:afraid，或 --motion-asset <id>（示例: " +
        examples + "；用 --list 看全部）");
  }

  // Without --wait, run_operator gets no output path, so -o has no effect until --wait is given.
  Json answer = studio(ctx).get_data("POST", "/v2/studio/operation/retarget_model", body);
  if (!o.wait) {
    run_operator(ctx, answer, std::nullopt, false);
    return;
  }

  // The project id in the answer is preferred over -p. An empty operator_id makes follow_retarget
  // skip the wait and take the project's last retarget entry.
  Json data = object_or_empty(answer);
  std::string project_id = filled_text(data, "project_id").value_or(*project);
  RetargetResult done = follow_retarget(ctx, project_id, id_text(data, "operator_id"), o.output_path());
  Json payload{{"result", answer},
               {"animation", member(done.entry, "name")},
               {"model_url", done.model_url},
               {"output_file", done.output_file}};
  ctx.out.data(payload, [&] {
    ctx.out.line("🎉 动画重定向完成（" + json_text::human(payload["animation"]) + "）");
    ctx.out.line("模型地址: " + json_text::human(done.model_url));
    // If a url exists but nothing was saved (no -o), only the url line appears; the warning shows
    // only when no url came back.
    if (!done.output_file.is_null())
      ctx.out.line("已保存  : " + done.output_file.get<std::string>());
    else if (done.model_url.is_null())
      ctx.out.line("⚠️ 未取到动画 model_url");
  });
}

}  // namespace

Json _retarget_entry(ZivodOzuent& client, const std::string& project_id, const std::string& operator_id) {
  Json detail = object_or_empty(client.project_detail(project_id));
  const Json& retargets = member(member(detail, "operator"), "retarget");
  if (!retargets.is_array() || retargets.empty()) return nullptr;
  // With an empty id, or an id no entry matches, it falls through to the last entry, which may
  // come from a different retarget of the same project.
  if (!operator_id.empty())
    for (const Json& entry : retargets)
      if (id_text(entry, "operator_id") == operator_id) return entry;
  return retargets.back();
}

RetargetResult follow_retarget(Context& ctx, const std::string& project_id, const std::string& operator_id,
                               const std::optional<std::string>& output) {
  // The wait comes first so the entry read afterwards carries the finished model_url. Without an
  // id, the entry is read as it currently is.
  if (!operator_id.empty()) wait_and_report(ctx, operator_id, WAIT_TIMEOUT);
  RetargetResult result;
  result.entry = _retarget_entry(studio(ctx), project_id, operator_id);
  const Json& url = member(result.entry, "model_url");
  // Anything but a non-empty string becomes null, so save_if_linked saves nothing for it.
  result.model_url = is_link(url) ? url : Json();
  result.output_file = save_if_linked(ctx, result.model_url, output);
  return result;
}

const Module animate{.name = "animate",
                     .help = "动画：为已绑定骨骼的模型套用动作预设",
                     .build = command<declare, run>};

}  // namespace zivodozu::features
