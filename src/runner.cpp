#include "runner.hpp"

#include "cli.hpp"

namespace zivodozu {

// Single attempt without a studio client until the client core lands.
int run_with_credentials(const Handler& handler, Json& args, Out& out, Config& config, Accounts& accounts) {
  return run_reported(out, [&] {
    Context ctx{nullptr, config, accounts, out, args};
    handler(ctx);
  });
}

}  // namespace zivodozu
