// import: a model file of the user's own becomes a studio project.
#include "features/import_model.hpp"

#include "features/modules.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.hpp"

namespace zivodozu::features {
namespace {

struct Options : WaitOptions {
  std::string input;
  std::optional<std::string> name;
  // Kept as typed; parse_matrix turns it into the 16 numbers sent as transform_matrix.
  std::optional<std::string> matrix;
  // Inverted when sent, so use_original_uv is true unless this flag is given.
  bool no_original_uv = false;
};

void declare(Binder<Options>& b) {
  b.option({"-i", "--input"}, &Options::input)
      .path({"glb", "obj", "fbx", "stl"})
      .required()
      .help("本地模型文件 (glb/obj/fbx/stl)");
  b.option({"--name"}, &Options::name).help("项目显示名（默认用文件名）");
  b.option({"--matrix"}, &Options::matrix).help("16 个数的 4x4 变换矩阵（默认单位矩阵），逗号分隔");
  b.option({"--no-original-uv"}, &Options::no_original_uv).help("不保留原始 UV（默认保留）");
  declare_wait(b, "导入完成后保存到该路径（可选）");
}

void run(Context& ctx, const Options& o) {
  ctx.out.line("📤 上传模型: " + o.input);
  Json upload = studio(ctx).upload_model(o.input);

  std::optional<std::string> name = given(o.name);
  // format and model are copied from the upload answer unchanged; --name, when given, replaces the
  // name the upload returned.
  Json body = {{"format", upload["format"]},
               {"model", upload["model"]},
               {"name", name ? Json(*name) : upload["name"]},
               {"transform_matrix", parse_matrix(given(o.matrix))},
               {"use_original_uv", !o.no_original_uv}};

  Json data = studio(ctx).get_data("POST", "/v2/studio/operation/import_user_model", body);
  Json record = Json::object();
  // The answer may be a list, whose first entry is the record, or a single object; an empty list
  // or null leaves an empty object for finish_single.
  if (data.is_array()) {
    if (!data.empty()) record = data.front();
  } else if (!data.is_null()) {
    record = data;
  }
  finish_single(ctx, record, o.output_path(), o.wait, "导入");
}

// One part of --matrix as a double; nothing when it is not a number.
std::optional<double> read_number(std::string part) {
  part = text::trim(part);
  // from_chars rejects a leading '+', so it is dropped first: " +2.5 " trims to "+2.5" and reads
  // 2.5, while "+-1" keeps its '+' and then fails.
  if (part.size() > 1 && part[0] == '+' && part[1] != '-') part.erase(0, 1);
  double value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // An empty part, or any text left after the number such as "1x", is rejected.
  if (part.empty() || end != part.data() + part.size()) return std::nullopt;
  // Out of range: too large reads as infinity, too small as zero.
  if (ec == std::errc::result_out_of_range) return std::strtod(part.c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// Whole numbers here, unlike the doubles parse_matrix sends for a typed matrix.
Json identity_matrix() { return Json::array({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}); }

Json parse_matrix(const std::optional<std::string>& text) {
  // No --matrix, or an empty one, means the identity.
  if (!text || text->empty()) return identity_matrix();
  std::string compact;
  // Spaces anywhere are dropped, so "1, 0" and "1 ,0" split the same way.
  for (char c : *text)
    if (c != ' ') compact += c;

  Json numbers = Json::array();
  size_t start = 0;
  // The <= lets the text after the last comma become a final part: "1,2" gives "1" then "2" and
  // stops at start 4, while a trailing comma in "1," yields an empty final part that throws.
  while (start <= compact.size()) {
    size_t end = compact.find(',', start);
    if (end == std::string::npos) end = compact.size();
    std::string part = compact.substr(start, end - start);
    std::optional<double> value = read_number(part);
    if (!value) throw InvalidValue("--matrix 中的 \"" + part + "\" 不是数字");
    // JSON has no way to write these.
    if (!std::isfinite(*value)) throw InvalidValue("--matrix 中的 \"" + part + "\" 不是有限的数字");
    numbers.push_back(*value);
    start = end + 1;
  }
  // The count is checked only after every part has read as a number, so a bad part is reported
  // before a wrong count.
  if (numbers.size() != 16) throw InvalidValue("--matrix 需要恰好 16 个数字（4x4，逗号分隔）");
  return numbers;
}

const Module import_model{.name = "import",
                          .help = "导入自己的 3D 模型（glb/obj/fbx/stl）为项目，之后可继续后处理",
                          .build = command<declare, run>};

}  // namespace zivodozu::features
