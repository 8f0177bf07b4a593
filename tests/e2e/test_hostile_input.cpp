// Hostile input against the built program: bytes that are not text, damaged
// and deeply nested stores, studio answers that try to steer the terminal,
// loose permissions, model bounds at the edge of a double, and output that
// cannot be written. Every case checks the exit status, that the stores hold
// exactly what they held before (or what the case says), and that nothing
// printed carries a raw control byte or broken UTF-8.
#include "e2e.hpp"
#include "fake_studio.hpp"
#include "jwt.hpp"
#include "studio_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>

using e2e::parse_json;
using e2e::Sandbox;
using Json = nlohmann::ordered_json;
using testsupport::FakeStudio;
using testsupport::ok;
using testsupport::read_text;
using testsupport::write_text;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
const char* const PAYMENT = "/v2/studio/user/profile/payment";
const char* const WHOAMI = "/v2/studio/studio/whoami";
const std::string ACCOUNTS =
    R"({"active": "main", "accounts": {"main": {"cookie": "ory_kratos_session=keep-me", "token": null}}})";
const std::string CONFIG = R"({"install_source": "/src/kavro"})";

bool is_utf8(const std::string& s) {
  try {
    (void)Json(s).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// Valid UTF-8 without control characters other than tab and line feed.
void expect_terminal_safe(const std::string& text, const std::string& label) {
  EXPECT_TRUE(is_utf8(text)) << label << ": " << text;
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    bool c1 = b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f || c1) {
      ADD_FAILURE() << label << ": control byte " << int(b) << " at " << i << " in " << text;
      return;
    }
  }
}

// JSON documents write characters outside ASCII as they are (C1 controls
// included) and escape the rest: valid UTF-8 is what they must be.
void expect_clean_run(const testsupport::RunResult& r, const std::string& label, bool json = false) {
  if (json) {
    EXPECT_TRUE(is_utf8(r.out)) << label << ": " << r.out;
  } else {
    expect_terminal_safe(r.out, label + " (stdout)");
  }
  expect_terminal_safe(r.err, label + " (stderr)");
}

struct Stores {
  const Sandbox& box;
  void seed() const {
    write_text(box.kavro("accounts.json"), ACCOUNTS);
    write_text(box.kavro("config.json"), CONFIG);
  }
  void expect_unchanged(const std::string& label) const {
    EXPECT_EQ(read_text(box.kavro("accounts.json")), ACCOUNTS) << label;
    EXPECT_EQ(read_text(box.kavro("config.json")), CONFIG) << label;
    EXPECT_EQ(testsupport::entries(box.home.path() / ".kavro"),
              (std::vector<std::string>{"accounts.json", "config.json"}))
        << label;
  }
};

// The program with standard output (or error, `stream` 2) sent to
// /dev/full, as `cmd > /dev/full`.
testsupport::RunResult run_to_full_disk(const Sandbox& box, std::vector<std::string> args,
                                        testsupport::RunOptions options = {}, int stream = 1) {
  options.env.emplace("HOME", box.home.path().string());
  for (const char* name : {"KAVRO_TOKEN", "KAVRO_API_KEY", "KAVRO_COOKIE", "KAVRO_ACCOUNT", "KAVRO_API_BASE",
                           "KAVRO_DEVICE_ID", "KAVRO_AUTO_FALLBACK"})
    if (!options.env.count(name)) options.unset_env.push_back(name);
  args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" " + std::to_string(stream) + "> /dev/full", ZIVODOZU_BIN});
  return testsupport::run_process("/bin/sh", args, options);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// A name typed on a GBK terminal once wiped every stored account: the store
