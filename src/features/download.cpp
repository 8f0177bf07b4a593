// download: saves any operator's result through its signed direct link.
#include <filesystem>

#include "engine/fsutil.hpp"
#include "engine/fsutil_paths.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

struct Options {
  std::string operator_id;
  std::string output = "model.glb";
};

void declare(Binder<Options>& b) {
  b.option({"--operator"}, &Options::operator_id).required().help("operator_id");
  b.option({"-o", "--output"}, &Options::output).path().help("保存路径（默认 model.glb）");
}

// Checks the output target, asks the studio for a signed link for the operator, downloads it and
// reports the absolute path.
void run(Context& ctx, const Options& o) {
  const std::string& operator_id = o.operator_id;
  const std::string& output = o.output;
  fsutil::output_target(output);  // a refused output asks the studio for nothing
  // Only the file name part of the output goes to the studio: -o out/a.glb sends a.glb.
  Json url = studio(ctx).download_url(operator_id, std::filesystem::path(output).filename().string());
  // A missing or empty link stops the command before the download.
  if (!is_link(url)) throw InvalidValue("operator " + operator_id + " 未返回下载直链");

  // The absolute path is computed once and used for the progress line, the text report and the
  // payload.
  std::string path = fsutil::absolute_path(output);
  ctx.out.line("📥 下载中: " + path);
  save_link(ctx, url, output);
  ctx.out.data(Json{{"operator_id", operator_id}, {"url", url}, {"output_file", path}},
               [&] { ctx.out.line("✨ 已保存: " + path); });
}

}  // namespace

const Module download{.name = "download",
                      .help = "下载模型：按 operator_id 获取签名直链并保存",
                      .build = command<declare, run>};

}  // namespace zivodozu::features
