// uv: unfolds the UVs of a low-poly model in two steps: generate a
// candidate, then apply (save) it.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// How long --wait gives the candidate before applying it anyway.
constexpr double CANDIDATE_WAIT = 180;

struct Options : OperatorOptions {
  std::string action = "generate";
  bool generate_only = false;
};

void declare(Binder<Options>& b) {
  declare_operator(b, "应用 UV 后的模型保存到该路径（可选）");
  b.option({"--action"}, &Options::action).help("UV 操作动作（默认 generate）");
  b.option({"--generate-only"}, &Options::generate_only).help("只生成候选，不自动保存应用");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  const std::string& project_id = o.project;
  bool wait = o.wait;

  Json current = json_text::member(client.project_operator(project_id), "operator_id");
  if (json_text::is_empty(current)) throw InvalidValue("无法读取项目 " + project_id + " 的 operator_id");
  std::optional<std::string> version = project_version(client, project_id, given(o.model));

  Json body{
      {"project_id", project_id},
      {"current_operator_id", current},
      {"action", o.action},
  };
  if (version && !version->empty()) body["model_version"] = *version;
  ctx.out.line("🚀 生成 UV 候选 (current_operator_id=" + json_text::human(current) + ")...");
  Json generated = object_or_empty(client.get_data("POST", "/v2/studio/operation/uv_edit/generate", body));
  Json candidate = json_text::member(generated, "candidate_operator_id");
  if (json_text::is_empty(candidate)) candidate = json_text::member(generated, "operator_id");
  if (json_text::is_empty(candidate))
    throw RuntimeFailure("generate 未返回候选 operator: " + json_text::line(generated));

  if (wait) {
    // A candidate that is not ready yet may still be saved; the studio
    // decides when it gets the apply request.
    try {
      wait_and_report(ctx, candidate.is_string() ? candidate.get<std::string>() : json_text::human(candidate),
                      CANDIDATE_WAIT);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      ctx.out.line(std::string("（候选未在 180s 内就绪，继续尝试保存: ") + e.what() + "）");
    }
  }

  if (o.generate_only) {
    Json result{{"generate", generated}, {"candidate_operator_id", candidate}};
    ctx.out.data(result, [&] { ctx.out.line("✅ 已生成候选（未保存）: " + json_text::human(candidate)); });
    return;
  }

  ctx.out.line("💾 应用（保存）UV 候选...");
  Json apply{{"project_id", project_id}, {"current_operator_id", current}, {"candidate_operator_id", candidate}};
  Json answer = object_or_empty(client.get_data("POST", "/v2/studio/operation/uv_edit/apply", apply));
  run_operator(ctx, answer, o.output_path(), wait, "智能 UV");
}

}  // namespace

const Module uv{.name = "uv",
                .help = "智能 UV：为低模展开 UV（需 ≤8 万三角面）",
                .build = command<declare, run>};

}  // namespace zivodozu::features
