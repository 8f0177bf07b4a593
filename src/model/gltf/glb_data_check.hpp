// Whether the data a glTF document describes is there, as far as chunk
// headers and file sizes tell.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <string>

namespace zivodozu::model::glb {

// Appends to `warnings` what an engine would refuse in the data the document
// describes: a GLB whose declared length or chunks disagree with the file,
// buffers longer than the bytes that hold them, buffer views past their
// buffer, accessors past their view. Reads chunk headers and file sizes,
// never the data itself.
void add_data_warnings(Json& warnings, const Json& document, const std::string& file);

}  // namespace zivodozu::model::glb
