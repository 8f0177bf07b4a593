// fill: closes holes in, or completes, chosen parts of a split model.
#include "base/text.hpp"
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// "all" or "*" picks every node of the current model file; anything else
// is a comma list of node names, order and repeats kept.
Json resolve_parts(ZivodOzuent& client, const std::string& project_id, const std::string& parts) {
  std::string wanted = text::lower_ascii(text::trim(parts));
  if (wanted == "all" || wanted == "*") {
    Json names = client.part_names(project_id);
    if (json_text::is_empty(names)) throw KavroAPIError("无法从模型读取部件名，请用 --parts 显式指定");
    return names;
  }
  Json names = Json::array();
  size_t start = 0;
  while (start <= parts.size()) {
    size_t comma = parts.find(',', start);
    if (comma == std::string::npos) comma = parts.size();
    std::string name = text::trim(std::string_view(parts).substr(start, comma - start));
    if (!name.empty()) names.push_back(name);
    start = comma + 1;
  }
  return names;
}

void add_arguments(argparse::Parser& p) {
  add_op_options(p, "补全结果保存到该路径（可选）");
  p.add_option({"--parts"}).required().help("部件名（逗号分隔），或传 all 选择全部节点");
  p.add_flag({"--ai"}).help("使用 AI 补全（默认使用快速封口）");
}

void run(Context& ctx) {
  ZivodOzuent& client = studio(ctx);
  std::string project_id = arg_string(ctx.args, "project");
  Json parts = resolve_parts(client, project_id, arg_string(ctx.args, "parts"));
  if (parts.empty()) throw InvalidValue("--parts 不能为空");
  std::string endpoint = arg_flag(ctx.args, "ai") ? "ai_completion" : "mesh_fill";

  // The studio refuses a fill body without `part_names`.
  Json body{{"project_id", project_id}, {"part_names", parts}};
  std::optional<std::string> version = project_version(client, project_id, optional_arg(ctx.args, "model"));
  if (version && !version->empty()) body["model_version"] = *version;
  Json answer = client.get_data("POST", "/v2/studio/operation/" + endpoint, body);
  run_operator(ctx, answer, output_arg(ctx.args), arg_flag(ctx.args, "wait"), "部件补全");
}

}  // namespace

const Module fill_parts{.name = "fill",
                        .help = "部件补全：补全拆分后的部件网格（快速封口 / AI 补全）",
                        .add_arguments = add_arguments,
                        .run = run};

}  // namespace zivodozu::features
