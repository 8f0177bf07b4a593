// glTF 2.0 models (the GLB container and plain .gltf text): the JSON
// document, the node names, and the inspection report that rates a model for
// a real-time engine. Nothing here decodes vertex, index or image data.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zivodozu::model::glb {

inline constexpr std::string_view GLB_MAGIC = "glTF";
inline constexpr std::uint32_t JSON_CHUNK = 0x4E4F534A;  // "JSON" read as a little-endian uint32
inline constexpr std::string_view FBX_MAGIC = "Kaydara FBX Binary";

inline constexpr std::uint64_t HIGH_TRIANGLES = 100000;
inline constexpr std::size_t MESH_NODES_LIMIT = 20;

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

// The inspection report of a local file (members in their fixed order),
// with the data warnings after the document's own.
Json inspect_file(const std::string& path);
// The same, handing back the document it read, so that a caller with more
// to check reads a large document once.
Json inspect_file(const std::string& path, Json& document);

// The report for an already parsed document; `file` is the absolute path,
// `given_path` the path as the caller wrote it (its last component names the
// file in the high-triangle warning).
Json inspect_document(const Json& document, const std::string& file, std::uint64_t file_size,
                      const std::string& given_path);

// Appends to `warnings` what an engine would refuse in the data the document
// describes: a GLB whose declared length or chunks disagree with the file,
// buffers longer than the bytes that hold them, buffer views past their
// buffer, accessors past their view. Reads chunk headers and file sizes,
// never the data itself.
void add_data_warnings(Json& warnings, const Json& document, const std::string& file);

// Human lines of one report, in print order.
std::vector<std::string> report_lines(const Json& report);

// Absolute form of a path: joined to the working directory, with ".", ".."
// and repeated separators folded lexically (symbolic links stay as they are).
std::string absolute_path(const std::string& path);

// "1,234,567".
std::string grouped(std::uint64_t value);

// Stem and extension the usual way: the last dot of the final component
// starts the extension unless only dots come before it there
// ("/a/b.glb" -> "/a/b", ".glb"; "/a/.hidden" -> "/a/.hidden", "").
std::pair<std::string, std::string> split_extension(const std::string& path);

// "2.50 MB" from 1 MiB up, else "500.0 KB".
std::string size_text(std::uint64_t bytes);

// `value` rounded half-to-even at `places` decimals of its exact binary value.
double round_to(double value, int places);

}  // namespace zivodozu::model::glb
