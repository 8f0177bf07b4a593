// Shell completion scripts generated from a parser tree, so that what the
// shell offers is always what the parser accepts: commands and sub-actions,
// options of each level, `choices` values, and file names wherever an option
// or positional is marked as a path.
#pragma once

#include "engine/argparse.hpp"

#include <string>
#include <vector>

namespace zivodozu::engine::completion {

// The option the scripts run the program with to learn the values of an
// option or positional declared with `values_from`: `{program}
// --completion-values {source}` prints them one a line.
inline constexpr const char* VALUES_OPTION = "--completion-values";

// The shells a script can be generated for.
const std::vector<std::string>& SHELLS();

// A completion script for `shell` (one of SHELLS()) that completes the
// command names `programs` (the first also names the script's functions) from
// the tree below `parser`. Hidden options are left out.
std::string script(const std::string& shell, const argparse::Parser& parser, const std::vector<std::string>& programs);

}  // namespace zivodozu::engine::completion
