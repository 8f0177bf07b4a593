#include "features/modules.hpp"

namespace zivodozu::features {

const std::vector<const Module*>& MODULES() {
  static const std::vector<const Module*> modules = {
      &config_cmd,
  };
  return modules;
}

}  // namespace zivodozu::features
