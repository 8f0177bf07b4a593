// assets: one page of the account's generated assets.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// The first of `names` whose value is not empty, as text; "" when none is.
std::string first_filled(const Json& entry, std::initializer_list<const char*> names) {
  // A non-object entry prints as empty columns rather than failing.
  if (!entry.is_object()) return "";
  for (const char* name : names) {
    auto it = entry.find(name);
    // Empty values are skipped. For example, {"id": "", "project_id": "p1"} asked for {"id",
    // "project_id"} gives "p1".
    if (it != entry.end() && !json_text::is_empty(*it)) return json_text::human(*it);
  }
  return "";
}

struct Options {
  std::string type = "model";
  std::string asset_type = "mine";
  long long page = 1;
  long long size = 20;
};

void declare(Binder<Options>& b) {
  b.option({"--type"}, &Options::type).help("资产种类，默认 model");
  b.option({"--asset-type"}, &Options::asset_type).help("资产范围，默认 mine");
  b.option({"--page"}, &Options::page).range(argparse::at_least(1)).help("页码");
  b.option({"--size"}, &Options::size).range(argparse::at_least(1)).help("每页数量");
}

void run(Context& ctx, const Options& o) {
  Json answer = studio(ctx).assets(o.asset_type, o.type, o.page, o.size);
  // An empty answer becomes {}, so the data output is an object even when the studio returns null.
  if (json_text::is_empty(answer)) answer = Json::object();

  Json projects = Json::array();
  // Without a "projects" array, no entries are listed and the shown count is 0.
  if (answer.is_object())
    if (auto it = answer.find("projects"); it != answer.end() && it->is_array()) projects = *it;

  ctx.out.data(answer, [&] {
    std::string shown = std::to_string(projects.size());
    // When the answer has no "total", the total printed falls back to the number shown.
    std::string total = shown;
    if (answer.is_object())
      if (auto it = answer.find("total"); it != answer.end()) total = json_text::human(*it);
    ctx.out.line("共 " + total + " 个资产（当前显示 " + shown + " 个）");
    for (const auto& entry : projects) {
      std::string name = first_filled(entry, {"project_name"});
      // Entries without a project_name take the short description from biz_info instead.
      if (name.empty() && entry.is_object())
        if (auto biz = entry.find("biz_info"); biz != entry.end()) name = first_filled(*biz, {"short_description"});
      ctx.out.line("  " + first_filled(entry, {"id", "project_id"}) + "  [" +
                   first_filled(entry, {"category", "type"}) + "]  " + name);
    }
  });
}

}  // namespace

const Module assets{.name = "assets", .help = "列出账号资产（模型/图片）", .build = command<declare, run>};

}  // namespace zivodozu::features
