// TRANSITION: untyped option reads, until every command has its options struct.
#pragma once

#include "features/common.hpp"

namespace zivodozu::features {

// fallback is returned when dest is absent or holds no string.
std::string arg_string(const Json& args, const std::string& dest, const std::string& fallback = "");
bool arg_flag(const Json& args, const std::string& dest);
const Json& arg_value(const Json& args, const std::string& dest);
std::optional<std::string> optional_arg(const Json& args, const std::string& dest);
// The -o path, or nothing when it was not given or is empty.
inline std::optional<std::string> output_arg(const Json& args) { return optional_arg(args, "output"); }
void add_generation_options(argparse::Parser& p);
void add_wait_options(argparse::Parser& p, const std::string& output_help);
// Without an output help text, DEFAULT_OUTPUT_HELP is shown for -o.
void add_op_options(argparse::Parser& p, const std::string& output_help = DEFAULT_OUTPUT_HELP);
Json generation_body(const Json& args);
Json submit_generation(Context& ctx, const Json& args, const std::string& endpoint, const std::string& field,
                       const Json& value);

}  // namespace zivodozu::features

namespace zivodozu::features {
// Adapts a run that takes only the context into a Handler; the parsed argparse::Value is ignored,
// so such a run reads its inputs through ctx.
inline Handler legacy_handler(void (*run)(Context&)) {
  return [run](Context& ctx, const argparse::Value&) { run(ctx); };
}
}  // namespace zivodozu::features
