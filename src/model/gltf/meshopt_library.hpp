// The mesh optimiser library, shared by the simplifier and the decoders of
// compressed buffer views, and opened when a model first needs it.
#pragma once

#include "layers.hpp"

#include "engine/shared_library.hpp"

namespace zivodozu::model {

// Its own tables come from the engine's large-block memory.
const SharedLibrary& meshopt_library();

}  // namespace zivodozu::model
