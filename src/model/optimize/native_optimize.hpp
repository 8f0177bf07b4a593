// The native optimisation engine: weld, simplify, texture resize and Draco
// compression of a glTF model in this process, each stage working on the
// model held in memory, and one GLB 2.0 file written at the end.
#pragma once

#include "layers.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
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

// A model read once and written any number of times with different plans
// (the LOD tiers of one input): the welded geometry and the resized images
// are made once and reused. Texture resizing runs on a second thread beside
// the geometry stages.
//
// Unusable input raises InvalidValue naming the part; a stage that fails for
// any other reason raises RuntimeFailure "执行失败 (native {stage}): {detail}".
// With the environment variable KAVRO_NATIVE_TIMING set, each stage's time
// goes to standard error as "native {stage} {milliseconds}".
class NativeOptimizer {
 public:
  explicit NativeOptimizer(const std::filesystem::path& input);
  ~NativeOptimizer();
  NativeOptimizer(const NativeOptimizer&) = delete;
  NativeOptimizer& operator=(const NativeOptimizer&) = delete;

  // Runs the stages of `plan` and writes the result to `destination` in one
  // atomic step, only when every stage succeeded. Returns warnings for the
  // user (images left as they are, input data kept whole for an extension).
  std::vector<std::string> write(const std::filesystem::path& destination, const NativePlan& plan);

 private:
  std::vector<std::string> write_checked(const std::filesystem::path& destination, const NativePlan& plan);
  struct State;
  std::unique_ptr<State> state_;
};

// One output file from one input.
std::vector<std::string> optimize_natively(const std::filesystem::path& input,
                                           const std::filesystem::path& destination, const NativePlan& plan);

}  // namespace zivodozu::model
