// The GLB container: a 12-byte header (magic, version, total length) and
// the chunks after it, each an 8-byte header (length, type) and its data.
// One reader walks them for everyone who needs a chunk, so that a file cut
// short reads the same to the document reader, the loader and the report.
#pragma once

#include "layers.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zivodozu::model::glb {

inline constexpr std::string_view GLB_MAGIC = "glTF";
inline constexpr std::uint32_t JSON_CHUNK = 0x4E4F534A;  // "JSON" read as a little-endian uint32
inline constexpr std::uint32_t BIN_CHUNK = 0x004E4942;   // "BIN\0" read as a little-endian uint32

struct Chunk {
  std::uint32_t type = 0;
  std::uint64_t declared = 0;  // the length its header gives
  std::string_view data;       // as much of it as the bytes hold
};

// Whether the bytes start with the GLB magic.
bool is_glb(std::string_view bytes);

// The total length the header gives; `bytes` holds the 12-byte header.
std::uint64_t declared_length(std::string_view bytes);

// Hands the chunks of a GLB file (or of its first bytes) to `visit` in file
// order until it returns false. A chunk longer than the bytes left keeps
// what there is and ends the walk. Returns where a chunk header with fewer
// than 8 bytes left starts, when the walk ends there.
std::optional<std::size_t> walk_chunks(std::string_view bytes, const std::function<bool(const Chunk&)>& visit);

// The first chunk of `type`, if the walk reaches one.
std::optional<Chunk> first_chunk(std::string_view bytes, std::uint32_t type);

}  // namespace zivodozu::model::glb
