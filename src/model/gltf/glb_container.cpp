#include "model/gltf/glb_container.hpp"

#include <algorithm>

namespace zivodozu::model::glb {
namespace {

constexpr std::size_t HEADER = 12;
constexpr std::size_t CHUNK_HEADER = 8;

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

}  // namespace

bool is_glb(std::string_view bytes) { return bytes.substr(0, GLB_MAGIC.size()) == GLB_MAGIC; }

std::uint64_t declared_length(std::string_view bytes) { return le32(bytes, 8); }

std::optional<std::size_t> walk_chunks(std::string_view bytes, const std::function<bool(const Chunk&)>& visit) {
  for (std::size_t pos = HEADER; pos < bytes.size();) {
    if (bytes.size() - pos < CHUNK_HEADER) return pos;
    Chunk chunk{.type = le32(bytes, pos + 4), .declared = le32(bytes, pos)};
    pos += CHUNK_HEADER;
    std::size_t held = std::min<std::uint64_t>(chunk.declared, bytes.size() - pos);
    chunk.data = bytes.substr(pos, held);
    if (!visit(chunk)) break;
    pos += held;
  }
  return std::nullopt;
}

std::optional<Chunk> first_chunk(std::string_view bytes, std::uint32_t type) {
  std::optional<Chunk> found;
  walk_chunks(bytes, [&](const Chunk& chunk) {
    if (chunk.type == type) found = chunk;
    return !found;
  });
  return found;
}

}  // namespace zivodozu::model::glb
