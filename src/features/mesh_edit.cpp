// edit: re-topologises only the region of the model inside a box.
#include <algorithm>

#include "base/text.hpp"
#include "features/common.hpp"
#include "features/modules.hpp"

namespace zivodozu::features {
namespace {

// The whole model, in its normalised -1..1 space.
constexpr const char* FULL_BBOX = "-1.0,-1.0,-1.0,1.0,1.0,1.0";

// "x1,y1,z1,x2,y2,z2" -> [[x1, y1, z1], [x2, y2, z2]], each number clamped
// to -1..1. The corners stay as typed, even when a lower value exceeds the
// upper one.
Json parse_bbox(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  std::vector<double> numbers;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::optional<double> number = text::parse_decimal(piece);
    // The blanks are gone already, so "" stays empty and is no number.
    if (!number || piece.empty()) throw InvalidValue("--bbox 中的 '" + piece + "' 不是数字");
    numbers.push_back(std::clamp(*number, -1.0, 1.0));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (numbers.size() != 6) throw InvalidValue("--bbox 需要 6 个数字：x1,y1,z1,x2,y2,z2");
  return Json::array({Json::array({numbers[0], numbers[1], numbers[2]}), Json::array({numbers[3], numbers[4], numbers[5]})});
}

// -m is accepted with the group, but a local edit carries no model version.
struct Options : OperatorOptions {
  std::string bbox = FULL_BBOX;
  long long face_limit = 8000;
};

void declare(Binder<Options>& b) {
  declare_operator(b, "编辑完成后保存到该路径（可选）");
  b.option({"--bbox"}, &Options::bbox).help("包围盒 x1,y1,z1,x2,y2,z2（归一化 -1..1，默认整个模型）");
  b.option({"--face-limit"}, &Options::face_limit).range(argparse::at_least(1)).help("该区域面数上限（默认 8000）");
}

void run(Context& ctx, const Options& o) {
  ZivodOzuent& client = studio(ctx);
  const std::string& project_id = o.project;
  Json source = json_text::member(client.project_operator(project_id), "operator_id");
  Json bbox = parse_bbox(o.bbox);

  Json body{
      {"project_id", project_id},
      {"source_operator_id", json_text::is_empty(source) ? Json() : source},
      {"bbox", bbox},
      {"face_limit", o.face_limit},
  };
  Json answer = client.get_data("POST", "/v2/studio/operation/local_edit", body);
  run_operator(ctx, answer, o.output_path(), o.wait, "网格编辑");
}

}  // namespace

const Module mesh_edit{.name = "edit",
                       .help = "网格编辑：在包围盒内对智能网格(Mirel)模型做局部重拓扑",
                       .build = command<declare, run>};

}  // namespace zivodozu::features
