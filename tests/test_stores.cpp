#include "app/accounts.hpp"
#include "app/config.hpp"
#include "studio/errors.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zivodozu::features;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

mode_t file_mode(const std::filesystem::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct EnvGuard {
  std::string name;
  explicit EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

// A directory's entries without the stores' lock files, which stay once made.
std::vector<std::string> entries_but_lock(const std::filesystem::path& dir) {
  auto names = testsupport::entries(dir);
  std::erase_if(names, [](const std::string& n) { return n.size() > 5 && n.ends_with(".lock") && n[0] == '.'; });
  return names;
}

}  // namespace

TEST(Config, MissingOrEmptyFileCountsAsEmptyAndIsReplacedOnWrite) {
  TempDir dir;
  for (const char* content : std::vector<const char*>{"", nullptr}) {
    auto path = dir / "sub" / "config.json";
    if (content) write_text(path, content);
    std::vector<std::string> notices;
    Config c(path, [&](const std::string& line) { notices.push_back(line); });
    EXPECT_EQ(c.data(), Json::object());
    c.set({{"device_id", nullptr}});
    EXPECT_EQ(read_text(path), "{}");
    EXPECT_EQ(testsupport::entries(dir / "sub"), (std::vector<std::string>{".config.json.lock", "config.json"}));
    EXPECT_TRUE(notices.empty());
  }
}

// A store that cannot be used counts as empty, but the file may still hold
// every account the user had: the first write keeps it aside, with its mode.
TEST(Stores, DamagedFileIsKeptAsideBeforeTheFirstWrite) {
  const std::string deep = "{\"accounts\": " + std::string(50000, '[') + std::string(50000, ']') + "}";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"typo", R"({"active": "a", "accounts": {"a": {"cookie": "c=1"},}})"},
      {"not utf-8", "{\"active\": \"work\xff\", \"accounts\": {}}"},
      {"not an object", "[1, 2]"},
      {"too deep", deep},
      {"accounts not an object", R"({"active": "a", "accounts": ["c=1"]})"},
  };
  const std::regex kept_name(R"(accounts\.json\.broken-\d{8}-\d{6})");
  for (const auto& c : cases) {
    for (bool accounts_store : {true, false}) {
      if (!accounts_store && std::string(c.name) == "accounts not an object") continue;
      TempDir dir;
      const char* file = accounts_store ? "accounts.json" : "config.json";
      auto path = dir / file;
      write_text(path, c.bytes);
      chmod(path.c_str(), 0640);
      std::vector<std::string> notices;
      auto notice = [&](const std::string& line) { notices.push_back(line); };
      if (accounts_store) {
        Accounts a(path, notice);
        EXPECT_TRUE(a.names().empty()) << c.name;
        EXPECT_EQ(read_text(path), c.bytes) << c.name;  // reading changes nothing
        a.add("new", "c=2");
        a.add("other", "c=3");
      } else {
        Config cfg(path, notice);
        EXPECT_EQ(cfg.data(), Json::object()) << c.name;
        cfg.set({{"device_id", "d"}});
        cfg.set({{"api_base", "b"}});
      }
      auto names = entries_but_lock(dir.path());
      ASSERT_EQ(names.size(), 2u) << c.name;
      std::string kept = names[0] == file ? names[1] : names[0];
      EXPECT_EQ(kept.rfind(std::string(file) + ".broken-", 0), 0u) << kept;
      if (accounts_store) {
        EXPECT_TRUE(std::regex_match(kept, kept_name)) << kept;
      }
      EXPECT_EQ(read_text(dir / kept), c.bytes) << c.name;
      EXPECT_EQ(file_mode(dir / kept), 0640u) << c.name;
      ASSERT_EQ(notices.size(), 1u) << c.name;
      EXPECT_NE(notices[0].find((dir / kept).string()), std::string::npos) << notices[0];
      EXPECT_TRUE(Json::parse(read_text(path)).is_object()) << c.name;
    }
  }
}

