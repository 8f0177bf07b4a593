#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <stdexcept>

#include "studio/errors.hpp"
#include "engine/fsutil.hpp"
#include "process.hpp"

using namespace zivodozu::features;
using testsupport::read_text;
using testsupport::write_text;

namespace fs = std::filesystem;

using testsupport::entries;

namespace {

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st;
}

}  // namespace

TEST(CopyKeepingTimes, CopiesBytesModeAndTimesIntoNewDirectories) {
  testsupport::TempDir dir;
  auto from = dir / "model.glb";
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_text(from, content);
  chmod(from.c_str(), 0750);
  const timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  auto to = dir / "a" / "b" / "out.glb";
  fsutil::copy_keeping_times(from, to);
  struct stat st = stat_of(to);  // before reading it, which moves its access time
  EXPECT_EQ(read_text(to), content);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(entries(dir / "a" / "b"), std::vector<std::string>{"out.glb"});
}

TEST(CopyKeepingTimes, FailureLeavesTheDestinationAsItWas) {
  testsupport::TempDir dir;
  auto to = dir / "out.glb";
  write_text(to, "old");
  EXPECT_THROW(fsutil::copy_keeping_times(dir / "missing.glb", to), OtherFailure);
  EXPECT_EQ(read_text(to), "old");
  // A destination that is a directory: the rename fails after the copy.
  write_text(dir / "src.glb", "new");
  fs::create_directory(dir / "taken");
  write_text(dir / "taken" / "keep", "x");
  EXPECT_THROW(fsutil::copy_keeping_times(dir / "src.glb", dir / "taken"), OtherFailure);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out.glb", "src.glb", "taken"}));
}

TEST(TempDir, RemovedWithItsContentOnEveryWayOut) {
  fs::path seen;
  try {
    fsutil::TempDir work("kavro_opt_");
    seen = work.path();
    EXPECT_EQ(seen.filename().string().rfind("kavro_opt_", 0), 0u);
    EXPECT_GT(seen.filename().string().size(), std::string("kavro_opt_").size());
    fs::create_directories(work / "deep" / "er");
    write_text(work / "deep" / "er" / "f.glb", "x");
    throw std::runtime_error("stage failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(seen));

  fsutil::TempDir a("kavro_opt_"), b("kavro_opt_");
  EXPECT_NE(a.path(), b.path());
  fs::path first = a.path(), second = b.path();
  {
    fsutil::TempDir moved(std::move(a));
    EXPECT_EQ(moved.path(), first);
    EXPECT_TRUE(a.path().empty());
    b = std::move(moved);  // b's own directory goes now; first lives on in b
    EXPECT_FALSE(fs::exists(second));
  }
  EXPECT_TRUE(fs::exists(first));
}

// The umask is process-wide: reading it must never change it, or a file
// another thread (a serve connection) creates meanwhile gets open modes.
TEST(DefaultFileMode, FollowsTheUmaskWithoutEverChangingIt) {
  mode_t old = umask(027);
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    while (!done) {
      mode_t seen = umask(027);  // reads and puts back the value set above
      if (seen != 027) ++changed;
    }
  });
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(fsutil::default_file_mode(), 0640u);
  done = true;
  watcher.join();
  umask(old);
  EXPECT_EQ(changed, 0);
}
