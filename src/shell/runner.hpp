// The credential runner: preflight and account fallback for every command
// that talks to the studio.
#pragma once

#include "layers.hpp"

#include "shell/cli.hpp"

namespace zivodozu::shell {

// Runs `handler` on `args` under the account the global options choose,
// moving on to the next account when one runs out of credits.
int run_with_credentials(const Handler& handler, const Json& args, const GlobalOptions& globals, Out& out,
                         Config& config, Accounts& accounts);

}  // namespace zivodozu::shell
