// Running external programs: executable lookup on the search path, and
// start-wait-capture of one child process without a shell.
#pragma once

#include "layers.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zivodozu::engine::subprocess {

struct Result {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;  // standard output, as the child wrote it
  std::string err;  // standard error, as the child wrote it
};

// The executable file named `name` in the first directory of $PATH that has
// one (a name with a "/" is taken as a path as it stands); nothing when none.
std::optional<std::filesystem::path> find_executable(const std::string& name);

// Starts `argv[0]` (looked up on $PATH unless it holds a "/") with `argv`,
// standard input from /dev/null, and waits for it to end without a time
// limit while collecting both output streams, however much they carry.
// A child that cannot be started raises OtherFailure. The child runs in a
// process group of its own. An interrupt (Ctrl+C, SIGTERM, SIGHUP) is passed
// on to that group; whatever of it is still running a short grace period
// later, or at a second signal, is killed, and Interrupted is raised once
// the child was reaped. Leftovers of a child that ended but still hold its
// output are killed after the same grace period.
Result run(const std::vector<std::string>& argv);

// Starts `argv` like run(), but its standard output and standard error both
// go to this process's standard error as they come (for long steps whose
// progress the user should see), and waits for it. The child leads a process
// group of its own, so Ctrl+C stops everything it started: the interrupt is
// passed on to the whole group, anything left of the group once the child
// has ended is terminated, and Interrupted is raised. Returns the exit status.
int run_attached(const std::vector<std::string>& argv);

// Starts `argv` with no input and its output going nowhere, and gives it
// `wait_seconds` to fail: false when it cannot start or ends with a failure
// within that time. One still running then is left to end by itself (and
// is reaped when it does). For helpers that hand something over and leave,
// such as a browser opener.
bool start_detached(const std::vector<std::string>& argv, double wait_seconds);

}  // namespace zivodozu::engine::subprocess