// Hostile JSON texts (and any input the fuzzer found) as each store: the
// store loads without a crash, and after one write the old bytes are either
// what the store took in or kept beside it.
TEST(Stores, HostileFixturesAreReadOrKept) {
  auto fixtures = std::filesystem::path(ZIVODOZU_SOURCE_DIR) / "tests" / "fixtures" / "json";
  ASSERT_TRUE(std::filesystem::is_directory(fixtures));
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    std::string bytes = read_text(entry.path());
    for (const char* file : {"accounts.json", "config.json"}) {
      TempDir dir;
      auto path = dir / file;
      write_text(path, bytes);
      std::vector<std::string> notices;
      auto notice = [&](const std::string& line) { notices.push_back(line); };
      if (std::string(file) == "accounts.json")
        Accounts(path, notice).add("x", "c=1");
      else
        Config(path, notice).set({{"device_id", "d"}});
      EXPECT_TRUE(Json::parse(read_text(path)).is_object()) << entry.path();
      auto names = entries_but_lock(dir.path());
      if (names.size() == 2) {
        EXPECT_EQ(read_text(dir / (names[0] == file ? names[1] : names[0])), bytes) << entry.path();
      } else {
        EXPECT_TRUE(json_text::parse(bytes).is_object()) << entry.path();
      }
      EXPECT_EQ(notices.size(), names.size() - 1) << entry.path();
    }
  }
}

TEST(Stores, DamagedFileThatCannotBeKeptIsNotReplaced) {
  TempDir dir;
  auto path = dir / "accounts.json";
  std::filesystem::create_directories(path / "inside");  // not a file at all
  Accounts a(path, [](const std::string&) {});
  EXPECT_THROW(a.add("x", "c=1"), InvalidValue);
  EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
  EXPECT_EQ(entries_but_lock(dir.path()), std::vector<std::string>{"accounts.json"});
}

struct UmaskGuard {
  mode_t old;
  explicit UmaskGuard(mode_t mask) : old(umask(mask)) {}
  ~UmaskGuard() { umask(old); }
};

// Whoever can write the settings can send the cookie and JWT elsewhere.
TEST(Stores, SettingsAreNeverWritableByOthers) {
  UmaskGuard open_umask(0);
  TempDir dir;
  auto kavro = dir / "home" / ".kavro";
  std::vector<std::string> notices;
  auto notice = [&](const std::string& line) { notices.push_back(line); };
  Config(kavro / "config.json", notice).set({});
  Accounts(kavro / "accounts.json", notice).add("a", "c=1");
  EXPECT_EQ(file_mode(kavro), 0700u);
  EXPECT_EQ(file_mode(kavro / "config.json"), 0644u);
  EXPECT_EQ(file_mode(kavro / "accounts.json"), 0600u);
  EXPECT_TRUE(notices.empty());

  // Loose modes from before: one warning line naming both, and the next
  // write tightens the file (the directory stays as the user set it).
  chmod(kavro.c_str(), 0777);
  chmod((kavro / "config.json").c_str(), 0666);
  Config loose(kavro / "config.json", notice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(kavro.string() + " " + (kavro / "config.json").string()), std::string::npos) << notices[0];
  loose.set({});
  EXPECT_EQ(file_mode(kavro / "config.json"), 0644u);
  chmod(kavro.c_str(), 0700);
  Config tight(kavro / "config.json", notice);
  EXPECT_EQ(notices.size(), 1u);
}

TEST(Config, EnvironmentValuesMustBeText) {
  TempDir dir;
  Config c(dir / "config.json");
  EnvGuard env("KAVRO_DEVICE_ID", "dev\xff");
  try {
    c.device_id();
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_NE(std::string(e.what()).find("KAVRO_DEVICE_ID"), std::string::npos);
  }
}

