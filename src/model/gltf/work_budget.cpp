/*
 * Estimates how much memory decoding a model's geometry will take and refuses the model with
 * InvalidValue when that exceeds a limit derived from its input size. For each primitive whose
 * geometry key has not been seen, primitive_work splits the cost into bytes kept until the output
 * is written and bytes held only while that primitive is decoded. check_work adds up the kept
 * bytes and takes only the largest transient cost, because primitives are decoded one at a time.
 * All arithmetic saturates at 2^64 - 1, so counts that overflow still compare as too large.
 */
#include "model/gltf/work_budget.hpp"

#include "base/failure.hpp"
#include "base/number_text.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace zivodozu::model {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Counts in a hostile file reach 2^64: products and sums saturate.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > MAX - b ? MAX : a + b; }
// The b != 0 test avoids dividing by zero; times(2^33, 2^32) gives MAX instead of wrapping to 0.
std::uint64_t times(std::uint64_t a, std::uint64_t b) { return b != 0 && a > MAX / b ? MAX : a * b; }

// Returns null for a reference that is not an unsigned number or is out of range; count_of and
// bytes_per_element then count it as zero.
const Json* accessor_at(const Json& doc, const Json& ref) {
  const Json& accessors = json_text::member(doc, "accessors");
  if (!ref.is_number_unsigned() || !accessors.is_array() || ref.get<std::uint64_t>() >= accessors.size())
    return nullptr;
  return &accessors[ref.get<std::size_t>()];
}

std::uint64_t count_of(const Json* accessor) {
  const Json& count = accessor ? json_text::member(*accessor, "count") : Json();
  return count.is_number_unsigned() ? count.get<std::uint64_t>() : 0;
}

std::uint64_t bytes_per_element(const Json* accessor) {
  if (!accessor) return 0;
  const Json& ct = json_text::member(*accessor, "componentType");
  const Json& type = json_text::member(*accessor, "type");
  if (!ct.is_number_integer() || !type.is_string()) return 0;
  return element_size(ct.get<int>(), type.get<std::string>());
}

// Bytes of one vertex over all the streams of `attributes` (an object of
// accessor references).
std::uint64_t stream_bytes(const Json& doc, const Json& attributes) {
  // Example: POSITION and NORMAL as float VEC3 (12 bytes each) plus a float VEC2 TEXCOORD_0 (8)
  // give 32 bytes per vertex.
  std::uint64_t total = 0;
  if (!attributes.is_object()) return 0;
  for (const auto& [semantic, ref] : attributes.items()) total = add(total, bytes_per_element(accessor_at(doc, ref)));
  return total;
}

struct Work {
  std::uint64_t kept = 0;  // held until the output is written
  std::uint64_t passing = 0;  // held while one primitive is decoded and welded
};

// What one triangle primitive costs: its streams and indices decoded whole
// while it is read, and its welded geometry (no more vertices than its
// triangles use) kept.
Work primitive_work(const Json& doc, const Json& primitive) {
  const Json& mode_value = json_text::member(primitive, "mode");
  // A missing mode means triangles; points, lines and primitives without POSITION cost nothing
  // here.
  std::uint64_t mode = mode_value.is_number_unsigned() ? mode_value.get<std::uint64_t>() : gl::TRIANGLES;
  const Json& attributes = json_text::member(primitive, "attributes");
  if (mode < gl::TRIANGLES || mode > gl::TRIANGLE_FAN || !attributes.is_object() || !attributes.contains("POSITION"))
    return {};
  std::uint64_t vertices = count_of(accessor_at(doc, attributes["POSITION"]));
  std::uint64_t per_vertex = stream_bytes(doc, attributes);
  const Json& targets = json_text::member(primitive, "targets");
  if (targets.is_array())
    for (const Json& target : targets) per_vertex = add(per_vertex, stream_bytes(doc, target));
  const Json& indices = json_text::member(primitive, "indices");
  // A primitive without indices is read as if its vertices were numbered in order.
  std::uint64_t index_count = indices.is_null() ? vertices : count_of(accessor_at(doc, indices));
  // Strips and fans are expanded to a plain list of 3 × (n - 2) indices; a 10-index strip gives
  // 24.
  std::uint64_t list = mode == gl::TRIANGLES ? index_count : times(3, index_count > 2 ? index_count - 2 : 0);
  // Example: 1000 vertices at 32 bytes with 3000 triangle indices cost 32000 + (3000 + 3000) × 4 =
  // 56000 bytes decoded.
  std::uint64_t decoded = add(times(vertices, per_vertex), times(add(index_count, list), 4));
  // For the same primitive, min(1000, 3000) × (32 + 12) + 3000 × 4 = 56000 bytes stay welded.
  std::uint64_t welded = add(times(std::min(vertices, list), add(per_vertex, 12)), times(list, 4));
  bool draco = json_text::member(json_text::member(primitive, "extensions"), DRACO_EXTENSION).is_object();
  // Decoded Draco data stays in the model beside the welded copy.
  return {draco ? add(welded, decoded) : welded, decoded};
}

