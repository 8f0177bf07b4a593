// Runs the built program in a sandbox: its own HOME, no KAVRO_ variables
// from the outer environment.
#pragma once

#include "process.hpp"

#include <nlohmann/json.hpp>

namespace e2e {

using testsupport::RunOptions;
using testsupport::RunResult;

struct Sandbox {
  testsupport::TempDir home;

  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const {
    return run_program(ZIVODOZU_BIN, args, std::move(options));
  }

  // Another program (an installed copy, a shell) in the same sandbox.
  RunResult run_program(const std::string& program, const std::vector<std::string>& args, RunOptions options = {}) const {
    return testsupport::run_process(program, args, prepared(std::move(options)));
  }

  // What a run in the sandbox gets, also for a program left running.
  RunOptions prepared(RunOptions options) const {
    options.env.emplace("HOME", home.path().string());
    // Tests only ever talk to loopback; a proxy from the environment must not intercept that.
    options.env.emplace("no_proxy", "127.0.0.1,localhost,.localhost");
    options.env.emplace("NO_PROXY", "127.0.0.1,localhost,.localhost");
    for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT", "KAVRO_API_BASE",
                             "KAVRO_DEVICE_ID", "KAVRO_AUTO_FALLBACK"})
      if (!options.env.count(name)) options.unset_env.push_back(name);
    return options;
  }

  std::filesystem::path kavro(const std::string& name) const { return home.path() / ".kavro" / name; }
};

inline nlohmann::ordered_json parse_json(const std::string& text) { return nlohmann::ordered_json::parse(text); }

}  // namespace e2e
