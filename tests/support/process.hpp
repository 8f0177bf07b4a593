// Runs a program with arguments, environment additions and standard input,
// and captures its standard output, standard error and exit status.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::string input;                       // standard input (closed after it; also for a Child)
  std::optional<std::filesystem::path> cwd;
  double timeout_seconds = 120;
};

RunResult run_process(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// Whether the process `pid` is gone (or a zombie) within a few seconds: a
// killed process needs a moment to end.
bool ends_soon(int pid);

std::string read_text(const std::filesystem::path& path);
// The names of the entries of a directory, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);
void write_text(const std::filesystem::path& path, const std::string& content);

}  // namespace testsupport
