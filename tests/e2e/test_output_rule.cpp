// One rule for every file a command writes: hostile outputs (device nodes,
// FIFOs, sockets, directories, links to them, the program's own store)
// against each kind of writer, and a link to a regular file followed the
// same way by all of them. Also the store's lock file as a FIFO, and an
// interrupt while its lock is held elsewhere.
#include "child_process.hpp"
#include "e2e.hpp"
#include "fake_studio.hpp"
#include "gltf_fixtures.hpp"
#include "jwt.hpp"
#include "studio_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

using e2e::Sandbox;
using Json = nlohmann::ordered_json;
using testsupport::FakeStudio;
using testsupport::ok;
using testsupport::RunResult;
namespace fs = std::filesystem;

namespace {

const std::string LINK = "/v2/studio/operation/download_with_name";
// Expected start of stderr for an output that is not a regular file, with the offending path
// appended; the tests compare the whole of stderr exactly, so any change to the wording breaks
// them.
const std::string NOT_REGULAR = "❌ 输出路径不是普通文件（设备、管道、套接字或目录），不会写入: ";
// Chosen instead of NOT_REGULAR wherever a case's store flag is set, including for store paths
// that are plain regular files or do not exist yet.
const std::string IN_STORE = "❌ 输出路径位于本程序的账号与设置目录中，不会写入: ";

// What lstat says a path is ("missing" when nothing is there).
std::string node_type(const fs::path& path) {
  // lstat does not follow links, so a link is reported as a link; this is how the tests show a
  // link itself was left as it was.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  // The device numbers are part of the string, so a device replaced by another would show up as a
  // change.
  if (S_ISCHR(st.st_mode)) return "char device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "directory";
  // read_symlink gives the target as stored, for example "real/out", without resolving it.
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  // The size is included so that a regular file that was written to compares differently.
  return "file of " + std::to_string(st.st_size) + " bytes";
}

// Binding creates the socket's node on disk; closing the descriptor leaves that node in place with
// nobody listening.
void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte of sun_path keeps the zero from value-initialisation, so the copied path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

// A home with one stored account, a fake studio, a model, and a working
// directory holding the hostile nodes.
struct Scene {
  Sandbox box;
  FakeStudio studio;
  testsupport::TempDir dir;
  // Resolved once, so expected messages built from "{work}" name the same absolute path the
  // program reports, for example "{work}/link-dev -> {work}/dev".
  fs::path work = fs::canonical(dir.path());
  // Kept so that accounts.json can be compared afterwards, showing no write reached the store.
  std::string accounts = R"({"active": "me", "accounts": {"me": {"cookie": "ory_kratos_session=c"}}})";
  bool devices = false;  // device nodes can be made (as root)

