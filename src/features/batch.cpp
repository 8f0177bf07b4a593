// batch: one 3D model per picture, all submitted in one request.
#include "features/common.hpp"
#include "engine/fsutil_paths.hpp"
#include "features/modules.hpp"

#include <filesystem>

#include "base/text.hpp"

namespace zivodozu::features {
namespace {

using json_text::member;

// The fields of the generation body that a batch request carries.
const char* const BATCH_FIELDS[] = {"model_version", "face_limit", "quad", "texture", "visibility"};

// Splits on commas, trims each piece and drops empty pieces. For example, "a.png, ,b.png," gives
// ["a.png", "b.png"], and "" gives []. The start <= size bound reads the final piece, and start =
// size + 1 ends the loop.
std::vector<std::string> split_paths(const std::string& list) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string path = text::trim(list.substr(start, end - start));
    if (!path.empty()) paths.push_back(path);
    start = end + 1;
  }
  return paths;
}

struct Options : GenerationOptions, WaitOptions {
  std::string images;
};

void declare(Binder<Options>& b) {
  b.option({"-i", "--images"}, &Options::images).path().required().help("逗号分隔的本地图片路径");
  declare_generation(b);
  declare_wait(b, "输出目录（每个结果保存为 <project_id>.glb）");
}

Json wait_all(Context& ctx, const Json& records, const std::optional<std::string>& output) {
  // The output path is a directory here, defaulting to the current one, and each result is written
  // to <project_id>.glb inside it.
  std::filesystem::path dir = output.value_or(".");
  // Every id must name a file before the first wait: one that cannot ends
  // the command with nothing written.
  for (const auto& record : records) id_file_name(id_text(record, "project_id"), ".glb");
  Json results = Json::array();
  for (const auto& record : records) {
    std::string project_id = id_text(record, "project_id");
    // Tasks are waited on one after another, each with its own WAIT_TIMEOUT, so the whole wait can
    // last up to the task count times that timeout.
    Json task = wait_and_report(ctx, id_text(record, "operator_id"), WAIT_TIMEOUT, project_id);
    auto [model_url, detail] = fetch_model_url(ctx, project_id);
    Json output_file;
    // A task with no model_url still gets a result, with a null output_file.
    if (!model_url.is_null()) {
      std::filesystem::path path = dir / id_file_name(project_id, ".glb");
      studio(ctx).download(model_url.get<std::string>(), path.string());
      output_file = fsutil::absolute_path(path);
    }
    results.push_back(
        {{"task", task}, {"project_id", member(record, "project_id")}, {"model_url", model_url}, {"output_file", output_file}});
  }
  return results;
}

void run(Context& ctx, const Options& o) {
  std::vector<std::string> paths = split_paths(o.images);
  // A list that is all commas or blanks is refused before anything is uploaded.
  if (paths.empty()) throw InvalidValue("--images 至少需要一张图片");

  Json images = Json::array();
  for (const auto& path : paths) {
    ctx.out.line("📤 上传并审核图片: " + path);
    // Every picture is uploaded before the batch request is posted, in the order given.
    images.push_back(studio(ctx).upload_image(path));
  }
  Json generation = generation_body(o);
  Json body = {{"image", images}};
  // Only these fields are copied from the generation body, so options such as --count or --t-pose
  // do not reach a batch. A field missing from the body is sent as null.
  for (const char* field : BATCH_FIELDS) body[field] = generation[field];

  Json records = studio(ctx).get_data("POST", "/v2/studio/operation/batch_image_to_model", body);
  // Normalises the answer to an array: null becomes [] and a single object becomes a one-item
  // array.
  if (records.is_null()) records = Json::array();
  if (!records.is_array()) records = Json::array({records});
  // All the paid tasks are named before the first wait, so a wait cut
  // short still names the ones it never reached.
  ctx.out.task_submitted(Json{{"tasks", records}});

  if (!o.wait) {
    ctx.out.data(records, [&] {
      ctx.out.line("✅ 已提交 " + std::to_string(records.size()) + " 个任务");
      for (const auto& r : records)
        ctx.out.line("  project " + json_text::human(member(r, "project_id")) + "  operator " +
                     json_text::human(member(r, "operator_id")));
    });
    return;
  }

  Json results = wait_all(ctx, records, o.output_path());
  ctx.out.data(results, [&] {
    for (const auto& r : results)
      ctx.out.line("✨ " + json_text::human(r["output_file"].is_null() ? r["project_id"] : r["output_file"]));
  });
}

}  // namespace

const Module batch{.name = "batch",
                   .help = "批量图生 3D（多张图片一次提交，返回多个任务）",
                   .build = command<declare, run>};

}  // namespace zivodozu::features
