// The JSON document of a glTF 2.0 model (a GLB container or plain .gltf
// text), and its node names. Nothing here decodes vertex, index or image
// data.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zivodozu::model::glb {

inline constexpr std::string_view FBX_MAGIC = "Kaydara FBX Binary";

// The glTF document held by the bytes of a whole .glb or .gltf file.
// Container faults and unreadable JSON raise InvalidValue; a chunk header cut
// short and a document that is not an object raise OtherFailure.
Json gltf_document(std::string_view bytes);

// Bytes of a model file, or of a GLB's JSON chunk, that are ever held in memory.
inline constexpr std::uint64_t MAX_READ_BYTES = std::uint64_t(1) << 30;

// The document of a local file. A GLB whose first chunk is JSON costs the
// 20-byte header and that chunk only; anything else is read whole. Only
// regular files are read (a device or FIFO could block or be endless). A
// missing file raises MissingFile; other read failures, a file that is not
// regular, and more than MAX_READ_BYTES to hold raise OtherFailure.
Json read_gltf_file(const std::string& path);

// Non-empty node names in file order (duplicates kept).
Json node_names(std::string_view bytes);

}  // namespace zivodozu::model::glb