  Scene() {
    // box.kavro("") names the store directory itself.
    fs::create_directories(box.kavro(""));
    testsupport::write_text(box.kavro("accounts.json"), accounts);
    testsupport::write_text(box.kavro("config.json"), "{}");
    testsupport::write_text(box.kavro(".accounts.json.lock"), "");
    testsupport::gltf::ModelBuilder model;
    model.add_grid_mesh("m", 200);
    model.write_glb(work / "in.glb");
    // The null device's numbers, in a folder of the test's own: writing to
    // it by mistake loses nothing, and no node of the system is touched.
    devices = ::mknod((work / "dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ::mkfifo((work / "fifo").c_str(), 0666);
    make_socket(work / "sock");
    fs::create_directory(work / "folder");
    // These links are relative and resolve against work. If mknod failed, link-dev dangles, but
    // its case is skipped then anyway.
    fs::create_symlink("dev", work / "link-dev");
    fs::create_symlink("fifo", work / "link-fifo");
    // An absolute link into the store: refusing it requires resolving the link, not just checking
    // the path as written.
    fs::create_symlink(box.kavro("accounts.json"), work / "link-store");
  }

  // Each run gets the fake studio's address and a token valid for an hour, so download and export
  // would reach their network calls unless they are refused first.
  RunResult operator()(std::vector<std::string> args) const {
    return box.run(args, {.env = {{"KAVRO_API_BASE", studio.base_url()},
                                  {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)},
                                  {"PATH", "/usr/bin:/bin"}},
                          .cwd = work,
                          .timeout_seconds = 60});
  }
};

// The commands that write a file, each with its output in place of "OUT".
struct Writer {
  const char* name;
  std::vector<std::string> args;
};

// optimize and preview work on the local model; download and export talk to the fake studio.
const Writer WRITERS[] = {
    {"optimize", {"optimize", "in.glb", "--engine", "native", "-o", "OUT"}},
    {"preview", {"preview", "in.glb", "--size", "32", "-o", "OUT"}},
    {"download", {"download", "--operator", "X", "-o", "OUT"}},
    {"export", {"export", "-p", "P", "-f", "glb", "--operator", "O", "--wait", "-o", "OUT"}},
};

// Replaces every "OUT" argument with the given output; a writer without one would run unchanged.
std::vector<std::string> with_output(const Writer& writer, const std::string& output) {
  std::vector<std::string> args = writer.args;
  for (auto& arg : args)
    if (arg == "OUT") arg = output;
  return args;
}

}  // namespace

TEST(OutputRule, HostileOutputsAreRefusedBeforeAnyWorkAndStayAsTheyWere) {
  struct Case {
    std::string output;  // in the working directory, or "~/" for the home
    std::string err;     // after the fixed start of the message
    // Selects IN_STORE as the expected message.
    bool store;
    bool device;
  };
  // "newdir/" names a directory that does not exist. "~/.kavro" is the store directory, yet it
  // expects the not-regular message. link-store is reported by its own path, with no " -> " part.
  const Case cases[] = {
      {"dev", "{work}/dev", false, true},
      {"fifo", "{work}/fifo", false, false},
      {"sock", "{work}/sock", false, false},
      {"folder", "{work}/folder", false, false},
      {"newdir/", "{work}/newdir/", false, false},
      {"link-dev", "{work}/link-dev -> {work}/dev", false, true},
      {"link-fifo", "{work}/link-fifo -> {work}/fifo", false, false},
      {"~/.kavro", "{home}/.kavro", false, false},
      {"~/.kavro/accounts.json", "{home}/.kavro/accounts.json", true, false},
      {"~/.kavro/config.json", "{home}/.kavro/config.json", true, false},
      {"~/.kavro/.accounts.json.lock", "{home}/.kavro/.accounts.json.lock", true, false},
      {"~/.kavro/new.glb", "{home}/.kavro/new.glb", true, false},
      {"link-store", "{work}/link-store", true, false},
  };
  for (const Writer& writer : WRITERS) {
    // A fresh scene per writer, so that nothing one writer leaves behind can mask a change made by
    // the next.
    Scene scene;
    // Replaces every occurrence of both placeholders; both halves of "{work}/link-dev ->
    // {work}/dev" are substituted.
    auto place = [&](std::string text) {
      for (auto [key, value] : {std::pair{"{work}", scene.work.string()}, {"{home}", scene.box.home.path().string()}})
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, std::strlen(key), value);
      return text;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + " -o " + c.output);
      if (c.device && !scene.devices) continue;  // mknod needs root
      // The command gets no shell to expand "~", so a home path is made absolute here; other
      // outputs stay relative and resolve against the working directory.
      std::string output = c.output.rfind("~/", 0) == 0 ? place("{home}/" + c.output.substr(2)) : c.output;
      fs::path node = output.front() == '/' ? fs::path(output) : scene.work / output;
      std::string before = node_type(node);
      // Listings taken before the run reveal any new entry, such as a temporary file left behind.
      auto work_before = testsupport::entries(scene.work);
      auto store_before = testsupport::entries(scene.box.kavro(""));

      RunResult r = scene(with_output(writer, output));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, (c.store ? IN_STORE : NOT_REGULAR) + place(c.err) + "\n");
      EXPECT_EQ(node_type(node), before);
      EXPECT_EQ(testsupport::entries(scene.work), work_before);
      EXPECT_EQ(testsupport::entries(scene.box.kavro("")), store_before);
      EXPECT_EQ(testsupport::read_text(scene.box.kavro("accounts.json")), scene.accounts);
      // No request at all shows the refusal comes before any network work.
      EXPECT_TRUE(scene.studio.requests().empty());
    }
  }
}

