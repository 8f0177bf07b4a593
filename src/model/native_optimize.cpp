// Runs the native stages on one model and writes the result.
#include "model/native_optimize.hpp"

#include "base/failure.hpp"
#include "engine/fsutil.hpp"
#include "model/native_stages.hpp"

#include <new>

namespace zivodozu::model {
namespace {

// Faults of the input travel as they are; anything else that stops a stage
// is that stage's failure.
template <typename Stage>
void run_stage(const char* name, Stage stage) {
  try {
    stage();
  } catch (const Failure&) {
    throw;
  } catch (const OtherFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw RuntimeFailure(std::string("执行失败 (native ") + name + "): 内存不足");
  } catch (const std::exception& e) {
    throw RuntimeFailure(std::string("执行失败 (native ") + name + "): " + e.what());
  }
}

}  // namespace

std::vector<std::string> optimize_natively(const std::filesystem::path& input,
                                           const std::filesystem::path& destination, const NativePlan& plan) {
  std::vector<std::string> warnings;
  Model model;
  run_stage("read", [&] { model = load_model(input); });
  if (plan.simplify) run_stage("simplify", [&] { simplify_meshes(model, plan.ratio, plan.error); });
  if (plan.texture_limit > 0) run_stage("resize", [&] { resize_textures(model, plan.texture_limit, warnings); });
  if (plan.draco) run_stage("draco", [&] { compress_meshes(model); });
  std::string glb;
  run_stage("write", [&] { glb = write_glb(model); });
  fsutil::write_atomic(destination, glb);
  return warnings;
}

}  // namespace zivodozu::model
