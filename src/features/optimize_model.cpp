// optimize: decimation, texture limits and Draco compression of a local
// model, or three LOD files at once, each stage one run of the external
// glTF tool or all of them in this process (the native engine). The
// decisions come from the input's inspection report.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/failure.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"
#include "engine/fsutil.hpp"
#include "engine/status_line.hpp"
#include "engine/fsutil_paths.hpp"
#include "model/gltf/glb_report.hpp"
#include "model/gltf/gltf_uris.hpp"
#include "model/optimize/native_optimize.hpp"
#include "engine/subprocess.hpp"
#include "base/text.hpp"
#include "base/number_text.hpp"

namespace zivodozu::features {
namespace {

namespace fs = std::filesystem;

constexpr const char* TOOL = "gltf-transform";
constexpr const char* PACKAGE_RUNNER = "npx";
// The package runner fetches the tool from the registry and runs it; pinning
// the release keeps that to the exact code this program was tested with.
constexpr const char* TOOL_PACKAGE = "@gltf-transform/cli@4.5.1";

constexpr std::size_t DETAIL_CHARS = 600;
constexpr double KEEP_ALL_RATIO = 0.999;  // at or above this, simplifying would change nothing worth a run

constexpr const char* ENGINE_SETTING = "optimize_engine";
constexpr const char* ENGINES[] = {"auto", "native", "gltf-transform"};

struct Target {
  std::int64_t static_faces, rigged_faces;
  double static_error, rigged_error;
};

constexpr Target SINGLE_OUTPUT{18000, 45000, 0.06, 0.02};

struct LodTier {
  const char* name;
  const char* label;
  Target target;
  bool takes_faces;  // --faces moves the finest tier only
};

constexpr LodTier LOD_TIERS[] = {
    {"lod0", "LOD0", {20000, 45000, 0.05, 0.03}, true},
    {"lod1", "LOD1", {5000, 12000, 0.08, 0.05}, false},
    {"lod2", "LOD2", {1500, 3500, 0.15, 0.1}, false},
};

struct Options {
  std::string input;
  std::string output;
  bool in_place = false;
  std::optional<std::int64_t> faces;  // absent or 0: by the model, SINGLE_OUTPUT or the LOD tier
  std::optional<double> ratio;        // absent: from the target faces
  std::optional<double> error;        // absent: by the model, as the faces
  std::int64_t texture_size = 1024;   // 0: sizes kept
  bool no_draco = false;
  std::optional<std::string> engine;  // absent: the setting, else "auto"
  bool lods = false;
};

// How far one output file is simplified; the other choices are the run's.
struct Reduction {
  double ratio;
  double error;
};

// What the package runner fetches on its first run of the tool, measured on
// the pinned release's install (packages, megabytes on disk).
constexpr const char* TOOL_DOWNLOAD = "约 170 个包、60 MB";

// Whether the package runner already holds the pinned tool: asked offline,
// it fails at once instead of fetching. Asked once per run.
bool runner_holds_tool() {
  static const bool holds = [] {
    try {
      return subprocess::run({PACKAGE_RUNNER, "--offline", "--yes", TOOL_PACKAGE, "--version"}).status == 0;
    } catch (const OtherFailure&) {
      return false;
    }
  }();
  return holds;
}

// The tool's runner, or nullopt for the native engine: always with
// "native"; with "auto" unless the tool itself is installed. Through the
// package runner the tool is hundreds of times slower than the native
// engine even once its cache holds it, so only the tool engine named by
// option or setting goes that way.
std::optional<std::vector<std::string>> choose_runner(const std::string& engine) {
  if (engine == "native") return std::nullopt;
  if (subprocess::find_executable(TOOL)) return std::vector<std::string>{TOOL};
  if (engine == "auto") return std::nullopt;
  if (subprocess::find_executable(PACKAGE_RUNNER)) return std::vector<std::string>{PACKAGE_RUNNER, "--yes", TOOL_PACKAGE};
  throw RuntimeFailure("未找到 npx 或 gltf-transform，请先安装 Node.js");
}

// Says on standard error which engine makes the file, when it differs from
// the one said before (the runner is chosen anew for each file), and that
// the package runner downloads the tool first when its cache lacks it.
void say_engine(const std::optional<std::vector<std::string>>& tool, std::string& said, Out& out) {
  std::string line = !tool                ? "native（内置引擎）"
                     : tool->size() == 1 ? std::string(TOOL)
                                          : std::string(TOOL) + "（经 " + PACKAGE_RUNNER + " 运行）";
  if (line == said) return;
  said = line;
  out.notice("🔧 优化引擎: " + line);
  if (tool && tool->size() > 1 && !runner_holds_tool())
    out.notice(std::string("📦 首次经 ") + PACKAGE_RUNNER + " 运行，先下载 " + TOOL_PACKAGE + "（" + TOOL_DOWNLOAD +
               "），请稍候...");
}

// --engine, else the setting, else "auto".
std::string choose_engine(const Options& o, const Config& config) {
  if (std::optional<std::string> option = given(o.engine)) return *option;
  const Json& setting = json_text::member(config.data(), ENGINE_SETTING);
  if (json_text::is_empty(setting)) return "auto";
  if (setting.is_string() && std::find(std::begin(ENGINES), std::end(ENGINES), setting.get<std::string>()) != std::end(ENGINES))
    return setting.get<std::string>();
  throw InvalidValue(std::string("设置 ") + ENGINE_SETTING + " 的值无效: " + json_text::line(setting) +
                     "（可选 auto、native、gltf-transform）");
}

// The last `count` characters of UTF-8 text, never splitting a character.
std::string last_chars(const std::string& text, size_t count) {
  size_t pos = text.size();
  while (pos > 0 && count > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --count;
  }
  return text.substr(pos);
}

// The end of a tool's output for a message: its last characters, starting
// at a line when one starts within them, so that a stack trace is not
// quoted from the middle of a line.
std::string output_tail(const std::string& output) {
  std::string whole = text::trim(output);
  std::string tail = last_chars(whole, DETAIL_CHARS);
  bool cut_mid_line = tail.size() < whole.size() && whole[whole.size() - tail.size() - 1] != '\n';
  size_t line_start = tail.find('\n');
  if (cut_mid_line && line_start != std::string::npos) tail = text::trim(tail.substr(line_start + 1));
  return tail;
}

// The tool's stages, each shown as "weld 1/4" on a terminal while it runs.
struct ToolRun {
  const std::vector<std::string>& runner;
  int stages;
  Out& out;
  StatusLine status = out.status_line();
  int done = 0;
};

void run_tool(ToolRun& tool, const std::vector<std::string>& words) {
  std::vector<std::string> argv = tool.runner;
  argv.insert(argv.end(), words.begin(), words.end());
  tool.status.show("⚙️  " + words.front() + " " + std::to_string(++tool.done) + "/" + std::to_string(tool.stages), true);
  subprocess::Result result = subprocess::run(argv);
  if (result.status == 0) return;
  tool.status.clear();
  tool.out.notice("💡 可加 --engine native 改用内置引擎（不需要 Node.js 和外部工具）");
  std::string head;
  for (size_t i = 0; i < argv.size() && i < 4; ++i) head += (i ? " " : "") + argv[i];
  std::string detail = output_tail(result.err.empty() ? result.out : result.err);
  throw RuntimeFailure("执行失败 (" + head + "): " + detail);
}

std::int64_t count_of(const Json& report, const char* key) { return report.at(key).get<std::int64_t>(); }

double keep_ratio(std::int64_t target_faces, const Json& input) {
  double triangles = static_cast<double>(std::max<std::int64_t>(1, count_of(input, "triangles")));
  return std::min(1.0, text::round_to(static_cast<double>(target_faces) / triangles, 4));
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// What one run keeps from one output file to the next.
struct RunState {
  std::string engine;                            // chosen once, before the input is read
  std::optional<model::NativeOptimizer> native;  // the input once the native engine has read it
  std::string engine_said;                       // the engine line last printed
};

// Runs the stages the input calls for and writes `named`, whose bytes go
// to `destination` (from fsutil::output_target); the temporary directory
// goes on every way out, a failing stage included. The report ends with
// `lod` (a LOD tier's name, when given) and `engine`.
Json _optimize_one(const fs::path& input, const Json& before, const fs::path& named, const fs::path& destination,
                   const Options& o, const Reduction& reduction, RunState& state, Out& out,
                   const char* lod = nullptr) {
  std::optional<std::vector<std::string>> tool = choose_runner(state.engine);
  say_engine(tool, state.engine_said, out);
  std::optional<model::NativeOptimizer>& native = state.native;
  bool has_meshes = count_of(before, "meshes") > 0;
  bool simplify = reduction.ratio < KEEP_ALL_RATIO && has_meshes;
  bool resize = o.texture_size > 0 && count_of(before, "textures") > 0;
  bool draco = !o.no_draco && has_meshes;
  if (!tool && (simplify || resize || draco)) {
    model::NativePlan plan{simplify, reduction.ratio, reduction.error, resize ? o.texture_size : 0, draco};
    if (!native) native.emplace(input);
    for (const std::string& warning : native->write(destination, plan)) out.notice("⚠️  " + warning);
  } else if (!tool) {
    if (!same_file(input, destination)) fsutil::copy_keeping_times(input, destination);
  } else {
    ToolRun tool_run{*tool, (simplify ? 2 : 0) + (resize ? 1 : 0) + (draco ? 1 : 0), out};
    fsutil::TempDir work("kavro_opt_");
    fs::path current = input;
    if (simplify) {
      run_tool(tool_run, {"weld", current.string(), (work / "welded.glb").string()});
      run_tool(tool_run, {"simplify", (work / "welded.glb").string(), (work / "simplified.glb").string(), "--ratio",
                          json_text::number(reduction.ratio), "--error", json_text::number(reduction.error)});
      current = work / "simplified.glb";
    }
    if (resize) {
      std::string size = std::to_string(o.texture_size);
      run_tool(tool_run,
               {"resize", current.string(), (work / "resized.glb").string(), "--width", size, "--height", size});
      current = work / "resized.glb";
    }
    if (draco) {
      run_tool(tool_run, {"draco", current.string(), (work / "draco.glb").string()});
      current = work / "draco.glb";
    }
    // With no stage run and the input named as the destination, the input
    // already is the result; copying a file onto itself would only fail.
    if (!(current == input && same_file(input, destination))) fsutil::copy_keeping_times(current, destination);
  }

  Json after = glb::inspect_file(named.string());
  auto before_triangles = count_of(before, "triangles");
  auto after_triangles = count_of(after, "triangles");
  double triangle_pct =
      (1.0 - static_cast<double>(after_triangles) / static_cast<double>(std::max<std::int64_t>(1, before_triangles))) *
      100.0;
  double size_pct = (1.0 - static_cast<double>(count_of(after, "file_size")) /
                               static_cast<double>(std::max<std::int64_t>(1, count_of(before, "file_size")))) *
                    100.0;
  Json report{
      {"output_file", named.string()},
      {"before_triangles", before_triangles},
      {"after_triangles", after_triangles},
      {"triangle_reduction_pct", text::round_to(triangle_pct, 1)},
      {"before_size_mb", before.at("file_size_mb")},
      {"after_size_mb", after.at("file_size_mb")},
      {"size_reduction_pct", text::round_to(size_pct, 1)},
      {"ratio_used", reduction.ratio},
      {"error_used", reduction.error},
  };
  if (lod) report["lod"] = lod;
  report["engine"] = tool ? TOOL : "native";
  return report;
}

std::string number(const Json& value) { return json_text::number(value.get<double>()); }

// A reduction as the result lines show it: "-37.5%", and a growth as "+207.2%".
std::string change(const Json& reduction_pct) {
  double pct = reduction_pct.get<double>();
  return pct < 0 ? "+" + json_text::number(-pct) + "%" : "-" + json_text::number(pct) + "%";
}
std::string grouped(const Json& value) { return text::grouped(value.get<std::uint64_t>()); }

void run(Context& ctx, const Options& o) {
  RunState state{.engine = choose_engine(o, ctx.config)};
  std::string input = fsutil::absolute_path(o.input);
  std::error_code ec;
  if (!fs::exists(input, ec)) throw MissingFile("文件不存在: " + input);
  auto [stem, extension] = fsutil::split_extension(input);
  if (extension.empty()) extension = ".glb";
  const std::string& output = o.output;

  // The outputs, each checked before any work: in LOD mode every file
  // before the first is written.
  std::vector<fs::path> named, targets;
  if (o.lods) {
    std::string base = output.empty() ? stem : fsutil::split_extension(fsutil::absolute_path(output)).first;
    for (const LodTier& tier : LOD_TIERS) named.push_back(base + "_" + tier.name + extension);
  } else {
    named.push_back(o.in_place ? fs::path(input)
                    : !output.empty()              ? fs::path(fsutil::absolute_path(output))
                                                   : fs::path(stem + "_opt" + extension));
  }
  // "newdir/" names no file, though its absolute form does: refused as typed.
  if (!output.empty() && !fs::path(output).has_filename()) fsutil::output_target(output);
  for (const fs::path& path : named) targets.push_back(fsutil::output_target(path));

  Json before;
  {
    Json document;
    before = glb::inspect_file(input, document);
    // Both engines read the files the model names; the tool does so itself,
    // so they are checked before it is handed the model.
    model::check_external_files(document, input);
  }

  bool rigged = before.at("is_rigged").get<bool>();
  std::int64_t faces = o.faces.value_or(0);
  std::string input_name = fs::path(input).filename().string();

  if (o.lods) {
    Json lods = Json::array();
    std::vector<const LodTier*> written;
    const LodTier* unsimplified = nullptr;  // the tier written without simplifying, if any
    for (const LodTier& tier : LOD_TIERS) {
      std::int64_t target_faces = tier.takes_faces && faces != 0 ? faces
                                  : rigged                       ? tier.target.rigged_faces
                                                                 : tier.target.static_faces;
      Reduction reduction{keep_ratio(target_faces, before),
                          rigged ? tier.target.rigged_error : tier.target.static_error};
      size_t tier_at = static_cast<size_t>(&tier - std::begin(LOD_TIERS));
      std::string faces_text = text::grouped(static_cast<std::uint64_t>(target_faces));
      // Two tiers that both keep every triangle would be the same file: the
      // error only matters when simplifying, and the other settings are
      // shared. The later one is left out.
      bool keeps_all = reduction.ratio >= KEEP_ALL_RATIO;
      if (keeps_all && unsimplified) {
        ctx.out.notice(std::string("ℹ️  模型已低于 ") + tier.label + " 的目标 (≤" + faces_text + " 面)，与 " +
                       unsimplified->label + " 相同，不再写出 " + named[tier_at].filename().string());
        continue;
      }
      ctx.out.line(std::string("⚙️  生成 ") + tier.label + " (目标 ≤" + faces_text + " 面) -> " +
                   named[tier_at].filename().string() + "...");
      Json report = _optimize_one(input, before, named[tier_at], targets[tier_at], o, reduction, state, ctx.out,
                                 tier.name);
      // The error limit may stop a tier where the one before stopped (a
      // scene of parts too small to lose triangles): the native engine's
      // same file again is taken back. The tool's files carry no such
      // promise and are written as it makes them.
      if (!written.empty() && report["engine"] == "native" &&
          report["after_triangles"] == lods.back()["after_triangles"]) {
        std::optional<std::string> mine = fsutil::read_file(targets[tier_at]),
                                   previous = fsutil::read_file(lods.back()["output_file"].get<std::string>());
        if (mine && previous && *mine == *previous) {
          fsutil::remove_quietly(targets[tier_at]);
          ctx.out.notice(std::string("ℹ️  ") + tier.label + " 在误差内减不到更少的面，与 " + written.back()->label +
                         " 相同，不再写出 " + named[tier_at].filename().string());
          continue;
        }
      }
      lods.push_back(std::move(report));
      written.push_back(&tier);
      if (keeps_all) unsimplified = &tier;
    }
    Json payload{{"input", input}, {"before_triangles", before.at("triangles")}, {"lods", lods}};
    ctx.out.data(payload, [&] {
      for (size_t i = 0; i < lods.size(); ++i) {
        const Json& r = lods[i];
        ctx.out.line(std::string("✅ ") + written[i]->label + ": " + grouped(r["before_triangles"]) + " -> " +
                     grouped(r["after_triangles"]) + " 三角面 (" + change(r["triangle_reduction_pct"]) + "), " +
                     number(r["before_size_mb"]) + "MB -> " + number(r["after_size_mb"]) + "MB (" +
                     r["output_file"].get<std::string>() + ")");
      }
    });
    return;
  }

  std::int64_t target_faces = faces != 0 ? faces : (rigged ? SINGLE_OUTPUT.rigged_faces : SINGLE_OUTPUT.static_faces);
  Reduction reduction{o.ratio ? *o.ratio : keep_ratio(target_faces, before),
                      o.error ? *o.error : (rigged ? SINGLE_OUTPUT.rigged_error : SINGLE_OUTPUT.static_error)};
  ctx.out.line("⚙️  优化模型: " + input_name + " (原始 " + grouped(before.at("triangles")) + " 三角面, " +
               number(before.at("file_size_mb")) + " MB" + (rigged ? ", 带骨骼蒙皮" : "") + ")...");
  Json report = _optimize_one(input, before, named[0], targets[0], o, reduction, state, ctx.out);
  ctx.out.data(report, [&] {
    ctx.out.line("🎉 优化完成: " + grouped(report["before_triangles"]) + " -> " + grouped(report["after_triangles"]) +
                 " 三角面 (" + change(report["triangle_reduction_pct"]) + ")");
    ctx.out.line("   体积变化: " + number(report["before_size_mb"]) + " MB -> " + number(report["after_size_mb"]) +
                 " MB (" + change(report["size_reduction_pct"]) + ")");
    ctx.out.line("   已保存  : " + report["output_file"].get<std::string>());
  });
}

void declare(Binder<Options>& b) {
  b.positional("input", &Options::input).path({"glb", "gltf"}).help("输入的本地 .glb 文件路径");
  b.option({"-o", "--output"}, &Options::output).path().help("输出 .glb 路径（默认 <原文件名>_opt.glb）");
  b.option({"--in-place"}, &Options::in_place).excludes("--output").help("直接原地覆盖输入文件");
  b.option({"--faces"}, &Options::faces)
      .range(argparse::at_least(0))  // 0: worked out from the model
      .help("目标三角形面数（如 15000；不传则按静态模型 18000 / 骨骼角色 45000 自动推算）");
  b.option({"--ratio"}, &Options::ratio)
      .range(argparse::above_up_to(0, 1))
      .help("减面保留比例 0~1（优先于 --faces）");
  b.option({"--error"}, &Options::error)
      .range(argparse::at_least(0))
      .help("几何误差容忍度（默认静态模型 0.06，带骨骼角色 0.02 以保护五官与关节）");
  b.option({"--texture-size"}, &Options::texture_size)
      .range(argparse::at_least(0))  // 0: sizes kept
      .help("限制最大贴图边长（默认 1024；传 0 保留原始尺寸）");
  b.option({"--no-draco"}, &Options::no_draco).help("跳过 Draco 几何压缩");
  b.option({"--engine"}, &Options::engine)
      .choices(ENGINES)
      .help("优化引擎：auto（默认：已安装的 gltf-transform，否则内置引擎，从不下载）、native（内置引擎）或 "
            "gltf-transform（未安装时经 npx 下载运行）");
  b.option({"--lods"}, &Options::lods).help("一键生成 3 级游戏 LOD 文件（<名>_lod0.glb / _lod1.glb / _lod2.glb）");
}

}  // namespace

const Module optimize_model{.name = "optimize",
                            .help = "本地模型优化：真减面、锁 UV、贴图缩放、Draco 压缩与一键生成多级 LOD（0 积分）",
                            .build = command<declare, run>,
                            .no_credentials = true};

}  // namespace zivodozu::features
