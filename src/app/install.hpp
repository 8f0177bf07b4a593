// The program's own installation: which source tree it comes from, where it
// is installed, and rebuilding and reinstalling it from source. An install
// is laid out as {prefix}/bin/zivodozu (with kavrocli beside it), the
// shipped directories under {prefix}/share/zivodozu/ and the completion
// scripts where the shells look for them.
#pragma once

#include "layers.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zivodozu::app::install {

namespace fs = std::filesystem;

// The file of the running program, symbolic links resolved.
fs::path running_program();

// The source tree the running program was built in, when it runs from a
// build directory of one.
std::optional<fs::path> running_source_tree();

// The prefix the running program is installed under ({prefix}/bin/zivodozu),
// when it does not run from a build directory.
std::optional<fs::path> running_prefix();

// ~/.local: an install for the user alone, no root needed.
fs::path user_prefix();

// Fails with a clear message unless `dir` is a source tree of this program:
// its CMakeLists.txt declares the project (a comment saying so does not count).
void check_source_tree(const fs::path& dir);

// Run as root, a build executes the tree's scripts and CMake code with every
// right; fails with a message naming the first path that a user other than
// root (or the user who asked through sudo) can change: the tree, anything
// in it, or a directory above it.
void check_trusted_as_root(const fs::path& dir);

// Fails with a clear message when files cannot be installed under `prefix`
// (checked before a build, which may take minutes).
void check_prefix(const fs::path& prefix);

// Builds the program in {source}/build, configuring that directory first when
// it is not yet; the tools' output goes to standard error as it comes. A
// failed step raises RuntimeFailure, Ctrl+C stops the build (Interrupted).
void build(const fs::path& source);

// Installs the program built in {source}/build under `prefix` and returns the
// installed program's path. Everything is installed into a staging directory
// inside the prefix first and checked there; only then is each file renamed
// into place, the program itself last. A failure before that leaves the
// prefix as it was. The program is installed without its debugging
// information. Staging directories that killed installs left behind are
// removed on the way.
fs::path install_staged(const fs::path& source, const fs::path& prefix);

// The version `program -V` reports ("2.0.0"), or empty when it cannot tell.
std::string program_version(const fs::path& program);

// The commit checked out in `source` when it is a git checkout, else empty.
std::string source_commit(const fs::path& source);

}  // namespace zivodozu::app::install
