// Runs a program with its standard error on a pseudo-terminal, as a person
// at a terminal would see it, while standard output stays a pipe.
#pragma once

#include "process.hpp"

namespace testsupport {

// `err` of the result holds what reached the terminal, byte for byte.
RunResult run_with_terminal_stderr(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env);

}  // namespace testsupport
