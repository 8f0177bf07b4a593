/*
 * Loads a library with dlopen and looks up symbols with dlsym; each failure raises OtherFailure
 * carrying the label.
 */
#include "engine/shared_library.hpp"

#include "base/failure.hpp"

#include <dlfcn.h>

namespace zivodozu::engine {

SharedLibrary::SharedLibrary(const char* soname, std::string label) : m_label(std::move(label)) {
  // RTLD_NOW resolves every symbol here, so unresolved ones fail at load, not at first call.
  m_handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) {
    const char* why = ::dlerror();
    throw OtherFailure(m_label + " could not be loaded: " + (why ? why : std::string(soname) + " not found"));
  }
}

void* SharedLibrary::address(const char* name) const {
  void* symbol = ::dlsym(m_handle, name);
  if (!symbol) throw OtherFailure(m_label + " could not be loaded: missing symbol " + name);
  return symbol;
}

}  // namespace zivodozu::engine
