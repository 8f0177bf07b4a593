// A program left running in the background while a test talks to it:
// standard output is read line by line as it comes, standard error is
// collected in a file, and the test decides when to signal it.
#pragma once

#include "process.hpp"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});
  ~Child();  // kills the program if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output without its line feed; nothing when
  // the output ends or `timeout_seconds` pass first.
  std::optional<std::string> read_line(double timeout_seconds = 30);
  void signal(int number);
  pid_t pid() const { return m_pid; }
  // Waits for the end (killing it after `timeout_seconds`) and returns the
  // status with the rest of standard output and all of standard error.
  RunResult wait(double timeout_seconds = 30);

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_pending;
  TempDir m_dir;
  bool m_done = false;
};

}  // namespace testsupport
