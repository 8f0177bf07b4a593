#include "features/modules.hpp"

namespace zivodozu::features {

const std::vector<const Module*>& MODULES() {
  static const std::vector<const Module*> modules = {
      &account_mgmt,
      &account,
      &assets,
      &inspect_model,
      &optimize_model,
      &project,
      &rename,
      &config_cmd,
      &update,
  };
  return modules;
}

}  // namespace zivodozu::features
