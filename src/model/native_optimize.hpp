// The native optimisation engine: weld, simplify, texture resize and Draco
// compression of a glTF model in this process, each stage working on the
// model held in memory, and one GLB 2.0 file written at the end.
#pragma once

#include "layers.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zivodozu::model {

struct NativePlan {
  bool simplify = false;  // weld, then simplify every triangle primitive
  double ratio = 1.0;     // share of each primitive's indices to aim for
  double error = 0.0;     // largest error allowed, relative to the primitive's extent
  std::int64_t texture_limit = 0;  // resize PNG and JPEG images above this edge; 0 or less: no resizing
  bool draco = false;
};

// Runs the stages of `plan` on the model at `input` and writes the result to
// `destination` in one atomic step. Returns warnings for the user (images
// left as they are). Unusable input raises InvalidValue naming the part; a
// stage that fails for any other reason raises RuntimeFailure
// "执行失败 (native {stage}): {detail}". The destination is only written
// when every stage succeeded.
std::vector<std::string> optimize_natively(const std::filesystem::path& input,
                                           const std::filesystem::path& destination, const NativePlan& plan);

}  // namespace zivodozu::model
