// export: converts a project's model to another file format through the
// studio's export operation, and with --wait saves the converted file.
#include <filesystem>

#include "engine/fsutil.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

constexpr const char* FORMATS[] = {"glb", "fbx", "obj", "stl", "usdz", "3mf"};

// -p and -m carry their own help here, so they are declared by hand.
struct Options : OperatorOptions {
  std::string format;
  std::string operator_id;
  std::optional<std::string> name;
};

void declare(Binder<Options>& b) {
  b.option({"-p", "--project"}, &Options::project).required().help("项目 ID");
  b.option({"-f", "--format"}, &Options::format).required().choices(FORMATS).help("目标格式");
  b.option({"--operator"}, &Options::operator_id).help("模型 operator_id（默认取项目当前 operator）");
  b.option({"-n", "--name"}, &Options::name).help("导出文件名前缀");
  b.option({"-m", "--model"}, &Options::model).help("覆盖 model_version（默认取项目自身版本）");
  declare_wait(b, "导出文件保存路径");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  const std::string& project_id = o.project;
  const std::string& format = o.format;
  std::string name = given(o.name).value_or("model");
  // The saved name keeps the format as typed (model.glb, though the
  // studio converts to glTF). A refused output asks the studio for nothing.
  std::string path = o.output_path().value_or(name + "." + format);
  if (o.wait) fsutil::output_target(path);

  std::string operator_id = o.operator_id;
  if (operator_id.empty()) operator_id = id_text(client.project_operator(project_id), "operator_id");
  if (operator_id.empty()) throw InvalidValue("无法确定项目 " + project_id + " 的 operator_id，请用 --operator 指定");
  std::optional<std::string> version = project_version(client, project_id, given(o.model));

  Json answer = object_or_empty(
      client.export_(project_id, operator_id, format, name, version && !version->empty() ? *version : "default"));
  std::string export_id = id_text(answer, "operator_id");
  if (!o.wait) {
    ctx.out.data(answer, [&] {
      ctx.out.line("✅ 导出任务已提交");
      ctx.out.line("export operator_id : " + export_id);
      ctx.out.line("查询进度            : kavrocli task status " + export_id);
    });
    return;
  }

  wait_and_report(ctx, export_id);
  Json url = client.download_url(export_id, std::filesystem::path(path).filename().string());
  Json output_file = is_link(url) ? Json(save_link(ctx, url, path)) : Json();

  Json payload{{"export", answer}, {"download_url", is_link(url) ? url : Json()}, {"output_file", output_file}};
  ctx.out.data(payload, [&] {
    ctx.out.line("🎉 导出完成");
    ctx.out.line(output_file.is_null() ? "⚠️ 未取到下载直链" : "已保存: " + output_file.get<std::string>());
  });
}

}  // namespace

const Module export_model{.name = "export",
                          .help = "格式转换导出 (glb/fbx/obj/stl/usdz/3mf)",
                          .build = command<declare, run>};

}  // namespace zivodozu::features
