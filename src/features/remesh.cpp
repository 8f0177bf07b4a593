// remesh: rebuilds the whole model, or chosen parts, with clean topology.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// face_limit defaults to 10000, and the range check rejects anything below 1; part stays empty
// unless --part is given, which selects the whole model.
struct Options : OperatorOptions {
  long long face_limit = 10000;
  bool tri = false;
  bool no_bake = false;
  std::vector<std::string> part;
};

void declare(Binder<Options>& b) {
  declare_operator(b);
  b.option({"--face-limit"}, &Options::face_limit).range(argparse::at_least(1)).help("目标面数（默认 10000）");
  b.option({"--tri"}, &Options::tri).help("输出三角面（默认四边面）");
  b.option({"--no-bake"}, &Options::no_bake).help("不烘焙原贴图");
  b.option({"--part"}, &Options::part).help("只处理指定部件节点名，可重复；默认整个模型");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);

  // Each --part value is one node name, commas included.
  Json parts = o.part.empty() ? node_part_name(client, o.project) : Json(o.part);
  // A null or empty version is sent as "default" in model_version below.
  std::optional<std::string> version = project_version(client, o.project, given(o.model));

  // quad and bake are the negations of --tri and --no-bake, so with no flags both are true;
  // smart_poly is always false.
  Json body{
      {"project_id", o.project},
      {"face_limit", o.face_limit},
      {"quad", !o.tri},
      {"smart_poly", false},
      {"bake", !o.no_bake},
      {"model_version", version && !version->empty() ? *version : "default"},
      {"part_name_list", parts},
  };
  Json answer = client.get_data("POST", "/v2/studio/operation/remesh", body);
  // The studio's answer, the output path and the wait flag go on to run_operator under the label
  // shown to the user.
  run_operator(ctx, answer, o.output_path(), o.wait, "重拓扑");
}

}  // namespace

const Module remesh{.name = "remesh",
                    .help = "重拓扑：将模型重制为干净的四边形/三角面网格",
                    .build = command<declare, run>};

}  // namespace zivodozu::features