TEST(Config, SetKeepsUnknownMembersAndSkipsAbsentValues) {
  TempDir dir;
  auto path = dir / "config.json";
  write_text(path, R"({"install_source": "/src", "api_base": "https://old"})");
  Config c(path);
  c.set({{"device_id", ""}, {"api_base", nullptr}});
  EXPECT_EQ(read_text(path), "{\n  \"install_source\": \"/src\",\n  \"api_base\": \"https://old\",\n  \"device_id\": \"\"\n}");
}

TEST(Config, EffectiveValuesSkipEmptySources) {
  TempDir dir;
  auto path = dir / "config.json";
  write_text(path, R"({"api_base": "https://file", "device_id": ""})");
  Config c(path);
  {
    EnvGuard env("KAVRO_API_BASE", "");
    EnvGuard dev("KAVRO_DEVICE_ID", nullptr);
    EXPECT_EQ(c.api_base(), "https://file");
    EXPECT_EQ(c.device_id().size(), 32u);
  }
  EnvGuard env("KAVRO_API_BASE", "http://127.0.0.1:9");
  EXPECT_EQ(c.api_base(), "http://127.0.0.1:9");
}

TEST(Config, FailedWriteLeavesOldFileIntact) {
  TempDir dir;
  auto path = dir / "config.json";
  write_text(path, R"({"api_base": "keep"})");
  Config c(path);
  // A file-size limit makes the write fail part-way, as a full disk would.
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(c.set({{"api_base", std::string(1000, 'x')}}), OtherFailure);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read_text(path), R"({"api_base": "keep"})");
  EXPECT_EQ(entries_but_lock(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(Accounts, AddUseRemoveAndActiveRules) {
  TempDir dir;
  auto path = dir / "k" / "accounts.json";
  Accounts a(path);
  a.add("b", "c=1", "jwt-b");
  a.add("a", "c=2");
  EXPECT_EQ(a.active_name(), "b");
  EXPECT_EQ(a.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(file_mode(path), 0600u);
  std::string text = read_text(path);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Json::parse(text).begin().key(), "active");

  EXPECT_THROW(a.use("zz"), NotFound);
  a.use("a");
  a.remove("a");
  EXPECT_EQ(a.active_name(), "b");
  a.remove("b");
  EXPECT_FALSE(a.active_name());
  EXPECT_TRUE(Json::parse(read_text(path))["active"].is_null());
  EXPECT_THROW(a.remove("b"), NotFound);
}

TEST(Accounts, ReAddKeepsAddedAtAndExtraMembers) {
  TempDir dir;
  auto path = dir / "accounts.json";
  write_text(path, R"({"active": "x", "junk": 1, "accounts": {"x": {"cookie": "old", "token": "t", "added_at": 5, "note": "keep"}}})");
  Accounts a(path);
  a.add("x", "new");
  Json rec = a.get()->record;
  EXPECT_EQ(rec["cookie"], "new");
  EXPECT_TRUE(rec["token"].is_null());
  EXPECT_EQ(rec["added_at"], 5);
  EXPECT_EQ(rec["note"], "keep");
  EXPECT_GT(rec["updated_at"].get<std::int64_t>(), 5);
  EXPECT_FALSE(Json::parse(read_text(path)).contains("junk"));
}

TEST(Accounts, RotationOrders) {
  TempDir dir;
  auto path = dir / "accounts.json";
  write_text(path, R"({"active": "c", "accounts": {"b": {}, "a": {}, "c": {}}})");
  Accounts a(path);
  using V = std::vector<std::string>;
  EXPECT_EQ(a.rotation("b"), (V{"b", "c", "a"}));
  EXPECT_EQ(a.rotation(), (V{"c", "a", "b"}));
  EXPECT_EQ(a.rotation("nope"), (V{"a", "b", "c"}));
  EXPECT_TRUE(Accounts(dir / "none.json").rotation().empty());
}

TEST(Accounts, DanglingActiveAndDamagedFiles) {
  TempDir dir;
  auto path = dir / "accounts.json";
  write_text(path, R"({"active": "gone", "accounts": {"b": {}, "a": {}}})");
  Accounts a(path);
  EXPECT_FALSE(a.get());
  EXPECT_EQ(a.rotation(), (std::vector<std::string>{"a", "b"}));
  for (const char* bad : {"[]", "{oops", R"({"accounts": [1]})"}) {
    write_text(path, bad);
    Accounts damaged(path, [](const std::string&) {});
    EXPECT_TRUE(damaged.names().empty());
    EXPECT_FALSE(damaged.active_name());
  }
}

TEST(Accounts, UpdateTokenRules) {
  TempDir dir;
  auto path = dir / "accounts.json";
  Accounts a(path);
  EXPECT_FALSE(a.update_token("ghost", "t", nullptr, "c"));
  EXPECT_FALSE(std::filesystem::exists(path));
  a.add("x", "c", nullptr, "2026-12-31");
  EXPECT_TRUE(a.update_token("x", "jwt", "", "c"));
  EXPECT_EQ(a.get("x")->record["session_expires_at"], "2026-12-31");
  EXPECT_EQ(a.get("x")->record["token"], "jwt");
  a.update_token("x", "jwt2", 1234, "c");
  EXPECT_EQ(Accounts(path).get("x")->record["session_expires_at"], 1234);
}

// Two objects on one file stand for two processes: each change lands on the
// file as it is, whatever the object saw when it was made.
TEST(Stores, EveryChangeIsMadeOnTheFileAsItIsNow) {
  TempDir dir;
  auto path = dir / "accounts.json";
  Accounts first(path), second(path);
  first.add("x", "c=x");
  second.add("y", "c=y");  // second never saw x
  first.use("y");          // nor first y
  second.remove("x");
  Accounts now(path);
  EXPECT_EQ(now.names(), std::vector<std::string>{"y"});
  EXPECT_EQ(now.active_name(), "y");
  EXPECT_EQ(now.get("y")->record["cookie"], "c=y");
  EXPECT_THROW(first.remove("x"), NotFound);  // already gone, though first's last view had it
  EXPECT_EQ(first.names(), std::vector<std::string>{"y"});

  Config one(dir / "config.json"), two(dir / "config.json");
  one.set({{"device_id", "d"}});
  two.set({{"api_base", "b"}});
  EXPECT_EQ(Config(dir / "config.json").data(), (Json{{"device_id", "d"}, {"api_base", "b"}}));
}

TEST(Accounts, AMintedTokenIsStoredOnlyWhileTheRecordHoldsItsCookie) {
  struct Case {
    const char* label;
    std::function<void(Accounts&)> meanwhile;  // by another process, during the mint
    bool stored;
    Json cookie_after;
  } cases[] = {
      {"unchanged", [](Accounts&) {}, true, "c=old"},
      {"removed", [](Accounts& other) { other.remove("a"); }, false, nullptr},
      {"added again with another cookie", [](Accounts& other) { other.add("a", "c=new", "jwt-new"); }, false, "c=new"},
      {"removed and added again with the same cookie", [](Accounts& other) {
         other.remove("a");
         other.add("a", "c=old");
       }, true, "c=old"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Accounts mine(dir / "accounts.json");
    mine.add("a", "c=old", "jwt-old");
    Accounts other(dir / "accounts.json");
    c.meanwhile(other);
    EXPECT_EQ(mine.update_token("a", "jwt-minted", "2030", "c=old"), c.stored) << c.label;
    Accounts after(dir / "accounts.json");
    EXPECT_EQ(after.exists("a"), !c.cookie_after.is_null()) << c.label;
    if (!after.exists("a")) continue;
    EXPECT_EQ(after.get("a")->record["cookie"], c.cookie_after) << c.label;
    EXPECT_EQ(after.get("a")->record["token"] == "jwt-minted", c.stored) << c.label;
  }
}

// The lock file is taken by writers alone: a reader neither creates it nor
// waits for it, and a writer waits for whoever holds it.
TEST(Stores, WritersWaitForTheLockAndReadersDoNot) {
  TempDir dir;
  auto path = dir / "accounts.json";
  Accounts(path).names();
  EXPECT_TRUE(testsupport::entries(dir.path()).empty());
  Accounts(path).add("a", "c=a");
  auto lock = dir / ".accounts.json.lock";
  EXPECT_EQ(file_mode(lock), 0600u);

  int fd = open(lock.c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Accounts(path).add("b", "c=b");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  EXPECT_EQ(Accounts(path).names(), std::vector<std::string>{"a"});  // reading goes on meanwhile
  close(fd);
  writer.join();
  EXPECT_EQ(Accounts(path).names(), (std::vector<std::string>{"a", "b"}));
}

// A writer killed between writing its temporary file and renaming it leaves
// the file, every cookie inside, beside the store; the next writer of that
// store clears it away.
TEST(Stores, TheNextWriterRemovesTemporaryFilesLeftByAKilledOne) {
  TempDir dir;
  const std::vector<std::string> others = {".accounts.json.Ab12C", ".accounts.json.broken-x", "accounts.json.Ab12Cd",
                                           ".config.json.Zz99Yy"};
  for (const auto& name : others) write_text(dir / name, "{}");
  write_text(dir / ".accounts.json.Ab12Cd", R"({"active": null, "accounts": {"a": {"cookie": "secret"}}})");
  write_text(dir / ".accounts.json.000000", "{\"acc");
  Accounts a(dir / "accounts.json");
  EXPECT_TRUE(std::filesystem::exists(dir / ".accounts.json.Ab12Cd"));  // readers leave them
  a.add("x", "c=1");
  auto expected = others;
  expected.insert(expected.end(), {".accounts.json.lock", "accounts.json"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testsupport::entries(dir.path()), expected);
  Config(dir / "config.json").set({});
  EXPECT_FALSE(std::filesystem::exists(dir / ".config.json.Zz99Yy"));
}

// Threads with stores of their own contend for the lock like processes.
TEST(Stores, ParallelWritersLoseNoChange) {
  TempDir dir;
  auto path = dir / "accounts.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      Accounts mine(path);
      for (int i = 0; i < 25; ++i) {
        mine.add("t" + std::to_string(t) + "-" + std::to_string(i), "c");
        if (i % 5 == 4) mine.remove("t" + std::to_string(t) + "-" + std::to_string(i - 1));
      }
    });
  for (auto& w : writers) w.join();
  Accounts after(path);
  EXPECT_EQ(after.names().size(), 80u);
  for (int t = 0; t < 4; ++t) {
    EXPECT_TRUE(after.exists("t" + std::to_string(t) + "-24"));
    EXPECT_FALSE(after.exists("t" + std::to_string(t) + "-23"));
  }
  EXPECT_TRUE(after.exists(*after.active_name()));
}
