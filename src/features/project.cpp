// project: one project's detail.
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

using json_text::member;

// The project ID is the only argument, taken positionally and passed as typed to project_detail.
struct Options {
  std::string project_id;
};

void declare(Binder<Options>& b) { b.positional("project_id", &Options::project_id).help("项目 ID"); }

void run(Context& ctx, const Options& o) {
  Json detail = studio(ctx).project_detail(o.project_id);
  // When json_text::is_empty reports the answer empty, it becomes an empty object, so the data
  // output is {} and the member lookups below still read an object.
  if (json_text::is_empty(detail)) detail = Json::object();

  // ctx.out.data receives the raw detail along with a lambda that writes the human-readable lines.
  ctx.out.data(detail, [&] {
    Json op = member(detail, "operator");
    if (json_text::is_empty(op)) op = Json::object();
    Json retargets = member(op, "retarget");
    // Only a null retarget list is replaced here; a value that is not an array is caught by the
    // is_array test below and prints nothing.
    if (retargets.is_null()) retargets = Json::array();

    auto text = [](const Json& v) { return json_text::human(v); };
    ctx.out.line("项目名   : " + text(member(detail, "project_name")));
    ctx.out.line("项目 ID  : " + text(member(detail, "id")));
    ctx.out.line("operator : " + text(member(op, "operator_id")) + " (" + text(member(op, "status")) + ")");
    ctx.out.line("模型版本 : " + text(member(op, "model_version")));
    ctx.out.line("模型地址 : " + text(member(detail, "model_url")));
    if (retargets.is_array() && !retargets.empty()) {
      std::string entries;
      for (const auto& r : retargets) {
        // The separator goes before every entry except the first, so two retargets print as
        // "walk(done), run(running)" with the count 2 in front.
        if (!entries.empty()) entries += ", ";
        entries += text(member(r, "name")) + "(" + text(member(r, "status")) + ")";
      }
      ctx.out.line("重定向动作 (" + std::to_string(retargets.size()) + "): " + entries);
    }
  });
}

}  // namespace

const Module project{.name = "project",
                     .help = "查看项目详情（模型地址、预览图、operator 状态）",
                     .build = command<declare, run>};

}  // namespace zivodozu::features
