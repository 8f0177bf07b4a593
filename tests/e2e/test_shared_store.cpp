// The account file shared by `serve`, terminals and agents at once: what
// one process changes, no other one undoes.
#include "child_process.hpp"
#include "e2e.hpp"
#include "fake_studio.hpp"
#include "http_probe.hpp"
#include "jwt.hpp"
#include "operators.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace e2e;
using testsupport::Child;
using testsupport::FakeStudio;

namespace {

// One path serves both the mint (a reply with "tokenized") and the identity lookup (a reply with
// "id"), so scripted replies for it must come in the order the program asks.
const char* const WHOAMI = "/v2/studio/studio/whoami";
const char* const PAYMENT = "/v2/studio/user/profile/payment";

// The stored form of every cookie used here; comparing a stored cookie against it shows that an
// account's own record survived, not merely its name.
std::string cookie_of(const std::string& name) { return "ory_kratos_session=cookie-of-" + name; }

Json minted(const std::string& jwt) { return {{"tokenized", jwt}, {"expires_at", 1900000000}}; }

// Both exchanges of an addition: the mint, then the identity lookup.
void expect_add(FakeStudio& studio, const std::string& jwt = testsupport::jwt_expiring_in(3600)) {
  // The first reply is the mint and the second the identity lookup; swapping them would hand the
  // lookup a reply without "id".
  studio.expect("GET", WHOAMI).reply_json(200, minted(jwt));
  studio.expect("GET", WHOAMI).reply_json(200, {{"id", "u"}});
}

void expect_payment(FakeStudio& studio, int times = 1) {
  // One expectation repeated `times` times; a listing asks once for each account it shows.
  studio.expect("GET", PAYMENT).reply_json(200, testsupport::ok({{"wallet", {{"total_credit", 1}}}})).times(times);
}

// Reads the account file straight from disk, so the checks see what was actually written rather
// than what a process remembers.
Json stored(const Sandbox& box) { return parse_json(testsupport::read_text(box.kavro("accounts.json"))); }

// The cookie stored for `name`; null when there is no such account.
Json stored_cookie(const Json& file, const std::string& name) {
  const Json& accounts = file["accounts"];
  auto it = accounts.find(name);
  // Null both when the name is absent and when its record has no cookie, so comparing against
  // cookie_of(name) fails in either case.
  return it == accounts.end() ? Json() : it->value("cookie", Json());
}

// `serve` on a port of the system's choice, with the studio behind it.
class RunningServe {
 public:
  // Port 0 lets the system pick a free port; the number after the last colon of the first printed
  // line is taken as the port, and m_port stays 0 when there is no colon.
  RunningServe(const Sandbox& box, const FakeStudio& studio) {
    testsupport::RunOptions options{.env = {{"KAVRO_API_BASE", studio.base_url()}}};
    m_child = std::make_unique<Child>(ZIVODOZU_BIN, std::vector<std::string>{"serve", "--port", "0", "--quiet"},
                                      box.prepared(options));
    std::string first = m_child->read_line().value_or("");
    size_t colon = first.rfind(':');
    // atoi yields 0 for a non-number, which also leaves the port at 0 for the tests' assertion.
    if (colon != std::string::npos) m_port = static_cast<unsigned short>(std::atoi(first.c_str() + colon + 1));
  }
  // Each test declares this after its Sandbox and FakeStudio, so it is destroyed first: the server
  // is interrupted and reaped before its home and studio go away.
  ~RunningServe() {
    m_child->signal(SIGINT);
    m_child->wait();
  }
  unsigned short port() const { return m_port; }
  testsupport::HttpAnswer call(const std::string& method, const std::string& target,
                               const std::optional<std::string>& body = std::nullopt) const {
    // One HTTP request to the server; no body is sent when `body` is nullopt.
    return testsupport::http_request(m_port, method, target, body);
  }

