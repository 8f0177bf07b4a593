// assets: one page of the account's generated assets.
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// The first of `names` whose value is not empty, as text; "" when none is.
std::string first_filled(const Json& entry, std::initializer_list<const char*> names) {
  if (!entry.is_object()) return "";
  for (const char* name : names) {
    auto it = entry.find(name);
    if (it != entry.end() && !json_text::is_empty(*it)) return json_text::human(*it);
  }
  return "";
}

void add_arguments(argparse::Parser& p) {
  p.add_option({"--type"}).default_value("model").help("资产种类，默认 model");
  p.add_option({"--asset-type"}).default_value("mine").help("资产范围，默认 mine");
  p.add_option({"--page"}).type(argparse::Type::Int).range(argparse::at_least(1)).default_value(1).help("页码");
  p.add_option({"--size"}).type(argparse::Type::Int).range(argparse::at_least(1)).default_value(20).help("每页数量");
}

void run(Context& ctx) {
  const Json& page = arg_value(ctx.args, "page");
  const Json& size = arg_value(ctx.args, "size");
  Json answer = studio(ctx).assets(arg_string(ctx.args, "asset_type", "mine"), arg_string(ctx.args, "type", "model"),
                                   page.is_number_integer() ? page.get<long long>() : 1,
                                   size.is_number_integer() ? size.get<long long>() : 20);
  if (json_text::is_empty(answer)) answer = Json::object();

  Json projects = Json::array();
  if (answer.is_object())
    if (auto it = answer.find("projects"); it != answer.end() && it->is_array()) projects = *it;

  ctx.out.data(answer, [&] {
    std::string shown = std::to_string(projects.size());
    std::string total = shown;
    if (answer.is_object())
      if (auto it = answer.find("total"); it != answer.end()) total = json_text::human(*it);
    ctx.out.line("共 " + total + " 个资产（当前显示 " + shown + " 个）");
    for (const auto& entry : projects) {
      std::string name = first_filled(entry, {"project_name"});
      if (name.empty() && entry.is_object())
        if (auto biz = entry.find("biz_info"); biz != entry.end()) name = first_filled(*biz, {"short_description"});
      ctx.out.line("  " + first_filled(entry, {"id", "project_id"}) + "  [" +
                   first_filled(entry, {"category", "type"}) + "]  " + name);
    }
  });
}

}  // namespace

const Module assets{.name = "assets", .help = "列出账号资产（模型/图片）", .add_arguments = add_arguments, .run = run};

}  // namespace zivodozu::features
