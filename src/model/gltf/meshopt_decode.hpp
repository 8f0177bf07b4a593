// Buffer views compressed with EXT_meshopt_compression read back into
// plain bytes.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

namespace zivodozu::model {

// Replaces every buffer view compressed with EXT_meshopt_compression by a
// view of its decoded bytes; part of loading.
void decode_meshopt(Model& model);

// A buffer that only stands in for compressed views and holds no data.
bool is_meshopt_fallback(const Json& buffer);

}  // namespace zivodozu::model
