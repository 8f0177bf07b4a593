// preview: pictures of local models drawn on the CPU, one view or a
// turntable each, several models side by side to compare them.
#include <filesystem>

#include "base/failure.hpp"
#include "base/number_text.hpp"
#include "engine/crypto.hpp"
#include "engine/fsutil.hpp"
#include "engine/fsutil_paths.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"
#include "model/gltf/glb_report.hpp"
#include "model/render/preview_sheet.hpp"
#include "model/render/render.hpp"

namespace zivodozu::features {
namespace {

namespace fs = std::filesystem;

constexpr const char* VIEWS[] = {"front", "back", "left", "right", "top", "iso", "turntable"};
constexpr int VIEW_SIZE = 1024;
constexpr int TURNTABLE_VIEW_SIZE = 512;
constexpr int TURNTABLE_VIEWS = 8;
// Pixels of all views of all models together: each is held until the
// sheet is written, and the sheet holds them again.
constexpr std::uint64_t MAX_SHEET_PIXELS = std::uint64_t(1) << 25;

Json vector_json(const model::Vec3& v) { return Json::array({v[0], v[1], v[2]}); }

struct Options {
  std::vector<std::string> models;
  std::string output;
  std::optional<int> size;         // absent: by the view
  std::optional<std::string> view;  // absent or empty: "iso"
  bool back_faces = false;
};

struct Rendered {
  Json figures;
  model::SheetBlock block;
};

struct Drawing {
  std::vector<model::ViewDirection> views;
  std::string view_name;  // "iso", ..., or "turntable"
  int size = 0;
  model::RenderOptions options;
};

// One model read, checked and drawn from every direction of the drawing's views.
Rendered render_model(const std::string& path, const Drawing& drawing) {
  std::string file = fsutil::absolute_path(path);
  std::error_code ec;
  if (!fs::exists(file, ec)) throw MissingFile("文件不存在: " + file);
  Json report = glb::inspect_file(file);
  model::Scene scene = model::build_scene(model::load_model(file));
  model::Box bounds = scene.bounds;
  if (bounds.empty()) bounds = model::Box{{-1, -1, -1}, {1, 1, 1}};
  Rendered out;
  Json cameras = Json::array();
  for (const model::ViewDirection& view : drawing.views) {
    model::Camera camera = model::frame_camera(bounds, view.direction, view.up);
    out.block.views.push_back(model::render(scene, camera, drawing.size, drawing.size, drawing.options));
    cameras.push_back({{"eye", vector_json(camera.eye)},
                       {"target", vector_json(camera.target)},
                       {"up", vector_json(camera.up)},
                       {"near", camera.near},
                       {"far", camera.far}});
  }
  std::string name = fs::path(file).filename().string();
  auto triangles = report.at("triangles").get<std::uint64_t>();
  out.block.label = {name, text::grouped(triangles) + " triangles, " + drawing.view_name};
  if (drawing.views.size() > 1)
    for (std::size_t i = 0; i < drawing.views.size(); ++i)
      out.block.view_labels.push_back(std::to_string(360 * i / drawing.views.size()) + " deg");
  out.figures = {{"file", file},
                 {"name", name},
                 {"triangles", triangles},
                 {"vertices", report.at("vertices")},
                 {"file_size", report.at("file_size")},
                 {"bounds", scene.bounds.empty() ? Json() : Json{{"min", vector_json(scene.bounds.min)},
                                                                 {"max", vector_json(scene.bounds.max)}}},
                 {"cameras", cameras}};
  return out;
}

void run(Context& ctx, const Options& o) {
  std::string view = given(o.view).value_or("iso");
  bool turntable = view == "turntable";
  int size = o.size ? *o.size : turntable ? TURNTABLE_VIEW_SIZE : VIEW_SIZE;
  std::vector<model::ViewDirection> views =
      turntable ? model::turntable_views(TURNTABLE_VIEWS) : std::vector{*model::named_view(view)};

  const std::vector<std::string>& paths = o.models;
  std::uint64_t pixels = paths.size() * views.size() * static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(size);
  if (pixels > MAX_SHEET_PIXELS)
    throw InvalidValue("预览画面过大：" + std::to_string(paths.size()) + " 个模型 × " + std::to_string(views.size()) +
                       " 个视图 × " + std::to_string(size) + "×" + std::to_string(size) + " 像素 = " + text::grouped(pixels) +
                       " 像素，超出上限 " + text::grouped(MAX_SHEET_PIXELS) + " 像素；请减小 --size 或分批预览");
  model::DrawBudget budget = model::draw_budget(pixels * model::SUPERSAMPLING * model::SUPERSAMPLING);
  Drawing drawing{views, view, size, {o.back_faces, &budget}};
  const std::string& output = o.output;
  fs::path destination = !output.empty() ? fs::path(fsutil::absolute_path(output))
                                         : fs::path(fsutil::split_extension(fsutil::absolute_path(paths[0])).first +
                                                    "_preview.png");
  // "newdir/" names no file, though its absolute form does: refused as typed.
  if (!output.empty() && !fs::path(output).has_filename()) fsutil::output_target(output);
  fs::path target = fsutil::output_target(destination);
  // Every model is drawn before anything is written: a bad file anywhere in
  // the list leaves no picture behind.
  std::vector<model::SheetBlock> blocks;
  Json models = Json::array();
  for (const std::string& path : paths) {
    Rendered r = render_model(path, drawing);
    blocks.push_back(std::move(r.block));
    models.push_back(std::move(r.figures));
  }
  model::SheetLayout layout{turntable ? 4 : 1, turntable ? 2 : 1, true};
  model::DecodedImage sheet = model::compose_sheet(blocks, layout);
  fsutil::write_atomic(target, model::encode_png(sheet));

  Json view_names = Json::array();
  for (int i = 0; i < static_cast<int>(views.size()); ++i)
    view_names.push_back(turntable ? "turntable_" + std::to_string(i) : view);
  Json payload{{"file", destination.string()}, {"width", sheet.size.width}, {"height", sheet.size.height},
               {"view", view},  {"view_size", size},          {"views", view_names},
               {"fov", model::FIELD_OF_VIEW}, {"models", models}};
  ctx.out.data(payload, [&] {
    ctx.out.line("🖼️  预览已保存: " + destination.string() + " (" + std::to_string(sheet.size.width) + "×" +
                 std::to_string(sheet.size.height) + ", " + view + ")");
    for (const Json& m : models)
      ctx.out.line("   " + m["name"].get<std::string>() + ": " + text::grouped(m["triangles"].get<std::uint64_t>()) +
                   " 三角面");
  });
}

void declare(Binder<Options>& b) {
  b.positional("models", &Options::models).path({"glb", "gltf"}).help("一个或多个本地 .glb/.gltf 文件路径（多个时并排对比）");
  b.option({"-o", "--output"}, &Options::output).path().help("输出 PNG 路径（默认 <第一个文件名>_preview.png）");
  b.option({"--size"}, &Options::size)
      // The supersampled frame of one view takes 32 bytes a pixel.
      .range(argparse::from_to(16, 2048))
      .help("每个视图的边长像素（默认 1024；turntable 为 512）");
  b.option({"--view"}, &Options::view)
      .choices(VIEWS)
      .help("视角：front、back、left、right、top、iso（默认，等轴测）或 turntable（环绕 8 视图）");
  b.option({"--back-faces"}, &Options::back_faces).help("把单面材质的背面画成洋红色，翻转的面与破洞一眼可分（默认背面不画，与引擎一致）");
}

// As an agent's tool, a picture for a model's eyes, not a print: smaller
// than the command's own default unless the call asks for a size.
constexpr int TOOL_PREVIEW_SIZE = 512;
constexpr int TOOL_TURNTABLE_SIZE = 256;

Json tool_arguments(const std::vector<std::string>&, const Json& arguments) {
  if (!arguments.is_object() || arguments.contains("size")) return arguments;
  Json completed = arguments;
  completed["size"] = json_text::member(arguments, "view") == "turntable" ? TOOL_TURNTABLE_SIZE : TOOL_PREVIEW_SIZE;
  return completed;
}

// The picture written, as an image item beside the text. A picture that
// cannot be read back leaves the text alone.
void tool_result(Json& result, const Json& structured) {
  const Json& file = json_text::member(structured, "file");
  if (!file.is_string()) return;
  auto bytes = fsutil::read_file(file.get<std::string>());
  if (!bytes) return;
  result["content"].push_back(Json{{"type", "image"}, {"data", crypto::base64(*bytes)}, {"mimeType", "image/png"}});
}

}  // namespace

const Module preview{.name = "preview",
                     .help = "本地模型预览图：用 CPU 把 GLB/glTF 渲染成 PNG，可多视角、可多个模型并排对比（0 积分）",
                     .build = command<declare, run>,
                     .no_credentials = true,
                     .tool_arguments = tool_arguments,
                     .tool_result = tool_result};

}  // namespace zivodozu::features
