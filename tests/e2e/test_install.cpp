// Installing the program and updating an install from source.
#include "child_process.hpp"
#include "e2e.hpp"
#include "fake_studio.hpp"
#include "gltf_fixtures.hpp"
#include "http_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using e2e::parse_json;
using e2e::Sandbox;
using testsupport::FakeStudio;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

const fs::path BUILD_DIR = fs::path(ZIVODOZU_BIN).parent_path();
const fs::path SOURCE_DIR = ZIVODOZU_SOURCE_DIR;

std::string which(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  return "";
}

// The program under test, installed under `prefix` as a user would (the
// line the README gives).
RunResult cmake_install(const fs::path& prefix) {
  return testsupport::run_process(which("cmake"),
                                  {"--install", BUILD_DIR.string(), "--prefix", prefix.string(), "--strip"});
}

// Whether a program still carries its symbol table or debugging information.
bool has_debug_sections(const fs::path& program) {
  auto r = testsupport::run_process(which("readelf"), {"-S", "--wide", program.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.find(" .symtab ") != std::string::npos || r.out.find(" .debug_") != std::string::npos;
}

// Every file and link below `dir` with its content (a link's target), to
// tell whether an install was touched.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) files[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) files[rel] = testsupport::read_text(e.path());
    else files[rel + "/"] = "";
  }
  return files;
}

