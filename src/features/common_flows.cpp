// Submit, wait and download flows shared by the studio commands.
#include <filesystem>

#include "features/common.hpp"
#include "engine/fsutil_paths.hpp"
#include "studio/versions.hpp"

namespace zivodozu::features {
namespace {

using json_text::member;


}  // namespace

// Announces the task when there is an operator id, then blocks in the client's wait_task, which
// returns the final task record. Each progress report becomes a rewritable progress line and each
// poll record goes to task_polled. An empty project id is sent as null in the announcement.
Json wait_and_report(Context& ctx, const std::string& operator_id, double timeout, const std::string& project_id) {
  if (!operator_id.empty())
    ctx.out.task_submitted(Json{{"project_id", project_id.empty() ? Json() : Json(project_id)},
                                {"operator_id", operator_id}});
  // wait_task is called even for an empty operator id; the guard above skips only the
  // announcement.
  Json record = studio(ctx).wait_task(
      operator_id, timeout, 3,
      [&](const Json&, const Json& progress, const Json& left_time, const Json&) {
        ctx.out.progress("⏳ 进度 " + json_text::human(progress) + "% (预估剩余 " + json_text::human(left_time) + "s)");
      },
      [&](const Json& record) { ctx.out.task_polled(record); });
  // Reached only when wait_task returns; a throw from the wait leaves the progress line open.
  ctx.out.progress_done();
  return record;
}

// Returns the project's model_url, or null when it is missing, not a string or empty. It comes
// paired with the project detail, which is an empty object rather than null when the studio sends
// nothing.
std::pair<Json, Json> fetch_model_url(Context& ctx, const std::string& project_id) {
  Json detail = studio(ctx).project_detail(project_id);
  if (json_text::is_empty(detail)) detail = Json::object();
  const Json& url = member(detail, "model_url");
  // An empty link is no link: there is nothing to download from it.
  bool usable = url.is_string() && !url.get_ref<const std::string&>().empty();
  return {usable ? url : Json(), detail};
}

// Without wait, reports the just-submitted record with follow-up commands. With wait, it waits,
// downloads the model to the output path or to <project_id>.glb, and reports task, project and
// saved file together. The payload is returned in both cases.
Json finish_single(Context& ctx, const Json& record, const std::optional<std::string>& output, bool wait,
                   const std::string& label, double timeout) {
  std::string project_id = id_text(record, "project_id");
  std::string operator_id = id_text(record, "operator_id");

  if (!wait) {
    ctx.out.data(record, [&] {
      std::string pid = json_text::human(member(record, "project_id"));
      std::string oid = json_text::human(member(record, "operator_id"));
      ctx.out.line("✅ 任务已提交");
      ctx.out.line("project_id  : " + pid);
      ctx.out.line("operator_id : " + oid);
      ctx.out.line("查询进度    : kavrocli task status " + oid);
      ctx.out.line("等待并下载  : kavrocli task wait " + oid + " -p " + pid + " -o out.glb");
    });
    return record;
  }

  // The task is paid for from here on: whatever ends the command names it.
  if (!operator_id.empty()) ctx.out.task_submitted(record);
  // An id that cannot name the file ends the command before a wait of many
  // minutes. Without an operator id the wait itself fails first, at once.
  std::string path = output ? *output : operator_id.empty() ? "" : id_file_name(project_id, ".glb");
  Json task = wait_and_report(ctx, operator_id, timeout, project_id);
  auto [model_url, detail] = fetch_model_url(ctx, project_id);
  Json output_file;
  // With no usable model_url nothing is downloaded and output_file stays null, which the text
  // report shows as a warning.
  if (!model_url.is_null()) {
    studio(ctx).download(model_url.get<std::string>(), path);
    output_file = fsutil::absolute_path(path);
  }

  Json payload{{"task", task}, {"project", detail}, {"output_file", output_file}};
  ctx.out.data(payload, [&] {
    ctx.out.line("🎉 " + label + "完成");
    ctx.out.line("模型地址: " + json_text::human(model_url));
    if (!output_file.is_null())
      ctx.out.line("已保存  : " + output_file.get<std::string>());
    else
      ctx.out.line("⚠️ 未取到 model_url");
  });
  return payload;
}

// A non-empty override is resolved through versions::resolve and the project is not asked.
// Otherwise the project operator's model_version is used when it is a string, and anything else
// gives nullopt.
std::optional<std::string> project_version(ZivodOzuent& client, const std::string& project_id,
                                           const std::optional<std::string>& override_name) {
  if (override_name && !override_name->empty()) return versions::resolve(override_name);
  Json op = client.project_operator(project_id);
  const Json& version = member(op, "model_version");
  if (version.is_string()) return version.get<std::string>();
  return std::nullopt;
}

// Returns the studio's part names when they form a non-empty array. Otherwise it returns a
// one-element list built from the operator id: for operator id abc the list is ["kavro_node_abc"].
Json node_part_name(ZivodOzuent& client, const std::string& project_id) {
  Json names = client.part_names(project_id);
  if (names.is_array() && !names.empty()) return names;
  // An unsplit model from the studio has one node named after its operator,
  // so a file whose nodes carry no names still gets that name.
  std::string operator_id = id_text(client.project_operator(project_id), "operator_id");
  if (operator_id.empty()) throw KavroAPIError("无法从项目 " + project_id + " 读取 operator_id");
  return Json::array({"kavro_node_" + operator_id});
}

// Like finish_single, but for operator answers: there is no submission notice and no wait without
// an operator id. The project is fetched only with a project id, and a file is saved only when
// output is given, with no default name.
Json run_operator(Context& ctx, const Json& answer, const std::optional<std::string>& output, bool wait,
                  const std::string& label, double timeout) {
  std::string project_id = id_text(answer, "project_id");
  std::string operator_id = id_text(answer, "operator_id");

  if (!wait) {
    ctx.out.data(answer, [&] {
      ctx.out.line("✅ 任务已提交");
      if (!operator_id.empty()) ctx.out.line("operator_id : " + operator_id);
    });
    return answer;
  }

  if (!operator_id.empty()) wait_and_report(ctx, operator_id, timeout, project_id);
  Json model_url, project;
  if (!project_id.empty()) std::tie(model_url, project) = fetch_model_url(ctx, project_id);
  Json output_file;
  if (output && !model_url.is_null()) {
    studio(ctx).download(model_url.get<std::string>(), *output);
    output_file = fsutil::absolute_path(*output);
  }

  // model_url is null in the payload when the project was not fetched or gave no usable link.
  Json payload{{"result", answer}, {"project", project}, {"model_url", model_url}, {"output_file", output_file}};
  ctx.out.data(payload, [&] {
    ctx.out.line("🎉 " + label + "完成");
    ctx.out.line("模型地址: " + json_text::human(model_url));
  });
  return payload;
}

}  // namespace zivodozu::features
