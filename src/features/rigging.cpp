// rig: checks whether the model can be rigged, then rigs it with a
// skeleton preset.
#include <utility>

#include "base/text.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// These are the only values --type accepts, because declare passes them to choices.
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
  // Only a truly empty name falls back to mixamo. A name of only spaces trims to "", matches no
  // alias and is returned as "".
  if (name.empty()) return DEFAULT_SPEC;
  std::string trimmed = text::trim(name);
  std::string key = text::lower_ascii(trimmed);
  // The comparison uses the lowercased key, so "  UE5 " becomes "ue5" and resolves to "unreal",
  // while "Custom " matches nothing and goes out as "Custom".
  for (const auto& [alias, spec] : SPEC_ALIASES) {
    if (key == alias) return spec;
  }
  return trimmed;
}

struct Options : OperatorOptions {
  std::string type = "biped";
  std::string spec = DEFAULT_SPEC;
  // check_only stops after the pre-rig check, so no rigging request is sent.
  bool check_only = false;
};

void declare(Binder<Options>& b) {
  declare_operator(b, "绑定完成后保存到该路径（可选）");
  b.option({"--type"}, &Options::type).choices(RIG_TYPES).help("绑定类型：biped=人形，others=其他");
  b.option({"--spec"}, &Options::spec).help("骨骼预设: mixamo(默认) / actorcore / unreal(UE5 Mannequin) / unity / vrm");
  b.option({"--check-only"}, &Options::check_only).help("只做绑定前检查，不执行绑定");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  const std::string& project_id = o.project;
  std::optional<std::string> version = project_version(client, project_id, given(o.model));
  std::string spec = resolve_spec(o.spec);

  Json check_body{{"project_id", project_id}};
  // model_version is added only when project_version returned a non-empty string; otherwise the
  // field is left out.
  if (version && !version->empty()) check_body["model_version"] = *version;
  // Reading riggable and rig_type through object_or_empty lets a missing answer still print as
  // human() renders an absent member, instead of failing.
  Json check = object_or_empty(client.get_data("POST", "/v2/studio/operation/pre_rig_check", check_body));
  std::string riggable = json_text::human(json_text::member(check, "riggable"));
  std::string rig_type = json_text::human(json_text::member(check, "rig_type"));

  if (o.check_only) {
    // In check-only mode the raw check answer is the data output, and the two lines are its human
    // form.
    ctx.out.data(check, [&] {
      ctx.out.line("可绑定: " + riggable);
      ctx.out.line("绑定类型: " + rig_type);
    });
    return;
  }
  // A negative check is only reported: the studio has the last word.
  ctx.out.line("🔎 绑定前检查: riggable=" + riggable + " type=" + rig_type);

  // rig_type comes from --type, not from the check's rig_type, and spec is the resolved preset
  // name.
  Json body{{"project_id", project_id}, {"rig_type", o.type}, {"spec", spec}};
  if (version && !version->empty()) body["model_version"] = *version;
  Json answer = client.get_data("POST", "/v2/studio/operation/rigging_model", body);
  run_operator(ctx, answer, o.output_path(), o.wait, "绑定");
}

}  // namespace

const Module rigging{.name = "rig",
                     .help = "自动绑定骨骼（人形/其他 + 5 种骨骼预设）",
                     .build = command<declare, run>};

}  // namespace zivodozu::features
