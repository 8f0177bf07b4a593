// imgmv: consistent views of one object from one picture.
#include "features/image_gen.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// -w and -o carry their own help here, so they are declared by hand.
struct Options : WaitOptions {
  // The local picture to upload; -i marks it required and checks it as a path, and it is sent as
  // whatever upload_image returns rather than as the path.
  std::string image;
  // Sent as an integer "amount"; --amount admits only 1 to 4, and the default 4 matches the four
  // views the help says a multiview set needs.
  long long amount = 4;
  std::string scale = "1:1";
  std::string resolution = "1K";
  std::string model = DEFAULT_MODEL;
  long long timeout = ASSET_TIMEOUT;
};

void declare(Binder<Options>& b) {
  b.option({"-i", "--image"}, &Options::image).path().required().help("输入图片 (png/jpg/webp)");
  b.option({"--amount"}, &Options::amount).choices({"1", "2", "3", "4"}).help("生成数量（默认 4，多视角本身需要 4 张）");
  b.option({"--scale"}, &Options::scale).choices(image_scales()).help("图片比例（默认 1:1）");
  b.option({"--resolution"}, &Options::resolution).choices(image_resolutions()).help("分辨率（默认 1K）");
  // Any text is accepted here: resolve_model maps the listed aliases to their version and passes
  // other names on trimmed.
  b.option({"-m", "--model"}, &Options::model).help("图像模型（默认 nano-banana-2），也可直接传 model_version");
  b.option({"-w", "--wait"}, &Options::wait).help("等待生成完成");
  b.option({"-o", "--output"}, &Options::output).path().help("图片保存目录（配合 --wait）");
  b.option({"--timeout"}, &Options::timeout).range(argparse::at_least(0)).help("等待超时秒数（默认 300）");
}

void run(Context& ctx, const Options& o) {
  ctx.out.line("📤 上传图片: " + o.image);
  Json image = studio(ctx).upload_image(o.image);

  Json answer = studio(ctx).get_data("POST", "/v2/studio/image/gen_multiview",
                                     Json{{"image", image},
                                          {"model_version", resolve_model(o.model)},
                                          {"amount", o.amount},
                                          {"resolution", o.resolution},
                                          {"scale", o.scale}});
  // An empty answer becomes an empty object, so submitted_asset_id always reads its members from
  // an object.
  if (json_text::is_empty(answer)) answer = Json::object();
  std::string asset_id = submitted_asset_id(answer);
  // Without an id there is nothing to poll or fetch, so the run stops here and the message carries
  // the whole answer.
  if (asset_id.empty()) throw KavroAPIError("gen_multiview 未返回 asset_id: " + json_text::line(answer));
  // Announced before the -w check, so both the submit-only path and the waiting path report the
  // same asset id.
  ctx.out.task_submitted(Json{{"asset_id", asset_id}});

  // Without -w the raw answer is the data payload, and the human text shows the img command that
  // fetches the views later.
  if (!o.wait) {
    ctx.out.data(answer, [&] {
      ctx.out.line("✅ 已提交 asset_id=" + asset_id);
      ctx.out.line("取图: kavrocli img --asset " + asset_id + " --wait -o ./views");
    });
    return;
  }
  // follow_asset throws on failure, ban or timeout, so _report only sees a finished asset; -o
  // matters only on this path.
  Json asset = follow_asset(ctx, asset_id, o.timeout);
  _report(ctx, asset_id, asset, o.output_path());
}

}  // namespace

const Module image_multiview{.name = "imgmv",
                             .help = "单图生成多视角图（4 张，可喂给 multiview 提升 3D 质量）",
                             .build = command<declare, run>};

}  // namespace zivodozu::features
