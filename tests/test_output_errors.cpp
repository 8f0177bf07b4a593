#include "studio/errors.hpp"
#include "app/output.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

using namespace zivodozu::features;

struct Sink {
  std::ostringstream out, err;
  Out make(bool json) { return Out(json, out, err); }
};

TEST(Out, HumanModeWritesLinesAndSkipsDataWithoutPrinter) {
  Sink s;
  Out out = s.make(false);
  out.line("一");
  out.line();
  out.data(Json{{"a", 1}});
  out.data(Json{{"a", 1}}, [&] { out.line("human"); });
  out.progress("50%");
  out.progress_done();
  out.notice("note");
  out.error("bad");
  EXPECT_EQ(s.out.str(), "一\n\nhuman\n50%\r\n");
  EXPECT_EQ(s.err.str(), "note\n❌ bad\n");
}

TEST(Out, JsonModePrintsDocumentsOnlyAndErrorOnBothStreams) {
  Sink s;
  Out out = s.make(true);
  out.line("hidden");
  out.progress("x");
  out.progress_done();
  out.data(Json{{"a", 1}}, [&] { out.line("never"); });
  out.notice("note");
  out.error("坏了");
  EXPECT_EQ(s.out.str(), "{\n  \"a\": 1\n}\n{\n  \"error\": \"坏了\"\n}\n");
  EXPECT_EQ(s.err.str(), "note\n❌ 坏了\n");
}

// Once a task was submitted, every failure names it: as members after the
// error in JSON, and with the way to go on waiting when the wait was cut.
TEST(Out, AFailureAfterASubmissionCarriesTheTaskIds) {
  struct Case {
    const char* kind;
    bool resume_hint;
  };
  for (const Case& c : {Case{"interrupted", true}, Case{"timeout", true}, Case{"task_failed", false}}) {
    Sink s;
    Out out = s.make(true);
    std::vector<std::string> events;
    out.on_task([&](std::string_view event, const Json& data) { events.push_back(std::string(event) + data.dump()); });
    out.task_submitted(Json{{"project_id", "p1"}, {"operator_id", "o1"}, {"extra", 1}});
    out.task_polled(Json{{"status", "queued"}});
    out.error("停了", Json{{"kind", c.kind}, {"retryable", true}});
    EXPECT_EQ(s.out.str(), "{\n  \"error\": \"停了\",\n  \"project_id\": \"p1\",\n  \"operator_id\": \"o1\"\n}\n");
    std::string hint = "⏸ 任务仍在工作室运行: project_id p1, operator_id o1\n   继续等待: zivodozu task wait o1 -p p1\n";
    EXPECT_EQ(s.err.str(), "❌ 停了\n" + (c.resume_hint ? hint : "")) << c.kind;
    EXPECT_EQ(out.failure(), Json::parse(std::string(R"({"error":"停了","kind":")") + c.kind +
                                         R"(","retryable":true,"project_id":"p1","operator_id":"o1"})"));
    EXPECT_EQ(events, (std::vector<std::string>{R"(submitted{"project_id":"p1","operator_id":"o1"})",
                                                R"(polled{"status":"queued"})"}));
  }
}

// Reference images, motions and the tasks of a batch are named as surely
// as one generation, the resume hint spelling the program as it was typed;
// a batch named first is not replaced by the wait on one of its tasks.
TEST(Out, EveryKindOfSubmissionIsNamedOnceAndResumedByTheTypedName) {
  {
    Sink s;
    Out out = s.make(false);
    out.set_program("kavrocli");
    std::vector<Json> events;
    out.on_task([&](std::string_view, const Json& ids) { events.push_back(ids); });
    Json batch =
        Json::parse(R"({"tasks":[{"project_id":"p1","operator_id":"o1"},{"project_id":"p2","operator_id":"o2"}]})");
    out.task_submitted(batch);
    out.task_submitted(Json{{"project_id", "p2"}, {"operator_id", "o2"}, {"status", 0}});  // the wait on one of them
    out.error("已中断", Json{{"kind", "interrupted"}});
    EXPECT_EQ(events, std::vector<Json>{batch});
    Json expected{{"error", "已中断"}, {"kind", "interrupted"}};
    expected.update(batch);
    EXPECT_EQ(out.failure(), expected);
    EXPECT_EQ(s.err.str(),
              "❌ 已中断\n"
              "⏸ 任务仍在工作室运行: project_id p1, operator_id o1\n   继续等待: kavrocli task wait o1 -p p1\n"
              "⏸ 任务仍在工作室运行: project_id p2, operator_id o2\n   继续等待: kavrocli task wait o2 -p p2\n");
  }
  struct Case {
    Json submitted;
    const char* hint;
  };
  for (const Case& c : {Case{Json{{"asset_id", "a1"}}, "⏸ 图片仍在工作室生成: asset_id a1\n   继续等待: kavrocli img --asset a1 --wait\n"},
                        Case{Json{{"task_id", "m1"}}, "⏸ 任务仍在工作室运行: task_id m1\n"}}) {
    Sink s;
    Out out = s.make(true);
    out.set_program("kavrocli");
    out.task_submitted(c.submitted);
    out.error("超时", Json{{"kind", "timeout"}});
    Json expected{{"error", "超时"}, {"kind", "timeout"}};
    expected.update(c.submitted);
    EXPECT_EQ(out.failure(), expected);
    EXPECT_EQ(s.err.str(), std::string("❌ 超时\n") + c.hint);
  }
}

