#include "model/gltf/meshopt_library.hpp"

#include "model/gltf/big_blocks.hpp"

#include <meshoptimizer.h>

#include <type_traits>

namespace zivodozu::model {

using SetAllocatorFn = void (*)(void* (*)(std::size_t), void (*)(void*));
// The header's C declaration must match (checked without linking to it).
static_assert(std::is_same_v<decltype(static_cast<SetAllocatorFn>(&meshopt_setAllocator)), SetAllocatorFn>);

const SharedLibrary& meshopt_library() {
  static const SharedLibrary lib = [] {
    SharedLibrary opened(MESHOPTIMIZER_SONAME, "libmeshoptimizer");
    opened.function<SetAllocatorFn>("meshopt_setAllocator")(big_allocate, big_free);
    return opened;
  }();
  return lib;
}

}  // namespace zivodozu::model
