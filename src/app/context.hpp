// What every command handler receives, and the feature-module contract.
#pragma once

#include "layers.hpp"

#include "app/accounts.hpp"
#include "engine/argparse.hpp"
#include "app/config.hpp"
#include "app/output.hpp"

#include <functional>

// The client is built by the studio layer above; the context only carries it.
namespace zivodozu::studio {
class ZivodOzuent;
}

namespace zivodozu::app {

struct Context {
  studio::ZivodOzuent* client;  // null for the commands that run without credentials
  Config& config;
  Accounts& accounts;
  Out& out;
  Json& args;  // parsed arguments by destination; shared by every attempt
};

using Handler = std::function<void(Context&)>;

// A feature module provides one command (name, help, add_arguments, run) or
// registers its commands itself through register_commands.
struct Module {
  const char* name = nullptr;
  const char* help = nullptr;
  void (*add_arguments)(argparse::Parser&) = nullptr;
  void (*run)(Context&) = nullptr;
  void (*register_commands)(argparse::Parser& commands) = nullptr;
  bool no_credentials = false;  // runs once, without a studio client
  // Left out of the tools an agent host sees: serves, installs or prompts
  // for good instead of running once and answering.
  bool no_tool = false;
};

// Typed reads of parsed arguments; an absent or null value gives the fallback.
std::string arg_string(const Json& args, const std::string& dest, const std::string& fallback = "");
bool arg_flag(const Json& args, const std::string& dest);
const Json& arg_value(const Json& args, const std::string& dest);

}  // namespace zivodozu::app