TEST(Install, BothNamesShippedFilesAndCompletionWhereTheShellsFindThem) {
  TempDir prefix, work;
  Sandbox box;
  auto installed = cmake_install(prefix.path());
  ASSERT_EQ(installed.status, 0) << installed.err;
  fs::path bin = prefix / "bin";

  EXPECT_EQ(fs::read_symlink(bin / "kavrocli"), "zivodozu");
  EXPECT_TRUE(has_debug_sections(ZIVODOZU_BIN));  // so the check below can tell
  EXPECT_FALSE(has_debug_sections(bin / "zivodozu"));
  for (const char* name : {"zivodozu", "kavrocli"}) {
    auto r = box.run_program((bin / name).string(), {"-V"});
    EXPECT_EQ(r.out, "zivodozu 2.0.0\n") << name;
  }
  testsupport::gltf::ModelBuilder model;
  model.add_grid_mesh("panel", 12);
  model.write_glb(work / "panel.glb");
  auto inspected = box.run_program((bin / "kavrocli").string(), {"--json", "inspect", (work / "panel.glb").string()});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(parse_json(inspected.out)["triangles"], 12);

  // The shipped directories, where the installed program looks for them.
  for (const char* shipped : {"data", "web", "samples"}) {
    if (!fs::exists(SOURCE_DIR / shipped)) continue;
    EXPECT_EQ(snapshot(prefix / "share" / "zivodozu" / shipped), snapshot(SOURCE_DIR / shipped)) << shipped;
  }

  // The installed program finds its shipped files: the motion catalog...
  FakeStudio studio;
  testsupport::RunOptions studio_env{.env = {{"KAVRO_API_BASE", studio.base_url()}, {"KAVRO_TOKEN", "test-token"}}};
  auto listed = box.run_program((bin / "kavrocli").string(), {"animate", "--list", "--json"}, studio_env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(parse_json(listed.out)["biped"].size(), 0u);
  EXPECT_EQ(listed.out, box.run({"animate", "--list", "--json"}, studio_env).out);
  EXPECT_TRUE(studio.requests().empty());
  // ...and the account page.
  testsupport::Child serve((bin / "zivodozu").string(), {"serve", "--port", "0", "--quiet"},
                           {.env = {{"HOME", box.home.path().string()}}});
  std::string start = serve.read_line().value_or("");
  std::smatch url;
  ASSERT_TRUE(std::regex_search(start, url, std::regex(R"(http://127\.0\.0\.1:(\d+)/$)"))) << start;
  auto page = testsupport::http_request(static_cast<unsigned short>(std::stoi(url[1])), "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, testsupport::read_text(SOURCE_DIR / "web/accounts.html"));
  serve.signal(SIGINT);
  EXPECT_EQ(serve.wait().status, 0);

  // bash-completion's own loader finds the script for either name.
  auto loaded = box.run_program(
      "/bin/bash",
      {"-c", "source /usr/share/bash-completion/bash_completion && __load_completion kavrocli && complete -p kavrocli"},
      {.env = {{"XDG_DATA_DIRS", (prefix / "share").string()}}});
  EXPECT_EQ(loaded.out, "complete -F _zivodozu kavrocli\n") << loaded.err;
  EXPECT_EQ(testsupport::read_text(prefix / "share/zsh/site-functions/_zivodozu").rfind("#compdef zivodozu kavrocli\n", 0),
            0u);
  // Listed for an uninstall like every other installed file (other tests
  // may install from the same build meanwhile, hence no prefix here).
  std::string manifest = testsupport::read_text(BUILD_DIR / "install_manifest.txt");
  EXPECT_NE(manifest.find("/bin/kavrocli\n"), std::string::npos);
}

// Every library the loader maps at start costs every command, --version
// included: those that only some commands need (HTTPS, crypto, the mesh
// simplifier, maths) are opened on first use. A maths function the program
// starts calling without a stand-in brings the maths library back here.
TEST(Install, StartsWithNoLibraryButTheCLibrary) {
  auto r = testsupport::run_process(which("readelf"), {"--dynamic", "--wide", ZIVODOZU_BIN});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> needed;
  std::smatch match;
  for (auto it = r.out.cbegin(); std::regex_search(it, r.out.cend(), match, std::regex(R"(\(NEEDED\)[^\[]*\[([^\]]+)\])"));
       it = match.suffix().first)
    needed.push_back(match[1]);
  EXPECT_EQ(needed, (std::vector<std::string>{"libc.so.6", "ld-linux-x86-64.so.2"}));
}

// A stand-in source tree of the program that configures and builds in a
// moment. Its build runs build.sh, which writes the "program" (a script
// that knows only -V); tests rewrite build.sh to make the next build fail,
// hang, or produce something that does not run.
struct FakeSource {
  TempDir dir;

  FakeSource() {
    testsupport::write_text(dir / "CMakeLists.txt", R"(cmake_minimum_required(VERSION 3.25)
project(zivodozu VERSION 9.9.9 LANGUAGES NONE)
add_custom_target(zivodozu ALL COMMAND sh ${CMAKE_SOURCE_DIR}/build.sh ${CMAKE_BINARY_DIR}/zivodozu VERBATIM)
install(PROGRAMS ${CMAKE_BINARY_DIR}/zivodozu DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/motions.json DESTINATION share/zivodozu/data)
)");
    testsupport::write_text(dir / "motions.json", "{}");
    builds("9.9.9");
  }

  // The next build writes a program that reports `version`.
  void builds(const std::string& version) {
    testsupport::write_text(dir / "build.sh", "printf '#!/bin/sh\\necho \"zivodozu " + version +
                                                  "\"\\n' > \"$1\" && chmod +x \"$1\"\n");
  }
  void build_script(const std::string& body) { testsupport::write_text(dir / "build.sh", body); }
  std::string path() const { return dir.path().string(); }
};

TEST(Update, InstallsFromTheSourceAndRemembersIt) {
  FakeSource source;
  TempDir prefix;
  Sandbox box;
  auto r = box.run({"update", "--json", "--source", source.path(), "--prefix", prefix.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = parse_json(r.out);
  EXPECT_EQ(report, (nlohmann::ordered_json{{"source", source.path()},
                                            {"prefix", prefix.path().string()},
                                            {"program", (prefix / "bin/zivodozu").string()},
                                            {"installed_version", "9.9.9"},
                                            {"running_version", "2.0.0"},
                                            {"commit", nullptr}}));
  EXPECT_EQ(box.run_program((prefix / "bin/zivodozu").string(), {"-V"}).out, "zivodozu 9.9.9\n");
  EXPECT_EQ(testsupport::read_text(prefix / "share/zivodozu/data/motions.json"), "{}");
  EXPECT_EQ(parse_json(testsupport::read_text(box.kavro("config.json")))["install_source"], source.path());
  // Nothing of the staging directory is left behind, and the build's list
  // of installed files names them where they are.
  EXPECT_EQ(testsupport::entries(prefix.path()), (std::vector<std::string>{"bin", "share"}));
  EXPECT_EQ(testsupport::read_text(source.dir / "build/install_manifest.txt"),
            (prefix / "bin/zivodozu").string() + "\n" + (prefix / "share/zivodozu/data/motions.json").string());
}

TEST(Update, SweepsStagingDirectoriesThatKilledInstallsLeftBehind) {
  FakeSource source;
  TempDir prefix;
  Sandbox box;
  auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto staging = [&](const std::string& name, bool old) {
    fs::path dir = prefix / (".zivodozu-staging-" + name);
    testsupport::write_text(dir / "bin/zivodozu", "left over");
    if (old) {
      fs::last_write_time(dir / "bin", an_hour_ago);
      fs::last_write_time(dir, an_hour_ago);
    }
    return dir;
  };
  fs::path killed = staging("killed", true), fresh = staging("fresh", false), busy = staging("busy", true);
  // An install still running holds its directory locked.
  testsupport::Child holder(which("flock"), {busy.string(), "sleep", "60"});
  for (int i = 0; i < 100 && testsupport::run_process(which("flock"), {"-n", busy.string(), "true"}).status == 0; ++i)
    usleep(50000);
  fs::last_write_time(busy, an_hour_ago);

  auto r = box.run({"update", "--source", source.path(), "--prefix", prefix.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(fresh / "bin/zivodozu"));
  EXPECT_TRUE(fs::exists(busy / "bin/zivodozu"));
  EXPECT_EQ(box.run_program((prefix / "bin/zivodozu").string(), {"-V"}).out, "zivodozu 9.9.9\n");
}

TEST(Update, AsRootRefusesASourceTreeOthersCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs the check";
  FakeSource source;
  TempDir prefix;
  Sandbox box;
  std::vector<std::string> update = {"update", "--source", source.path(), "--prefix", prefix.path().string()};
  auto refusal = [](const fs::path& path) {
    return "❌ 以 root 身份运行时不从其他用户可写的源码目录构建: " + path.string() +
           "（请收紧其权限，或改由该目录的所有者安装到自己的前缀）\n";
  };
  struct Case {
    std::string what;
    fs::path path;
    std::function<void()> loosen, tighten;
  };
  fs::path lists = source.dir / "CMakeLists.txt", script = source.dir / "build.sh";
  std::vector<Case> cases = {
      {"tree writable by all", source.dir.path(), [&] { chmod(source.dir.path().c_str(), 0777); },
       [&] { chmod(source.dir.path().c_str(), 0700); }},
      {"file writable by its group", lists, [&] { ASSERT_EQ(chown(lists.c_str(), 0, 1234), 0); chmod(lists.c_str(), 0664); },
       [&] { ASSERT_EQ(chown(lists.c_str(), 0, 0), 0); chmod(lists.c_str(), 0644); }},
      {"file of another user", script, [&] { ASSERT_EQ(chown(script.c_str(), 1234, 0), 0); },
       [&] { ASSERT_EQ(chown(script.c_str(), 0, 0), 0); }},
  };
  for (const auto& c : cases) {
    c.loosen();
    const auto installed = snapshot(prefix.path());
    auto r = box.run(update);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, refusal(c.path)) << c.what;
    EXPECT_EQ(snapshot(prefix.path()), installed) << c.what;
    // A refused tree is not remembered.
    EXPECT_FALSE(fs::exists(box.kavro("config.json"))) << c.what;
    // The user who asked through sudo may own the tree.
    testsupport::RunOptions as_sudo{.env = {{"SUDO_UID", "1234"}, {"SUDO_GID", "1234"}}};
    if (c.path != source.dir.path()) {
      EXPECT_EQ(box.run(update, as_sudo).status, 0) << c.what;
    }
    fs::remove_all(box.home.path() / ".kavro");
    c.tighten();
  }
  EXPECT_EQ(box.run(update).status, 0);
}

// As root, the entry script runs nothing from a tree another user owns or
// can change: not its setup script (here a fake that records that it ran),
// not its first build; with the same message as update.
TEST(EntryScript, AsRootRunsNoSetupOrBuildFromATreeOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs the check";
  FakeSource source;
  fs::copy_file(SOURCE_DIR / "zivodozu", source.dir / "zivodozu");
  Sandbox box;
  const fs::path ran = box.home / "setup-ran";
  testsupport::write_text(source.dir / "scripts/setup", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  chmod((source.dir / "scripts/setup").c_str(), 0755);
  const std::string entry = (source.dir / "zivodozu").string();
  fs::path setup = source.dir / "scripts/setup", lists = source.dir / "CMakeLists.txt";
  struct Case {
    std::string what;
    fs::path path;
    std::function<void()> loosen, tighten;
  };
  std::vector<Case> cases = {
      {"setup script of another user", setup, [&] { ASSERT_EQ(chown(setup.c_str(), 1234, 0), 0); },
       [&] { ASSERT_EQ(chown(setup.c_str(), 0, 0), 0); }},
      {"file writable by its group", lists,
       [&] { ASSERT_EQ(chown(lists.c_str(), 0, 1234), 0); chmod(lists.c_str(), 0664); },
       [&] { ASSERT_EQ(chown(lists.c_str(), 0, 0), 0); chmod(lists.c_str(), 0644); }},
      {"tree writable by all", source.dir.path(), [&] { chmod(source.dir.path().c_str(), 0777); },
       [&] { chmod(source.dir.path().c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.loosen();
    auto r = box.run_program("/bin/sh", {entry, "--install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❌ 以 root 身份运行时不从其他用户可写的源码目录构建: " + c.path.string() +
                         "（请收紧其权限，或改由该目录的所有者安装到自己的前缀）\n");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(source.dir / "build"));
    if (c.path != source.dir.path()) {
      // The user who asked through sudo may own the tree.
      auto allowed = box.run_program("/bin/sh", {entry, "-V"}, {.env = {{"SUDO_UID", "1234"}, {"SUDO_GID", "1234"}}});
      EXPECT_EQ(allowed.status, 0) << allowed.err;
      EXPECT_TRUE(fs::exists(ran));
      fs::remove(ran);
      fs::remove_all(source.dir / "build");
    }
    c.tighten();
  }
  auto r = box.run_program("/bin/sh", {entry, "-V"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zivodozu 9.9.9\n");
  EXPECT_TRUE(fs::exists(ran));
}

// The entry script of a checkout, in a stand-in tree whose build either
// fails or writes a "program" that knows only -V.
TEST(EntryScript, FirstBuildSaysItTakesMinutesAndShowsItsLogOnFailure) {
  FakeSource source;
  fs::copy_file(SOURCE_DIR / "zivodozu", source.dir / "zivodozu");
  testsupport::write_text(source.dir / "scripts/setup", "#!/bin/sh\n");
  chmod((source.dir / "scripts/setup").c_str(), 0755);
  Sandbox box;
  const std::string entry = (source.dir / "zivodozu").string();
  const fs::path log = source.dir / "build/first-build.log";
  const std::string announce = "🔨 首次构建 zivodozu，需要几分钟（编译输出记录在 " + log.string() + "）\n" +
                               "   构建目录 " + (source.dir / "build").string() + " 约占 800 MB；安装后不再需要时可用 rm -rf '" +
                               (source.dir / "build").string() + "' 删除（之后 update 会重新构建）\n";

  source.build_script("echo 'compiler: broken on purpose' >&2\nexit 1\n");
  auto r = box.run_program("/bin/sh", {entry, "-V"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(announce, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("compiler: broken on purpose"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("❌ 构建失败，完整输出见 " + log.string() + "\n"), std::string::npos) << r.err;
  EXPECT_NE(testsupport::read_text(log).find("compiler: broken on purpose"), std::string::npos);

  source.builds("9.9.9");
  r = box.run_program("/bin/sh", {entry, "-V"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zivodozu 9.9.9\n");
  EXPECT_EQ(r.err, announce);
  // Built once, it runs without a word.
  r = box.run_program("/bin/sh", {entry, "-V"});
  EXPECT_EQ(r.out, "zivodozu 9.9.9\n");
  EXPECT_EQ(r.err, "");

  // On a terminal one line counts the build's steps in place; the log
  // above (no terminal) got no such line.
  EXPECT_EQ(testsupport::read_text(log).find("100%"), std::string::npos);
  fs::remove_all(source.dir / "build");
  r = box.run_program(which("script"), {"-qefc", "/bin/sh " + entry + " -V", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\r   ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] 100%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zivodozu 9.9.9"), std::string::npos) << r.out;
}

TEST(Update, FailedBuildOrInstallLeavesTheInstalledProgramAsItWas) {
  FakeSource source;
  TempDir prefix;
  Sandbox box;
  std::vector<std::string> update = {"update", "--source", source.path(), "--prefix", prefix.path().string()};
  ASSERT_EQ(box.run(update).status, 0);
  const auto before = snapshot(prefix.path());

  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string error;  // the start of the error line
  };
  std::vector<Case> cases = {
      {"build fails", [&] { source.build_script("exit 3\n"); }, "❌ 构建失败（cmake 退出状态 1），已安装的程序未改动"},
      {"new program does not run",
       [&] { source.build_script("printf '#!/bin/sh\\nexit 1\\n' > \"$1\"; chmod +x \"$1\"\n"); },
       "❌ 新构建的程序无法运行: "},
      {"install step fails",
       [&] {
         source.builds("9.9.10");
         fs::remove(source.dir / "motions.json");
       },
       "❌ 安装失败（cmake --install 退出状态 1）: "},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto r = box.run(update);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find("已安装的程序未改动"), std::string::npos) << c.what;
    EXPECT_EQ(snapshot(prefix.path()), before) << c.what;
  }
}

TEST(Update, CtrlCStopsTheBuildAndLeavesTheInstallAlone) {
  FakeSource source;
  TempDir prefix, marks;
  Sandbox box;
  ASSERT_EQ(box.run({"update", "--source", source.path(), "--prefix", prefix.path().string()}).status, 0);
  const auto before = snapshot(prefix.path());
  // The build step reports its process id, then takes its time.
  source.build_script("echo $$ > " + (marks / "build.pid").string() + "\nexec sleep 600\n");

  // Ctrl+C as a terminal would send it, to the program only: the build runs
  // in a process group of its own and must be stopped by the program.
  std::string script = std::string("\"$0\" update --source \"$1\" --prefix \"$2\" >\"$3/out\" 2>\"$3/err\" &\n") +
                       "pid=$!\n"
                       "until [ -s \"$3/build.pid\" ] || ! kill -0 $pid 2>/dev/null; do sleep 0.1; done\n"
                       "kill -INT $pid\n"
                       "wait $pid\n"
                       "echo $?\n"
                       // A killed process may take a moment to go.
                       "build=$(cat \"$3/build.pid\")\n"
                       "for i in $(seq 100); do\n"
                       "  state=$(cut -d' ' -f3 /proc/$build/stat 2>/dev/null) || break\n"
                       "  [ \"$state\" = Z ] && break\n"
                       "  sleep 0.1\n"
                       "done\n";
  auto r = box.run_program("/bin/bash", {"-c", script, ZIVODOZU_BIN, source.path(), prefix.path().string(),
                                         marks.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "130\n");
  EXPECT_NE(testsupport::read_text(marks / "err").find("❌ 已中断\n"), std::string::npos);

  // The build step is gone (at most a zombie waiting for its reaper).
  std::string pid = testsupport::read_text(marks / "build.pid");
  pid.erase(pid.find_last_not_of("\n") + 1);
  std::string stat = testsupport::read_text("/proc/" + pid + "/stat");
  if (!stat.empty()) {
    EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;
  }
  EXPECT_EQ(snapshot(prefix.path()), before);
}

// The real thing once: a copy of this source tree, as a git checkout, built
// and installed by update; then a change that does not compile. A full
// build, so ccache serves it when there is one.
TEST(Update, RebuildsACopyOfThisSourceTreeAndSurvivesABrokenChange) {
  TempDir copy, prefix, work;
  Sandbox box;
  for (const char* part : {"CMakeLists.txt", "src", "data", "web"})
    if (fs::exists(SOURCE_DIR / part)) fs::copy(SOURCE_DIR / part, copy / part, fs::copy_options::recursive);

  testsupport::RunOptions env{.cwd = copy.path(), .timeout_seconds = 3000};
  std::string git = which("git");
  ASSERT_FALSE(git.empty());
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "."},
                                        {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-qm", "copy"}})
    ASSERT_EQ(testsupport::run_process(git, args, env).status, 0);
  std::string commit = testsupport::run_process(git, {"rev-parse", "HEAD"}, env).out;
  commit.erase(commit.find_last_not_of('\n') + 1);

  // Configured here only to bring in ccache, with paths made relative so
  // that later runs from other temporary copies hit the cache.
  std::vector<std::string> configure = {"-S", copy.path().string(), "-B", (copy / "build").string(),
                                        "-G", "Ninja", "-DZIVODOZU_TESTS=OFF"};
  if (!which("ccache").empty()) {
    configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache");
    const char* home = std::getenv("HOME");
    env.env = {{"CCACHE_BASEDIR", copy.path().string()},
               {"CCACHE_NOHASHDIR", "1"},
               {"CCACHE_SLOPPINESS", "pch_defines,time_macros,include_file_mtime,include_file_ctime"},
               {"CCACHE_DIR", std::getenv("CCACHE_DIR") ? std::getenv("CCACHE_DIR")
                                                        : std::string(home ? home : "/tmp") + "/.cache/ccache"}};
  }
  ASSERT_EQ(testsupport::run_process(which("cmake"), configure, env).status, 0);

  std::vector<std::string> update = {"update", "--json", "--source", copy.path().string(), "--prefix",
                                     prefix.path().string()};
  auto r = box.run(update, env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = parse_json(r.out);
  EXPECT_EQ(report["installed_version"], "2.0.0");
  EXPECT_EQ(report["commit"], commit);

  fs::path bin = prefix / "bin";
  EXPECT_EQ(box.run_program((bin / "kavrocli").string(), {"-V"}).out, "zivodozu 2.0.0\n");
  EXPECT_FALSE(has_debug_sections(bin / "zivodozu"));
  testsupport::gltf::ModelBuilder model;
  model.add_grid_mesh("panel", 12);
  model.write_glb(work / "panel.glb");
  EXPECT_EQ(box.run_program((bin / "zivodozu").string(), {"inspect", (work / "panel.glb").string()}).status, 0);
  EXPECT_TRUE(fs::exists(prefix / "share/bash-completion/completions/kavrocli"));

  const auto before = snapshot(prefix.path());
  std::ofstream(copy / "src/main.cpp", std::ios::app) << "#error broken on purpose\n";
  r = box.run(update, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("broken on purpose"), std::string::npos);  // the compiler's own words, as they came
  EXPECT_NE(r.err.find("❌ 构建失败（cmake 退出状态 1），已安装的程序未改动"), std::string::npos) << r.err;
  EXPECT_EQ(parse_json(r.out)["error"], "构建失败（cmake 退出状态 1），已安装的程序未改动");
  EXPECT_EQ(snapshot(prefix.path()), before);
}

// From an installed copy of the program, which knows its own prefix.
class UpdateInstalled : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed = std::make_unique<TempDir>();
    auto r = cmake_install(installed->path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { installed.reset(); }

  void SetUp() override {
    // A fresh copy per test: an update replaces what is there.
    fs::copy(installed->path(), prefix.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  RunResult run(const std::string& name, const std::vector<std::string>& args) {
    return box.run_program((prefix / "bin" / name).string(), args);
  }

  static inline std::unique_ptr<TempDir> installed;
  TempDir prefix;
  Sandbox box;
};

TEST_F(UpdateInstalled, UsesTheRememberedSourceAndItsOwnPrefix) {
  FakeSource source;
  TempDir elsewhere;
  // The first update names the source (and installs elsewhere); the next
  // one, without options, takes the remembered source and reinstalls the
  // running program where it is.
  ASSERT_EQ(run("zivodozu", {"update", "--source", source.path(), "--prefix", elsewhere.path().string()}).status, 0);
  EXPECT_EQ(run("zivodozu", {"-V"}).out, "zivodozu 2.0.0\n");
  auto r = run("kavrocli", {"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("✅ 已安装: " + (prefix / "bin/zivodozu").string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("已安装版本 : 9.9.9\n当前运行版本: 2.0.0\n"), std::string::npos) << r.out;
  EXPECT_EQ(run("zivodozu", {"-V"}).out, "zivodozu 9.9.9\n");
}

TEST_F(UpdateInstalled, ClearErrorsForAMissingOrForeignSourceOrAPrefixThatCannotBe) {
  TempDir foreign, commented;
  FakeSource source;
  testsupport::write_text(foreign / "CMakeLists.txt", "project(other VERSION 1.0)\n");
  testsupport::write_text(commented / "CMakeLists.txt",
                          "# project(zivodozu VERSION 2.0.0)\n#[[\nproject(zivodozu)\n]]\n"
                          "message(\"project(zivodozu \")\nproject(other)\n");
  std::string gone = (foreign / "gone").string();
  std::string file = (foreign / "CMakeLists.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string remembered;  // install_source in the settings, when not empty
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"update"}, "", "❌ 不知道源码目录在哪里：请用 --source 指定 zivodozu 的源码目录\n"},
           {{"update"}, gone, "❌ 源码目录不存在: " + gone + "\n"},
           {{"update", "--source", gone}, "", "❌ 源码目录不存在: " + gone + "\n"},
           {{"update", "--source", foreign.path().string()}, "",
            "❌ 不是 zivodozu 的源码目录: " + foreign.path().string() + "\n"},
           {{"update", "--source", commented.path().string()}, "",
            "❌ 不是 zivodozu 的源码目录: " + commented.path().string() + "\n"},
           // Refused before anything is built.
           {{"update", "--source", source.path(), "--prefix", file + "/sub"}, "", "❌ 安装前缀不是目录: " + file + "\n"},
       }) {
    fs::remove_all(box.home.path() / ".kavro");
    if (!c.remembered.empty())
      testsupport::write_text(box.kavro("config.json"), nlohmann::json{{"install_source", c.remembered}}.dump());
    auto r = run("zivodozu", c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    // A source that is refused is not remembered.
    std::string config = testsupport::read_text(box.kavro("config.json"));
    EXPECT_EQ(config.find(foreign.path().string() + "\""), std::string::npos) << config;
  }
  EXPECT_FALSE(fs::exists(source.dir / "build"));
}

}  // namespace
