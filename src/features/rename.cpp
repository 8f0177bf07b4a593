// rename: gives a project a new name.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

struct Options {
  std::string project;
  std::string name;
};

void declare(Binder<Options>& b) {
  b.option({"-p", "--project"}, &Options::project).required().help("项目 ID (project_id)");
  b.option({"--name"}, &Options::name).required().help("新的项目名");
}

void run(Context& ctx, const Options& o) {
  const std::string& project_id = o.project;
  const std::string& name = o.name;
  // The studio's answer carries nothing the user needs.
  studio(ctx).get_data("POST", "/v2/studio/operation/update_name", Json{{"project_id", project_id}, {"name", name}});
  ctx.out.data(Json{{"project_id", project_id}, {"name", name}}, [&] { ctx.out.line("✅ 已重命名为: " + name); });
}

}  // namespace

const Module rename{.name = "rename", .help = "重命名项目", .build = command<declare, run>};

}  // namespace zivodozu::features
