// The feature modules, and MODULES: their registration order, which is the
// order of the commands in the help.
#pragma once

#include "context.hpp"

#include <vector>

namespace zivodozu::features {

extern const Module config_cmd;

const std::vector<const Module*>& MODULES();

}  // namespace zivodozu::features
