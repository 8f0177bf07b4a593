// rig: checks whether the model can be rigged, then rigs it with a
// skeleton preset.
#include <utility>

#include "base/text.hpp"
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

constexpr const char* RIG_TYPES[] = {"biped", "others"};
constexpr const char* DEFAULT_SPEC = "mixamo";

// What users type for the five skeleton presets the studio accepts.
constexpr std::pair<const char*, const char*> SPEC_ALIASES[] = {
    {"mixamo", "mixamo"}, {"actorcore", "actorcore"},    {"actor_core", "actorcore"},
    {"unreal", "unreal"}, {"ue5", "unreal"},             {"ue5-mannequin", "unreal"},
    {"ue5_mannequin", "unreal"}, {"unity", "unity"},     {"unity-humanoid", "unity"},
    {"vrm", "vrm"},       {"vrm1", "vrm"},
};

// An unlisted preset goes out trimmed, its case kept.
std::string resolve_spec(const std::string& name) {
  if (name.empty()) return DEFAULT_SPEC;
  std::string trimmed = text::trim(name);
  std::string key = text::lower_ascii(trimmed);
  for (const auto& [alias, spec] : SPEC_ALIASES) {
    if (key == alias) return spec;
  }
  return trimmed;
}

void add_arguments(argparse::Parser& p) {
  add_op_options(p, "绑定完成后保存到该路径（可选）");
  p.add_option({"--type"}).default_value("biped").choices(RIG_TYPES).help("绑定类型：biped=人形，others=其他");
  p.add_option({"--spec"})
      .default_value(DEFAULT_SPEC)
      .help("骨骼预设: mixamo(默认) / actorcore / unreal(UE5 Mannequin) / unity / vrm");
  p.add_flag({"--check-only"}).help("只做绑定前检查，不执行绑定");
}

void run(Context& ctx) {
  ZivodOzuent& client = studio(ctx);
  std::string project_id = arg_string(ctx.args, "project");
  std::optional<std::string> version = project_version(client, project_id, optional_arg(ctx.args, "model"));
  std::string spec = resolve_spec(arg_string(ctx.args, "spec"));

  Json check_body{{"project_id", project_id}};
  if (version && !version->empty()) check_body["model_version"] = *version;
  Json check = object_or_empty(client.get_data("POST", "/v2/studio/operation/pre_rig_check", check_body));
  std::string riggable = json_text::human(json_text::member(check, "riggable"));
  std::string rig_type = json_text::human(json_text::member(check, "rig_type"));

  if (arg_flag(ctx.args, "check_only")) {
    ctx.out.data(check, [&] {
      ctx.out.line("可绑定: " + riggable);
      ctx.out.line("绑定类型: " + rig_type);
    });
    return;
  }
  // A negative check is only reported: the studio has the last word.
  ctx.out.line("🔎 绑定前检查: riggable=" + riggable + " type=" + rig_type);

  Json body{{"project_id", project_id}, {"rig_type", arg_string(ctx.args, "type", "biped")}, {"spec", spec}};
  if (version && !version->empty()) body["model_version"] = *version;
  Json answer = client.get_data("POST", "/v2/studio/operation/rigging_model", body);
  run_operator(ctx, answer, output_arg(ctx.args), arg_flag(ctx.args, "wait"), "绑定");
}

}  // namespace

const Module rigging{.name = "rig",
                     .help = "自动绑定骨骼（人形/其他 + 5 种骨骼预设）",
                     .add_arguments = add_arguments,
                     .run = run};

}  // namespace zivodozu::features
