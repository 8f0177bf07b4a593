// What the studio commands share: the option groups, the generation body,
// and the submit / wait / download flows. A command file declares its
// options with these groups and hands the studio's answer to a flow.
#pragma once

#include "layers.hpp"

#include <optional>
#include <string>
#include <utility>

#include "studio/client.hpp"
#include "app/context.hpp"

namespace zivodozu::features {

inline constexpr double WAIT_TIMEOUT = 900;  // seconds a waited command follows its task
inline constexpr const char* DEFAULT_OUTPUT_HELP = "完成后保存到该路径（可选）";

// --- option groups ---------------------------------------------------------

// --smart-mesh, -m/--model, --face-limit, --quad, --count, --no-texture,
// --no-pbr, --no-delight, --texture-quality, --geometry-quality, --t-pose,
// --visibility.
void add_generation_options(argparse::Parser& p);
// -w/--wait and -o/--output (with the caller's help text).
void add_wait_options(argparse::Parser& p, const std::string& output_help);
// -p/--project (required), -m/--model, -w/--wait, -o/--output.
void add_op_options(argparse::Parser& p, const std::string& output_help = DEFAULT_OUTPUT_HELP);

// The request fields shared by the generation commands, from their options.
Json generation_body(const Json& args);

// --- reading parsed options and answers ------------------------------------

// A string option, nothing when it was not given (or given empty).
std::optional<std::string> optional_arg(const Json& args, const std::string& dest);
// The -o/--output value.
inline std::optional<std::string> output_arg(const Json& args) { return optional_arg(args, "output"); }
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
// generation body of `args`, posted to `endpoint`; the answer goes to
// finish_single with --output and --wait. Returns the payload printed.
Json submit_generation(Context& ctx, const Json& args, const std::string& endpoint, const std::string& field,
                       const Json& value);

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

// The absolute, normalised form of a local path as the result lines show it.
std::string shown_path(const std::string& path);

// Streams a signed link to `path` (creating its directories) and returns
// the absolute path saved.
std::string save_link(Context& ctx, const Json& url, const std::string& path);

// Saves the link to the output path when both are there; the absolute path
// saved, or null.
Json save_if_linked(Context& ctx, const Json& url, const std::optional<std::string>& output);

}  // namespace zivodozu::features
