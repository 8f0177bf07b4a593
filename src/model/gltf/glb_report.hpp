// The inspection report that rates a glTF model for a real-time engine,
// from its document alone.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zivodozu::model::glb {

inline constexpr std::uint64_t HIGH_TRIANGLES = 100000;
inline constexpr std::size_t MESH_NODES_LIMIT = 20;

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

// Human lines of one report, in print order.
std::vector<std::string> report_lines(const Json& report);

}  // namespace zivodozu::model::glb
