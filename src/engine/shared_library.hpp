// A shared library opened when first needed, so that the commands which
// never use it start without it. Every failure reads "{label} could not be
// loaded: {why}" (a missing library, or "missing symbol {name}").
#pragma once

#include "layers.hpp"

#include <string>

namespace zivodozu::engine {

class SharedLibrary {
 public:
  // Opens `soname` now; OtherFailure when it cannot be.
  SharedLibrary(const char* soname, std::string label);

  // The function `name` of the library; OtherFailure when it has none.
  template <typename Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(address(name));
  }
  template <typename Fn>
  void bind(const char* name, Fn& target) const {
    target = function<Fn>(name);
  }

 private:
  void* address(const char* name) const;

  void* m_handle = nullptr;  // never closed: what it hands out lives as long as the process
  std::string m_label;
};

}  // namespace zivodozu::engine
