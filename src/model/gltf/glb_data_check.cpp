// Whether the data a document describes is there: the GLB container's own
// lengths, the buffers' bytes, and the views and accessors inside them. An
// engine refuses a file that fails any of these, so the report says so;
// only chunk headers and file sizes are read, no data is decoded.
#include "model/gltf/glb_data_check.hpp"

#include "base/failure.hpp"
#include "base/number_text.hpp"
#include "engine/mapped_file.hpp"
#include "model/gltf/glb_container.hpp"
#include "model/gltf/gltf_model.hpp"
#include "model/gltf/gltf_uris.hpp"
#include "model/gltf/meshopt_decode.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>

namespace zivodozu::model::glb {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> whole(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> whole_member(const Json& object, const char* key) {
  return whole(json_text::member(object, key));
}

std::string chunk_name(std::uint32_t type) {
  if (type == JSON_CHUNK) return "JSON";
  if (type == BIN_CHUNK) return "BIN";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", type);
  return buf;
}

// Bytes that base64 text decodes to, counted without decoding it.
std::optional<std::uint64_t> data_uri_size(const std::string& uri) {
  std::size_t comma = uri.find(',');
  if (comma == std::string::npos || uri.substr(0, comma).find(";base64") == std::string::npos) return std::nullopt;
  std::uint64_t digits = 0;
  for (std::size_t i = comma + 1; i < uri.size() && uri[i] != '='; ++i)
    if (uri[i] != '\n' && uri[i] != '\r' && uri[i] != ' ') ++digits;
  return digits * 6 / 8;
}

// One warning for all the entries of a list that share a fault: the first
// one named, and how many there are.
struct Faults {
  std::string first;
  std::uint64_t count = 0;
  void add(std::string what) {
    if (count++ == 0) first = std::move(what);
  }
  void report(Json& warnings, const std::string& kind) const {
    if (count == 0) return;
    warnings.push_back(first + (count > 1 ? "（共 " + text::grouped(count) + " 个" + kind + "如此）" : "") +
                       "，引擎无法加载");
  }
};

struct Container {
  std::optional<std::uint64_t> bin;  // bytes of the first BIN chunk that the file holds
};

Container check_container(std::string_view bytes, Json& warnings) {
  Container out;
  if (bytes.size() < 12 || !is_glb(bytes)) return out;
  std::uint64_t declared = declared_length(bytes);
  if (declared != bytes.size())
    warnings.push_back("GLB 文件头声明总长 " + text::grouped(declared) + " 字节，文件实际 " +
                       text::grouped(bytes.size()) + " 字节（文件被截断或拼接），引擎无法加载");
  auto cut_short_at = walk_chunks(bytes, [&](const Chunk& chunk) {
    std::uint64_t held = chunk.data.size();
    if (held < chunk.declared)
      warnings.push_back("GLB 的 " + chunk_name(chunk.type) + " chunk 声明 " + text::grouped(chunk.declared) +
                         " 字节，文件中只有 " + text::grouped(held) + " 字节（文件被截断），引擎无法加载");
    if (chunk.type == BIN_CHUNK && !out.bin) out.bin = held;
    return true;
  });
  if (cut_short_at)
    warnings.push_back("GLB 在第 " + text::grouped(*cut_short_at) + " 字节处的 chunk 头不完整，引擎无法加载");
  return out;
}

// The bytes that hold each buffer, as far as the file and its neighbours tell
// without reading them; nullopt where nothing can be said.
std::optional<std::uint64_t> buffer_data(const Json& buffer, std::size_t index, const Container& container,
                                         const fs::path& folder, Faults& missing) {
  // A buffer that only stands in for compressed data holds nothing.
  if (is_meshopt_fallback(buffer)) return std::nullopt;
  const Json& uri = json_text::member(buffer, "uri");
  std::string where = "buffers[" + std::to_string(index) + "]";
  if (uri.is_string()) {
    const std::string& text = uri.get_ref<const std::string&>();
    if (is_data_uri(text)) return data_uri_size(text);
    try {
      std::error_code ec;
      auto size = fs::file_size(external_file(text, folder, where), ec);
      return ec ? std::nullopt : std::optional<std::uint64_t>(size);
    } catch (const InvalidValue& e) {
      missing.add(e.what());
      return std::nullopt;
    }
  }
  if (index == 0 && container.bin) return *container.bin;
  return 0;
}

// Whether `length` bytes from `offset` fit in `size`.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

void add_data_warnings(Json& warnings, const Json& document, const std::string& file) {
  fsutil::MappedFile mapped(file);
  Container container = check_container(mapped.bytes(), warnings);
  fs::path folder = fs::path(file).parent_path();

  const Json& buffers = json_text::member(document, "buffers");
  const Json& views = json_text::member(document, "bufferViews");
  const Json& accessors = json_text::member(document, "accessors");
  std::vector<std::optional<std::uint64_t>> buffer_lengths;
  Faults missing, short_buffers, long_views, long_accessors;
  if (buffers.is_array())
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      auto declared = whole_member(buffers[i], "byteLength");
      buffer_lengths.push_back(declared);
      auto held = buffer_data(buffers[i], i, container, folder, missing);
      if (declared && held && *held < *declared)
        short_buffers.add("buffers[" + std::to_string(i) + "] 声明 " + text::grouped(*declared) + " 字节，实际数据只有 " +
                          text::grouped(*held) + " 字节");
    }
  auto buffer_length = [&](const Json& ref) -> std::optional<std::uint64_t> {
    auto b = whole(ref);
    return b && *b < buffer_lengths.size() ? buffer_lengths[*b] : std::nullopt;
  };

  std::vector<std::optional<std::uint64_t>> view_lengths;
  if (views.is_array())
    for (std::size_t i = 0; i < views.size(); ++i) {
      const Json& view = views[i];
      auto length = whole_member(view, "byteLength");
      view_lengths.push_back(length);
      std::string name = "bufferViews[" + std::to_string(i) + "]";
      auto size = buffer_length(json_text::member(view, "buffer"));
      if (length && size && !fits(whole_member(view, "byteOffset").value_or(0), *length, *size))
        long_views.add(name + " 超出 buffers[" + json_text::member(view, "buffer").dump() + "] 的范围");
      // Compressed views name where their compressed bytes lie as well.
      const Json& meshopt = json_text::member(json_text::member(view, "extensions"), "EXT_meshopt_compression");
      auto packed = whole_member(meshopt, "byteLength");
      auto packed_size = buffer_length(json_text::member(meshopt, "buffer"));
      if (packed && packed_size && !fits(whole_member(meshopt, "byteOffset").value_or(0), *packed, *packed_size))
        long_views.add(name + " 的压缩数据超出 buffers[" + json_text::member(meshopt, "buffer").dump() + "] 的范围");
    }

  if (accessors.is_array())
    for (std::size_t i = 0; i < accessors.size(); ++i) {
      const Json& accessor = accessors[i];
      auto view = whole_member(accessor, "bufferView");
      auto count = whole_member(accessor, "count");
      const Json& type = json_text::member(accessor, "type");
      const Json& component = json_text::member(accessor, "componentType");
      if (!view || *view >= view_lengths.size() || !view_lengths[*view] || !count || *count == 0 || !type.is_string() ||
          !component.is_number_integer())
        continue;
      std::uint64_t item = element_size(component.get<int>(), type.get<std::string>());
      if (item == 0) continue;
      std::uint64_t stride = whole_member(views[*view], "byteStride").value_or(item);
      std::uint64_t offset = whole_member(accessor, "byteOffset").value_or(0), size = *view_lengths[*view];
      // The last element's end, computed so that no product can wrap.
      bool inside = offset <= size && stride > 0 && (*count - 1) <= (size - offset) / stride &&
                    item <= size - offset - (*count - 1) * stride;
      if (!inside) long_accessors.add("accessors[" + std::to_string(i) + "] 超出 bufferViews[" + std::to_string(*view) + "] 的范围");
    }

  missing.report(warnings, " buffer ");
  short_buffers.report(warnings, " buffer ");
  long_views.report(warnings, " bufferView ");
  long_accessors.report(warnings, " accessor ");
}

}  // namespace zivodozu::model::glb
