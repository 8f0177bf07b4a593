/*
 * Launches a child program through fork and execve with all three standard streams on pipes, feeds
 * its input and drains its output in one poll loop, then reaps it. The loop runs until both output
 * pipes close or the timeout passes. build_env merges the environment before the fork, so the
 * child itself only calls dup2, chdir, execve and _exit. TempDir, entries, ends_soon, read_text
 * and write_text are small filesystem and /proc helpers for the tests that drive these processes.
 */
#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {
namespace {

// Builds a map so that unset_env removals run before env additions: a name both unset and set ends
// up set. Entries without '=' are dropped, and the output comes out sorted by name. Example:
// parent HOME=/h, unset {HOME} and env {HOME: /x} give HOME=/x.
std::vector<std::string> build_env(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

RunResult run_process(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end from leaking into the exec'd program; dup2 onto 0, 1 and 2
  // clears the flag on those copies, so only the standard streams survive execve.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  auto env_strings = build_env(options);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve wants mutable char*, so the program and arguments are copied into locals that live
  // until after the fork.
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> arg_copy = args;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A failed chdir and a failed execve both end the child with status 127, which the parent
    // cannot tell apart.
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
    execve(prog.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops the child's ends, so reads on the output pipes see end-of-file once every
  // holder of the write ends has exited.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input closes stdin at once so the child reads end-of-file; otherwise the write end goes
  // non-blocking so writing never stalls the loop while the child's output pipes fill.
  if (options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_seconds);
  // Counts only the two output pipes: the loop ends when both report end-of-file or an error,
  // whatever state stdin is in.
  int open_fds = 2;
  bool out_open = true, err_open = true;
  // With SIGPIPE ignored, writing to a child that closed its stdin fails with an error that closes
  // in_fd below, and the test process is not killed.
  signal(SIGPIPE, SIG_IGN);
  while (open_fds > 0) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout the child is killed and the loop left; waitpid below then reports 128 + SIGKILL.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      if (fds[k].fd == in_fd) {
        ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Full delivery closes stdin so the child sees end-of-file after the input.
        if (w < 0 || written == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      // A hung-up pipe reads 0 bytes, which is how each output stream leaves the loop; a read
      // error other than EINTR closes the stream the same way.
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[k].fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (fds[k].fd == out_pipe[0]) out_open = false;
        else err_open = false;
        --open_fds;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Retries across signal interruptions so the child is reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, which is why the template lives in a mutable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zivodozu-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored first so remove_all can enter directories a test made
  // read-only; the error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_path, ec);
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls /proc/<pid>/stat every 20 ms for up to 10 seconds. A missing file means the process is
// gone. The state letter sits two characters after the last ')', since the command name in
// parentheses may hold spaces or ')'; 'Z' (zombie) counts as ended.
bool ends_soon(int pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(20000);
  }
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace testsupport
