// The maths library, loaded on first use.
//
// Only a dozen of its functions are called anywhere in the program (by the
// model tools, the mesh codec and parts of the C++ library), yet loading it
// at start, with its relocations and its own start-up, was a tenth of what
// every command pays before main. These definitions stand in for those
// functions in this executable only: the first call of any of them opens
// the library under the name the loader knows it by, each then forwards to
// the real function. Libraries opened later bind to the library itself, as
// nothing else sees these definitions.
//
// A function missing here makes the linker load the library at start again;
// the install test checks the program's needed libraries to catch that.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* math_library() {
  static void* handle = [] {
    void* opened = dlopen(MATH_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) {
      std::fprintf(stderr, "❌ 运行错误: 无法加载数学库 %s: %s\n", MATH_SONAME, dlerror());
      std::abort();
    }
    return opened;
  }();
  return handle;
}

template <class Function>
Function math_function(const char* name) {
  void* found = dlsym(math_library(), name);
  if (found == nullptr) {
    std::fprintf(stderr, "❌ 运行错误: 数学库缺少 %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

}  // namespace

#define FORWARD(result, name, parameters, arguments)                                  \
  extern "C" result name parameters {                                               \
    static const auto real = math_function<result(*) parameters>(#name);            \
    return real arguments;                                                          \
  }

FORWARD(double, acos, (double x), (x))
FORWARD(double, ceil, (double x), (x))
FORWARD(double, floor, (double x), (x))
FORWARD(double, fmod, (double x, double y), (x, y))
FORWARD(float, fmodf, (float x, float y), (x, y))
FORWARD(double, log2, (double x), (x))
FORWARD(long, lroundf, (float x), (x))
FORWARD(double, pow, (double x, double y), (x, y))
FORWARD(float, powf, (float x, float y), (x, y))
FORWARD(void, sincosf, (float x, float* sine, float* cosine), (x, sine, cosine))
FORWARD(double, sqrt, (double x), (x))
FORWARD(float, sqrtf, (float x), (x))
FORWARD(int, fegetround, (), ())
FORWARD(int, fesetround, (int mode), (mode))