// Outside text (studio messages, names, paths) must not reach the terminal
// as escape sequences, cursor moves or broken UTF-8.
TEST(Out, HumanAndFailureLinesShowControlsAndBadBytesAsReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string text, line, failure;
  } cases[] = {
      {"\x1b]0;owned\x07title", R + "]0;owned" + R + "title", R + "]0;owned" + R + "title"},
      {"\x1b[2J clear", R + "[2J clear", R + "[2J clear"},
      {"ok\rfake", "ok" + R + "fake", "ok" + R + "fake"},
      {"two\nlines", "two" + R + "lines", "two\nlines"},
      {"tab\tkept", "tab\tkept", "tab\tkept"},
      {"c1 \xc2\x9b" "31m csi", "c1 " + R + "31m csi", "c1 " + R + "31m csi"},
      {"del\x7f nul", "del" + R + " nul", "del" + R + " nul"},
      {std::string("nul\0x", 5), "nul" + R + "x", "nul" + R + "x"},
      {"gbk \xd5\xcb", "gbk " + R + R, "gbk " + R + R},
      {"中文 é ok", "中文 é ok", "中文 é ok"},
  };
  for (const auto& c : cases) {
    Sink s;
    Out out = s.make(false);
    out.line(c.text);
    out.progress(c.text);
    out.notice(c.text);
    out.error(c.text);
    // The notice after the open progress line starts on a fresh line.
    EXPECT_EQ(s.out.str(), c.line + "\n" + c.line + "\r\n") << c.text;
    EXPECT_EQ(s.err.str(), c.failure + "\n❌ " + c.failure + "\n") << c.text;

    // JSON mode escapes controls and replaces bad bytes in the document.
    Sink j;
    Out json = j.make(true);
    json.error(c.text);
    EXPECT_EQ(Json::parse(j.out.str())["error"], Json::parse(json_text::line(c.text))) << c.text;
  }
}

// A stream that refuses every write, like standard output on a full disk.
struct FailingBuf : std::streambuf {
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Out, FailedWriteRaisesButTheFailureReportStillReachesTheOtherStream) {
  FailingBuf broken;
  std::ostream dead(&broken);
  std::ostringstream err;
  Out out(true, dead, err);
  EXPECT_THROW(out.data(Json{{"balance", 1}}), OtherFailure);
  EXPECT_TRUE(out.failed());
  out.error("写入标准输出失败");  // must not throw
  EXPECT_EQ(err.str(), "❌ 写入标准输出失败\n");

  std::ostringstream good;
  Out human(false, good, dead);
  human.line("fine");
  EXPECT_THROW(human.notice("lost"), OtherFailure);
  EXPECT_NO_THROW(human.error("also lost"));
  EXPECT_EQ(good.str(), "fine\n");
}

