// fill: closes holes in, or completes, chosen parts of a split model.
#include "base/text.hpp"
#include "features/common.hpp"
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

struct Options : OperatorOptions {
  std::string parts;
  bool ai = false;
};

void declare(Binder<Options>& b) {
  declare_operator(b, "补全结果保存到该路径（可选）");
  b.option({"--parts"}, &Options::parts).required().help("部件名（逗号分隔），或传 all 选择全部节点");
  b.option({"--ai"}, &Options::ai).help("使用 AI 补全（默认使用快速封口）");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  const std::string& project_id = o.project;
  Json parts = resolve_parts(client, project_id, o.parts);
  if (parts.empty()) throw InvalidValue("--parts 不能为空");
  std::string endpoint = o.ai ? "ai_completion" : "mesh_fill";

  // The studio refuses a fill body without `part_names`.
  Json body{{"project_id", project_id}, {"part_names", parts}};
  std::optional<std::string> version = project_version(client, project_id, given(o.model));
  if (version && !version->empty()) body["model_version"] = *version;
  Json answer = client.get_data("POST", "/v2/studio/operation/" + endpoint, body);
  run_operator(ctx, answer, o.output_path(), o.wait, "部件补全");
}

}  // namespace

const Module fill_parts{.name = "fill",
                        .help = "部件补全：补全拆分后的部件网格（快速封口 / AI 补全）",
                        .build = command<declare, run>};

}  // namespace zivodozu::features
