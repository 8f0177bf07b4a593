// Reading the glTF document out of GLB containers and .gltf text.
#include "model/gltf/glb.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/fsutil.hpp"
#include "model/gltf/glb_container.hpp"

#include <algorithm>
#include <optional>

namespace zivodozu::model::glb {
namespace {

constexpr std::size_t GLB_HEADER = 20;  // container header plus the first chunk header

// The reader quotes the bytes it stopped at; broken UTF-8 among them would
// make the error line, and the JSON error document, unreadable.
Json parse_document(std::string_view text) {
  // The JSON reader would skip a byte-order mark silently; glTF forbids one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") throw InvalidValue("unexpected UTF-8 byte-order mark before the JSON text");
  Json document;
  try {
    document = json_text::parse(text);
  } catch (const InvalidValue& e) {
    throw InvalidValue(text::valid_utf8(e.what()));
  }
  if (!document.is_object()) throw OtherFailure("glTF document is not a JSON object");
  return document;
}

}  // namespace

Json gltf_document(std::string_view bytes) {
  if (is_glb(bytes)) {
    std::optional<std::string_view> json;
    auto cut_short_at = walk_chunks(bytes, [&](const Chunk& chunk) {
      if (chunk.type == JSON_CHUNK) json = chunk.data;
      return !json;
    });
    if (json) return parse_document(*json);
    if (cut_short_at) throw OtherFailure("GLB chunk header cut short at byte " + std::to_string(*cut_short_at));
    throw InvalidValue("GLB 缺少 JSON chunk");
  }
  if (bytes.substr(0, FBX_MAGIC.size()) == FBX_MAGIC)
    throw InvalidValue("该文件实际是 FBX 二进制格式（而非 GLB），可用 `zivodozu export -p <pid> -f glb --wait` 转为 GLB");
  try {
    return parse_document(bytes);
  } catch (const InvalidValue&) {
    // The JSON reader's complaint about byte 1 of an OBJ file or an image
    // tells nobody what is wrong; a broken .gltf text keeps it.
    std::string_view text = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? bytes.substr(3) : bytes;
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (text[first] != '{' && text[first] != '['))
      throw InvalidValue("不是 glTF/GLB 文件：没有 GLB 文件头，内容也不是 glTF 的 JSON 文本");
    throw;
  }
}

Json read_gltf_file(const std::string& path) {
  fsutil::RegularFile file(path);
  auto refuse = [&](const std::string& why) { throw OtherFailure(why + ": '" + path + "'"); };
  std::string data;
  file.read_into(data, GLB_HEADER);
  // The header holds one chunk header: the walk sees the first chunk only.
  std::optional<Chunk> json;
  if (data.size() == GLB_HEADER && is_glb(data)) json = first_chunk(data, JSON_CHUNK);
  if (json) {
    std::uint64_t length = json->declared;
    // A length field alone proves nothing (the file may be shorter); what
    // the file holds, or what was read, does.
    bool too_large = length > MAX_READ_BYTES && file.size() > GLB_HEADER + MAX_READ_BYTES;
    std::string chunk;
    if (!too_large) file.read_into(chunk, std::min<std::uint64_t>(length, MAX_READ_BYTES + 1));
    if (too_large || chunk.size() > MAX_READ_BYTES) refuse("GLB JSON chunk larger than 1 GiB");
    return parse_document(chunk);
  }
  // Other files are read whole; the 20 bytes already taken are the start.
  if (file.size() > MAX_READ_BYTES) refuse("file larger than 1 GiB");
  // One byte past the limit tells a file that grew beyond it while read.
  file.read_into(data, MAX_READ_BYTES + 1 - data.size());
  if (data.size() > MAX_READ_BYTES) refuse("file larger than 1 GiB");
  return gltf_document(data);
}

Json node_names(std::string_view bytes) {
  Json document = gltf_document(bytes);
  Json names = Json::array();
  auto nodes = document.find("nodes");
  if (nodes == document.end() || !nodes->is_array()) return names;
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto name = node.find("name");
    if (name != node.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) names.push_back(*name);
  }
  return names;
}

}  // namespace zivodozu::model::glb
