// The command contract: what a handler receives, how a command declares its
// typed options, and the module a feature file provides. The shell runs
// modules; the composition root hands it their list.
#pragma once

#include "layers.hpp"

#include "app/accounts.hpp"
#include "app/config.hpp"
#include "app/output.hpp"
#include "engine/argparse.hpp"
#include "engine/argparse_bind.hpp"
#include "studio/client.hpp"

#include <functional>
#include <span>
#include <type_traits>

namespace zivodozu::shell {

struct Context {
  ZivodOzuent* client;  // null for the commands that run without credentials
  Config& config;
  Accounts& accounts;
  Out& out;
};

// A command's run with the parsed values of its line; it turns them into
// its options struct itself. It may run again from the start under another
// account, so it keeps nothing between runs.
using Handler = std::function<void(Context&, const argparse::Value& args)>;

namespace detail {

template <class F>
struct OptionsOf;
template <class O>
struct OptionsOf<void (*)(Context&, const O&)> {
  using type = O;
};

}  // namespace detail

// Declares a command's options on `p` through `declare` and makes `run`
// its handler: `.build = command<declare, run>`.
template <auto declare, auto run>
void command(argparse::Parser& p) {
  using Options = typename detail::OptionsOf<decltype(run)>::type;
  argparse::Binder<Options> binder(p);
  declare(binder);
  p.set_handler(Handler([reader = binder.reader()](Context& ctx, const argparse::Value& args) {
    run(ctx, reader.read(args));
  }));
}

// A command without options of its own.
struct NoOptions {};
template <auto run>
void command(argparse::Parser& p) {
  p.set_handler(Handler([](Context& ctx, const argparse::Value&) { run(ctx, NoOptions{}); }));
}

// A feature module provides one command (name, help, build) or registers
// its commands itself through register_commands.
struct Module {
  const char* name = nullptr;
  const char* help = nullptr;
  void (*build)(argparse::Parser&) = nullptr;  // declares the options and sets the handler
  void (*register_commands)(argparse::Parser& commands) = nullptr;
  bool no_credentials = false;  // runs once, without a studio client
  // Left out of the tools an agent host sees: serves, installs or prompts
  // for good instead of running once and answering.
  bool no_tool = false;
  // Standard output carries a protocol: the command's own failure goes to
  // standard error whatever --json says.
  bool protocol_stdout = false;

  // As an agent's tool (`words`: the command and its sub-action): completes
  // a call's arguments before they are parsed; a Failure refuses the call.
  Json (*tool_arguments)(const std::vector<std::string>& words, const Json& arguments) = nullptr;
  // Adds to a successful call's result, given its structured content.
  void (*tool_result)(Json& result, const Json& structured) = nullptr;
};

using Modules = std::span<const Module* const>;

}  // namespace zivodozu::shell
