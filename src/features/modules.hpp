// The feature modules, and MODULES: their registration order, which is the
// order of the commands in the help.
#pragma once

#include "layers.hpp"

#include "app/context.hpp"

#include <vector>

namespace zivodozu::features {

extern const Module account_mgmt;
extern const Module account;
extern const Module assets;
extern const Module inspect_model;
extern const Module optimize_model;
extern const Module project;
extern const Module rename;
extern const Module config_cmd;
extern const Module update;

const std::vector<const Module*>& MODULES();

}  // namespace zivodozu::features