TEST(OutputRule, EveryWriterFollowsALinkToAFileAndReplacesTheFile) {
  for (const Writer& writer : WRITERS) {
    SCOPED_TRACE(writer.name);
    Scene scene;
    fs::create_directory(scene.work / "real");
    testsupport::write_text(scene.work / "real" / "out", "old");
    // The link is relative, so the program must resolve it against its working directory.
    fs::create_symlink("real/out", scene.work / "link");
    std::string name = writer.name;
    std::string file_url = scene.studio.base_url() + "/files/out";
    // export first asks for the project, starts an export and polls its progress; then both
    // commands ask for the link and fetch the file's bytes.
    if (name == "download" || name == "export") {
      if (name == "export") {
        scene.studio.expect("GET", "/v2/studio/project/detail/v3/P").reply_json(200, ok(Json::object()));
        scene.studio.expect("POST", "/v2/studio/operation/export").reply_json(200, ok({{"operator_id", "E"}}));
        scene.studio.expect("POST", "/v2/studio/progress")
            .reply_json(200, ok(Json::array({{{"status", "success"}, {"progress", 100}}})));
      }
      scene.studio.expect("POST", LINK).reply_json(200, ok({{"model_url", file_url}}));
      scene.studio.expect("GET", "/files/out").reply(200, "new bytes");
    }
    RunResult r = scene(with_output(writer, "link"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The link survives; only the file it points to is replaced.
    EXPECT_EQ(node_type(scene.work / "link"), "link to real/out");
    std::string written = testsupport::read_text(scene.work / "real" / "out");
    if (name == "download" || name == "export")
      EXPECT_EQ(written, "new bytes");
    else
      EXPECT_NE(written, "old");
    // Replaced in one step: nothing else is left beside it.
    EXPECT_EQ(testsupport::entries(scene.work / "real"), std::vector<std::string>{"out"});
    scene.studio.verify();
  }
}

TEST(OutputRule, InPlaceOnAStoreFileAndInPlaceWithAnOutputAreRefused) {
  Scene scene;
  // --in-place aimed at a store file is refused with the store message, and the file keeps its
  // content.
  RunResult r = scene({"optimize", scene.box.kavro("accounts.json").string(), "--in-place", "--engine", "native"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, IN_STORE + scene.box.kavro("accounts.json").string() + "\n");
  EXPECT_EQ(testsupport::read_text(scene.box.kavro("accounts.json")), scene.accounts);

  std::string before = testsupport::read_text(scene.work / "in.glb");
  r = scene({"optimize", "in.glb", "--in-place", "-o", "x.glb", "--engine", "native"});
  // Status 2 with an argparse-style message marks a usage error, distinct from the refusals' 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("error: argument --in-place: not allowed with argument -o/--output\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::read_text(scene.work / "in.glb"), before);
  EXPECT_FALSE(fs::exists(scene.work / "x.glb"));
}

TEST(StoreLock, AFifoInPlaceOfTheLockFileIsRefusedAtOnce) {
  Scene scene;
  fs::path lock = scene.box.kavro(".config.json.lock");
  // Opening a FIFO for reading blocks until a writer appears, so a command that opened the lock
  // without checking its type would hang here.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  RunResult r = scene({"config", "set", "--device-id", "abc"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ 运行错误: not a regular file: '" + lock.string() + "'\n");
  EXPECT_EQ(testsupport::read_text(scene.box.kavro("config.json")), "{}");
  EXPECT_EQ(node_type(lock), "fifo");
  // Below 30 seconds shows the refusal came at once rather than after a blocked open.
  EXPECT_LT(seconds, 30);  // a blocked open would run into the runner's time-out
}

TEST(StoreLock, CtrlCWhileAnotherProcessHoldsTheLockEndsWith130) {
  Scene scene;
  fs::path lock = scene.box.kavro(".config.json.lock");
  testsupport::write_text(lock, "");
  // O_CLOEXEC keeps the child from inheriting this descriptor and with it the lock.
  int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  testsupport::Child child(ZIVODOZU_BIN, {"config", "set", "--device-id", "abc"},
                           scene.box.prepared({.cwd = scene.work}));
  // The writer is waiting on the lock once it holds the lock file open.
  bool waiting = false;
  // Polls /proc/<pid>/fd for up to 500 × 10 ms, about five seconds; the error_code overloads keep
  // a vanished process or unreadable directory from throwing.
  for (int i = 0; i < 500 && !waiting; ++i) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", ec))
      if (fs::read_symlink(fd.path(), ec) == lock) waiting = true;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting);
  // Opening the lock file comes before the blocking lock call, so a short pause lets the child
  // reach the wait itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // SIGINT is the signal a terminal's Ctrl-C sends.
  child.signal(SIGINT);
  RunResult r = child.wait(10);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(held);
  // 130 is 128 plus SIGINT's number 2, the usual exit status after an interrupt.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "❌ 已中断\n");
  // Ending within five seconds shows the interrupt itself broke the wait on the lock.
  EXPECT_LT(seconds, 5);
  EXPECT_EQ(testsupport::read_text(scene.box.kavro("config.json")), "{}");
}