// Meters and stage lines stand on the terminal an Out names for them, in
// both modes (standard output never sees them), and are cleared at the end.
TEST(Out, StatusLinesStandOnItsTerminalInBothModes) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    Sink s;
    Out out = s.make(json);
    out.show_status_on(&s.err);
    {
      StatusLine line = out.status_line();
      line.show("abcd", true);
      line.show("ab", true);  // blanks the tail the longer text left
    }
    EXPECT_EQ(s.err.str(), "\rabcd\rab  \r  \r");

    s.err.str("");
    {
      TransferMeter meter("📥", out.status_writer());
      meter.update(1024, 4096);
    }
    std::string err = s.err.str();
    EXPECT_EQ(err.rfind("\r📥 1.0 KiB / 4.0 KiB  25%", 0), 0u) << err;
    size_t clear = err.find("\r ");
    ASSERT_NE(clear, std::string::npos) << err;
    EXPECT_EQ(err.substr(clear), "\r" + std::string(err.size() - clear - 2, ' ') + "\r");
    EXPECT_EQ(s.out.str(), "");
  }
}

// Where the Out does not write to a terminal (a pipe, a test's or a
// server's string streams), no line shows unless one is named.
TEST(Out, StatusLinesShowNowhereWithoutATerminal) {
  Sink s;
  Out quiet = s.make(false);
  EXPECT_FALSE(quiet.status_writer());
  EXPECT_FALSE(quiet.status_line().shown());
  Out named = s.make(false);
  named.show_status_on(nullptr);
  EXPECT_FALSE(named.status_writer());
  {
    TransferMeter meter("📤", quiet.status_writer());
    meter.update(10, 20);
  }
  EXPECT_EQ(s.out.str() + s.err.str(), "");
  EXPECT_EQ(static_cast<bool>(Out().status_writer()), ::isatty(2) == 1);
}

// A status line is not worth failing over: a lost one leaves the stream
// and the Out as they were, so the failure report after it still shows.
TEST(Out, ALostStatusLineFailsNothingAfterIt) {
  FailingBuf broken;
  std::ostream dead(&broken);
  std::ostringstream out_text;
  Out out(false, out_text, dead);
  out.show_status_on(&dead);
  EXPECT_NO_THROW(out.status_line().show("lost", true));
  EXPECT_TRUE(dead.good());
  EXPECT_FALSE(out.failed());
}

TEST(KavroAPIError, TextForm) {
  EXPECT_STREQ(KavroAPIError("boom").what(), "[Kavro Error None] boom");
  EXPECT_STREQ(KavroAPIError("boom", 1003, std::string("")).what(), "[Kavro Error 1003] boom");
  EXPECT_STREQ(KavroAPIError("boom", "no-credentials", std::string("add one")).what(),
               "[Kavro Error no-credentials] boom (Suggestion: add one)");
}

TEST(KavroAPIError, AuthErrorsAreIntegerCodesOnly) {
  for (int code : {401, 403, 1002}) EXPECT_TRUE(KavroAPIError("x", code).is_auth_error());
  EXPECT_FALSE(KavroAPIError("x", "401").is_auth_error());
  EXPECT_FALSE(KavroAPIError("x", 500).is_auth_error());
  EXPECT_FALSE(KavroAPIError("x").is_auth_error());
}

TEST(InsufficientCredits, KeywordsAndTypedExtraCodes) {
  EXPECT_TRUE(is_insufficient_credits(KavroAPIError("INSUFFICIENT points")));
  EXPECT_TRUE(is_insufficient_credits(KavroAPIError("账户余额为零", 7)));
  EXPECT_TRUE(is_insufficient_credits(KavroAPIError("nope", 1, std::string("please Recharge"))));
  EXPECT_TRUE(is_insufficient_credits(KavroAPIError("nope", "quota-gone")));
  EXPECT_FALSE(is_insufficient_credits(KavroTimeout("quota")));
  EXPECT_FALSE(is_insufficient_credits(InvalidValue("insufficient")));
  EXPECT_FALSE(is_insufficient_credits(KavroAPIError("plain failure", 4001)));
  EXPECT_TRUE(is_insufficient_credits(KavroAPIError("plain failure", 4001), Json::array({4001})));
  EXPECT_FALSE(is_insufficient_credits(KavroAPIError("plain failure", 4001), Json::array({"4001"})));
  EXPECT_TRUE(is_insufficient_credits(KavroAPIError("plain failure", "E9"), Json::array({"E9"})));
}

TEST(Errors, RequiredMemberIsOtherFailureNamingIt) {
  Json answer = {{"present", 1}};
  EXPECT_EQ(require_member(answer, "present"), 1);
  try {
    require_member(answer, "model_url");
    FAIL();
  } catch (const OtherFailure& e) {
    EXPECT_STREQ(e.what(), "'model_url'");
  }
}