// was written with bytes that do not read back. Such values are refused
// before anything is sent or written, naming where they came from.
TEST(HostileInput, ValuesThatAreNotUtf8AreRefusedBeforeAnythingIsSentOrWritten) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"account", "add", "--name", "work\xff", "--cookie", "c=1"}, {}, "--name"},
      {{"account", "add", "--name", "\xd5\xcb\xba\xc5", "--cookie", "c=1"}, {}, "--name"},  // GBK
      {{"account", "add", "--cookie", "c=1"}, {{"KAVRO_DEVICE_ID", "dev\xff"}}, "KAVRO_DEVICE_ID"},
      {{"account", "add", "--cookie", "c=1"}, {{"KAVRO_API_BASE", "http://127.0.0.1:1/\xff"}}, "KAVRO_API_BASE"},
      {{"account", "use", "\xc3\x28"}, {}, "name"},
      {{"config", "set", "--device-id", "d\xff"}, {}, "--device-id"},
      {{"config", "set", "--api-base", "http://h\xc0\xaf"}, {}, "--api-base"},
      {{"--api-base", "http://127.0.0.1:1\xff", "balance"}, {}, "--api-base"},
      {{"--device-id", "d\xed\xa0\x80", "balance"}, {}, "--device-id"},
      {{"--token", "t\xff", "balance"}, {}, "--token"},
      {{"--account", "main\xff", "balance"}, {}, "--account"},
      {{"rename", "-p", "p1", "--name", "n\xfe"}, {}, "--name"},
      {{"rename", "-p", "p\xfe", "--name", "n"}, {}, "--project"},
      {{"balance"}, {{"KAVRO_ACCOUNT", "main\xff"}}, "KAVRO_ACCOUNT"},
      {{"balance"}, {{"KAVRO_COOKIE", "s=\xff"}}, "KAVRO_COOKIE"},
      {{"balance"}, {{"KAVRO_TOKEN", "t\xff"}}, "KAVRO_TOKEN"},
      {{"balance"}, {{"KAVRO_API_KEY", "k\xff"}}, "KAVRO_API_KEY"},
      {{"balance"}, {{"KAVRO_DEVICE_ID", "d\xff"}}, "KAVRO_DEVICE_ID"},
      {{"balance"}, {{"KAVRO_API_BASE", "http://127.0.0.1:1\xff"}}, "KAVRO_API_BASE"},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      std::string label = c.named + (json ? " --json" : "");
      Sandbox box;
      Stores stores{box};
      stores.seed();
      FakeStudio studio;  // scripted with nothing: any request fails the test
      testsupport::RunOptions options{.env = c.env};
      options.env.emplace("KAVRO_API_BASE", studio.base_url());
      options.env.emplace("KAVRO_TOKEN", testsupport::jwt_expiring_in(3600));
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), "--json");
      auto r = box.run(args, options);
      EXPECT_EQ(r.status, 1) << label << r.err;
      EXPECT_EQ(r.err.rfind("❌ ", 0), 0u) << label << r.err;
      EXPECT_NE(r.err.find(c.named), std::string::npos) << label << r.err;
      EXPECT_NE(r.err.find("UTF-8"), std::string::npos) << label << r.err;
      if (json) {
        EXPECT_EQ(parse_json(r.out).begin().key(), "error") << label;
      }
      expect_clean_run(r, label, json);
      stores.expect_unchanged(label);
      EXPECT_TRUE(studio.requests().empty()) << label;
    }
  }
}

