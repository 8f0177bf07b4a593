// Runs the native stages on one model and writes the results.
#include "model/optimize/native_optimize.hpp"

#include "base/failure.hpp"
#include "base/number_text.hpp"
#include "engine/fsutil.hpp"
#include "engine/json_text.hpp"
#include "model/gltf/gltf_writer.hpp"
#include "model/optimize/animation_thin.hpp"
#include "model/optimize/draco_compress.hpp"
#include "model/optimize/mesh_merge.hpp"
#include "model/optimize/mesh_simplify.hpp"
#include "model/optimize/texture_resize.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <new>
#include <thread>

namespace zivodozu::model {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

// The opt-in timing report.
class Timings {
 public:
  Timings() : on_(std::getenv("KAVRO_NATIVE_TIMING") != nullptr) {}
  template <typename Stage>
  void run(const char* name, Stage stage) {
    Clock::time_point start = Clock::now();
    run_stage(name, stage);
    add(name, ms_since(start));
  }
  void add(const char* name, double ms) {
    if (on_) std::fprintf(stderr, "native %s %.0f\n", name, ms);
  }

 private:
  bool on_;
};

// Every image resized to one limit, made once.
struct ResizedImages {
  std::vector<ImageJob> jobs;
  std::vector<std::string> warnings;
  bool ready = false;
};

// The images side by side, one at a time per core; the first failure
// travels once all have stopped.
void resize_images(std::vector<ImageJob>& jobs, std::int64_t limit) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < jobs.size();) resize_image(jobs[i], limit);
  };
  std::size_t workers = std::min<std::size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::future<void>> helpers;
  for (std::size_t i = 1; i < workers; ++i) helpers.push_back(std::async(std::launch::async, work));
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
    next = jobs.size();
  }
  for (std::future<void>& helper : helpers) {
    try {
      helper.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
      next = jobs.size();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

struct NativeOptimizer::State {
  Timings timings;
  Model loaded;  // as read; every output starts from a copy of it
  std::optional<Model> merged;  // static parts joined and animations thinned, for the outputs whose geometry is worked on
  std::optional<std::vector<WeldedPrimitive>> welded;
  std::map<std::int64_t, ResizedImages> resized;
};

NativeOptimizer::NativeOptimizer(const std::filesystem::path& input) : state_(std::make_unique<State>()) {
  state_->timings.run("read", [&] { state_->loaded = load_model(input); });
  state_->loaded.source->check_unchanged();
}

std::vector<std::string> NativeOptimizer::write(const std::filesystem::path& destination, const NativePlan& plan) {
  // Bytes of an input cut short read as zeros, and one rewritten meanwhile
  // gives a mix: whatever a stage made of them, the change is the failure.
  try {
    return write_checked(destination, plan);
  } catch (...) {
    state_->loaded.source->check_unchanged();
    throw;
  }
}

NativeOptimizer::~NativeOptimizer() = default;

std::vector<std::string> NativeOptimizer::write_checked(const std::filesystem::path& destination,
                                                       const NativePlan& plan) {
  State& s = *state_;
  bool geometry = plan.simplify || plan.draco;
  if (geometry && !s.merged)
    s.timings.run("merge", [&] {
      s.merged = s.loaded;
      merge_meshes(*s.merged);
      thin_animations(*s.merged);
    });
  Model model = geometry ? *s.merged : s.loaded;

  // Texture work shares nothing with the geometry stages: it reads the
  // input's image bytes and is stored into the model once both are done.
  ResizedImages* images = nullptr;
  std::future<double> resizing;
  if (plan.texture_limit > 0) {
    images = &s.resized[plan.texture_limit];
    if (!images->ready) {
      images->jobs.clear();
      images->warnings.clear();
      run_stage("resize", [&] { images->jobs = image_jobs(s.loaded, images->warnings); });
      resizing = std::async(std::launch::async, [images, limit = plan.texture_limit, source = s.loaded.source] {
        Clock::time_point start = Clock::now();
        resize_images(images->jobs, limit);
        source->release_pages();  // the image bytes read from the file
        return ms_since(start);
      });
    }
  }
  SimplifyTally tally;
  if (plan.simplify) {
    if (!s.welded)
      s.timings.run("weld", [&] {
        s.welded = weld_meshes(*s.merged);
        // What the stages need from the file is copied out by now; later
        // reads (the writer's) map the pages again.
        s.loaded.source->release_pages();
      });
    s.timings.run("simplify", [&] { tally = simplify_welded(model, *s.welded, plan.ratio, plan.error); });
  }
  if (images) {
    if (resizing.valid()) {
      Clock::time_point start = Clock::now();
      double ms = 0;
      run_stage("resize", [&] { ms = resizing.get(); });
      s.timings.add("resize", ms);
      s.timings.add("resize-wait", ms_since(start));
      images->ready = true;
    }
    store_images(model, images->jobs);
  }
  if (plan.draco) s.timings.run("draco", [&] { compress_meshes(model); });
  Clock::time_point start = Clock::now();
  std::string glb;
  run_stage("write", [&] { glb = write_glb(model); });
  s.loaded.source->check_unchanged();
  fsutil::write_atomic(destination, glb);
  s.timings.add("write", ms_since(start));
  std::vector<std::string> warnings = images ? images->warnings : std::vector<std::string>{};
  if (std::optional<std::string> kept = kept_whole_warning(model.doc)) warnings.push_back(*kept);
  if (tally.missed > 0)
    warnings.push_back(std::to_string(tally.missed) + " 个网格在误差 " + json_text::number(plan.error) +
                       " 内减不到目标面数，保留了原形状：共 " + text::grouped(tally.kept) + " 面（目标 " +
                       text::grouped(tally.target) + " 面）；加大 --error 可再减面，但形状会走样");
  return warnings;
}

std::vector<std::string> optimize_natively(const std::filesystem::path& input,
                                           const std::filesystem::path& destination, const NativePlan& plan) {
  return NativeOptimizer(input).write(destination, plan);
}

}  // namespace zivodozu::model
