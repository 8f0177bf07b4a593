// What a failed system call reports, in the program's own language: the
// system's descriptions are English whatever the locale says.
#pragma once

#include "layers.hpp"

#include <string>
#include <system_error>

namespace zivodozu::engine {

// The description of `err` (an errno value); the system's own for the
// rare ones without a translation.
std::string errno_words(int err);

// The same for an error code of the system or generic category; others
// (a library's own categories) keep their message.
std::string error_words(const std::error_code& ec);

}  // namespace zivodozu::engine