// Local paths are not sent or stored: any bytes work, and print with U+FFFD.
TEST(HostileInput, PathsKeepAnyBytes) {
  Sandbox box;
  testsupport::TempDir files;
  auto model = files / "m\xff\x1b.gltf";
  write_text(model, R"({"asset": {"version": "2.0"}})");
  auto human = box.run({"inspect", model.string()});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out.rfind("📦 m" + R + R + ".gltf", 0), 0u) << human.out;
  expect_clean_run(human, "inspect");
  auto json = box.run({"inspect", "--json", model.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(parse_json(json.out)["name"], "m" + R + "\x1b.gltf");
}

// A hand edit with a typo, or a file from a newer version, used to be
// replaced by the next write. It is kept beside the store instead.
TEST(HostileInput, DamagedAccountsFileIsKeptAsideByTheFirstWrite) {
  Sandbox box;
  const std::string typo = R"({"active": "a", "accounts": {"a": {"cookie": "c=1"}, "b": {"cookie": "c=2"},}})";
  write_text(box.kavro("accounts.json"), typo);
  chmod(box.kavro("accounts.json").c_str(), 0600);

  auto list = box.run({"--json", "account", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(parse_json(list.out)["accounts"], Json::array());
  EXPECT_EQ(list.err, "");  // reading alone says nothing and changes nothing
  EXPECT_EQ(read_text(box.kavro("accounts.json")), typo);

  FakeStudio studio;
  std::string jwt = testsupport::jwt_expiring_in(600);
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}, {"expires_at", 1700000000}});
  studio.expect("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}, {"id", "u-1"}});
  auto add = box.run({"account", "add", "--name", "new", "--cookie", "c=3"},
                     {.env = {{"KAVRO_API_BASE", studio.base_url()}}});
  ASSERT_EQ(add.status, 0) << add.err;
  auto names = testsupport::entries(box.home.path() / ".kavro");
  std::erase(names, ".accounts.json.lock");  // taken by every writer, and left for the next
  ASSERT_EQ(names.size(), 2u);
  std::string kept = names[0] == "accounts.json" ? names[1] : names[0];
  EXPECT_EQ(kept.rfind("accounts.json.broken-", 0), 0u) << kept;
  EXPECT_EQ(read_text(box.kavro(kept)), typo);
  EXPECT_EQ(mode_of(box.kavro(kept)), 0600u);
  EXPECT_EQ(std::count(add.err.begin(), add.err.end(), '\n'), 1) << add.err;
  EXPECT_NE(add.err.find(box.kavro(kept).string()), std::string::npos) << add.err;
  EXPECT_EQ(parse_json(read_text(box.kavro("accounts.json")))["accounts"].size(), 1u);
}

// Nesting ~50 000 deep once overflowed the stack in copies and writers:
// every command crashed at start with such a store, `account remove` too.
TEST(HostileInput, DeeplyNestedJsonIsRefusedWithoutACrash) {
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string deep_store = R"({"active": "x", "accounts": {"x": {"cookie": "c=1", "note": )" + deep + "}}}";

  // As the accounts file: counts as damaged, the command runs.
  Sandbox box;
  write_text(box.kavro("accounts.json"), deep_store);
  auto remove = box.run({"account", "remove", "x"});
  EXPECT_EQ(remove.status, 1) << remove.err;
  EXPECT_EQ(remove.err, "💡 还没有保存任何账号：用 zivodozu account add --cookie - 粘贴 cookie 添加\n❌ 账号不存在: x\n");
  auto list = box.run({"--json", "account", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(read_text(box.kavro("accounts.json")), deep_store);

  // As a studio answer, an error body, and the cookie exchange's answer.
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::vector<std::string> args;
    const char* path;
    std::string error;
  } cases[] = {
      {"answer", 200, R"({"code": 0, "data": )" + deep + "}", {"balance"}, PAYMENT, "nesting"},
      {"error body", 400, R"({"code": 7, "message": )" + deep + "}", {"balance"}, PAYMENT, "HTTP 400"},
      {"whoami member", 200, R"({"tokenized": "x", "identity": )" + deep + "}", {"account", "add", "--cookie", "c=1"},
       WHOAMI, "nesting"},
  };
  for (const auto& c : cases) {
    Sandbox run_box;
    Stores stores{run_box};
    stores.seed();
    FakeStudio studio;
    studio.expect("GET", c.path).reply(c.status, c.body);
    auto r = run_box.run(c.args, {.env = {{"KAVRO_API_BASE", studio.base_url()},
                                          {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)}}});
    EXPECT_EQ(r.status, 1) << c.label << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.label << r.err;
    expect_clean_run(r, c.label);
    stores.expect_unchanged(c.label);
  }
}

// Escape sequences in a studio message could retitle the window or clear
// the screen; a reason phrase that is not UTF-8 broke --json.
TEST(HostileInput, StudioTextCannotSteerTheTerminal) {
  const std::string evil = "\x1b]0;owned\x07\x1b[2J\rfake \xc2\x9b" "31m\xff done";
  struct Case {
    const char* label;
    int status;
    Json body;
    std::string reason;
    std::vector<std::string> args;
    const char* path;
    int exit_status;
  } cases[] = {
      {"message", 200, {{"code", 1001}, {"message", "\x1b]0;owned\x07\x1b[2J\rfake"}}, "", {"balance"}, PAYMENT, 1},
      {"suggestion", 400, {{"code", 9}, {"message", "m"}, {"suggestion", "\x1b[2Jx\ny"}}, "", {"balance"}, PAYMENT, 1},
      {"reason phrase", 400, nullptr, evil, {"balance"}, PAYMENT, 1},
      {"project name", 200, ok({{"id", "p1"}, {"project_name", "\x1b[2J\rKnight\nline"}}), "", {"project", "p1"},
       "/v2/studio/project/detail/v3/p1", 0},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      std::string label = std::string(c.label) + (json ? " --json" : "");
      Sandbox box;
      FakeStudio studio;
      auto& answer = studio.expect("GET", c.path);
      if (c.body.is_null())
        answer.reply(c.status, "<html>\x1b[5m</html>");
      else
        answer.reply_json(c.status, c.body);
      if (!c.reason.empty()) answer.reason(c.reason);
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), "--json");
      testsupport::RunOptions options{
          .env = {{"KAVRO_API_BASE", studio.base_url()}, {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)}}};
      auto r = box.run(args, options);
      EXPECT_EQ(r.status, c.exit_status) << label << r.err;
      expect_clean_run(r, label, json);
      if (json) {
        EXPECT_NO_THROW(parse_json(r.out)) << label << r.out;  // strict: valid UTF-8 only
      } else {
        EXPECT_NE((r.out + r.err).find(R), std::string::npos) << label << r.out << r.err;
      }
    }
  }
}

