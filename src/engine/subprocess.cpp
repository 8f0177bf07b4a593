#include "engine/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/failure.hpp"
#include "engine/errno_words.hpp"
#include "engine/fd.hpp"
#include "engine/fsutil.hpp"
#include "engine/interrupt.hpp"

extern char** environ;

namespace zivodozu::engine::subprocess {
namespace fs = std::filesystem;
namespace {

// How long a command may take to end after a signal was passed on to it,
// and how long its leftovers may hold its output once it ended.
constexpr double KILL_GRACE_SECONDS = 2;

struct Pipe {
  Fd read_end, write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OtherFailure(std::string("pipe: ") + errno_words(errno));
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads what is there without blocking; false at end of stream.
bool drain(int fd, std::string& into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Frees the spawn attribute objects on every path out of run().
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child starts with a clean signal state whatever this process ignores
  // or blocks, in a process group of its own: signals reach the command and
  // everything it starts through us alone, whether they come from a
  // terminal or from a parent that signals only this process.
  void own_group_with_default_signals() {
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGPIPE, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }

  // Only SIGPIPE back to its default (which this program ignores), for a
  // child that is left to live on its own in our group.
  void default_sigpipe() {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }

  pid_t spawn(const std::string& program, const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), environ);
    if (rc != 0) throw OtherFailure(fsutil::errno_text(rc, argv[0]));
    return pid;
  }
};

// Ends and reaps a started child on the ways out of run() that skip the
// normal wait: its whole process group is killed, so no grandchild lives on.
// Declared before the pipes, it runs after they are closed.
struct Reaper {
  pid_t pid = -1;
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    interrupt::set_child_group(0);
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }
};

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::optional<fs::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::path(name);
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string search = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv) {
  if (argv.empty()) throw OtherFailure("no program to run");
  auto program = find_executable(argv[0]);
  if (!program) throw OtherFailure(fsutil::errno_text(ENOENT, argv[0]));

  Reaper reaper;
  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write_end.get(), 2);
  setup.own_group_with_default_signals();
  pid_t pid = setup.spawn(*program, argv);
  reaper.pid = pid;
  interrupt::set_child_group(pid);
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  // A signal for us is passed to the command's group once; what is still
  // there after the grace period, or at a second signal, is killed.
  std::optional<Clock::time_point> forwarded_at;
  bool killed = false;
  auto pass_signal_on = [&] {
    if (!interrupt::pending() || killed) return;
    if (!forwarded_at) {
      ::kill(-pid, interrupt::signal_number());
      forwarded_at = Clock::now();
    } else if (interrupt::insisted() || since(*forwarded_at) >= KILL_GRACE_SECONDS) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  };

  Result result;
  bool out_open = true, err_open = true;
  std::optional<Clock::time_point> exited_at;
  int raw = 0;
  while (!exited_at || out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_pipe.read_end.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe.read_end.get(), POLLIN, 0};
    // The timeout bounds how late a signal that raced the poll, the end of
    // the grace period, or the end of the child with no pipe left is noticed.
    int ready = ::poll(n ? fds : nullptr, n, n ? 200 : 10);
    pass_signal_on();
    if (ready < 0 && errno != EINTR) throw OtherFailure(std::string("poll: ") + errno_words(errno));
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      bool is_out = fds[i].fd == out_pipe.read_end.get();
      bool open = drain(fds[i].fd, is_out ? result.out : result.err);
      if (!open) (is_out ? out_open : err_open) = false;
    }
    if (!exited_at) {
      pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) {
        reaper.pid = -1;
        exited_at = Clock::now();
      } else if (done < 0 && errno != EINTR) {
        throw OtherFailure(std::string("waitpid: ") + errno_words(errno));
      }
    } else if ((out_open || err_open) && since(*exited_at) >= KILL_GRACE_SECONDS) {
      // The command ended but something it started still holds its output:
      // that is left over, and the result does not wait for it.
      ::kill(-pid, SIGKILL);
      break;
    }
  }
  if (forwarded_at && !killed) {
    // Interrupted: nothing the command started may outlive it, output or not.
    while (::kill(-pid, 0) == 0 && !interrupt::insisted() && since(*forwarded_at) < KILL_GRACE_SECONDS)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid, SIGKILL);
  }
  interrupt::set_child_group(0);
  result.status = decode_status(raw);
  interrupt::check();
  return result;
}

bool start_detached(const std::vector<std::string>& argv, double wait_seconds) {
  if (argv.empty()) return false;
  auto program = find_executable(argv[0]);
  if (!program) return false;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  setup.default_sigpipe();
  pid_t pid = -1;
  try {
    pid = setup.spawn(*program, argv);
  } catch (const OtherFailure&) {
    return false;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  while (std::chrono::steady_clock::now() < until) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

int run_attached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw OtherFailure("no program to run");
  auto program = find_executable(argv[0]);
  if (!program) throw OtherFailure(fsutil::errno_text(ENOENT, argv[0]));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, 2, 1);
  setup.own_group_with_default_signals();

  Reaper reaper;
  pid_t pid = setup.spawn(*program, argv);
  reaper.pid = pid;

  // The group is out of reach of the terminal's Ctrl+C, so it is passed on
  // from here; polling bounds how late one that raced the wait is noticed.
  bool forwarded = false;
  int raw = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw OtherFailure(std::string("waitpid: ") + errno_words(errno));
    if (!forwarded && interrupt::pending()) {
      ::kill(-pid, SIGINT);
      forwarded = true;
    }
    ::poll(nullptr, 0, 100);
  }
  reaper.pid = -1;
  if (forwarded) ::kill(-pid, SIGTERM);
  interrupt::check();
  return decode_status(raw);
}

}  // namespace zivodozu::engine::subprocess
