/*
 * Tests prompt::read_hidden, which writes a prompt to one descriptor and reads a single line from
 * another, against plain pipes and a real pseudo-terminal. Pipe supplies bare descriptors and
 * collects what the prompt wrote; Pty adds a line discipline, so the tests can check that echo is
 * off during the read and on again afterwards, including when SIGINT ends the read with
 * Interrupted. In the terminal cases a reader thread blocks on the slave side while the test
 * thread waits for echo to go off and then types into the master side.
 */
#include "studio/errors.hpp"
#include "engine/interrupt.hpp"
#include "engine/prompt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace zivodozu::features;

namespace {

struct Pipe {
  // fds[0] is the read end and fds[1] the write end; -1 marks an end already closed, so the
  // destructor skips it.
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void close_write() {
    // Closing the write end lets the reader see end-of-input once the buffered bytes are gone;
    // without it a read past them would block forever.
    close(fds[1]);
    fds[1] = -1;
  }
  std::string drain() {
    std::string text;
    char buf[256];
    // Non-blocking, so the loop stops at an empty pipe (read fails with EAGAIN) rather than
    // waiting, since the write end stays open and end-of-file never comes.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
  }
};

// A pseudo-terminal, so echo handling meets a real line discipline.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~Pty() {
    close(slave);
    close(master);
  }
  bool echo_on() const {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits until the reader has switched echo off.
  bool wait_echo_off() const {
    // Polls up to 400 times at 5 ms, about two seconds; typing before echo is off would let the
    // line discipline echo it onto the master.
    for (int i = 0; i < 400 && echo_on(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !echo_on();
  }
};

}  // namespace

TEST(Prompt, ReadsOneLineOrNothingAtEndOfInput) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // The bytes after the first newline stay unread, text without a newline still counts as a line,
  // empty input gives nullopt, and a lone newline gives an empty string rather than nullopt.
  for (const auto& c : {Case{"secret\nmore\n", "secret"}, Case{"no newline", "no newline"}, Case{"", std::nullopt},
                        Case{"\n", ""}}) {
    Pipe in, out;
    ASSERT_EQ(write(in.fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    in.close_write();
    EXPECT_EQ(prompt::read_hidden("cookie: ", in.fds[0], out.fds[1]), c.expected);
    // Only the prompt reaches the output, with no newline or typed text after it.
    EXPECT_EQ(out.drain(), "cookie: ");
  }
}

TEST(Prompt, TerminalEchoIsOffWhileReadingAndRestoredAfterwards) {
  Pty pty;
  ASSERT_TRUE(pty.echo_on());
  Pipe out;
  std::optional<std::string> got;
  std::thread reader([&] { got = prompt::read_hidden("cookie: ", pty.slave, out.fds[1]); });
  ASSERT_TRUE(pty.wait_echo_off());
  std::string typed = "hunter2\n";
  ASSERT_EQ(write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();
  EXPECT_EQ(got, "hunter2");
  EXPECT_TRUE(pty.echo_on());
  // Nothing typed came back on the terminal.
  fcntl(pty.master, F_SETFL, O_NONBLOCK);
  char buf[64];
  // The prompt went to the pipe, not the terminal, so any byte here would be echo; the
  // non-blocking read returns at once when there is none.
  ssize_t n = read(pty.master, buf, sizeof buf);
  EXPECT_LE(n, 0) << std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
}

TEST(Prompt, CtrlCEndsTheReadAndRestoresEcho) {
  interrupt::install();
  // Drops any interrupt flag left by an earlier test before the read starts.
  interrupt::clear();
  Pty pty;
  Pipe out;
  bool interrupted = false;
  std::thread reader([&] {
    try {
      prompt::read_hidden("cookie: ", pty.slave, out.fds[1]);
    } catch (const Interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(pty.wait_echo_off());
  // The signal is sent to the reader thread itself, the one blocked in the read.
  pthread_kill(reader.native_handle(), SIGINT);
  reader.join();
  // Clears the flag again so the interrupt does not leak into later tests.
  interrupt::clear();
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(pty.echo_on());
}

TEST(Prompt, OnATerminalTheLineIsEditedByTheReaderAndHasNoLengthLimit) {
  struct Case {
    const char* label;
    std::string typed;
    std::optional<std::string> expected;
  };
  const std::string long_line(6000, 'c');
  const std::vector<Case> cases = {
      {"longer than the terminal's line", long_line + "\r", long_line},
      {"erase and kill keys", "xy\x15" "ab\x7f\x7f" "\xe5\xaf\x86\x7f" "cd\n", "cd"},
      {"end of input on an empty line", "\x04", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pty pty;
    Pipe out;
    std::optional<std::string> got;
    std::thread reader([&] { got = prompt::read_hidden("cookie: ", pty.slave, out.fds[1]); });
    ASSERT_TRUE(pty.wait_echo_off());
    // write on the master may take fewer bytes than offered, which matters for the 6000-byte line,
    // so the loop writes until all are sent.
    for (size_t done = 0; done < c.typed.size();) {
      ssize_t n = write(pty.master, c.typed.data() + done, c.typed.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    reader.join();
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(pty.echo_on());
  }
}
