// Reading buffer views compressed with EXT_meshopt_compression, as mesh
// packers write them: each one is decoded into plain bytes when the model
// is loaded, so everything after sees ordinary buffer views. The decoders
// come from the mesh optimiser library, loaded on first use.
#include "model/gltf/meshopt_decode.hpp"

#include "base/failure.hpp"
#include "model/gltf/meshopt_library.hpp"
#include "model/gltf/work_budget.hpp"

#include <meshoptimizer.h>

#include <type_traits>

namespace zivodozu::model {
namespace {

// The key looked up in each buffer view's and buffer's extensions and dropped from the document
// once views are decoded.
constexpr const char* EXTENSION = "EXT_meshopt_compression";

using DecodeFn = int (*)(void*, std::size_t, std::size_t, const unsigned char*, std::size_t);
using FilterFn = void (*)(void*, std::size_t, std::size_t);
// The header's C declarations must match (checked without linking to it).
static_assert(std::is_same_v<decltype(static_cast<DecodeFn>(&meshopt_decodeVertexBuffer)), DecodeFn>);
static_assert(std::is_same_v<decltype(static_cast<DecodeFn>(&meshopt_decodeIndexBuffer)), DecodeFn>);
static_assert(std::is_same_v<decltype(static_cast<DecodeFn>(&meshopt_decodeIndexSequence)), DecodeFn>);
static_assert(std::is_same_v<decltype(static_cast<FilterFn>(&meshopt_decodeFilterOct)), FilterFn>);

// The six entry points taken by name from the mesh optimiser library.
struct Decoders {
  DecodeFn vertices, triangles, indices;
  FilterFn octahedral, quaternion, exponential;
};

// A function-local static, so the library is loaded and its functions looked up once, on the first
// compressed view; if that throws, the next call tries again.
const Decoders& decoders() {
  static const Decoders lib = [] {
    const SharedLibrary& found = meshopt_library();
    return Decoders{found.function<DecodeFn>("meshopt_decodeVertexBuffer"),
                    found.function<DecodeFn>("meshopt_decodeIndexBuffer"),
                    found.function<DecodeFn>("meshopt_decodeIndexSequence"),
                    found.function<FilterFn>("meshopt_decodeFilterOct"),
                    found.function<FilterFn>("meshopt_decodeFilterQuat"),
                    found.function<FilterFn>("meshopt_decodeFilterExp")};
  }();
  return lib;
}

[[noreturn]] void invalid(const std::string& where, const std::string& what) { throw InvalidValue(where + ": " + what); }

// The member when it is a string; `fallback` when it is missing or of another type.
std::string text_member(const Json& object, const char* key, const char* fallback) {
  const Json& value = json_text::member(object, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

// The decoded bytes of one compressed view, refused when they would take
// more than `room` bytes of the model's `limit`.
ByteBuffer decode_view(const Model& model, const Json& extension, const std::string& where, std::uint64_t room,
                       std::uint64_t limit) {
  // buffer, byteLength, count and byteStride are required; byteOffset defaults to 0.
  auto buffer = index_member(extension, "buffer", where);
  auto length = index_member(extension, "byteLength", where);
  auto count = index_member(extension, "count", where);
  auto stride = index_member(extension, "byteStride", where);
  std::size_t offset = index_member(extension, "byteOffset", where).value_or(0);
  if (!buffer || !length || !count || !stride) invalid(where, "缺少 buffer、byteLength、count 或 byteStride");
  if (*buffer >= model.buffer_count()) invalid(where, "buffers[" + std::to_string(*buffer) + "] 不存在");
  std::string_view source = model.buffer(*buffer);
  // Written as subtractions so that a huge offset or length cannot wrap around.
  if (offset > source.size() || *length > source.size() - offset)
    invalid(where, "压缩数据超出 buffers[" + std::to_string(*buffer) + "] 的范围");
  std::string mode = text_member(extension, "mode", ""), filter = text_member(extension, "filter", "NONE");
  const Decoders& lib = decoders();
  // Any mode other than the three named gives a null decoder and is refused.
  DecodeFn decode = mode == "ATTRIBUTES" ? lib.vertices : mode == "TRIANGLES" ? lib.triangles
                    : mode == "INDICES" ? lib.indices : nullptr;
  if (!decode) invalid(where, "mode 无效");
  bool index_stride = *stride == 2 || *stride == 4;
  // Attribute strides must be a multiple of 4 up to 256; index modes take 2- or 4-byte elements.
  if (mode == "ATTRIBUTES" ? (*stride % 4 != 0 || *stride > 256) : !index_stride) invalid(where, "byteStride 无效");
  if (mode == "TRIANGLES" && *count % 3 != 0) invalid(where, "count 不是 3 的倍数");
  // Packed data may stand for many times its size; the decoded bytes are
  // held like every other part of the model.
  if (*count > room / *stride)
    invalid(where, "解码后的数据超出本模型的处理上限 " + std::to_string(limit >> 20) + " MB");
  // Safe to multiply: the check above keeps count times stride within `room`, e.g. with 1 MiB of
  // room and stride 16, count is at most 65536.
  ByteBuffer out(*count * *stride);
  auto bytes = reinterpret_cast<const unsigned char*>(source.data() + offset);
  // A nonzero result from the decoder means the compressed data did not fit the declared count and
  // stride.
  if (decode(out.data(), *count, *stride, bytes, *length) != 0) invalid(where, "meshopt 压缩数据无法解码");
  // A filter is applied only with the mode and stride it accepts; any other pairing, such as
  // OCTAHEDRAL with stride 12, falls through to the error.
  if (filter == "OCTAHEDRAL" && (*stride == 4 || *stride == 8) && mode == "ATTRIBUTES")
    lib.octahedral(out.data(), *count, *stride);
  else if (filter == "QUATERNION" && *stride == 8 && mode == "ATTRIBUTES")
    lib.quaternion(out.data(), *count, *stride);
  else if (filter == "EXPONENTIAL" && mode == "ATTRIBUTES")
    lib.exponential(out.data(), *count, *stride);
  else if (filter != "NONE")
    invalid(where, "filter " + filter + " 无效");
  return out;
}

}  // namespace

// True only when the buffer's extension object holds `fallback` as JSON true.
bool is_meshopt_fallback(const Json& buffer) {
  return json_text::member(json_text::member(json_text::member(buffer, "extensions"), EXTENSION), "fallback") == true;
}

// Replaces each compressed view's source with a new stretch of decoded bytes, leaving the view's
// index and other members as they were.
void decode_meshopt(Model& model) {
  const Json& listed = json_text::member(model.doc, "bufferViews");
  std::size_t count = listed.is_array() ? listed.size() : 0;
  bool any = false;
  std::uint64_t decoded = 0, limit = work_limit(model);
  // `count` is read once; each iteration adds one view and erases it again, so the list length
  // stays the same.
  for (std::size_t i = 0; i < count; ++i) {
    std::string where = "bufferViews[" + std::to_string(i) + "].extensions." + EXTENSION;
    ByteBuffer bytes;
    {
      const Json& view = model.doc["bufferViews"][i];
      const Json& extension = json_text::member(json_text::member(view, "extensions"), EXTENSION);
      if (!extension.is_object()) continue;
      // `decoded` stays within `limit`, since each view may use only what is left.
      bytes = decode_view(model, extension, where, limit - decoded, limit);
    }
    decoded += bytes.size();
    // The decoded bytes go where added views go; the view keeps its place.
    std::size_t added = add_buffer_view(model, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    // The appended view exists only to receive its location; its buffer, offset and length move
    // into view i and it is erased again.
    Json& views = model.doc["bufferViews"];
    Json placed = std::move(views[added]);
    views.erase(added);
    Json& view = views[i];
    for (const char* key : {"buffer", "byteOffset", "byteLength"}) view[key] = placed[key];
    view["extensions"].erase(EXTENSION);
    // An extensions object left empty is removed so the view carries no empty member.
    if (view["extensions"].empty()) view.erase("extensions");
    any = true;
  }
  // The extension is dropped from the document only when at least one view was decoded.
  if (any) drop_extension(model.doc, EXTENSION);
}

}  // namespace zivodozu::model