// Another local user who can write ~/.kavro can send the cookie and JWT to
// a server of their own on the next re-mint.
TEST(HostileInput, SettingsDirectoryAndFileAreNotWritableByOthers) {
  mode_t old_mask = umask(0);
  Sandbox box;
  auto r = box.run({"config", "set", "--device-id", "d"});
  umask(old_mask);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(box.home.path() / ".kavro"), 0700u);
  EXPECT_EQ(mode_of(box.kavro("config.json")), 0644u);
  EXPECT_EQ(r.err, "");

  chmod((box.home.path() / ".kavro").c_str(), 0777);
  auto warned = box.run({"--json", "config", "show"});
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(std::count(warned.err.begin(), warned.err.end(), '\n'), 1) << warned.err;
  EXPECT_NE(warned.err.find("chmod go-w " + (box.home.path() / ".kavro").string()), std::string::npos) << warned.err;
  EXPECT_EQ(parse_json(warned.out)["device_id"], "d");

  // A warning that cannot be written fails the command like lost output.
  auto lost = run_to_full_disk(box, {"config", "show"}, {}, 2);
  EXPECT_EQ(lost.status, 1);
}

// Bounds near the largest double overflow when subtracted; JSON has no
// number for the result.
TEST(HostileInput, InfiniteModelSizeLeavesTheBoxOut) {
  Sandbox box;
  testsupport::TempDir files;
  auto model = files / "huge.gltf";
  write_text(model, R"({"asset": {"version": "2.0"},
    "accessors": [{"count": 3, "min": [-1.7e308, 0, 0], "max": [1.7e308, 1, 1]}],
    "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}]})");
  auto json = box.run({"inspect", "--json", model.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find("Infinity"), std::string::npos) << json.out;
  EXPECT_TRUE(parse_json(json.out)["bbox"].is_null());
  auto human = box.run({"inspect", model.string()});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out.find("包围尺寸"), std::string::npos) << human.out;
}

// `balance --json > /dev/full` exited 0 with nothing written.
TEST(HostileInput, OutputThatCannotBeWrittenEndsWithStatusOne) {
  Sandbox box;
  Stores stores{box};
  stores.seed();
  FakeStudio studio;
  studio.expect("GET", PAYMENT).reply_json(200, ok({{"wallet", {{"total_credit", 5}}}})).times(2);
  testsupport::RunOptions options{
      .env = {{"KAVRO_API_BASE", studio.base_url()}, {"KAVRO_TOKEN", testsupport::jwt_expiring_in(3600)}}};
  const std::vector<std::vector<std::string>> commands = {
      {"--json", "balance"}, {"balance"}, {"config", "show"}, {"--json", "config", "show"}, {"--help"}, {"-V"},
  };
  for (const auto& args : commands) {
    auto r = run_to_full_disk(box, args, options);
    EXPECT_EQ(r.status, 1) << args.back() << r.err;
    EXPECT_NE(r.err.find("写入标准输出失败"), std::string::npos) << args.back() << r.err;
  }
  stores.expect_unchanged("full disk");
}
