// imgmv: consistent views of one object from one picture.
#include "features/legacy_args.hpp"
#include "features/image_gen.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

void add_arguments(argparse::Parser& p) {
  p.add_option({"-i", "--image"}).path().required().help("输入图片 (png/jpg/webp)");
  p.add_option({"--amount"})
      .type(argparse::Type::Int)
      .default_value(4)
      .choices({"1", "2", "3", "4"})
      .help("生成数量（默认 4，多视角本身需要 4 张）");
  p.add_option({"--scale"}).default_value("1:1").choices(image_scales()).help("图片比例（默认 1:1）");
  p.add_option({"--resolution"}).default_value("1K").choices(image_resolutions()).help("分辨率（默认 1K）");
  p.add_option({"-m", "--model"})
      .default_value(DEFAULT_MODEL)
      .help("图像模型（默认 nano-banana-2），也可直接传 model_version");
  p.add_flag({"-w", "--wait"}).help("等待生成完成");
  p.add_option({"-o", "--output"}).path().help("图片保存目录（配合 --wait）");
  p.add_option({"--timeout"}).type(argparse::Type::Int).range(argparse::at_least(0)).default_value(ASSET_TIMEOUT).help("等待超时秒数（默认 300）");
}

void run(Context& ctx) {
  const Json& args = ctx.args;
  std::string path = arg_string(args, "image");
  ctx.out.line("📤 上传图片: " + path);
  Json image = studio(ctx).upload_image(path);

  Json answer = studio(ctx).get_data("POST", "/v2/studio/image/gen_multiview",
                                     Json{{"image", image},
                                          {"model_version", resolve_model(arg_string(args, "model"))},
                                          {"amount", arg_value(args, "amount")},
                                          {"resolution", arg_string(args, "resolution", "1K")},
                                          {"scale", arg_string(args, "scale", "1:1")}});
  if (json_text::is_empty(answer)) answer = Json::object();
  std::string asset_id = submitted_asset_id(answer);
  if (asset_id.empty()) throw KavroAPIError("gen_multiview 未返回 asset_id: " + json_text::line(answer));
  ctx.out.task_submitted(Json{{"asset_id", asset_id}});

  if (!arg_flag(args, "wait")) {
    ctx.out.data(answer, [&] {
      ctx.out.line("✅ 已提交 asset_id=" + asset_id);
      ctx.out.line("取图: kavrocli img --asset " + asset_id + " --wait -o ./views");
    });
    return;
  }
  const Json& timeout = arg_value(args, "timeout");
  Json asset = follow_asset(ctx, asset_id, timeout.is_number_integer() ? timeout.get<long long>() : ASSET_TIMEOUT);
  _report(ctx, asset_id, asset, output_arg(args));
}

}  // namespace

const Module image_multiview{.name = "imgmv",
                             .help = "单图生成多视角图（4 张，可喂给 multiview 提升 3D 质量）",
                             .add_arguments = add_arguments,
                             .run = run};

}  // namespace zivodozu::features
