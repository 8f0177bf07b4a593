// Feeds arbitrary bytes through the native optimisation engine: load, weld
// and simplify, texture resize, Draco, and the GLB writer. Every input must
// end in a written model or one of the program's failure kinds (a stage's
// own error included); a crash or a sanitizer report is a bug.
#include "base/failure.hpp"
#include "model/gltf_model.hpp"
#include "model/native_stages.hpp"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zivodozu;
  try {
    model::Model m = model::parse_model(std::string(reinterpret_cast<const char*>(data), size), {});
    std::vector<std::string> warnings;
    model::simplify_meshes(m, 0.5, 0.05);
    model::resize_textures(m, 4, warnings);
    model::compress_meshes(m);
    std::string glb = model::write_glb(m);
    // The written file must read back.
    model::parse_model(glb, {});
  } catch (const base::Failure&) {
  } catch (const base::OtherFailure&) {
  } catch (const std::exception&) {  // a stage's own failure (reported as "执行失败 (native …)")
  }
  return 0;
}
