// inspect: the local health check of one or more model files.
#include "features/legacy_args.hpp"
#include "features/modules.hpp"
#include "model/gltf/glb_report.hpp"
#include "model/gltf/model_check.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  p.add_positional("files").path({"glb", "gltf"}).nargs(argparse::Nargs::OneOrMore).help("一个或多个本地 .glb/.gltf 文件路径");
  p.add_flag({"--check"}).help(
      "解码几何数据做引擎检查：法线反向的面、开放边与非流形边、退化面、Z 轴朝上、贴图尺寸，及每个 mesh 的数据");
}

void run(Context& ctx) {
  // Every file is inspected before anything is printed, so a bad file late
  // in the list leaves no half-printed output behind.
  Json reports = Json::array();
  bool check = arg_flag(ctx.args, "check");
  for (const auto& path : arg_value(ctx.args, "files")) {
    Json report = glb::inspect_file(path.get<std::string>());
    if (check) report["check"] = model::check_model(report["file"].get<std::string>());
    reports.push_back(std::move(report));
  }
  Json payload = reports.size() == 1 ? reports[0] : Json{{"models", reports}};
  ctx.out.data(payload, [&] {
    for (const auto& report : reports) {
      for (const auto& line : glb::report_lines(report)) ctx.out.line(line);
      if (check)
        for (const auto& line : model::check_lines(report["check"])) ctx.out.line(line);
    }
  });
}

}  // namespace

const Module inspect_model{
    .name = "inspect",
    .help = "本地模型体检：查看 GLB 的三角形面数、包围盒尺寸、骨骼、动画名与性能告警（0 积分）",
    .add_arguments = add_arguments,
    .run = run,
    .no_credentials = true,
};

}  // namespace zivodozu::features
