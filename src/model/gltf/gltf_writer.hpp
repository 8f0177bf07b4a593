// Writing a model as one GLB 2.0 container.
#pragma once

#include "layers.hpp"

#include "model/gltf/gltf_model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zivodozu::model {

// Unknown extensions whose objects might refer to an accessor or a buffer
// view by index (they hold a whole number below the count of either list),
// sorted. Their references cannot be followed, so with any of them in the
// document nothing may be dropped or renumbered.
std::vector<std::string> unfollowed_extensions(const Json& doc);

// The one warning line for a document write_glb keeps whole, naming those
// extensions; nullopt when it can be pruned.
std::optional<std::string> kept_whole_warning(const Json& doc);

// The model as one GLB 2.0 container. Accessors and buffer views that nothing
// refers to any more are left out (unless unfollowed_extensions names one);
// all buffers become the one binary chunk.
std::string write_glb(Model& model);

}  // namespace zivodozu::model
