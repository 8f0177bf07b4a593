// Shell completion scripts generated from a parser tree, so that what the
// shell offers is always what the parser accepts: commands and sub-actions,
// options of each level, `choices` values, and file names wherever an option
// or positional is marked as a path.
#pragma once

#include "engine/argparse.hpp"

#include <string>
#include <vector>

namespace zivodozu::engine::completion {

// The shells a script can be generated for.
const std::vector<std::string>& SHELLS();

// A completion script for `shell` (one of SHELLS()) that completes the
// command names `programs` (the first also names the script's functions) from
// the tree below `parser`. Hidden options are left out.
std::string script(const std::string& shell, const argparse::Parser& parser, const std::vector<std::string>& programs);

}  // namespace zivodozu::engine::completion