 private:
  std::unique_ptr<Child> m_child;
  unsigned short m_port = 0;
};

// The same API base that `serve` gets, so terminal commands talk to the same fake studio.
testsupport::RunOptions at(const FakeStudio& studio) { return {.env = {{"KAVRO_API_BASE", studio.base_url()}}}; }

std::vector<std::string> terminal_add(const std::string& name) {
  // The cookie goes in bare; the checks against cookie_of expect the stored form to carry the
  // ory_kratos_session= prefix.
  return {"account", "add", "--name", name, "--cookie", "cookie-of-" + name};
}

std::string page_add(const std::string& name) {
  // The page's add request, with the same bare cookie as terminal_add.
  return Json{{"name", name}, {"cookie", "cookie-of-" + name}}.dump();
}

// The temporary files of interrupted replacements of the account file.
std::vector<std::string> leftovers(const Sandbox& box) {
  std::vector<std::string> found;
  for (const auto& name : testsupport::entries(box.home.path() / ".kavro"))
    if (name.rfind(".accounts.json.", 0) == 0 && name != ".accounts.json.lock") found.push_back(name);
  return found;
}

}  // namespace

// A terminal changes the file while `serve` runs; then the page acts. The
// terminal's change stays, and the page sees it on its next call.
TEST(SharedStore, TerminalChangesSurviveEveryPageAction) {
  // The terminal command runs first, then the page request. Names in `present` must still hold
  // their own cookie, names in `absent` must be gone, and `active`, when given, must match the
  // file.
  struct Step {
    const char* label;
    std::vector<std::string> terminal;
    std::function<void(FakeStudio&)> studio;  // the exchanges of both, in order
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::vector<std::string> present, absent;
    std::optional<std::string> active;
  };
  // Lasts 30 seconds, so any account holding it is re-minted when used; listing steps check that
  // no account still stores it afterwards.
  const std::string expiring = testsupport::jwt_expiring_in(30);
  // The steps share one file and one server, so each step's lists reflect the earlier steps: t1,
  // removed in step 6, must still be absent in step 10.
  const Step steps[] = {
      {"terminal add, page activates it", terminal_add("t1"), [](FakeStudio& s) { expect_add(s); },
       "POST", "/api/accounts/t1/activate", {}, 200, {"p", "t1"}, {}, "t1"},
      {"terminal add, page adds", terminal_add("t2"), [](FakeStudio& s) {
         expect_add(s);
         // Two additions: the terminal's t2 first, then the page's p2.
         expect_add(s);
       },
       "POST", "/api/accounts", page_add("p2"), 200, {"p", "t1", "t2", "p2"}, {}, "t1"},
      {"terminal add, page deletes", terminal_add("t3"), [](FakeStudio& s) { expect_add(s); },
       "DELETE", "/api/accounts/p2", {}, 200, {"t3"}, {"p2"}, {}},
      {"terminal add, page re-mints it", terminal_add("t4"),
       [](FakeStudio& s) {
         expect_add(s);
         // A refresh needs only the mint, with no identity lookup.
         s.expect("GET", WHOAMI).reply_json(200, minted(testsupport::jwt_expiring_in(3600)));
       },
       "POST", "/api/accounts/t4/refresh", {}, 200, {"t4"}, {}, {}},
      {"terminal add, page lists and re-mints it", terminal_add("t5"),
       [&](FakeStudio& s) {
         // t5 gets the expiring JWT. The listing then covers six accounts: five plain payment
         // lookups, then a re-mint for t5 before its own payment lookup.
         expect_add(s, expiring);
         expect_payment(s, 5);  // p, t1 ... t4
         s.expect("GET", WHOAMI).reply_json(200, minted(testsupport::jwt_expiring_in(3600)));
         expect_payment(s);
       },
       "GET", "/api/accounts", {}, 200, {"p", "t1", "t2", "t3", "t4", "t5"}, {}, {}},
      {"terminal remove, page activates", {"account", "remove", "t1"}, [](FakeStudio&) {},
       "POST", "/api/accounts/t2/activate", {}, 200, {"t2"}, {"t1"}, "t2"},
      {"terminal remove, page adds", {"account", "remove", "t2"}, [](FakeStudio& s) { expect_add(s); },
       "POST", "/api/accounts", page_add("p3"), 200, {"p3"}, {"t1", "t2"}, "p"},
      {"terminal remove, page deletes", {"account", "remove", "t3"}, [](FakeStudio&) {},
       "DELETE", "/api/accounts/p3", {}, 200, {"p"}, {"t3", "p3"}, {}},
      {"terminal remove, page re-mints", {"account", "remove", "t4"},
       [&](FakeStudio& s) { s.expect("GET", WHOAMI).reply_json(200, minted(expiring)); },
       "POST", "/api/accounts/p/refresh", {}, 200, {"p", "t5"}, {"t4"}, {}},
      {"terminal remove, page lists and re-mints", {"account", "remove", "t5"},
       [](FakeStudio& s) {
         // Only p is left, so step 10's listing is one re-mint and one payment lookup.
         s.expect("GET", WHOAMI).reply_json(200, minted(testsupport::jwt_expiring_in(3600)));
         expect_payment(s);  // p alone
       },
       "GET", "/api/accounts", {}, 200, {"p"}, {"t1", "t2", "t3", "t4", "t5", "p2", "p3"}, "p"},
  };

  Sandbox box;
  FakeStudio studio;
  RunningServe serve(box, studio);
  // A zero port means the first line yielded no port, and no step could reach the server.
  ASSERT_NE(serve.port(), 0);
  expect_add(studio);
  // Seeds account p through the page; every later step counts on it.
  ASSERT_EQ(serve.call("POST", "/api/accounts", page_add("p")).status, 200);

  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    // Scripted before the terminal runs, because the terminal's exchanges come first.
    step.studio(studio);
    // The terminal finishes before the page call, so the page acts on a file that was changed
    // under the running server.
    auto terminal = box.run(step.terminal, at(studio));
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    auto page = serve.call(step.method, step.target, step.body);
    EXPECT_EQ(page.status, step.status) << page.body;
    const Json file = stored(box);
    for (const auto& name : step.present) EXPECT_EQ(stored_cookie(file, name), cookie_of(name)) << name;
    for (const auto& name : step.absent) EXPECT_FALSE(file["accounts"].contains(name)) << name;
    if (step.active) {
      EXPECT_EQ(file["active"], *step.active);
    }
    // For listings, the names shown must equal the names in the file, which shows the server read
    // the terminal's change. No stored token may equal the expiring JWT, which shows the re-mints
    // were written back.
    if (step.method == "GET") {
      std::set<std::string> listed, names;
      Json listing = parse_json(page.body);
      for (const auto& item : listing["accounts"]) listed.insert(item["name"].get<std::string>());
      for (const auto& [name, record] : file["accounts"].items()) names.insert(name);
      EXPECT_EQ(listed, names);
      for (const auto& [name, record] : file["accounts"].items())
        EXPECT_NE(record.value("token", Json()), expiring) << name << ": the re-minted JWT is stored";
    }
    // Verified after every step, so a missing or extra exchange is reported under that step's
    // trace.
    studio.verify();
  }
}

