// What the studio commands share: the option groups, the generation body,
// and the submit / wait / download flows. A command file declares its
// options with these groups and hands the studio's answer to a flow.
#pragma once

#include "layers.hpp"

#include <optional>
#include <string>
#include <utility>

#include "shell/command.hpp"
#include "studio/client.hpp"

namespace zivodozu::features {

inline constexpr double WAIT_TIMEOUT = 900;  // seconds a waited command follows its task
inline constexpr const char* DEFAULT_OUTPUT_HELP = "完成后保存到该路径（可选）";

using argparse::Binder;

// --- option groups ---------------------------------------------------------
// A command's options struct derives from the groups it takes and declares
// them with the matching declare_ function.

// A text option's value, nothing when it was not given or given empty.
std::optional<std::string> given(const std::optional<std::string>& value);

// -w/--wait and -o/--output.
struct WaitOptions {
  bool wait = false;
  std::optional<std::string> output;

  std::optional<std::string> output_path() const { return given(output); }
};

// -p/--project, -m/--model (a version alias overriding the project's own),
// and the wait options.
struct OperatorOptions : WaitOptions {
  std::string project;
  std::optional<std::string> model;
};

// The choices of a generation: --smart-mesh, -m/--model, --face-limit,
// --quad, --count, --no-texture, --no-pbr, --no-delight, --texture-quality,
// --geometry-quality, --t-pose, --visibility.
struct GenerationOptions {
  bool smart_mesh = false;
  std::optional<std::string> model;
  std::optional<long long> face_limit;  // absent or 0: the mode's default
  bool quad = false;
  long long count = 1;
  bool no_texture = false, no_pbr = false, no_delight = false;
  std::string texture_quality = "detailed";
  std::string geometry_quality = "detailed";
  bool t_pose = false;
  std::string visibility = "shareable";
};

// The aliases of the model versions, which completion offers for -m.
std::vector<std::string> version_aliases();

template <class O>
void declare_wait(Binder<O>& b, const std::string& output_help = DEFAULT_OUTPUT_HELP) {
  b.option({"-w", "--wait"}, &O::wait).help("阻塞等待任务完成");
  b.option({"-o", "--output"}, &O::output).path().help(output_help);
}

template <class O>
void declare_operator(Binder<O>& b, const std::string& output_help = DEFAULT_OUTPUT_HELP) {
  b.option({"-p", "--project"}, &O::project).required().help("项目 ID (project_id)");
  b.option({"-m", "--model"}, &O::model).suggestions(version_aliases()).help("覆盖 model_version（默认取项目自身的模型版本）");
  declare_wait(b, output_help);
}

template <class O>
void declare_generation(Binder<O>& b) {
  b.option({"--smart-mesh"}, &O::smart_mesh).help("智能网格模式 (S2.0/S1.0，四边面低模)");
  b.option({"-m", "--model"}, &O::model)
      .suggestions(version_aliases())
      .help("模型版本: S2.0 / S1.0 / D3.1 / v3.0 / v2.5（默认随模式选择）");
  b.option({"--face-limit"}, &O::face_limit)
      .range(argparse::at_least(0))
      .help("面数上限（智能网格默认 25000，高精度默认 2000000；游戏场景建议 10000~25000）");
  b.option({"--quad"}, &O::quad).help("四边面拓扑（智能网格默认开启）");
  b.option({"--count"}, &O::count).choices({"1", "2", "4"}).help("生成候选数量 1/2/4（默认 1）");
  b.option({"--no-texture"}, &O::no_texture).help("不生成贴图");
  b.option({"--no-pbr"}, &O::no_pbr).help("不生成 PBR 材质");
  b.option({"--no-delight"}, &O::no_delight).help("保留原图光影（不去光）");
  b.option({"--texture-quality"}, &O::texture_quality).choices({"standard", "detailed"}).help("贴图质量");
  b.option({"--geometry-quality"}, &O::geometry_quality).choices({"standard", "detailed"}).help("几何精细度");
  b.option({"--t-pose"}, &O::t_pose).help("人形角色输出 T-Pose");
  b.option({"--visibility"}, &O::visibility).choices({"shareable", "private"}).help("模型可见性");
}

// The request fields shared by the generation commands, from their options.
Json generation_body(const GenerationOptions& o);

// --- reading answers --------------------------------------------------------
// "{id}{suffix}" as a file name inside the chosen directory. Ids come from
// the studio, so one that could name another place ("/", "\\", NUL, "."
// or "..") is an other failure and nothing is written.
std::string id_file_name(const std::string& id, const std::string& suffix = "");
// An id member of a studio answer as text; empty when missing or null.
std::string id_text(const Json& object, const char* name);
// The studio client of a command that runs with credentials.
ZivodOzuent& studio(Context& ctx);

// --- flows -----------------------------------------------------------------

// Waits for the task with an in-place progress line; the final record.
// The ids go to the output first, so a wait that ends early still names
// the task it leaves running.
Json wait_and_report(Context& ctx, const std::string& operator_id, double timeout = WAIT_TIMEOUT,
                     const std::string& project_id = "");

// (the detail's top-level model_url or null, the detail or an empty object)
std::pair<Json, Json> fetch_model_url(Context& ctx, const std::string& project_id);

// Reports a submitted generation task, or waits for it and saves the model
// (to "{project_id}.glb" without an output path). Returns the payload printed.
Json finish_single(Context& ctx, const Json& record, const std::optional<std::string>& output, bool wait,
                   const std::string& label = "模型", double timeout = WAIT_TIMEOUT);

// The model version a post-processing request carries: the override's
// alias when one is given (nothing is asked), else the project's own.
std::optional<std::string> project_version(ZivodOzuent& client, const std::string& project_id,
                                           const std::optional<std::string>& override_name = std::nullopt);

// The part names of a project's current model, or "kavro_node_{operator_id}"
// for a model whose nodes carry no names.
Json node_part_name(ZivodOzuent& client, const std::string& project_id);

// The generation commands' request: {field: value} followed by the
// generation body, posted to `endpoint`; the answer goes to finish_single
// with --output and --wait. Returns the payload printed.
Json submit_generation(Context& ctx, const GenerationOptions& generation, const WaitOptions& waiting,
                       const std::string& endpoint, const std::string& field, const Json& value);

// Reports a submitted post-processing task, or waits for it and saves the
// model when an output path is given. Returns the payload printed.
Json run_operator(Context& ctx, const Json& answer, const std::optional<std::string>& output, bool wait,
                  const std::string& label = "处理", double timeout = WAIT_TIMEOUT);

// --- post-processing helpers -----------------------------------------------

// The studio's "data, or an empty object": an empty value (null, false, 0,
// "", [] or {}) counts as an empty object.
Json object_or_empty(const Json& value);

// A member of a studio answer, or nothing when it is empty.
std::optional<std::string> filled_text(const Json& object, const char* name);

// True for a signed link worth fetching: a non-empty string.
bool is_link(const Json& url);

// The model version a request must carry: `project_version`, or an
// invalid-value error naming the project when neither -m nor the project
// gives one.
std::string required_version(ZivodOzuent& client, const std::string& project_id,
                             const std::optional<std::string>& override_name);

// Streams a signed link to `path` (creating its directories) and returns
// the absolute path saved.
std::string save_link(Context& ctx, const Json& url, const std::string& path);

// Saves the link to the output path when both are there; the absolute path
// saved, or null.
Json save_if_linked(Context& ctx, const Json& url, const std::optional<std::string>& output);

}  // namespace zivodozu::features
