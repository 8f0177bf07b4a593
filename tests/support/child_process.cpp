/*
 * Starts a program with fork and execve and keeps it attached to the test. Its standard output
 * comes back through a pipe that read_line and wait drain into m_pending, and its standard error
 * goes to a file in m_dir that wait reads at the end. Its standard input is /dev/null, or a file
 * holding options.input. The environment is this process's, minus options.unset_env, plus
 * options.env. wait sets m_done; until then the destructor kills and reaps the program.
 */
#include "child_process.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

Child::Child(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  std::map<std::string, std::string> env;
  // Entries without '=' are dropped, and a later duplicate name overwrites an earlier one; unset
  // runs before env, so a name in both ends up set.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings, arg_strings{program};
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  // O_CLOEXEC keeps the read end out of the program after execve; dup2 onto descriptor 1 clears
  // the flag for the copy it makes.
  if (pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::string err_path = (m_dir / "stderr").string();
  // The input is given whole, from a file: the program reads it at its own
  // pace and then meets the end, as with a here-document.
  std::string in_path = "/dev/null";
  if (!options.input.empty()) {
    in_path = (m_dir / "stdin").string();
    write_text(in_path, options.input);
  }
  m_pid = fork();
  if (m_pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out_pipe[1], 1);
    dup2(err, 2);
    // The program starts with the signal dispositions a shell would give
    // it, not the ones this test process chose for itself.
    ::signal(SIGPIPE, SIG_DFL);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    // execve does not search PATH, so `program` must be a path; 127 (exec failed) and 126 (chdir
    // failed) are the shell's codes for these cases.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Closing the parent's write end lets read see end of file once the program and anything holding
  // its output have exited.
  close(out_pipe[1]);
  m_out = out_pipe[0];
}

Child::~Child() {
  if (!m_done) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_out >= 0) close(m_out);
}

std::optional<std::string> Child::read_line(double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (true) {
    if (auto nl = m_pending.find('\n'); nl != std::string::npos) {
      std::string line = m_pending.substr(0, nl);
      m_pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A partial line stays in m_pending across timeouts and is handed back by wait as part of out.
    if (left.count() <= 0 || m_out < 0) return std::nullopt;
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(m_out, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    m_pending.append(buf, static_cast<size_t>(n));
  }
}

void Child::signal(int number) { kill(m_pid, number); }

void Child::close_output() {
  if (m_out >= 0) close(m_out);
  m_out = -1;
}

RunResult Child::wait(double timeout_seconds) {
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  while (waitpid(m_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      break;
    }
    usleep(20000);
  }
  m_done = true;
  char buf[4096];
  ssize_t n;
  while (m_out >= 0 && (n = read(m_out, buf, sizeof buf)) > 0) m_pending.append(buf, static_cast<size_t>(n));
  result.out = m_pending;
  m_pending.clear();
  // Follows the shell convention: a program killed by SIGKILL reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = read_text(m_dir / "stderr");
  return result;
}

}  // namespace testsupport
