#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "studio/errors.hpp"
#include "engine/interrupt.hpp"
#include "process.hpp"
#include "engine/subprocess.hpp"

using namespace zivodozu::features;
using testsupport::TempDir;

namespace {

// Sets PATH for one test and puts the old value back.
struct PathGuard {
  std::string old;
  explicit PathGuard(const std::string& value) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old.c_str(), 1); }
};

void write_script(const std::filesystem::path& path, const std::string& body, mode_t mode = 0755) {
  testsupport::write_text(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), mode);
}

}  // namespace

TEST(Subprocess, CapturesBothStreamsAndStatusEvenWhenTheyOverflowPipes) {
  // A megabyte on standard error before any standard output: a reader that
  // drained one stream to its end before the other would deadlock here.
  auto r = subprocess::run(
      {"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, std::string(1000000, 'e'));
  EXPECT_EQ(r.out, std::string(1000000, 'o'));
}

TEST(Subprocess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  auto r = subprocess::run({"printf", "%s|", "a b", "$HOME", ";false", "*", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a b|$HOME|;false|*||");
  EXPECT_EQ(r.err, "");
}

TEST(Subprocess, ChildReadsEmptyInputAndSignalDeathIsNonZero) {
  auto cat = subprocess::run({"cat"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, "");
  auto killed = subprocess::run({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.status, 128 + SIGTERM);
}

TEST(Subprocess, FindsOnlyExecutableFilesOnTheSearchPath) {
  TempDir first, second;
  write_script(first / "tool", "exit 0\n", 0644);  // not executable: skipped
  std::filesystem::create_directory(first / "dir-tool");
  write_script(second / "tool", "echo second\n");
  write_script(second / "dir-tool", "exit 0\n");
  PathGuard path(first.path().string() + ":" + second.path().string());
  EXPECT_EQ(subprocess::find_executable("tool"), second / "tool");
  EXPECT_EQ(subprocess::find_executable("dir-tool"), second / "dir-tool");
  EXPECT_EQ(subprocess::find_executable("absent-tool"), std::nullopt);
  EXPECT_EQ(subprocess::run({"tool"}).out, "second\n");
  EXPECT_THROW(subprocess::run({"absent-tool"}), OtherFailure);
}

TEST(Subprocess, CtrlCReachesTheChildWhichIsWaitedForBeforeInterrupted) {
  TempDir dir;
  auto marker = dir / "got-int";
  // Bounded loop: if the interrupt never reached the child the test still ends.
  std::string script = "trap 'echo int > \"" + marker.string() +
                       "\"; exit 3' INT; i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done";
  interrupt::install();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(getpid(), SIGINT);
  });
  EXPECT_THROW(subprocess::run({"sh", "-c", script}), Interrupted);
  sender.join();
  interrupt::clear();
  std::signal(SIGINT, SIG_DFL);
  // The child had finished its trap (so it was waited for) when run() returned.
  EXPECT_EQ(testsupport::read_text(marker), "int\n");
}

TEST(Subprocess, WhatAFinishedCommandLeftHoldingItsOutputIsKilled) {
  // The background sleep keeps both pipes open after the shell ended; the
  // result comes after the grace period, and the sleep does not live on.
  auto r = subprocess::run({"sh", "-c", "sleep 300 & echo $!; echo done >&2; exit 4"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "done\n");
  std::string pid = r.out.substr(0, r.out.find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(testsupport::ends_soon(std::stoi(pid)));
}
