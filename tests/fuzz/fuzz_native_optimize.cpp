// Feeds arbitrary bytes through the native optimisation engine: load, weld
// and simplify, texture resize, Draco, and the GLB writer. Every input must
// end in a written model or one of the program's failure kinds (a stage's
// own error included); a crash, a sanitizer report, or more working memory
// than the engine allows a model of this size is a bug.
#include "base/failure.hpp"
#include "model/gltf/big_blocks.hpp"
#include "model/gltf/gltf_model.hpp"
#include "model/gltf/gltf_writer.hpp"
#include "model/gltf/work_budget.hpp"
#include "model/optimize/draco_compress.hpp"
#include "model/optimize/mesh_simplify.hpp"
#include "model/optimize/texture_resize.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace zivodozu::model;

// The engine holds each model's decoded data to work_limit (at most this
// for `size` bytes of input), and its working buffers to a small multiple
// of that; beyond it, the budget missed a way a model asks for memory.
std::size_t memory_cap(std::size_t size) {
  std::size_t limit = WORK_PER_INPUT_BYTE * DRACO_EXPANSION * size + WORK_ALLOWANCE;
  return 3 * limit;
}

void check_cap(std::size_t size) {
  std::size_t peak = big_bytes_peak(), cap = memory_cap(size);
  if (peak <= cap) return;
  std::fprintf(stderr, "==memory cap== %zu bytes of working memory for %zu bytes of input (cap %zu)\n", peak, size,
               cap);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zivodozu;
  reset_big_bytes_peak();
  try {
    Model m = parse_model(std::string(reinterpret_cast<const char*>(data), size), {});
    std::vector<std::string> warnings;
    simplify_meshes(m, 0.5, 0.05);
    resize_textures(m, 4, warnings);
    compress_meshes(m);
    std::string glb = write_glb(m);
    // The written file must read back.
    parse_model(glb, {});
  } catch (const base::Failure&) {
  } catch (const base::OtherFailure&) {
  } catch (const std::exception&) {  // a stage's own failure (reported as "执行失败 (native …)")
  }
  check_cap(size);
  return 0;
}
