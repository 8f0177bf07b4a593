// pbr: generates physically based material maps (metalness, roughness, normals).
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

struct Options : OperatorOptions {};

void declare(Binder<Options>& b) { declare_operator(b, "PBR 结果保存到该路径（可选）"); }

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  const std::string& project_id = o.project;
  std::string version = required_version(client, project_id, given(o.model));
  // The studio accepts a body without the node list, but the task then
  // fails at its end; the list is always sent.
  Json body{
      {"project_id", project_id},
      {"model_version", version},
      {"part_name_list", node_part_name(client, project_id)},
  };
  Json answer = client.get_data("POST", "/v2/studio/operation/pbr_generate", body);
  run_operator(ctx, answer, o.output_path(), o.wait, "PBR 生成");
}

}  // namespace

const Module pbr{.name = "pbr",
                 .help = "PBR：生成金属度/粗糙度/法线等物理材质贴图",
                 .build = command<declare, run>};

}  // namespace zivodozu::features
