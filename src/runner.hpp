// The credential runner: preflight and account fallback for every command
// that talks to the studio.
#pragma once

#include "context.hpp"

namespace zivodozu {

int run_with_credentials(const Handler& handler, Json& args, Out& out, Config& config, Accounts& accounts);

}  // namespace zivodozu
