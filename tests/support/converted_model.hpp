// A system package's model brought to GLB by the common converter, as
// users' files are. ctest runs every test in a process of its own, so a
// conversion is kept in the build tree and made once per source and
// converter, not once per test (and not again on the next run).
#pragma once

#include "process.hpp"

#include <filesystem>

namespace testsupport {

// Writes the conversion of `source` to `to`; the converter's output on failure.
RunResult convert_to_glb(const std::filesystem::path& source, const std::filesystem::path& to);

}  // namespace testsupport
