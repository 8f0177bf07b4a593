// inspect: the local health check of one or more model files.
#include "features/common.hpp"
#include "features/modules.hpp"
#include "model/gltf/glb_report.hpp"
#include "model/gltf/model_check.hpp"

namespace zivodozu::features {
namespace {

struct Options {
  std::vector<std::string> files;
  bool check = false;
};

void declare(Binder<Options>& b) {
  b.positional("files", &Options::files).path({"glb", "gltf"}).help("一个或多个本地 .glb/.gltf 文件路径");
  b.option({"--check"}, &Options::check).help(
      "解码几何数据做引擎检查：法线反向的面、开放边与非流形边、退化面、Z 轴朝上、贴图尺寸，及每个 mesh 的数据");
}

void run(Context& ctx, const Options& o) {
  // Every file is inspected before anything is printed, so a bad file late
  // in the list leaves no half-printed output behind.
  Json reports = Json::array();
  for (const std::string& path : o.files) {
    Json report = glb::inspect_file(path);
    if (o.check) report["check"] = model::check_model(report["file"].get<std::string>());
    reports.push_back(std::move(report));
  }
  Json payload = reports.size() == 1 ? reports[0] : Json{{"models", reports}};
  ctx.out.data(payload, [&] {
    for (const auto& report : reports) {
      for (const auto& line : glb::report_lines(report)) ctx.out.line(line);
      if (o.check)
        for (const auto& line : model::check_lines(report["check"])) ctx.out.line(line);
    }
  });
}

}  // namespace

const Module inspect_model{
    .name = "inspect",
    .help = "本地模型体检：查看 GLB 的三角形面数、包围盒尺寸、骨骼、动画名与性能告警（0 积分）",
    .build = command<declare, run>,
    .no_credentials = true,
};

}  // namespace zivodozu::features
