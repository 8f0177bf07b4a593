/*
 * Starts a program with standard error on a freshly allocated pseudo-terminal, standard output on
 * a pipe and standard input on /dev/null, reads both streams until each ends or fails, then reaps
 * the child. The child calls setsid before opening the terminal's other side, so it starts a new
 * session.
 */
#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

RunResult run_with_terminal_stderr(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  // O_NOCTTY keeps the master from becoming the test process's controlling terminal; grantpt and
  // unlockpt must both succeed before the other side can be opened.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  // ptsname returns a shared buffer, so the name is copied before fork.
  std::string slave_name = ptsname(master);
  int out_pipe[2];
  if (pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(slave, 2);
    close(master);
    close(out_pipe[0]);
    // setenv after fork changes only the child's copy, which execv then passes on.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  RunResult result;
  pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  char buf[4096];
  while (open_streams > 0) {
    // A minute without output or a poll error ends the reading.
    if (poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.err : result.out).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {  // a terminal whose other side closed reads EIO
        // poll ignores a negative fd, so a closed stream drops out of later rounds.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  close(master);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testsupport
