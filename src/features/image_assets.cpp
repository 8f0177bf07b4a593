// imgs: one page of the reference images the user has made.
#include "base/text.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

using json_text::member;

// Limits for the listing: prompt and link lengths passed to text::first_chars, and the number of
// pictures printed per asset.
constexpr size_t PROMPT_CHARS = 56;
constexpr size_t URL_CHARS = 100;
constexpr size_t PICTURES_SHOWN = 2;

// The first of the values that is not empty; null when none is.
Json first_filled(std::initializer_list<Json> values) {
  for (const auto& v : values)
    if (!json_text::is_empty(v)) return v;
  return nullptr;
}

struct Options {
  long long page = 1;
  long long size = 8;
};

void declare(Binder<Options>& b) {
  b.option({"--page"}, &Options::page).range(argparse::at_least(1)).help("页码（默认 1）");
  b.option({"--size"}, &Options::size).range(argparse::at_least(1)).help("每页数量（默认 8）");
}

void run(Context& ctx, const Options& o) {
  // Page and size are both at least 1 from the option ranges and are sent as page_num and
  // page_size.
  Json data = studio(ctx).get_data("POST", "/v2/studio/image/image_assets",
                                   Json{{"page_num", o.page}, {"page_size", o.size}});
  Json assets = member(data, "assets");
  // A missing or non-array assets member prints nothing rather than failing.
  if (!assets.is_array()) assets = Json::array();

  ctx.out.data(Json{{"assets", assets}}, [&] {
    for (const auto& asset : assets) {
      const Json& input = member(asset, "input");
      // prompt_text is preferred over prompt.
      Json prompt = first_filled({member(input, "prompt_text"), member(input, "prompt")});
      // A missing status key gives empty brackets; a status that is present, even null, goes
      // through json_text::human.
      bool has_status = asset.is_object() && asset.contains("status");
      ctx.out.line("  " + json_text::human(member(asset, "asset_id")) + "  [" +
                   (has_status ? json_text::human(member(asset, "status")) : "") + "]  " +
                   text::first_chars(prompt.is_null() ? "" : json_text::human(prompt), PROMPT_CHARS));
      // Pictures come from output.data, falling back to input.prompt_image when that is empty.
      // Anything that is not an array prints no picture lines.
      Json pictures = first_filled({member(member(asset, "output"), "data"), member(input, "prompt_image")});
      if (!pictures.is_array()) continue;
      // At most PICTURES_SHOWN links per asset; a picture without a url prints an indented empty
      // line.
      for (size_t i = 0; i < pictures.size() && i < PICTURES_SHOWN; ++i) {
        const Json& url = member(pictures[i], "url");
        ctx.out.line("      " + text::first_chars(url.is_null() ? "" : json_text::human(url), URL_CHARS));
      }
    }
  });
}

}  // namespace

const Module image_assets{.name = "imgs", .help = "列出我的图片资产（生成过的参考图）", .build = command<declare, run>};

}  // namespace zivodozu::features
