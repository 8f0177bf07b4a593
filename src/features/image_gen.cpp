// img: reference images from text, or the images of an existing asset.
#include "features/image_gen.hpp"

#include "engine/fsutil_paths.hpp"
#include "base/text.hpp"
#include "engine/interrupt.hpp"
#include "features/modules.hpp"

#include <chrono>
#include <filesystem>

namespace zivodozu::features {
namespace {

using json_text::member;

// A value that is empty by the empty test, else its text.
std::string text_or_empty(const Json& value) { return json_text::is_empty(value) ? "" : json_text::human(value); }

// Joins the aliases of IMAGE_MODELS with " / " for the --model help text and names DEFAULT_MODEL
// as the default.
std::string model_help() {
  std::string aliases;
  for (const auto& [alias, version] : IMAGE_MODELS) aliases += (aliases.empty() ? "" : " / ") + std::string(alias);
  return "图像模型: " + aliases + "（默认 " + DEFAULT_MODEL + "），也可直接传 model_version";
}

// -w and -o carry their own help here, so they are declared by hand.
struct Options : WaitOptions {
  std::optional<std::string> prompt;
  std::optional<std::string> asset;
  bool templates = false;
  long long amount = 1;
  std::string scale = "1:1";
  std::string resolution = "1K";
  std::string model = DEFAULT_MODEL;
  bool t_pose = false;
  // Seconds for the asset wait; the option range allows zero, which makes the wait give up at
  // once.
  long long timeout = ASSET_TIMEOUT;
};

void declare(Binder<Options>& b) {
  b.option({"-p", "--prompt"}, &Options::prompt).help("图片描述提示词（用 --asset 取已有结果时可省略）");
  b.option({"--asset"}, &Options::asset).help("直接取已有 asset_id 的结果，不发起新生成");
  b.option({"--templates"}, &Options::templates).help("列出官方模板（角色拆分/T姿势/3D增强…）后退出");
  b.option({"--amount"}, &Options::amount).choices({"1", "2", "3", "4"}).help("生成数量 1-4（默认 1，省额度）");
  b.option({"--scale"}, &Options::scale).choices(image_scales()).help("图片比例（默认 1:1）");
  b.option({"--resolution"}, &Options::resolution).choices(image_resolutions()).help("分辨率 1K/2K/4K（默认 1K）");
  b.option({"-m", "--model"}, &Options::model).help(model_help());
  b.option({"--t-pose"}, &Options::t_pose).help("人形角色输出 T 姿势（便于后续绑骨）");
  b.option({"-w", "--wait"}, &Options::wait).help("等待生成完成");
  b.option({"-o", "--output"}, &Options::output).path().help("图片保存目录（配合 --wait）");
  b.option({"--timeout"}, &Options::timeout).range(argparse::at_least(0)).help("等待超时秒数（默认 300）");
}

// Prints one line per template with its title, category and secondary tags, plus the first line of
// its description when there is one. A non-array templates member lists nothing.
void list_templates(Context& ctx) {
  Json data = studio(ctx).get_data("GET", "/v2/studio/image/available_templates");
  Json templates = member(data, "templates");
  if (!templates.is_array()) templates = Json::array();
  ctx.out.data(Json{{"templates", templates}}, [&] {
    for (const auto& t : templates) {
      const Json& title = member(t, "title");
      std::string shown = title.is_null() ? "" : json_text::human(title);
      // Pads the title to 22 as counted by text::char_count; titles of 22 or more are left whole.
      if (size_t n = text::char_count(shown); n < 22) shown += std::string(22 - n, ' ');
      const Json& category = member(t, "category");
      bool has_category = t.is_object() && t.contains("category");
      std::string tags;
      const Json& tag_list = member(t, "secondary_tag");
      if (tag_list.is_array())
        for (const auto& tag : tag_list) tags += (tags.empty() ? "" : ", ") + json_text::human(tag);
      ctx.out.line("  " + shown + " [" + (has_category ? json_text::human(category) : "") + "] " + tags);
      std::string description = text_or_empty(member(t, "description"));
      // Only the text before the first CR or LF is shown; without one the whole description is.
      if (!description.empty()) ctx.out.line("      " + description.substr(0, description.find_first_of("\r\n")));
    }
  });
}

// --templates ends the command after the listing, whatever else was given.
void run(Context& ctx, const Options& o) {
  if (o.templates) return list_templates(ctx);

  std::optional<std::string> output = o.output_path();
  // A non-empty --asset wins over --prompt: no new image is requested and the prompt is ignored.
  if (std::optional<std::string> asset_id = given(o.asset)) {
    Json asset;
    // Without --wait the asset is fetched once and reported in whatever state it is in.
    if (o.wait) {
      asset = follow_asset(ctx, *asset_id, o.timeout);
    } else {
      asset = studio(ctx).get_data("POST", "/v2/studio/image/get_image_asset", Json{{"asset_id", *asset_id}});
      if (json_text::is_empty(asset)) asset = Json::object();
    }
    _report(ctx, *asset_id, asset, output);
    return;
  }

  std::optional<std::string> prompt = given(o.prompt);
  if (!prompt) throw InvalidValue("需要 -p/--prompt 发起生成，或用 --asset 取已有结果");
  // Resolved before submitting, so the echoed line shows the version actually sent.
  std::string model_version = resolve_model(o.model);
  ctx.out.line("🎨 生成图片: \"" + *prompt + "\" (x" + std::to_string(o.amount) + ", " + o.scale + ", " +
               o.resolution + ", " + model_version + ")");

  Json answer = studio(ctx).get_data("POST", "/v2/studio/image/gen_image_v2",
                                     Json{{"if_upload", true},
                                          {"sketch_to_render", false},
                                          {"t_pose", o.t_pose},
                                          {"amount", o.amount},
                                          {"model_version", model_version},
                                          {"prompt", *prompt},
                                          {"resolution", o.resolution},
                                          {"scale", o.scale}});
  if (json_text::is_empty(answer)) answer = Json::object();
  // An empty asset id stops here, after the request was accepted, with the whole answer in the
  // message.
  std::string asset_id = submitted_asset_id(answer);
  if (asset_id.empty()) throw KavroAPIError("gen_image_v2 未返回 asset_id: " + json_text::line(answer));
  ctx.out.task_submitted(Json{{"asset_id", asset_id}});

  // Without --wait only the id and the free count from the answer are printed.
  if (!o.wait) {
    ctx.out.data(answer, [&] {
      ctx.out.line("✅ 已提交 asset_id=" + asset_id + "（免费剩余 " +
                   json_text::human(member(answer, "remaining_free_count")) + "）");
      ctx.out.line("取图: kavrocli img --asset " + asset_id + " --wait -o ./refs");
    });
    return;
  }
  _report(ctx, asset_id, follow_asset(ctx, asset_id, o.timeout), output);
}

}  // namespace

std::vector<std::string> image_scales() { return {"1:1", "16:9", "9:16", "4:3", "3:4"}; }
std::vector<std::string> image_resolutions() { return {"1K", "2K", "4K"}; }

// An empty name gives the first IMAGE_MODELS entry. Otherwise the trimmed name is lowered for
// ASCII and matched against the aliases, and an unmatched name is passed on trimmed: " Foo "
// becomes "Foo".
std::string resolve_model(const std::string& name) {
  if (name.empty()) return IMAGE_MODELS[0].second;
  std::string trimmed = text::trim(name);
  std::string key = text::lower_ascii(trimmed);
  for (const auto& [alias, version] : IMAGE_MODELS)
    if (key == alias) return version;
  return trimmed;
}

std::string submitted_asset_id(const Json& answer) {
  // asset_id is used unless it is empty, in which case task_id is used. When the chosen member is
  // empty too, the result is "". Non-string ids go through json_text::human.
  const char* name = json_text::is_empty(member(answer, "asset_id")) ? "task_id" : "asset_id";
  return json_text::is_empty(member(answer, name)) ? "" : id_text(answer, name);
}

Json _poll_asset(ZivodOzuent& client, const std::string& asset_id, long long timeout,
                 const std::function<void(const Json& asset)>& on_poll) {
  using clock = std::chrono::steady_clock;
  // The deadline is fixed before the first request, so with timeout 0 the loop never runs and
  // KavroTimeout is thrown without polling.
  auto deadline = clock::now() + std::chrono::seconds(timeout);
  while (clock::now() < deadline) {
    Json asset = client.get_data("POST", "/v2/studio/image/get_image_asset", Json{{"asset_id", asset_id}});
    if (json_text::is_empty(asset)) asset = Json::object();
    // Every reply, including the final success, reaches on_poll before its status is checked.
    if (on_poll) on_poll(asset);
    const Json& status = member(asset, "status");
    if (status == "success") return asset;
    // Any other status, or none, keeps the polling going until the deadline.
    if (status == "failed" || status == "banned")
      throw KavroAPIError("图片生成失败: status=" + json_text::human(status));
    // The deadline is checked only before a request, so a wait can overrun it by one request plus
    // one poll interval.
    interrupt::sleep_for(ASSET_POLL_INTERVAL);
  }
  throw KavroTimeout("图片生成在 " + std::to_string(timeout) + "s 内未完成（asset_id=" + asset_id + "）");
}

// Announces the asset id, then polls with each reply forwarded to task_polled. It returns the
// successful asset or throws as _poll_asset does.
Json follow_asset(Context& ctx, const std::string& asset_id, long long timeout) {
  ctx.out.task_submitted(Json{{"asset_id", asset_id}});
  return _poll_asset(studio(ctx), asset_id, timeout, [&](const Json& asset) { ctx.out.task_polled(asset); });
}

// When a directory is given, downloads every output image into it. It then reports the status, the
// image list and the saved absolute paths, and also returns that payload.
Json _report(Context& ctx, const std::string& asset_id, const Json& asset,
             const std::optional<std::string>& output_dir) {
  Json images = member(member(asset, "output"), "data");
  if (!images.is_array()) images = Json::array();

  Json saved = Json::array();
  // The directory is created only when there is something to save.
  if (output_dir && !images.empty()) {
    std::filesystem::path dir = *output_dir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A failure to create the directory stops the command before any download.
    if (ec) throw OtherFailure(ec.message() + ": '" + dir.string() + "'");
    for (size_t i = 0; i < images.size(); ++i) {
      const Json& url = require_member(images[i], "url");
      // Names follow the order of output.data: the first image is image_0.png, the second
      // image_1.png.
      std::filesystem::path path = fsutil::absolute_path(dir / id_file_name("image_" + std::to_string(i), ".png"));
      studio(ctx).download(json_text::human(url), path.string());
      saved.push_back(path.string());
    }
  }

  Json payload = {{"asset_id", asset_id}, {"status", member(asset, "status")}, {"images", images}, {"saved", saved}};
  ctx.out.data(payload, [&] {
    ctx.out.line("🎉 生成完成（status=" + json_text::human(member(asset, "status")) + "），共 " +
                 std::to_string(images.size()) + " 张");
    // Saved paths are listed when there are any; otherwise the links are shown, cut to 90
    // characters.
    if (!saved.empty()) {
      for (const auto& path : saved) ctx.out.line("   " + path.get<std::string>());
    } else {
      for (const auto& image : images)
        ctx.out.line("   " + text::first_chars(json_text::human(require_member(image, "url")), 90));
    }
  });
  return payload;
}

const Module image_gen{.name = "img",
                       .help = "文生图：用文本生成参考图（游戏资产流程的第一步）",
                       .build = command<declare, run>};

}  // namespace zivodozu::features