std::uint64_t draco_bytes(const Json& doc) {
  // A set, so a Draco buffer view shared by several primitives is counted once.
  std::set<std::uint64_t> views;
  for_each_primitive(doc, [&](const Json& primitive, std::size_t, std::size_t) {
    const Json& draco = json_text::member(json_text::member(primitive, "extensions"), DRACO_EXTENSION);
    const Json& view = json_text::member(draco, "bufferView");
    if (view.is_number_unsigned()) views.insert(view.get<std::uint64_t>());
  });
  std::uint64_t total = 0;
  const Json& list = json_text::member(doc, "bufferViews");
  for (std::uint64_t view : views)
    if (list.is_array() && view < list.size()) {
      const Json& length = json_text::member(list[view], "byteLength");
      if (length.is_number_unsigned()) total = add(total, length.get<std::uint64_t>());
    }
  return total;
}

// Rounds up to whole megabytes: 1 byte shows as 1, and 2^20 + 1 bytes as 2.
std::string megabytes(std::uint64_t bytes) { return text::grouped((bytes + (1 << 20) - 1) >> 20); }

}  // namespace

std::uint64_t work_limit(const Model& model) {
  // Draco views are already counted once in input_bytes, so adding DRACO_EXPANSION - 1 more copies
  // counts them DRACO_EXPANSION times in all.
  std::uint64_t input = add(model.input_bytes, times(DRACO_EXPANSION - 1, draco_bytes(model.doc)));
  return add(times(WORK_PER_INPUT_BYTE, input), WORK_ALLOWANCE);
}

void check_work(const Model& model) {
  std::set<std::string> seen;
  std::uint64_t kept = 0, passing = 0;
  for_each_primitive(model.doc, [&](const Json& primitive, std::size_t, std::size_t) {
    // Primitives with the same geometry key are decoded once, so only the first one counts.
    if (!primitive.is_object() || !seen.insert(geometry_key(primitive)).second) return;
    Work work = primitive_work(model.doc, primitive);
    kept = add(kept, work.kept);
    passing = std::max(passing, work.passing);
  });
  // Kept bytes accumulate over the whole model, and only the largest decoding cost is held
  // alongside them.
  std::uint64_t needed = add(kept, passing), limit = work_limit(model);
  if (needed > limit)
    throw InvalidValue("模型的几何数据解码后约需 " + megabytes(needed) + " MB 内存，超出本模型的处理上限 " +
                       megabytes(limit) + " MB（输入大小的 " + std::to_string(WORK_PER_INPUT_BYTE) + " 倍加 " +
                       megabytes(WORK_ALLOWANCE) + " MB）");
}

void check_image_work(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t limit,
                      const std::string& where) {
  // The decoded image and the smaller one made from it.
  std::uint64_t needed = times(times(times(width, height), channels), 2);
  if (needed > limit)
    throw InvalidValue(where + ": 图片 " + std::to_string(width) + "×" + std::to_string(height) + " 解码约需 " +
                       megabytes(needed) + " MB 内存，超出本模型的处理上限 " + megabytes(limit) + " MB");
}

}  // namespace zivodozu::model
