// rename: gives a project a new name.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  p.add_option({"-p", "--project"}).required().help("项目 ID (project_id)");
  p.add_option({"--name"}).required().help("新的项目名");
}

void run(Context& ctx) {
  std::string project_id = arg_string(ctx.args, "project");
  std::string name = arg_string(ctx.args, "name");
  // The studio's answer carries nothing the user needs.
  studio(ctx).get_data("POST", "/v2/studio/operation/update_name", Json{{"project_id", project_id}, {"name", name}});
  ctx.out.data(Json{{"project_id", project_id}, {"name", name}}, [&] { ctx.out.line("✅ 已重命名为: " + name); });
}

}  // namespace

const Module rename{.name = "rename", .help = "重命名项目", .add_arguments = add_arguments, .run = run};

}  // namespace zivodozu::features
