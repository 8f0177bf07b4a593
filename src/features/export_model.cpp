// export: converts a project's model to another file format through the
// studio's export operation, and with --wait saves the converted file.
#include <filesystem>

#include "engine/fsutil.hpp"
#include "features/common.hpp"
#include "features/legacy_args.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

constexpr const char* FORMATS[] = {"glb", "fbx", "obj", "stl", "usdz", "3mf"};

void add_arguments(argparse::Parser& p) {
  p.add_option({"-p", "--project"}).required().help("项目 ID");
  p.add_option({"-f", "--format"}).required().choices(FORMATS).help("目标格式");
  p.add_option({"--operator"}).help("模型 operator_id（默认取项目当前 operator）");
  p.add_option({"-n", "--name"}).help("导出文件名前缀");
  p.add_option({"-m", "--model"}).help("覆盖 model_version（默认取项目自身版本）");
  add_wait_options(p, "导出文件保存路径");
}

void run(Context& ctx) {
  ZivodOzuent& client = studio(ctx);
  std::string project_id = arg_string(ctx.args, "project");
  std::string format = arg_string(ctx.args, "format");
  std::string name = optional_arg(ctx.args, "name").value_or("model");
  // The saved name keeps the format as typed (model.glb, though the
  // studio converts to glTF). A refused output asks the studio for nothing.
  std::string path = optional_arg(ctx.args, "output").value_or(name + "." + format);
  if (arg_flag(ctx.args, "wait")) fsutil::output_target(path);

  std::string operator_id = arg_string(ctx.args, "operator");
  if (operator_id.empty()) operator_id = id_text(client.project_operator(project_id), "operator_id");
  if (operator_id.empty()) throw InvalidValue("无法确定项目 " + project_id + " 的 operator_id，请用 --operator 指定");
  std::optional<std::string> version = project_version(client, project_id, optional_arg(ctx.args, "model"));

  Json answer = object_or_empty(
      client.export_(project_id, operator_id, format, name, version && !version->empty() ? *version : "default"));
  std::string export_id = id_text(answer, "operator_id");
  if (!arg_flag(ctx.args, "wait")) {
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
                          .add_arguments = add_arguments,
                          .run = run};

}  // namespace zivodozu::features
