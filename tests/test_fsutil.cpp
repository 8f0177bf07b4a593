#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <stdexcept>

#include "studio/errors.hpp"
#include "engine/fsutil.hpp"
#include "engine/mapped_file.hpp"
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
  // A destination that is a directory: the rename is refused after the copy.
  write_text(dir / "src.glb", "new");
  fs::create_directory(dir / "taken");
  write_text(dir / "taken" / "keep", "x");
  EXPECT_THROW(fsutil::copy_keeping_times(dir / "src.glb", dir / "taken"), InvalidValue);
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

// The umask is process-wide: a new file's mode must never come from
// changing it, or a file another thread (a serve connection) creates
// meanwhile gets open modes.
TEST(AtomicFile, NewFilesFollowTheUmaskWithoutEverChangingIt) {
  testsupport::TempDir dir;
  mode_t old = umask(027);
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    while (!done) {
      mode_t seen = umask(027);  // reads and puts back the value set above
      if (seen != 027) ++changed;
    }
  });
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (int i = 0; i < 300; ++i) {
    fs::path fresh = dir / ("new" + std::to_string(i));
    fsutil::write_atomic(fresh, "x");
    EXPECT_EQ(mode_of(fresh), 0640u);
  }
  done = true;
  watcher.join();
  umask(old);
  EXPECT_EQ(changed, 0);

  // A replaced file keeps its mode, an exact mode wins, and cleared bits
  // go whichever mode the file would get.
  fs::path kept = dir / "kept";
  fsutil::write_atomic(kept, "x", 0604);
  fsutil::write_atomic(kept, "y");
  EXPECT_EQ(mode_of(kept), 0604u);
  fsutil::write_atomic(kept, "z", fsutil::FileMode::clearing(004));
  EXPECT_EQ(mode_of(kept), 0600u);
  EXPECT_EQ(testsupport::read_text(kept), "z");
}

TEST(RegularFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer: a blocking open would wait for good
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {dir / "pipe", "not a regular file: '" + (dir / "pipe").string() + "'"},
      {"/dev/zero", "not a regular file: '/dev/zero'"},
      {dir / "folder", "这是一个目录: '" + (dir / "folder").string() + "'"},
  };
  for (const Case& c : cases) {
    try {
      fsutil::RegularFile file(c.path);
      ADD_FAILURE() << c.path << " opened";
    } catch (const zivodozu::base::OtherFailure& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(fsutil::RegularFile(dir / "missing"), zivodozu::base::MissingFile);
  write_text(dir / "small", "four");
  EXPECT_EQ(fsutil::read_regular_file(dir / "small", 4), "four");
  EXPECT_THROW(fsutil::read_regular_file(dir / "small", 3), zivodozu::base::OtherFailure);
}

// Another process may cut a mapped file short: reading the lost pages must
// not end the program (SIGBUS); the change is told once the bytes are used.
TEST(MappedFile, AFileCutShortReadsAsZerosAndIsReportedChanged) {
  testsupport::TempDir dir;
  fs::path path = dir / "input";
  write_text(path, std::string(1 << 20, 'a'));
  fsutil::MappedFile file(path);
  file.check_unchanged();
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  std::string_view bytes = file.bytes();
  ASSERT_EQ(bytes.size(), 1u << 20);
  EXPECT_EQ(bytes[100], 'a');
  EXPECT_EQ(bytes[(1 << 20) - 1], '\0');
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 'a'), 4096);
  try {
    file.check_unchanged();
    ADD_FAILURE() << "not reported";
  } catch (const zivodozu::base::OtherFailure& e) {
    EXPECT_EQ(e.what(), "文件在读取期间被改动: '" + path.string() + "'");
  }
}

TEST(MappedFile, AFileRewrittenInPlaceIsReportedChanged) {
  testsupport::TempDir dir;
  fs::path path = dir / "input";
  write_text(path, "first");
  fsutil::MappedFile file(path);
  EXPECT_EQ(file.bytes(), "first");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a coarse clock would give the same time
  {
    std::ofstream out(path, std::ios::binary | std::ios::in);
    out << "FIRST";
  }
  EXPECT_THROW(file.check_unchanged(), zivodozu::base::OtherFailure);
}

TEST(OutputRule, TheRenameOfEveryWriterNeverLandsOnANodeThatIsNoFile) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  write_text(dir / "from", "bytes");
  for (const char* name : {"fifo", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(fsutil::write_atomic(dir / name, "x"), InvalidValue);
    EXPECT_THROW(fsutil::copy_keeping_times(dir / "from", dir / name), InvalidValue);
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo", "folder", "from"}));
}

TEST(OutputRule, NoTemporaryDirectoryInAProtectedOne) {
  testsupport::TempDir dir;
  fs::create_directory(dir / "store");
  fs::create_symlink("store", dir / "link");
  fsutil::protect(dir / "store");
  for (fs::path parent : {dir / "store", dir / "link", dir / "store" / "." / "sub"}) {
    SCOPED_TRACE(parent);
    fs::create_directories(parent);
    EXPECT_THROW(fsutil::TempDir("t_", parent), InvalidValue);
  }
  EXPECT_TRUE(fs::exists(fsutil::TempDir("t_", dir.path()).path()));
  EXPECT_EQ(entries(dir / "store"), std::vector<std::string>{"sub"});
}