// A long wait re-mints its JWT after other processes changed the file: the
// new JWT goes only where its cookie still is.
TEST(SharedStore, AWaitThatReMintsKeepsWhatOthersChanged) {
  // Which of the two JWTs main must end up holding.
  enum class Token { reminted, added };
  struct Case {
    const char* label;
    std::vector<std::vector<std::string>> meanwhile;
    std::optional<std::string> main_cookie;  // nothing: main is gone
    Token main_token;
    // Whether this case checks that x was added and y removed.
    bool x_added_y_removed;
  } cases[] = {
      {"others added and removed", {terminal_add("x"), {"account", "remove", "y"}}, "ory_kratos_session=old",
       Token::reminted, true},
      {"the account itself removed", {{"account", "remove", "main"}}, std::nullopt, Token::reminted, false},
      {"the account added again with another cookie", {terminal_add("main")}, cookie_of("main"), Token::added,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    // Each case starts from main (active, cookie "old") and y, both holding fresh JWTs.
    Json seed = {{"active", "main"}, {"accounts", Json::object()}};
    seed["accounts"]["main"] = {{"cookie", "ory_kratos_session=old"}, {"token", testsupport::jwt_expiring_in(3600)}};
    seed["accounts"]["y"] = {{"cookie", cookie_of("y")}, {"token", testsupport::jwt_expiring_in(3600)}};
    testsupport::write_text(box.kavro("accounts.json"), seed.dump(2));
    FakeStudio studio;
    std::string added = testsupport::jwt_expiring_in(3000), reminted = testsupport::jwt_expiring_in(3500);
    // The terminal's additions get `added`; the wait's re-mint, scripted
    // after its refused poll, gets `reminted`. The refusal comes late, so
    // the terminal has the three seconds between polls and two more.
    studio.always("GET", WHOAMI).reply_json(200, {{"tokenized", added}, {"id", "u"}});
    studio.expect("POST", PROGRESS).reply_json(200, testsupport::ok(Json::array({{{"status", "running"}}})));
    // The 401 is what makes the wait re-mint, and its two-second delay holds the wait between its
    // first poll and that re-mint.
    studio.expect("POST", PROGRESS).reply_json(401, {{"code", 401}, {"message", "token expired"}}).delay(2);
    // A JWT that differs from `added`, so the stored token shows which write won.
    studio.expect("GET", WHOAMI).reply_json(200, minted(reminted));
    studio.expect("POST", PROGRESS).reply_json(200, testsupport::ok(Json::array({{{"status", "success"}}})));

    // Run as a background Child rather than through box.run, so the terminal commands can run
    // while it waits.
    Child wait(ZIVODOZU_BIN, {"--no-fallback", "task", "wait", "X"}, box.prepared(at(studio)));
    // Up to 400 × 25 ms = 10 seconds for the wait's first poll to reach the studio.
    for (int i = 0; i < 400 && studio.requests().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Exactly one request so far: that first poll.
    ASSERT_EQ(studio.requests().size(), 1u) << "the wait never polled";
    for (const auto& argv : c.meanwhile) {
      auto r = box.run(argv, at(studio));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    size_t mints = 0;
    for (const auto& request : studio.requests()) mints += request.path == WHOAMI;
    // Only the first command of each case decides the count. An "add" makes two WHOAMI requests
    // (mint and identity), and a removal makes none, so any extra request would be a re-mint by
    // the wait before the terminal was done.
    ASSERT_EQ(mints, c.meanwhile[0][1] == "add" ? 2u : 0u) << "the wait re-minted before the terminal was done";
    // Up to 60 seconds for the wait to reach its success poll and exit.
    auto end = wait.wait(60);
    EXPECT_EQ(end.status, 0) << end.err;
    studio.verify();

    const Json file = stored(box);
    if (c.x_added_y_removed) {
      EXPECT_EQ(stored_cookie(file, "x"), cookie_of("x"));
      EXPECT_FALSE(file["accounts"].contains("y"));
    }
    // main keeps "old" when untouched, is null when removed, and holds the terminal's cookie when
    // added again, so the wait's write never restores a removed account or replaces a newer
    // cookie.
    EXPECT_EQ(stored_cookie(file, "main"), c.main_cookie ? Json(*c.main_cookie) : Json());
    if (!c.main_cookie) continue;
    // The re-minted JWT lands only where the cookie is still "old"; a re-added main keeps the
    // terminal's `added` JWT.
    EXPECT_EQ(file["accounts"]["main"]["token"], c.main_token == Token::reminted ? reminted : added);
  }
}

// Several processes and the page change the file at once for a few
// seconds, while a reader checks that it always parses. Names are never
// reused, so what must be there afterwards is known exactly.
TEST(SharedStore, ParallelWritersAndThePageLoseNothing) {
  Sandbox box;
  FakeStudio studio;
  // About to expire whenever it is read: every use of an account re-mints.
  std::string jwt = testsupport::jwt_expiring_in(60);
  // Every mint and lookup returns the same 60-second JWT, so each use re-mints and writes again,
  // which adds to the concurrent writes.
  studio.always("GET", WHOAMI).reply_json(200, {{"tokenized", jwt}, {"expires_at", 1900000000}, {"id", "u"}});
  studio.always("GET", PAYMENT).reply_json(200, testsupport::ok({{"wallet", {{"total_credit", 1}}}}));
  Json seed = {{"active", "k0"}, {"accounts", Json::object()}};
  // The three seeded accounts are counted as added, so the final checks cover them too.
  for (const char* name : {"k0", "k1", "k2"}) seed["accounts"][name] = {{"cookie", cookie_of(name)}, {"token", jwt}};
  testsupport::write_text(box.kavro("accounts.json"), seed.dump(2));
  RunningServe serve(box, studio);
  ASSERT_NE(serve.port(), 0);

  std::mutex mutex;
  // Shared by all threads under `mutex`; a name goes in only after its command succeeded.
  std::set<std::string> added = {"k0", "k1", "k2"}, removed;
  std::vector<std::string> failures;
  auto note = [&](std::set<std::string>& into, const std::string& name) {
    std::lock_guard hold(mutex);
    into.insert(name);
  };
  auto failed = [&](const std::string& what) {
    std::lock_guard hold(mutex);
    failures.push_back(what);
  };
  // Picks a name by index modulo size; `added` only grows from three entries, so it is never
  // empty. The name may already be removed, which is why the callers ignore the status.
  auto some_name = [&](size_t i) {
    std::lock_guard hold(mutex);
    auto it = added.begin();
    std::advance(it, i % added.size());
    return *it;
  };
  // A few seconds, and on a slow machine at least enough rounds that every
  // writer also removed something.
  auto start = std::chrono::steady_clock::now();
  auto going = [&](int round, int least) {
    auto spent = std::chrono::steady_clock::now() - start;
    // Runs at least 4 seconds. Past that it continues until `least` rounds are done, but never
    // beyond 60 seconds.
    return spent < std::chrono::seconds(4) || (round < least && spent < std::chrono::seconds(60));
  };
  // Counts writer threads still running; the reader keeps reading until it drops to zero.
  std::atomic<int> writing{0};

  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      ++writing;
      // In seven rounds (i = 0..6), removals happen at i = 3 and 6, each removing the account from
      // two rounds earlier, so every writer removes at least two.
      for (int i = 0; going(i, 7); ++i) {
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto r = box.run(terminal_add(name), at(studio));
        if (r.status != 0) failed("add " + name + ": " + r.err);
        else note(added, name);
        // Even rounds also activate the new account, which competes with the page's activations.
        if (i % 2 == 0 && box.run({"account", "use", name}).status != 0) failed("use " + name);
        std::string old = "w" + std::to_string(w) + "-" + std::to_string(i - 2);
        if (i >= 2 && i % 3 == 0) {
          // If the addition two rounds back failed, this removal fails too and is recorded.
          if (box.run({"account", "remove", old}).status != 0) failed("remove " + old);
          else note(removed, old);
        }
      }
      --writing;
    });
  // Mints and writes back, for accounts that may be removed meanwhile.
  workers.emplace_back([&] {
    // Balances for accounts that may already be gone; results are ignored, since this thread only
    // adds re-mint writes that must not bring a removed account back.
    for (int i = 0; going(i, 5); ++i)
      box.run({"--no-fallback", "--account", some_name(static_cast<size_t>(i) * 7), "balance"}, at(studio));
  });
  workers.emplace_back([&] {
    ++writing;
    // In five rounds the page deletes at i = 2 and 4 (s-0 and s-2). Together with the writers'
    // six, that makes at least the 8 removals checked below.
    for (int i = 0; going(i, 5); ++i) {
      std::string name = "s-" + std::to_string(i);
      if (serve.call("POST", "/api/accounts", page_add(name)).status != 200) failed("page add " + name);
      else note(added, name);
      // Statuses are unchecked because the chosen name may already be removed.
      serve.call("POST", "/api/accounts/" + some_name(i * 5) + "/activate");
      serve.call("POST", "/api/accounts/" + some_name(i * 3) + "/refresh");
      if (i >= 2 && i % 2 == 0) {
        std::string old = "s-" + std::to_string(i - 2);
        if (serve.call("DELETE", "/api/accounts/" + old).status != 200) failed("page delete " + old);
        else note(removed, old);
      }
      // A listing every fourth round.
      if (i % 4 == 0 && serve.call("GET", "/api/accounts").status != 200) failed("page listing");
    }
    --writing;
  });
  std::atomic<int> reads{0};
  workers.emplace_back([&] {
    // A torn or partly written file fails Json::accept and is recorded with its first 80
    // characters.
    while (going(0, 0) || writing > 0) {
      std::string text = testsupport::read_text(box.kavro("accounts.json"));
      if (!Json::accept(text)) failed("unparsable file: " + text.substr(0, 80));
      ++reads;
    }
  });
  for (auto& worker : workers) worker.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(reads, 0);
  EXPECT_GE(removed.size(), 8u) << "too few changes to mean anything";
  const Json file = stored(box);
  // Every removed name must stay gone, and every other added name must keep its own cookie.
  for (const auto& name : added) {
    if (removed.count(name)) {
      EXPECT_FALSE(file["accounts"].contains(name)) << name << " came back";
    } else {
      EXPECT_EQ(stored_cookie(file, name), cookie_of(name)) << name << " was lost";
    }
  }
  // The count also catches names that nobody added.
  EXPECT_EQ(file["accounts"].size(), added.size() - removed.size());
  // The active account, if any, must be one that exists.
  EXPECT_TRUE(file["active"].is_null() || file["accounts"].contains(file["active"].get<std::string>()))
      << file["active"];
  // No temporary replacement file is left once every writer has finished.
  EXPECT_EQ(leftovers(box), std::vector<std::string>{});
}
