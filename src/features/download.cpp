// download: saves any operator's result through its signed direct link.
#include <filesystem>

#include "engine/fsutil.hpp"
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  p.add_option({"--operator"}).required().help("operator_id");
  p.add_option({"-o", "--output"}).path().default_value("model.glb").help("保存路径（默认 model.glb）");
}

void run(Context& ctx) {
  std::string operator_id = arg_string(ctx.args, "operator");
  std::string output = arg_string(ctx.args, "output", "model.glb");
  fsutil::output_target(output);  // a refused output asks the studio for nothing
  Json url = studio(ctx).download_url(operator_id, std::filesystem::path(output).filename().string());
  if (!is_link(url)) throw InvalidValue("operator " + operator_id + " 未返回下载直链");

  std::string path = shown_path(output);
  ctx.out.line("📥 下载中: " + path);
  save_link(ctx, url, output);
  ctx.out.data(Json{{"operator_id", operator_id}, {"url", url}, {"output_file", path}},
               [&] { ctx.out.line("✨ 已保存: " + path); });
}

}  // namespace

const Module download{.name = "download",
                      .help = "下载模型：按 operator_id 获取签名直链并保存",
                      .add_arguments = add_arguments,
                      .run = run};

}  // namespace zivodozu::features
